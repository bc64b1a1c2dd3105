// A tab's developer logs: the network log (one entry per request the page made, filled from the page helper's
// `net` messages) and the filters and redaction agents read them through.
//
// Everything that reaches an entry comes from the page, which is untrusted: addresses, header maps and bodies
// pass the redaction here again whatever the page scrubbed, then are cut to their caps. Redaction works on
// text and never fails; what it does not recognise stays unchanged. Threads: pure; the logs live in the tab
// table and are changed under the browser state's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7::browser {

/// One line of a page's console, as the tab keeps it (at most 300 a tab).
struct ConsoleLine {
  uint64_t seq = 0;
  std::string level;
  std::string text;
  std::optional<std::string> source;
  std::optional<std::string> stack;
  uint64_t at = 0;
};

/// One request of a tab's network log.
struct NetEntry {
  uint64_t id = 0;
  std::string kind;
  std::string method;
  std::string url;
  std::string state;  // "pending", "done", "failed", "canceled"
  std::optional<uint16_t> status;
  std::optional<std::string> status_text;
  std::optional<std::string> error;
  uint64_t started = 0;
  std::optional<double> ms;
  std::optional<uint64_t> size;
  std::optional<std::string> mime;
  std::optional<std::string> page;
  std::optional<Json> req_headers;  // objects of name to text
  std::optional<std::string> req_body;
  std::optional<Json> res_headers;
  std::optional<std::string> res_body;
  std::string rid;  // the page's request id; never shown
};

inline constexpr size_t kNetLogMax = 500;
inline constexpr size_t kTakenRequestsMax = 64;

/// A tab's network log: oldest first, at most `kNetLogMax` entries.
struct NetLog {
  std::deque<NetEntry> entries;
  uint64_t next_id = 0;        // the last id given
  uint64_t dropped = 0;        // entries pushed out of the old end
  std::deque<uint64_t> taken;  // ids request waits reported, newest last
};

/// What a tab keeps for its developer tools besides the console.
struct TabDevState {
  NetLog net;
  std::vector<Json> routes;    // the route rules, oldest first
  uint32_t route_counter = 0;  // rules ever added
  uint64_t acting_mark = 0;    // the network log's last id at the agent's last acting step
  uint64_t acting_at = 0;      // when that step ran (Unix ms), 0: never
  bool inspector_open = false;
};

// ---- Redaction ----

/// The text itself when it has at most `n` characters, else its first `n` characters and "…".
std::string cut_chars(std::string_view text, size_t n);
/// Whether a header name marks a secret.
bool is_secret_header_name(std::string_view name);
std::string redact_param(std::string_view piece, bool in_address);
/// Every "&"-separated piece through `redact_param`; order and count kept.
std::string redact_params(std::string_view text, bool in_address);
/// Query, fragment parameters and the password of an address, read as text.
std::string redact_url(std::string_view text);
/// Secret members and signed tokens of a JSON value, in place; from depth 9 down nothing changes.
void redact_json_value(Json& value, int depth);
/// A JSON body as redacted compact text, a form body by its parameters, anything else unchanged.
std::string redact_body_text(std::string_view text);
/// At most 60 headers by name, names cut to 100 characters, secret ones "(redacted)", values cut to 1000.
std::optional<Json> redact_header_map(const std::optional<Json>& map);
/// A free text (console lines): every word that is a signed token, a well-known credential, or a long random
/// looking value becomes "(redacted)"; the rest, spacing included, stays.
std::string redact_secret_words(std::string_view text);
/// One WebSocket message: records split at U+001E are redacted one by one, each as a body (JSON or form), as
/// JSON after a short prefix ("42[…]"), else by its secret key-value pairs and secret-looking words.
std::string redact_socket_text(std::string_view text);
/// A socket transcript: lines of "→ " or "← " and a message, each message through `redact_socket_text`.
std::string redact_socket_transcript(std::string_view transcript);

// ---- Entries ----

/// The full form: every present field (no `rid`), keys sorted.
Json network_entry_to_value(const NetEntry& entry);
/// The full form without headers, bodies and page, with "bodies": true when a body was kept.
Json network_entry_summary_value(const NetEntry& entry);

/// Applies one `net` message (its checked fields) to the log. `now` in Unix milliseconds. A finished request's
/// timing that names a request already logged (the same document, address, kind and start) updates its entry:
/// one entry per request.
void record_net_message(NetLog& log, const Json& message, uint64_t now);

// ---- Filters ----

struct NetworkFilter {
  std::optional<uint64_t> since;
  std::optional<std::string> query;  // lower-cased by the caller
  std::optional<std::string> method;
  std::optional<std::string> kinds;  // comma-separated
  std::optional<std::string> status;
};

struct ConsoleFilter {
  std::optional<uint64_t> since;
  std::optional<std::vector<std::string>> levels;
  std::optional<std::string> query;  // lower-cased by the caller
};

using NetIter = std::deque<NetEntry>::const_iterator;
using ConsoleIter = std::deque<ConsoleLine>::const_iterator;

/// The next entry from `pos` that passes; `pos` moves past it. Null at the end.
const NetEntry* filter_network_entries_next(NetIter& pos, NetIter end, const NetworkFilter& filter);
const ConsoleLine* filter_console_entries_next(ConsoleIter& pos, ConsoleIter end, const ConsoleFilter& filter);
/// Copies in order; `stack` only with the flag.
std::vector<ConsoleLine> collect_console_copies(const std::vector<const ConsoleLine*>& lines, bool stack);
/// Summary forms in order.
Json network_entries_to_values(const std::vector<const NetEntry*>& entries);
/// How many entries from `pos` come before the first finished one, newer than `since`, not taken, whose
/// lower-cased address holds `pattern` (`count` is the running count); none when no entry matches.
std::optional<size_t> finished_network_entries_next(NetIter pos, NetIter end, uint64_t since,
                                                    const std::deque<uint64_t>& taken, std::string_view pattern,
                                                    size_t count = 0);

/// The entries that pass, oldest first, the newest `limit` kept (50 when absent, 1 for 0, at most 500).
std::vector<const NetEntry*> list_network_entries(const NetLog& log, const NetworkFilter& filter,
                                                  std::optional<uint64_t> limit, uint64_t default_limit = 50);
const NetEntry* find_network_entry(const NetLog& log, uint64_t id);
/// Empties the entries; the taken ids stay.
void clear_network_log(NetLog& log);
/// The first finished, untaken entry newer than `since` whose address holds `text` (any case); its id is
/// recorded as taken (the newest 64 kept).
std::optional<NetEntry> take_finished_request(NetLog& log, uint64_t since, std::string_view text);
/// Fetch and XHR entries still pending that started less than 30 s before `now`.
size_t count_recent_pending_requests(const NetLog& log, uint64_t now);

}  // namespace q7::browser
