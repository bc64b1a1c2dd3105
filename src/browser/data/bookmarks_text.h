// What a bookmark title and address may be: every title and address that enters the bookmarks tree (typed,
// sent by an agent or read from another browser) passes through these functions.
//
// Threads: pure, any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace q7::browser {

inline constexpr size_t kBookmarkTitleChars = 1024;
inline constexpr size_t kBookmarkAddressBytes = 8192;

/// Control characters become spaces, white-space runs one space, no white space at either end; the first 1024
/// characters (not bytes). May be empty.
std::string normalize_bookmark_title(std::string_view text);

/// After leading white space, "javascript:" in any ASCII case.
bool is_javascript_address(std::string_view text);

/// The address to store: a bookmarklet "javascript:<code>" (only with `scripts`), or the serialized http(s)
/// address with a host or file address. A bare host gets "https://" ("http://" for localhost and 127.*).
/// Errors are the user's texts ("the address is empty", "the address is too long", "not a web address: <in>",
/// "<scheme>: addresses can't be bookmarked (only web pages and files)", the bookmarklet refusals).
std::expected<std::string, std::string> normalize_bookmark_address(std::string_view text, bool scripts);

/// A title for a link without one: "Bookmarklet", host + path, or the address itself.
std::string title_from_address(std::string_view address);

/// The script of a bookmarklet address (percent escapes decoded, invalid UTF-8 as U+FFFD, trimmed), or none.
std::optional<std::string> bookmarklet_code(std::string_view address);

}  // namespace q7::browser
