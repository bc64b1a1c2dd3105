// Small tools the record readers and writers share: a compact member writer, a value builder with the same calls
// (so one member list serves both forms of a record) and a strict member reader. Internal to the browser area.
#pragma once

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace q7::browser {

/// Appends `text` as a JSON string; ill-formed UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);
/// Shortest text that reads back the same; a whole number keeps ".0"; not finite gives null.
void append_json_double(std::string& out, double value);

/// Writes one compact object member by member, commas included.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { out_ += '}'; }

  /// Writes the key and its colon; the caller appends the value to the returned text.
  std::string& key(std::string_view key);
  void text(std::string_view k, std::string_view value) { append_json_string(key(k), value); }
  void flag(std::string_view k, bool value) { key(k) += value ? "true" : "false"; }
  void number(std::string_view k, double value) { append_json_double(key(k), value); }
  void integer(std::string_view k, uint64_t value) { key(k) += std::to_string(value); }
  void text_list(std::string_view k, const std::vector<std::string>& values);
  /// The text, or null when absent.
  void text_or_null(std::string_view k, const std::optional<std::string>& value);
  /// Left out when absent.
  void text_if(std::string_view k, const std::optional<std::string>& value) {
    if (value) text(k, *value);
  }
  void flag_if(std::string_view k, bool value) {
    if (value) flag(k, true);
  }
  void null(std::string_view k) { key(k) += "null"; }
  /// A sub-record, its members written by `members(writer, record)`.
  template <class R, class Members>
  void record(std::string_view k, const R& r, Members members) {
    ObjectWriter inner(key(k));
    members(inner, r);
  }
  template <class R, class Members>
  void record_if(std::string_view k, const std::optional<R>& r, Members members) {
    if (r) record(k, *r, members);
  }
  template <class R, class Members>
  void record_or_null(std::string_view k, const std::optional<R>& r, Members members) {
    if (r) {
      record(k, *r, members);
    } else {
      null(k);
    }
  }
  template <class R, class Members>
  void record_list(std::string_view k, const std::vector<R>& list, Members members) {
    write_list(key(k), list, members);
  }

  /// `list` as an array of records.
  template <class R, class Members>
  static void write_list(std::string& out, const std::vector<R>& list, Members members) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      ObjectWriter w(out);
      members(w, list[i]);
    }
    out += ']';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

/// Builds a record's value with ObjectWriter's calls. `J` is `Json` (keys sorted) or `OrderedJson` (members in
/// the order written).
template <class J>
class ValueWriter {
 public:
  void text(std::string_view k, std::string_view value) { set(k, std::string(value)); }
  void flag(std::string_view k, bool value) { set(k, value); }
  void number(std::string_view k, double value) { set(k, std::isfinite(value) ? J(value) : J(nullptr)); }
  void integer(std::string_view k, uint64_t value) { set(k, value); }
  void text_list(std::string_view k, const std::vector<std::string>& values) { set(k, values); }
  void text_or_null(std::string_view k, const std::optional<std::string>& value) {
    set(k, value ? J(*value) : J(nullptr));
  }
  void text_if(std::string_view k, const std::optional<std::string>& value) {
    if (value) text(k, *value);
  }
  void flag_if(std::string_view k, bool value) {
    if (value) flag(k, true);
  }
  void null(std::string_view k) { set(k, nullptr); }
  template <class R, class Members>
  void record(std::string_view k, const R& r, Members members) {
    set(k, value_of(r, members));
  }
  template <class R, class Members>
  void record_if(std::string_view k, const std::optional<R>& r, Members members) {
    if (r) record(k, *r, members);
  }
  template <class R, class Members>
  void record_or_null(std::string_view k, const std::optional<R>& r, Members members) {
    set(k, r ? value_of(*r, members) : J(nullptr));
  }
  template <class R, class Members>
  void record_list(std::string_view k, const std::vector<R>& list, Members members) {
    set(k, list_of(list, members));
  }

  template <class R, class Members>
  static J value_of(const R& r, Members members) {
    ValueWriter w;
    members(w, r);
    return std::move(w.value_);
  }
  template <class R, class Members>
  static J list_of(const std::vector<R>& list, Members members) {
    J out = J::array();
    for (const auto& r : list) out.push_back(value_of(r, members));
    return out;
  }

 private:
  void set(std::string_view k, J value) { value_[std::string(k)] = std::move(value); }

  J value_ = J::object();
};

/// The compact text of a record whose members `members(writer, record)` writes.
template <class R, class Members>
void write_record(std::string& out, const R& r, Members members) {
  ObjectWriter w(out);
  members(w, r);
}
/// The value of the same record.
template <class J = Json, class R, class Members>
J record_value(const R& r, Members members) {
  return ValueWriter<J>::value_of(r, members);
}

/// The members of a record given as an object, or as an array of its members in `keys` order (elements past
/// the array's end are absent; more elements than keys refuse it). Any other JSON type refuses the record.
Result<Json> record_members(const Json& value, std::initializer_list<std::string_view> keys);

/// Reads the members of one record, keeping the first refusal.
class MemberReader {
 public:
  explicit MemberReader(const Json& object) : object_(object) {}
  MemberReader(const Json&&) = delete;

  /// Absent: "missing field `k`"; null or another type refuses.
  template <class T>
  T required(std::string_view key) {
    const Json* v = find(key);
    if (v == nullptr) {
      fail("missing field `" + std::string(key) + "`");
      return T{};
    }
    return convert<T>(key, *v).value_or(T{});
  }
  /// Absent or null: none.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return convert<T>(key, *v);
  }
  /// Absent: the default; null refuses.
  template <class T>
  T defaulted(std::string_view key, T fallback) {
    const Json* v = find(key);
    if (v == nullptr) return fallback;
    return convert<T>(key, *v).value_or(std::move(fallback));
  }
  /// The raw member, absent as nullptr.
  const Json* find(std::string_view key) const;
  /// Runs a sub-record reader on the member; its refusal becomes this reader's.
  template <class T, class Reader>
  T sub(std::string_view key, Reader reader, bool required_member) {
    const Json* v = find(key);
    if (v == nullptr) {
      if (required_member) fail("missing field `" + std::string(key) + "`");
      return T{};
    }
    auto read = reader(*v);
    if (!read) {
      fail(read.error().message);
      return T{};
    }
    return std::move(*read);
  }

  void fail(std::string message) {
    if (!error_) error_ = Error::parse(std::move(message));
  }
  bool ok() const { return !error_; }
  const Error& error() const { return *error_; }

 private:
  template <class T>
  std::optional<T> convert(std::string_view key, const Json& v) {
    auto converted = json_member_as<T>(v);
    if (!converted) {
      fail("invalid type for field `" + std::string(key) + "`: " + std::string(v.type_name()) + ", expected " +
           std::string(converted.error()));
      return std::nullopt;
    }
    return std::move(*converted);
  }

  const Json& object_;
  std::optional<Error> error_;
};

}  // namespace q7::browser
