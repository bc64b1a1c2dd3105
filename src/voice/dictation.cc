/*
 * Reads a dictation's configuration from JSON and writes its events and result back as JSON. Both
 * accepted input shapes go through one table, kFields, whose readers check a value's type before
 * storing it and otherwise return an error text that read_voice_config passes up. Strings are
 * stored as they came; the language functions trim, lower-case or filter them later, when an
 * engine needs an answer. Nothing here keeps state between calls.
 */
#include "voice/dictation.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string_view>

#include "util/text.h"
#include "util/unicode_case.h"
#include "voice/transcript.h"

namespace q7::voice {

namespace {

// The reader's words for a value it did not expect.
std::string unexpected_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      // Signed and unsigned integers are separate kinds in the JSON library, so each is read at
      // its own type; a value above the int64_t range still prints correctly.
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      // Dumping the text as JSON adds quotes and escapes, so the text true is reported as string
      // "true" and stays distinct from boolean `true`.
      return "string " + Json(value.get<std::string>()).dump();
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string type_error(const Json& value, std::string_view expected) {
  return "invalid type: " + unexpected_value(value) + ", expected " + std::string(expected);
}

using Field = std::expected<void, std::string> (*)(DictationConfig&, const Json&);

// Null is an error here, unlike in read_optional_text. Leaving the key out is the way to keep the
// default.
std::expected<void, std::string> read_text(std::string& into, const Json& value) {
  if (!value.is_string()) return std::unexpected(type_error(value, "a string"));
  into = value.get<std::string>();
  return {};
}

std::expected<void, std::string> read_optional_text(std::optional<std::string>& into, const Json& value) {
  if (value.is_null()) {
    into.reset();
    return {};
  }
  if (!value.is_string()) return std::unexpected(type_error(value, "a string"));
  into = value.get<std::string>();
  return {};
}

// The error describes the offending item, not the list: ["en", 5] gives "invalid type: integer
// `5`, expected a string". The items before it are already stored by then, which does no harm
// because read_voice_config drops the whole configuration on an error.
std::expected<void, std::string> read_list(std::vector<std::string>& into, const Json& value) {
  if (!value.is_array()) return std::unexpected(type_error(value, "a sequence"));
  into.clear();
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(type_error(item, "a string"));
    into.push_back(item.get<std::string>());
  }
  return {};
}

// No conversion takes place: 1 and "true" are both refused.
std::expected<void, std::string> read_flag(bool& into, const Json& value) {
  if (!value.is_boolean()) return std::unexpected(type_error(value, "a boolean"));
  into = value.get<bool>();
  return {};
}

// One row serves both input shapes: the key finds the value in an object, the row's index finds it
// in an array. Moving a row therefore changes what the array form means. The lambdas capture
// nothing, which lets them convert to plain function pointers.
struct FieldEntry {
  std::string_view key;
  Field read;
};

// In declaration order, which is also the order of the array form.
constexpr std::array<FieldEntry, 11> kFields = {{
    {"engine", [](DictationConfig& c, const Json& v) { return read_text(c.engine, v); }},
    {"model", [](DictationConfig& c, const Json& v) { return read_text(c.model, v); }},
    {"language", [](DictationConfig& c, const Json& v) { return read_text(c.language, v); }},
    {"languages", [](DictationConfig& c, const Json& v) { return read_list(c.languages, v); }},
    {"vocabulary", [](DictationConfig& c, const Json& v) { return read_list(c.vocabulary, v); }},
    {"dropFillers", [](DictationConfig& c, const Json& v) { return read_flag(c.drop_fillers, v); }},
    {"partials", [](DictationConfig& c, const Json& v) { return read_flag(c.partials, v); }},
    {"device", [](DictationConfig& c, const Json& v) { return read_optional_text(c.device, v); }},
    {"cloudProvider", [](DictationConfig& c, const Json& v) { return read_text(c.cloud_provider, v); }},
    {"cloudModel", [](DictationConfig& c, const Json& v) { return read_optional_text(c.cloud_model, v); }},
    {"cloudBaseUrl", [](DictationConfig& c, const Json& v) { return read_optional_text(c.cloud_base_url, v); }},
}};

// A 32-bit float written as the shortest decimal that reads back to it.
double shortest_float(float value) { return std::stod(fmt::format("{}", value)); }

}  // namespace

std::expected<DictationConfig, std::string> read_voice_config(const Json& value) {
  DictationConfig config;
  if (value.is_object()) {
    // Walks the table, not the object, so unknown keys are never looked at, and of several bad
    // fields the first in table order is the one reported.
    for (const auto& field : kFields) {
      auto it = value.find(field.key);
      if (it == value.end()) continue;
      if (auto read = field.read(config, *it); !read) {
        return std::unexpected(read.error() + " in field `" + std::string(field.key) + "`");
      }
    }
    return config;
  }
  if (value.is_array()) {
    // A shorter array is fine: the fields past its end keep their defaults, and an empty array
    // gives a default configuration.
    if (value.size() > kFields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto read = kFields[i].read(config, value[i]); !read) return std::unexpected(read.error());
    }
    return config;
  }
  return std::unexpected(type_error(value, "struct Config"));
}

std::optional<std::string> fixed_language(const DictationConfig& config) {
  std::string_view trimmed = trim_unicode_space(config.language);
  // The comparison comes before lower-casing, so just the exact spelling "auto" counts as not
  // fixed. " EN " comes out as "en".
  if (trimmed.empty() || trimmed == "auto") return std::nullopt;
  return unicode_lowercase(trimmed);
}

std::vector<std::string> local_languages(const DictationConfig& config) {
  std::vector<std::string> out;
  for (const auto& entry : config.languages) {
    std::string code = unicode_lowercase(trim_unicode_space(entry));
    if (!code.empty()) out.push_back(std::move(code));
  }
  return out;
}

// A candidate counts only when it is the sole non-blank one: {"", "de"} gives "de", while {"de",
// "en"} gives none. Duplicates are not merged, so {"de", "de"} gives none too.
std::optional<std::string> cloud_language(const DictationConfig& config) {
  if (auto fixed = fixed_language(config)) return fixed;
  const std::string* only = nullptr;
  for (const auto& entry : config.languages) {
    if (trim_unicode_space(entry).empty()) continue;
    if (only != nullptr) return std::nullopt;
    only = &entry;
  }
  if (only == nullptr) return std::nullopt;
  return *only;
}

std::string engine_label(const DictationConfig& config) {
  return config.is_cloud() ? "cloud:" + config.cloud_provider : "local:" + config.model;
}

OrderedJson dictation_event_json(const DictationEvent& event) {
  OrderedJson out = OrderedJson::object();
  // The last branch takes whatever the first three do not, today ClearEvent. A new alternative
  // that also has a code member would compile and be sent as "clear", so give it its own branch.
  std::visit(
      [&out](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, LevelEvent>) {
          out["type"] = "level";
          // Widening the float directly would show its rounding: 0.1f would be written as
          // 0.10000000149011612 instead of 0.1.
          out["level"] = shortest_float(e.level);
          // JSON has no notation for infinity or NaN, so null stands in for them.
          out["seconds"] = std::isfinite(e.seconds) ? OrderedJson(e.seconds) : OrderedJson(nullptr);
        } else if constexpr (std::is_same_v<T, PartialEvent>) {
          out["type"] = "partial";
          out["text"] = e.text;
        } else if constexpr (std::is_same_v<T, WarningEvent>) {
          out["type"] = "warning";
          out["code"] = e.code;
          out["message"] = e.message;
        } else {
          out["type"] = "clear";
          out["code"] = e.code;
        }
      },
      event);
  return out;
}

OrderedJson dictation_result_json(const DictationResult& result) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, "text", result.text, "language",
             result.language ? OrderedJson(*result.language) : OrderedJson(nullptr), "audioMs", result.audio_ms,
             "latencyMs", result.latency_ms, "engine", result.engine);
  if (result.reason) out["reason"] = *result.reason;
  return out;
}

}  // namespace q7::voice
