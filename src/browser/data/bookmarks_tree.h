// The bookmarks tree: its file, the default tree, and every operation that changes or searches it.
//
// Operations work on the tree they are given; the store (bookmarks_store.h) hands them a copy and keeps it only
// when they succeed, so an operation that fails half-way needs no undo. Errors are the user's texts.
// Threads: pure (ids come from the system's random source), any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "browser/data/store_records.h"

namespace q7::browser {

inline constexpr size_t kMaxBookmarks = 100000;

struct BookmarkTree {
  uint32_t version = 1;
  std::vector<BookmarkNode> roots;
  bool operator==(const BookmarkTree&) const = default;
};

/// A root folder with copies of `id` and `title` (taken as they are, empty ones too): no address, no children yet,
/// no time of addition. Cannot fail.
BookmarkNode new_bookmark_root(std::string_view id, std::string_view title);
/// Version 1 with the empty folders "bar" ("Bookmarks bar") and "other" ("Other bookmarks").
BookmarkTree default_bookmark_tree();
/// Where the children of a non-empty folder end in that text (after the last child, before the line end and the
/// bracket), and the depth they are written at.
struct BookmarkFolderEnd {
  size_t offset = 0;
  size_t depth = 0;
};
using BookmarkFolderEnds = std::unordered_map<std::string, BookmarkFolderEnd>;
/// The text into `out` (cleared first; its storage is reused, so a caller that saves often keeps one); with
/// `ends`, where each non-empty folder's children end (cleared first).
void write_bookmark_tree_json(const BookmarkTree& tree, std::string& out, BookmarkFolderEnds* ends = nullptr);
/// Puts `node` into such a text as the new last child of `folder`, as a whole write of the changed tree would
/// have it, and keeps `ends` in step; false (nothing changed) when the folder's end is not known (an empty
/// folder, or none).
bool append_bookmark_json(std::string& text, BookmarkFolderEnds& ends, const std::string& folder,
                          const BookmarkNode& node);
/// The compact form sent with "browser:bookmarks" and answered by "get".
std::string bookmark_tree_compact(const BookmarkTree& tree);
/// Reads the file's text; only ASCII white space may surround the object.
std::expected<BookmarkTree, std::string> parse_bookmark_tree(std::string_view text);
/// Reads `path`: unreadable gives the default tree; not a tree is set aside to "bookmarks.broken-<ms>.json"
/// (never over another file; a line on standard error; failures leave it in place; only with `set_aside`) and
/// gives the default tree; missing roots are put back.
BookmarkTree load_bookmark_tree(const std::filesystem::path& path, uint64_t now_ms, bool set_aside = true);

const BookmarkNode* find_bookmark_node(const std::vector<BookmarkNode>& nodes, std::string_view id);
struct BookmarkPlace {
  std::string parent;
  size_t index = 0;
};
std::optional<BookmarkPlace> find_bookmark_parent(const std::vector<BookmarkNode>& nodes, std::string_view id);
size_t count_bookmark_nodes(const std::vector<BookmarkNode>& nodes);
size_t count_bookmark_links(const std::vector<BookmarkNode>& nodes);
/// Nodes below the roots (the roots themselves not counted).
size_t count_tree_nodes(const BookmarkTree& tree);
/// "b" and 12 lower-case hexadecimal digits of `r` (below 2^48).
std::string bookmark_id_text(uint64_t r);

using BookmarkResult = std::expected<BookmarkNode, std::string>;

BookmarkResult insert_bookmark_node(BookmarkTree& tree, const std::string& parent, std::optional<uint64_t> index,
                                    BookmarkNode node);
BookmarkResult add_bookmark_link(BookmarkTree& tree, const std::optional<std::string>& parent,
                                 std::optional<uint64_t> index, const std::optional<std::string>& title,
                                 const std::string& url, bool scripts, uint64_t added);
BookmarkResult add_bookmark_folder(BookmarkTree& tree, const std::optional<std::string>& parent,
                                   std::optional<uint64_t> index, const std::string& title, uint64_t added);
BookmarkResult update_bookmark_node(BookmarkTree& tree, const std::string& id, const std::optional<std::string>& title,
                                    const std::optional<std::string>& url, bool scripts);
BookmarkResult move_bookmark_node(BookmarkTree& tree, const std::string& id, const std::string& parent,
                                  std::optional<uint64_t> index);
struct BookmarkRemoval {
  BookmarkNode node;
  std::string parent;
  size_t index = 0;
};
std::expected<BookmarkRemoval, std::string> remove_bookmark_node(BookmarkTree& tree, const std::string& id);
/// Back into `parent` when it is still a folder, else into "other"; ids taken meanwhile are drawn afresh.
BookmarkResult restore_bookmark_node(BookmarkTree& tree, BookmarkNode node, const std::string& parent, uint64_t index);

struct BookmarkHit {
  std::string id;
  std::string title;
  std::optional<std::string> url;
  bool folder = false;
  std::string path;  // root and folder titles joined by " › "
};
std::vector<BookmarkHit> search_bookmarks(const BookmarkTree& tree, std::string_view query, size_t limit);

struct MergeResult {
  std::string folder;
  uint64_t added = 0;
  uint64_t skipped = 0;
};
/// Files an import under "Imported from <source>" in Other bookmarks (the bar's links straight into an unused
/// bookmarks bar), skipping addresses already there or in the bar.
std::expected<MergeResult, std::string> merge_imported_bookmarks(BookmarkTree& tree, const std::string& source,
                                                                 std::vector<BookmarkNode> bar,
                                                                 std::vector<BookmarkNode> other, uint64_t added,
                                                                 bool scripts);

}  // namespace q7::browser
