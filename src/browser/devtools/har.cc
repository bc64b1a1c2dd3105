/*
 * Converts kept network log entries into a HAR 1.2 JSON document. har_document walks the entries
 * in the order given and net_entry_to_har builds each one from the inside out, moving every
 * finished part into its parent. The helpers turn header maps and queries into lists of name and
 * value pairs. Figures the log does not have are written as -1, 0 or empty text, so the fields a
 * HAR reader expects are still there.
 */
#include "browser/devtools/har.h"

#include <chrono>
#include <cstdio>

#include "browser/address/url.h"
#include "util/form_decode.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::browser {
namespace {

constexpr std::string_view kTimingOnly = "timing only: q7 sees the bodies and headers of fetch / XHR";
constexpr std::string_view kLogComment =
    "q7's kept network log of the tab: fetch / XHR with headers and bodies (first 8 KB, credentials redacted), "
    "other resources timing only";

// Takes both strings by value and moves them in, so a caller that passes temporaries pays for no
// further copy.
Json har_pair(std::string name, std::string value) {
  Json pair(Json::value_t::object);
  auto& o = pair.get_ref<Json::object_t&>();
  o.emplace("name", std::move(name));
  o.emplace("value", std::move(value));
  return pair;
}

// The query of an address as the log keeps it (already in its standard form): after the first "?", up to "#".
// An address that does not parse has none.
std::optional<std::string_view> har_query_of(std::string_view url) {
  // Whichever mark comes first decides: in "/p#x?y=1" the question mark belongs to the fragment,
  // so there is no query.
  auto mark = url.find_first_of("?#");
  if (mark == std::string_view::npos || url[mark] == '#') return std::nullopt;
  if (!parse_url(url.substr(0, mark))) return std::nullopt;
  auto query = url.substr(mark + 1);
  // The result is a view into `url` and lives only as long as the caller's text.
  return query.substr(0, query.find('#'));
}

}  // namespace

std::optional<std::string> find_header_ignore_case(const std::optional<Json>& map, std::string_view name) {
  if (!map || !map->is_object()) return std::nullopt;
  for (const auto& [key, value] : map->items()) {
    // Equal length is checked first, so the loop below can index both names with one counter.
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
  auto& list = out.get_ref<Json::array_t&>();
  list.reserve(map->size());
  for (const auto& [key, value] : map->items()) {
    list.push_back(har_pair(key, value.is_string() ? value.get_ref<const std::string&>() : to_compact(value)));
  }
  return out;
}

// Empty pieces are skipped and a piece without "=" gets an empty value: "a=1&&b" gives a with "1"
// and b with "".
Json query_pairs_to_har_list(std::string_view url) {
  Json out = Json::array();
  auto query = har_query_of(url);
  if (!query) return out;
  auto& list = out.get_ref<Json::array_t&>();
  size_t start = 0;
  // Equality is allowed because a query ending in "&" leaves `start` at the very end; the piece
  // there is empty and the loop stops.
  while (start <= query->size()) {
    auto amp = query->find('&', start);
    auto piece = query->substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      // Decoding can yield bytes that are not UTF-8, as "%FF" does, and the JSON library by
      // default throws when it writes such a string.
      auto name = to_valid_utf8(form_decode(piece.substr(0, eq)));
      auto value = eq == std::string_view::npos ? std::string() : to_valid_utf8(form_decode(piece.substr(eq + 1)));
      list.push_back(har_pair(std::move(name), std::move(value)));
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
  // floor goes to the earlier day even before 1970, which keeps the time of day positive: -1 gives
  // 1969-12-31 and 23:59:59.999.
  auto day = floor<days>(tp);
  year_month_day ymd(day);
  hh_mm_ss hms(tp - day);
  char text[40];
  // The casts match the format's int, unsigned and long; the chrono count types differ between
  // standard libraries.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), long(hms.hours().count()), long(hms.minutes().count()),
                long(hms.seconds().count()), long(hms.subseconds().count()));
  return text;
}

Json net_entry_to_har(const NetEntry& e) {
  Json request(Json::value_t::object);
  auto& q = request.get_ref<Json::object_t&>();
  q.emplace("method", e.method);
  q.emplace("url", e.url);
  q.emplace("httpVersion", "HTTP/1.1");
  q.emplace("cookies", Json::array());
  q.emplace("headers", header_map_to_har_list(e.req_headers));
  q.emplace("queryString", query_pairs_to_har_list(e.url));
  q.emplace("headersSize", int64_t(-1));
  // Counts the bytes of the kept text, which was redacted and cut at capture, not of what was
  // sent. -1 is HAR's mark for unknown.
  q.emplace("bodySize", e.req_body ? int64_t(e.req_body->size()) : int64_t(-1));
  if (e.req_body) {
    Json post(Json::value_t::object);
    auto& p = post.get_ref<Json::object_t&>();
    p.emplace("mimeType", find_header_ignore_case(e.req_headers, "content-type").value_or(""));
    p.emplace("text", *e.req_body);
    q.emplace("postData", std::move(post));
  }
  Json content(Json::value_t::object);
  auto& c = content.get_ref<Json::object_t&>();
  c.emplace("size", e.size ? int64_t(*e.size) : int64_t(-1));
  c.emplace("mimeType", e.mime.value_or(""));
  if (e.res_body) c.emplace("text", *e.res_body);
  Json response(Json::value_t::object);
  auto& r = response.get_ref<Json::object_t&>();
  r.emplace("status", int64_t(e.status.value_or(0)));
  // A request that failed before any reply has no status text, so its error is shown here next to
  // status 0.
  r.emplace("statusText", e.status_text.value_or(e.error.value_or("")));
  r.emplace("httpVersion", "HTTP/1.1");
  r.emplace("cookies", Json::array());
  r.emplace("headers", header_map_to_har_list(e.res_headers));
  r.emplace("content", std::move(content));
  r.emplace("redirectURL", find_header_ignore_case(e.res_headers, "location").value_or(""));
  r.emplace("headersSize", int64_t(-1));
  r.emplace("bodySize", e.size ? int64_t(*e.size) : int64_t(-1));
  Json timings(Json::value_t::object);
  auto& t = timings.get_ref<Json::object_t&>();
  t.emplace("send", 0);
  // The log has one duration per request, so all of it goes into `wait`. An entry with 120.5 ms
  // gets wait 120.5 and time 120.5; one without gets wait -1 and time 0.
  t.emplace("wait", e.ms ? *e.ms : -1.0);
  t.emplace("receive", 0);
  Json entry(Json::value_t::object);
  auto& o = entry.get_ref<Json::object_t&>();
  o.emplace("startedDateTime", rfc3339_millis(static_cast<int64_t>(e.started)));
  o.emplace("time", e.ms && *e.ms >= 0 ? *e.ms : 0.0);
  o.emplace("request", std::move(request));
  o.emplace("response", std::move(response));
  o.emplace("cache", Json::object());
  o.emplace("timings", std::move(timings));
  // HAR reserves names with a leading underscore for custom fields, so other readers skip these
  // two.
  o.emplace("_kind", e.kind);
  o.emplace("_state", e.state);
  if (e.kind != "fetch" && e.kind != "xhr") o.emplace("comment", std::string(kTimingOnly));
  return entry;
}

// The pointers must not be null, and the entries they lead to need to live only for this call,
// since everything is copied out.
Json har_document(const std::vector<const NetEntry*>& entries, std::string_view creator_version) {
  Json list = Json::array();
  auto& items = list.get_ref<Json::array_t&>();
  items.reserve(entries.size());
  for (const auto* e : entries) items.push_back(net_entry_to_har(*e));
  Json creator(Json::value_t::object);
  creator.get_ref<Json::object_t&>().emplace("name", "q7");
  creator.get_ref<Json::object_t&>().emplace("version", std::string(creator_version));
  Json log(Json::value_t::object);
  auto& l = log.get_ref<Json::object_t&>();
  l.emplace("version", "1.2");
  l.emplace("creator", std::move(creator));
  l.emplace("pages", Json::array());
  l.emplace("entries", std::move(list));
  l.emplace("comment", std::string(kLogComment));
  Json document(Json::value_t::object);
  document.get_ref<Json::object_t&>().emplace("log", std::move(log));
  return document;
}

}  // namespace q7::browser
