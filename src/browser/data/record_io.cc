#include "browser/data/record_io.h"

#include <cmath>

namespace q7::browser {

void append_json_string(std::string& out, std::string_view text) {
  bool plain = true;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += Json(std::string(text)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += Json(value).dump();
}

std::string& ObjectWriter::key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  append_json_string(out_, key);
  out_ += ':';
  return out_;
}

void ObjectWriter::text_list(std::string_view k, const std::vector<std::string>& values) {
  auto& out = key(k);
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, values[i]);
  }
  out += ']';
}

void ObjectWriter::text_or_null(std::string_view k, const std::optional<std::string>& value) {
  if (value) {
    text(k, *value);
  } else {
    key(k) += "null";
  }
}

Result<Json> record_members(const Json& value, std::initializer_list<std::string_view> keys) {
  if (value.is_object()) return value;
  if (!value.is_array()) {
    return std::unexpected(
        Error::parse(std::string("invalid type: ") + value.type_name() + ", expected an object or an array"));
  }
  if (value.size() > keys.size()) {
    return std::unexpected(Error::parse("invalid length " + std::to_string(value.size()) + ", expected at most " +
                                        std::to_string(keys.size()) + " elements"));
  }
  Json members = Json::object();
  size_t i = 0;
  for (auto key : keys) {
    if (i == value.size()) break;
    members[std::string(key)] = value[i++];
  }
  return members;
}

const Json* MemberReader::find(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

}  // namespace q7::browser
