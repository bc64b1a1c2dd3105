// The roots of an empty bookmark tree. The bookmarks store creates two when it starts a tree: "bar" ("Bookmarks
// bar") and "other" ("Other bookmarks").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::bookmarks {

/// One node of the bookmark tree: a folder (no `url`) or a bookmark.
struct Node {
  std::string id;
  std::string title;
  std::optional<std::string> url;
  std::vector<Node> children;
  std::optional<uint64_t> added;  // milliseconds since 1970; roots have none

  bool operator==(const Node&) const = default;
};

/// A root folder with copies of `id` and `title` (taken as they are, empty ones too): no address, no children, no
/// time of addition. Cannot fail.
Node new_bookmark_root(std::string_view id, std::string_view title);

}  // namespace q7::bookmarks
