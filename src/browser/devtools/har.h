// The network log as an HTTP Archive (HAR 1.2) document. Everything was redacted and cut when the entries were
// captured; the export adds nothing and removes nothing. Threads: pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/devtools/netlog.h"

namespace q7::browser {

/// The header's text, looked up ignoring ASCII case; the first key that matches decides (none when its value
/// is not a string).
std::optional<std::string> find_header_ignore_case(const std::optional<Json>& map, std::string_view name);
/// [{name, value}] in key order; non-string values as compact JSON.
Json header_map_to_har_list(const std::optional<Json>& map);
/// [{name, value}] of the address's query read as form data; empty when the address does not parse.
Json query_pairs_to_har_list(std::string_view url);
/// "1970-01-01T00:00:00.000Z"; empty when the count is out of the calendar's range.
std::string rfc3339_millis(int64_t ms);
/// One entry of the document's `entries`.
Json net_entry_to_har(const NetEntry& entry);
/// The whole document, entries in the given order.
Json har_document(const std::vector<const NetEntry*>& entries, std::string_view creator_version);

}  // namespace q7::browser
