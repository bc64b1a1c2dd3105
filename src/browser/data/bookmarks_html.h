// The bookmark file that browsers export and import (the Netscape bookmark format: an HTML page of nested
// definition lists), read into (bar, other) node lists and written from the whole tree.
//
// Threads: pure, any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/data/bookmarks_tree.h"
#include "util/html_escape.h"

namespace q7::browser {

struct ImportedLists {
  std::vector<BookmarkNode> bar;
  std::vector<BookmarkNode> other;
};

/// Tolerant: unknown markup is skipped. Errors: "not a bookmarks HTML file (export one from a browser:
/// Bookmarks › Export)", "the bookmarks file nests too deep" (more than 64 folders deep).
std::expected<ImportedLists, std::string> parse_netscape_bookmarks(std::string_view text);
/// The character references browsers write (named, decimal, hexadecimal); others stay as written.
std::string decode_html_entities(std::string_view text);
/// The value of `name` in a tag's text (quoted or bare), decoded; none when absent.
std::optional<std::string> tag_attribute(std::string_view tag, std::string_view name);
/// The whole tree as a bookmark file; reading it back gives the same bar and other lists.
std::string export_netscape_bookmarks(const BookmarkTree& tree);

}  // namespace q7::browser
