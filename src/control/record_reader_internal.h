// Reads a record that a peer may send either as a JSON object (members by key, unknown keys skipped) or as a
// JSON array holding the fields in their declared order. Keeps the first error as a text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace q7::control {

class FormReader {
 public:
  /// `min_array` is how many leading array elements must be there; the array may hold at most `field_count`.
  FormReader(const Json& value, std::string_view record, size_t field_count, size_t min_array)
      : value_(value), record_(record), field_count_(field_count) {
    if (value.is_array()) {
      if (value.size() < min_array || value.size() > field_count) {
        fail("invalid length " + std::to_string(value.size()) + ", expected struct " + record_ + " with " +
             std::to_string(field_count) + " elements");
      }
    } else if (!value.is_object()) {
      fail("invalid type: " + type_text(value) + ", expected struct " + record_);
    }
  }

  /// The field's value, or null when absent (or when the record already failed).
  const Json* find(size_t index, std::string_view key) const {
    if (error_) return nullptr;
    if (value_.is_array()) return index < value_.size() ? &value_[index] : nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

  template <class T>
  std::optional<T> optional(size_t index, std::string_view key) {
    const Json* v = find(index, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return convert<T>(key, *v);
  }

  template <class T>
  T required(size_t index, std::string_view key) {
    const Json* v = find(index, key);
    if (error_) return T{};
    if (v == nullptr) {
      fail("missing field `" + std::string(key) + "`");
      return T{};
    }
    return convert<T>(key, *v).value_or(T{});
  }

  /// Any JSON value; null when absent.
  Json any(size_t index, std::string_view key) const {
    const Json* v = find(index, key);
    return v == nullptr ? Json(nullptr) : *v;
  }

  bool ok() const { return !error_; }
  const std::string& error() const { return *error_; }
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  static std::string type_text(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        return "null";
      case Json::value_t::boolean:
        return "boolean `" + v.dump() + "`";
      case Json::value_t::string:
        return "string " + v.dump();
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
        return "integer `" + v.dump() + "`";
      case Json::value_t::number_float:
        return "floating point `" + v.dump() + "`";
      case Json::value_t::array:
        return "sequence";
      case Json::value_t::object:
        return "map";
      default:
        return "value";
    }
  }

 private:
  template <class T>
  std::optional<T> convert(std::string_view key, const Json& v) {
    auto converted = json_member_as<T>(v);
    if (!converted) {
      fail("invalid type: " + type_text(v) + ", expected " + std::string(converted.error()) + " for field `" +
           std::string(key) + "`");
      return std::nullopt;
    }
    return std::move(*converted);
  }

  const Json& value_;
  std::string record_;
  size_t field_count_;
  std::optional<std::string> error_;
};

}  // namespace q7::control
