/*
 * Reads the dictation shortcut from JSON, works out when pages need a new value, and filters what
 * pages report back. Reading checks only shapes and types; is_dictation_shortcut judges the values
 * and has to be asked separately. Changes to the shared DictationKeyState go through
 * serialize_dictation_key, which records a value as sent before returning it, so a caller that
 * drops the result leaves pages with the old one. Reports are rebuilt field by field, so unknown
 * members of a page's message go no further.
 */
#include "browser/page/dictation_key.h"

#include <algorithm>
#include <array>

namespace q7::browser {
namespace {

// Explicit ranges rather than std::isalnum, so the locale has no say.
bool dictation_code_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool dictation_code_ok(std::string_view code, bool may_be_empty) {
  if (code.empty()) return may_be_empty;
  return code.size() <= 32 && std::ranges::all_of(code, dictation_code_char);
}

// The first character of UTF-8 text (a whole sequence; a broken lead byte alone).
std::string first_utf8_character(const std::string& text) {
  if (text.empty()) return {};
  auto lead = static_cast<unsigned char>(text[0]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 0xE, so
  // three. A stray continuation byte counts as one, and the min below covers a sequence cut short
  // at the end of the text.
  size_t size = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  return text.substr(0, std::min(size, text.size()));
}

}  // namespace

bool is_dictation_shortcut(const DictationKey& key) {
  if (key.kind == "chord") return key.code.empty();
  if (key.kind == "key" || key.kind == "lone") return !key.code.empty() && dictation_code_ok(key.code, false);
  return false;
}

std::expected<std::optional<DictationKey>, std::string> read_dictation_key(const Json& value) {
  if (value.is_null()) return std::nullopt;
  DictationKey key;
  // The slots point into `key`, and the order of both tables is also the order of the array form,
  // so reordering them changes what an array means.
  const std::array<std::pair<const char*, std::string*>, 2> texts = {{{"kind", &key.kind}, {"code", &key.code}}};
  const std::array<std::pair<const char*, bool*>, 5> flags = {
      {{"ctrl", &key.ctrl}, {"alt", &key.alt}, {"shift", &key.shift}, {"meta", &key.meta}, {"esc", &key.esc}}};
  auto take_text = [](const char* name, const Json& v, std::string* slot) -> std::expected<void, std::string> {
    if (!v.is_string()) return std::unexpected("`" + std::string(name) + "` is not a text");
    *slot = v.get<std::string>();
    return {};
  };
  auto take_flag = [](const char* name, const Json& v, bool* slot) -> std::expected<void, std::string> {
    if (!v.is_boolean()) return std::unexpected("`" + std::string(name) + "` is not a boolean");
    *slot = v.get<bool>();
    return {};
  };
  if (value.is_array()) {
    if (value.size() != 6 && value.size() != 7) return std::unexpected(std::string("not a dictation key record"));
    for (size_t i = 0; i < texts.size(); ++i) {
      if (auto ok = take_text(texts[i].first, value[i], texts[i].second); !ok) return std::unexpected(ok.error());
    }
    // Six values fill ctrl to meta and leave esc false; a seventh fills esc.
    for (size_t i = 0; i + 2 < value.size(); ++i) {
      if (auto ok = take_flag(flags[i].first, value[i + 2], flags[i].second); !ok) return std::unexpected(ok.error());
    }
    return key;
  }
  if (!value.is_object()) return std::unexpected(std::string("not a dictation key record"));
  for (auto [name, slot] : texts) {
    auto it = value.find(name);
    if (it == value.end()) return std::unexpected("missing field `" + std::string(name) + "`");
    if (auto ok = take_text(name, *it, slot); !ok) return std::unexpected(ok.error());
  }
  for (auto [name, slot] : flags) {
    auto it = value.find(name);
    // Only esc may be absent or null in an object; it then keeps its default of false.
    bool optional = std::string_view(name) == "esc";
    if (it == value.end() || (optional && it->is_null())) {
      if (optional) continue;
      return std::unexpected("missing field `" + std::string(name) + "`");
    }
    if (auto ok = take_flag(name, *it, slot); !ok) return std::unexpected(ok.error());
  }
  return key;
}

std::optional<OrderedJson> serialize_dictation_key(DictationKeyState& state) {
  OrderedJson value(nullptr);
  if (state.key) {
    value = OrderedJson::object();
    // esc comes from the set of labels, not from the stored key. If "a" stores a key with esc and
    // "b" then stores the same one without, pages still get esc true until "a" is dropped or
    // stores a key without it.
    put_fields(value, "kind", state.key->kind, "code", state.key->code, "ctrl", state.key->ctrl, "alt", state.key->alt,
               "shift", state.key->shift, "meta", state.key->meta, "esc", !state.esc_views.empty());
  }
  if (value == state.last_sent) return std::nullopt;
  state.last_sent = value;
  return value;
}

std::optional<OrderedJson> store_dictation_key(DictationKeyState& state, const std::string& label,
                                               std::optional<DictationKey> key) {
  // The set has to be brought up to date before serializing, which reads it. Storing no key takes
  // the label out too.
  if (key && key->esc) {
    state.esc_views.insert(label);
  } else {
    state.esc_views.erase(label);
  }
  state.key = std::move(key);
  return serialize_dictation_key(state);
}

std::optional<OrderedJson> drop_dictation_escape(DictationKeyState& state, const std::string& label) {
  // An unknown label changes nothing. If other labels remain, the value equals the last one sent
  // and the answer is again none.
  if (state.esc_views.erase(label) == 0) return std::nullopt;
  return serialize_dictation_key(state);
}

std::string dictation_key_script(std::string_view nonce, const OrderedJson& value) {
  // The guard makes the line do nothing in a page without the helper. The nonce goes in as a JSON
  // string, which quotes and escapes it.
  return "window.__q7agent && window.__q7agent(" + to_compact(OrderedJson(std::string(nonce))) +
         ", 0, 'dictationKey', " + to_compact(value) + ")";
}

std::optional<OrderedJson> checked_dictation_report(const Json& fields) {
  // A missing or mistyped text reads as empty: that fails the check on `e` but passes for `code`
  // and `key`, which may be empty.
  auto text = [&](const char* name) {
    auto it = fields.find(name);
    return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* name) {
    auto it = fields.find(name);
    return it != fields.end() && it->is_boolean() && it->get<bool>();
  };
  auto e = text("e");
  if (e != "down" && e != "up" && e != "blur") return std::nullopt;
  auto code = text("code");
  if (!dictation_code_ok(code, true)) return std::nullopt;
  auto key = text("key");
  static constexpr std::array<std::string_view, 5> kNames = {"Alt", "Meta", "Shift", "Escape", "Control"};
  // Any other key, such as "a", drops the whole report, so a typed character is not passed on
  // through this field.
  if (!key.empty() && std::ranges::find(kNames, key) == kNames.end()) return std::nullopt;
  OrderedJson report = OrderedJson::object();
  report["e"] = e;
  report["code"] = code;
  report["key"] = key;
  for (const char* name : {"letter", "ctrl", "alt", "shift", "meta", "repeat"}) report[name] = flag(name);
  return report;
}

// Anything but `editable` being exactly true gives null. After that a missing or mistyped `prev`
// becomes "" and `frame` false, so an answer has both fields.
OrderedJson dictation_target_answer(const Json& page) {
  if (!page.is_object()) return nullptr;
  auto editable = page.find("editable");
  if (editable == page.end() || !editable->is_boolean() || !editable->get<bool>()) return nullptr;
  auto prev = page.find("prev");
  auto frame = page.find("frame");
  OrderedJson answer = OrderedJson::object();
  answer["prev"] = prev != page.end() && prev->is_string() ? first_utf8_character(prev->get<std::string>()) : "";
  answer["frame"] = frame != page.end() && frame->is_boolean() && frame->get<bool>();
  return answer;
}

}  // namespace q7::browser
