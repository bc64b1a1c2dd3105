/*
 * Turns kept network entries into a HAR 1.2 document. har_document walks the entries in order and
 * net_entry_to_har builds each one, drawing on the helpers for header lists, the query string and
 * the start time. The functions share no state and report no errors: a value that is missing or
 * unusable becomes an empty text, an empty list, 0 or -1, so one poor entry does not stop the
 * export.
 */
#include "browser/har.h"

#include <chrono>
#include <cstdio>

#include "browser/url.h"
#include "util/form_decode.h"
#include "util/utf8.h"

namespace q7::browser {
namespace {

constexpr std::string_view kTimingOnly = "timing only: q7 sees the bodies and headers of fetch / XHR";
constexpr std::string_view kLogComment =
    "q7's kept network log of the tab: fetch / XHR with headers and bodies (first 8 KB, credentials redacted), "
    "other resources timing only";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The first key that matches decides: if its value is not a string the answer is none, and later
// keys are not tried. Only ASCII letters are folded, so the result does not depend on the locale.
std::optional<std::string> find_header_ignore_case(const std::optional<Json>& map, std::string_view name) {
  if (!map || !map->is_object()) return std::nullopt;
  for (const auto& [key, value] : map->items()) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) same = ascii_lower(key[i]) == ascii_lower(name[i]);
    if (!same) continue;
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

Json header_map_to_har_list(const std::optional<Json>& map) {
  Json out = Json::array();
  if (!map || !map->is_object()) return out;
  for (const auto& [key, value] : map->items()) {
    // HAR wants text values, so anything else is written as compact JSON: the number 5 becomes
    // "5".
    out.push_back({{"name", key}, {"value", value.is_string() ? value.get<std::string>() : to_compact(value)}});
  }
  return out;
}

Json query_pairs_to_har_list(std::string_view url) {
  Json out = Json::array();
  auto parsed = parse_url(url);
  if (!parsed || !parsed->query) return out;
  std::string_view query = *parsed->query;
  size_t start = 0;
  // The bound includes the end, so a query ending in "&" gets one last empty piece, which is
  // skipped. "a=1&&b" gives a with "1" and b with "".
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      // Without "=", eq is npos and substr takes the whole piece as the name. Only the first "="
      // splits: "a=b=c" gives a with "b=c". Decoding can yield arbitrary bytes, hence the UTF-8
      // repair after it.
      auto name = to_valid_utf8(form_decode(piece.substr(0, eq)));
      auto value = eq == std::string_view::npos ? std::string() : to_valid_utf8(form_decode(piece.substr(eq + 1)));
      out.push_back({{"name", name}, {"value", value}});
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string rfc3339_millis(int64_t ms) {
  using namespace std::chrono;
  // Beyond year 9999 (or before year 0) there is no four-digit calendar date to write.
  constexpr int64_t kLast = 253402300799999;
  constexpr int64_t kFirst = -62167219200000;
  if (ms > kLast || ms < kFirst) return "";
  auto tp = sys_time<milliseconds>(milliseconds(ms));
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: -1 ms
  // gives 1969-12-31T23:59:59.999Z, where truncation would pick the wrong day.
  auto day = floor<days>(tp);
  year_month_day ymd(day);
  hh_mm_ss hms(tp - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), long(hms.hours().count()), long(hms.minutes().count()),
                long(hms.seconds().count()), long(hms.subseconds().count()));
  return text;
}

Json net_entry_to_har(const NetEntry& e) {
  // A size of -1 is HAR's mark for "not known".
  Json request = {{"method", e.method},
                  {"url", e.url},
                  {"httpVersion", "HTTP/1.1"},
                  {"cookies", Json::array()},
                  {"headers", header_map_to_har_list(e.req_headers)},
                  {"queryString", query_pairs_to_har_list(e.url)},
                  {"headersSize", int64_t(-1)},
                  {"bodySize", e.req_body ? int64_t(e.req_body->size()) : int64_t(-1)}};
  if (e.req_body) {
    request["postData"] = {{"mimeType", find_header_ignore_case(e.req_headers, "content-type").value_or("")},
                           {"text", *e.req_body}};
  }
  // The size is the entry's recorded one, not the length of the text, so the two can differ when
  // only the start of a body was kept.
  Json content = {{"size", e.size ? int64_t(*e.size) : int64_t(-1)}, {"mimeType", e.mime.value_or("")}};
  if (e.res_body) content["text"] = *e.res_body;
  // An entry without a status gets 0, and its error text stands in for a missing status text, so
  // the reason for a failed request survives in the export.
  Json response = {{"status", int64_t(e.status.value_or(0))},
                   {"statusText", e.status_text.value_or(e.error.value_or(""))},
                   {"httpVersion", "HTTP/1.1"},
                   {"cookies", Json::array()},
                   {"headers", header_map_to_har_list(e.res_headers)},
                   {"content", content},
                   {"redirectURL", find_header_ignore_case(e.res_headers, "location").value_or("")},
                   {"headersSize", int64_t(-1)},
                   {"bodySize", e.size ? int64_t(*e.size) : int64_t(-1)}};
  // A missing or negative duration counts as 0 here.
  double time = e.ms && *e.ms >= 0 ? *e.ms : 0.0;
  Json entry = {{"startedDateTime", rfc3339_millis(static_cast<int64_t>(e.started))},
                {"time", time},
                {"request", request},
                {"response", response},
                {"cache", Json::object()},
                {"timings", {{"send", 0}, {"wait", e.ms ? *e.ms : -1.0}, {"receive", 0}}},
                {"_kind", e.kind},
                {"_state", e.state}};
  if (e.kind != "fetch" && e.kind != "xhr") entry["comment"] = std::string(kTimingOnly);
  return entry;
}

// The pointers are dereferenced unchecked, so none may be null, and they need to stay valid only
// during the call.
Json har_document(const std::vector<const NetEntry*>& entries, std::string_view creator_version) {
  Json list = Json::array();
  for (const auto* e : entries) list.push_back(net_entry_to_har(*e));
  return Json{{"log",
               {{"version", "1.2"},
                {"creator", {{"name", "q7"}, {"version", std::string(creator_version)}}},
                {"pages", Json::array()},
                {"entries", std::move(list)},
                {"comment", std::string(kLogComment)}}}};
}

}  // namespace q7::browser
