// The reader of the messages a tab's page posts over its channel.
#include <algorithm>
#include <array>
#include <map>

#include "browser/data/records.h"

namespace q7::browser {
namespace {

constexpr std::array<std::string_view, 22> kTypeNames = {
    "console", "net",      "key",        "focus",          "nav",    "icon",  "close",  "gesture", "outLink",
    "appLink", "appNav",   "dictation",  "dictationHello", "winKey", "edits", "unload", "post",    "passkey",
    "res",     "permHint", "frameEdits", "framePasskey"};

// How a field reads; the `refuse` flavours are required.
enum class FieldType {
  kText,
  kOptText,
  kTextOrEmpty,
  kFlag,
  kOptFlag,
  kFlagOrFalse,
  kOptNumber,
  kOptStatus,
  kRequestNumber,
  kOptValue,
  kOptHeaders
};

struct Field {
  std::string_view key;
  FieldType type;
};

using P = PageMessage::Type;

std::vector<Field> fields_of(P type) {
  using enum FieldType;
  switch (type) {
    case P::kConsole:
      return {{"level", kText}, {"text", kText}, {"stack", kOptText}, {"source", kOptText}};
    case P::kNet:
      return {{"rid", kText},
              {"phase", kText},
              {"kind", kOptText},
              {"method", kOptText},
              {"url", kOptText},
              {"status", kOptStatus},
              {"statusText", kOptText},
              {"error", kOptText},
              {"started", kOptNumber},
              {"ms", kOptNumber},
              {"size", kOptNumber},
              {"mime", kOptText},
              {"reqHeaders", kOptHeaders},
              {"reqBody", kOptText},
              {"resHeaders", kOptHeaders},
              {"resBody", kOptText},
              {"left", kOptFlag},
              {"page", kOptText}};
    case P::kKey:
    case P::kWinKey:
      return {{"k", kText}};
    case P::kIcon:
    case P::kClose:
      return {{"href", kText}};
    case P::kOutLink:
    case P::kAppLink:
    case P::kAppNav:
      return {{"url", kText}};
    case P::kDictation:
      return {{"e", kText},
              {"code", kTextOrEmpty},
              {"key", kTextOrEmpty},
              {"letter", kFlagOrFalse},
              {"ctrl", kFlagOrFalse},
              {"alt", kFlagOrFalse},
              {"shift", kFlagOrFalse},
              {"meta", kFlagOrFalse},
              {"repeat", kFlagOrFalse}};
    case P::kDictationHello:
      return {{"popup", kFlagOrFalse}};
    case P::kEdits:
    case P::kUnload:
      return {{"on", kFlag}};
    case P::kPasskey:
      return {{"op", kText}, {"err", kText}, {"href", kOptText}};
    case P::kFramePasskey:
      return {{"op", kText}, {"err", kText}, {"href", kText}};
    case P::kRes:
      return {{"id", kRequestNumber}, {"ok", kFlag}, {"value", kOptValue}, {"error", kOptText}};
    case P::kPermHint:
      return {{"origin", kText}, {"audio", kFlag}, {"video", kFlag}};
    case P::kFrameEdits:
      return {{"on", kFlag}, {"f", kText}, {"frame", kText}};
    default:
      return {};
  }
}

std::string type_error(std::string_view key, const Json& v, std::string_view expected) {
  return "invalid type for field `" + std::string(key) + "`: " + v.type_name() + ", expected " + std::string(expected);
}

// Checks one member against its field type; the value to keep, or null when it counts as absent.
Result<Json> read_field(const Field& f, const Json& v) {
  using enum FieldType;
  auto refuse = [&](std::string_view expected) -> Result<Json> {
    return std::unexpected(Error::parse(type_error(f.key, v, expected)));
  };
  bool optional = f.type == kOptText || f.type == kOptFlag || f.type == kOptNumber || f.type == kOptStatus ||
                  f.type == kOptValue || f.type == kOptHeaders;
  if (v.is_null() && optional) return Json(nullptr);
  switch (f.type) {
    case kText:
    case kOptText:
    case kTextOrEmpty:
      return v.is_string() ? Result<Json>(v) : refuse("a string");
    case kFlag:
    case kOptFlag:
    case kFlagOrFalse:
      return v.is_boolean() ? Result<Json>(v) : refuse("a boolean");
    case kOptNumber:
      return v.is_number() ? Result<Json>(Json(v.get<double>())) : refuse("a number");
    case kOptStatus: {
      auto n = json_member_as<uint16_t>(v);
      return n ? Result<Json>(Json(*n)) : refuse(n.error());
    }
    case kRequestNumber: {
      auto n = json_member_as<uint64_t>(v);
      return n && !v.is_number_float() ? Result<Json>(Json(*n)) : refuse("an unsigned integer");
    }
    case kOptValue:
      return v;
    case kOptHeaders:
      // `Json` objects keep keys in byte order; a repeated key already kept its later value when parsed.
      return v.is_object() ? Result<Json>(v) : refuse("a map");
  }
  return refuse("a value");
}

Json default_of(const Field& f) {
  if (f.type == FieldType::kTextOrEmpty) return "";
  if (f.type == FieldType::kFlagOrFalse) return false;
  return nullptr;
}

bool required(const Field& f) {
  return f.type == FieldType::kText || f.type == FieldType::kFlag || f.type == FieldType::kRequestNumber;
}

struct TooDeep {};

// Parses the message object, keeping its top-level keys in their order with repeats.
Result<Json> parse_message(std::string_view text, std::vector<std::string>& keys) {
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) && depth >= 127) throw TooDeep{};
    if (event == E::key && depth == 1) keys.push_back(parsed.get<std::string>());
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const TooDeep&) {
    return std::unexpected(Error::parse("recursion limit exceeded"));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::parse(e.what()));
  }
}

}  // namespace

Result<PageMessage> read_page_message(std::string_view text, std::string* nonce) {
  std::vector<std::string> keys;
  auto parsed = parse_message(text, keys);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& object = *parsed;
  if (!object.is_object()) {
    return std::unexpected(Error::parse(std::string("invalid type: ") + object.type_name() + ", expected a map"));
  }
  if (nonce != nullptr) {
    auto n = object.find("n");
    *nonce = n != object.end() && n->is_string() ? n->get<std::string>() : std::string();
  }
  std::map<std::string, int, std::less<>> seen;
  for (const auto& key : keys) ++seen[key];
  if (!seen.contains("t")) return std::unexpected(Error::parse("missing field `t`"));
  if (seen["t"] > 1) return std::unexpected(Error::parse("duplicate field `t`"));

  const Json& tag = object["t"];
  PageMessage message;
  if (tag.is_string()) {
    auto name = tag.get<std::string>();
    auto it = std::ranges::find(kTypeNames, name);
    if (it == kTypeNames.end()) return std::unexpected(Error::parse("unknown variant `" + name + "`"));
    message.type = static_cast<P>(it - kTypeNames.begin());
  } else if (tag.is_number_unsigned() && tag.get<uint64_t>() < kTypeNames.size()) {
    message.type = static_cast<P>(tag.get<uint64_t>());
  } else if (tag.is_number_integer() && !tag.is_number_unsigned() && tag.get<int64_t>() >= 0 &&
             tag.get<int64_t>() < int64_t(kTypeNames.size())) {
    message.type = static_cast<P>(tag.get<int64_t>());
  } else {
    return std::unexpected(Error::parse(std::string("invalid value: ") + tag.dump() + ", expected a message type"));
  }

  for (const auto& field : fields_of(message.type)) {
    auto at = seen.find(field.key);
    if (at == seen.end()) {
      if (required(field)) return std::unexpected(Error::parse("missing field `" + std::string(field.key) + "`"));
      if (auto d = default_of(field); !d.is_null()) message.fields[std::string(field.key)] = d;
      continue;
    }
    if (at->second > 1) return std::unexpected(Error::parse("duplicate field `" + std::string(field.key) + "`"));
    auto value = read_field(field, object[std::string(field.key)]);
    if (!value) return std::unexpected(value.error());
    if (value->is_null()) {
      if (auto d = default_of(field); !d.is_null()) message.fields[std::string(field.key)] = d;
      continue;
    }
    message.fields[std::string(field.key)] = std::move(*value);
  }
  return message;
}

}  // namespace q7::browser
