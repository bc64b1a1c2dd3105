// Search suggestions for address-field input from the chosen search engine. Threads: any; blocking.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7::browser {

/// The body of a 2xx answer to a GET of `url` (at most its first 65,536 bytes), none otherwise.
using SuggestFetch = std::function<std::optional<std::string>(const std::string& url)>;

/// At most 6 suggestions for the trimmed input, when `browser.searchSuggest` is on and `browser.searchEngine`
/// names a built-in engine with a suggestion address; empty for an empty input or one over 200 characters.
std::vector<std::string> search_suggestions(const Json& settings, std::string_view input, const SuggestFetch& fetch);

/// The shared HTTP client: 1.5 s in all, Accept: application/json.
std::optional<std::string> fetch_suggestions(const std::string& url);

}  // namespace q7::browser
