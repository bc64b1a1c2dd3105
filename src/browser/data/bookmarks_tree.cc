/*
 * Reads, writes, edits, searches and merges the tree of bookmark nodes. The functions take the
 * tree from the caller and do no locking, so access to a shared tree must be guarded outside. New
 * nodes enter through `insert_bookmark_node`, or in batches through `FolderAppender`; both check
 * the size limit and hand out unused ids. Some edits can fail with part of the work done, and the
 * caller is expected to discard the tree then, as the store does by reloading it. The writer can
 * note where each folder's children end in the text, and `append_bookmark_json` uses those offsets
 * to add one node without writing the rest again.
 */
#include "browser/data/bookmarks_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "browser/data/bookmarks_text.h"
#include "browser/data/profile_history.h"
#include "util/files.h"
#include "util/json.h"
#include "util/random.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::browser {
namespace {

constexpr std::string_view kListHint = " (list them with bookmarks.list)";

// These two ids are fixed. Update, move and remove refuse them, and a new node that carries one is
// given another id.
bool is_root_id(std::string_view id) { return id == "bar" || id == "other"; }
// What makes a folder is that the list exists, even empty; a link has no list at all.
bool is_folder(const BookmarkNode& n) { return n.children.has_value(); }

std::string no_folder(std::string_view id) { return "no bookmark folder " + std::string(id) + std::string(kListHint); }
std::string no_node(std::string_view id) { return "no bookmark " + std::string(id) + std::string(kListHint); }

BookmarkNode* find_mut(std::vector<BookmarkNode>& nodes, std::string_view id) {
  // Casting away const is sound because `nodes` itself came in as non-const.
  return const_cast<BookmarkNode*>(find_bookmark_node(nodes, id));
}

// Views of the tree's ids: the tree must stay unchanged while the set is used.
void collect_ids(const std::vector<BookmarkNode>& nodes, std::unordered_set<std::string_view>& ids) {
  for (const auto& n : nodes) {
    ids.insert(n.id);
    if (n.children) collect_ids(*n.children, ids);
  }
}

void collect_urls(const BookmarkNode& node, std::unordered_set<std::string>& urls) {
  if (!node.children) {
    // Only addresses of links are gathered; a folder contributes those of the links below it.
    if (node.url) urls.insert(*node.url);
    return;
  }
  for (const auto& c : *node.children) collect_urls(c, urls);
}

// 48 bits fill exactly the 12 hex digits of `bookmark_id_text`.
uint64_t random_below_2_48() { return random_u64() & ((uint64_t(1) << 48) - 1); }

// Gives a whole subtree unique ids, keeping one that is present and free. `used` holds views into
// the nodes' own strings, so the node must not be moved or renamed until the set is no longer
// used.
void assign_ids(BookmarkNode& node, std::unordered_set<std::string_view>& used) {
  if (node.id.empty() || used.contains(node.id) || is_root_id(node.id)) {
    do {
      node.id = bookmark_id_text(random_below_2_48());
    } while (used.contains(node.id));
  }
  // Inserted before the children are visited, so a child that repeats its parent's id gets a new
  // one.
  used.insert(node.id);
  if (node.children) {
    for (auto& child : *node.children) assign_ids(child, used);
  }
}

size_t place_index(std::optional<uint64_t> index, size_t size) {
  // A missing index, or one at or past the end, means append. With three children, 1 stays 1,
  // while 3 and 9 both give 3.
  return index && *index < size ? static_cast<size_t>(*index) : size;
}

// Applies to imported nodes the cleaning that single additions get. A link without an address or
// with a refused one is dropped and counted in `skipped`; a refusal does not fail the import.
std::vector<BookmarkNode> clean_imported(std::vector<BookmarkNode> nodes, uint64_t& skipped, uint64_t added,
                                         bool scripts) {
  std::vector<BookmarkNode> out;
  out.reserve(nodes.size());
  for (auto& node : nodes) {
    if (!node.children) {
      if (!node.url) {
        ++skipped;
        continue;
      }
      auto url = normalize_bookmark_address(*node.url, scripts);
      if (!url) {
        ++skipped;
        continue;
      }
      node.url = *url;
      node.title = normalize_bookmark_title(node.title);
      if (node.title.empty()) node.title = title_from_address(*url);
      // 0 stands for an unknown date and is replaced by the time of the import.
      if (node.added == 0) node.added = added;
      node.id.clear();
      out.push_back(std::move(node));
      continue;
    }
    // Children are cleaned first, so a folder left with nothing disappears too, and so do folders
    // that held only such folders. Dropped folders are not counted as skipped.
    auto children = clean_imported(std::move(*node.children), skipped, added, scripts);
    if (children.empty()) continue;
    node.children = std::move(children);
    node.title = normalize_bookmark_title(node.title);
    if (node.title.empty()) node.title = "Folder";
    out.push_back(std::move(node));
  }
  return out;
}

std::vector<BookmarkNode> drop_known(std::vector<BookmarkNode> nodes, const std::unordered_set<std::string>& known,
                                     uint64_t& skipped) {
  if (known.empty()) return nodes;  // a first import: nothing to drop, no pass over it
  std::vector<BookmarkNode> out;
  out.reserve(nodes.size());
  for (auto& node : nodes) {
    if (!node.children) {
      // `known` is not extended along the way, so two equal links within one import both stay
      // unless the tree already had that address.
      if (node.url && known.contains(*node.url)) {
        ++skipped;
        continue;
      }
      out.push_back(std::move(node));
      continue;
    }
    auto children = drop_known(std::move(*node.children), known, skipped);
    if (children.empty()) continue;
    node.children = std::move(children);
    out.push_back(std::move(node));
  }
  return out;
}

// Folders themselves do not count: one with two links and an empty sub-folder gives 2.
uint64_t links_of(const BookmarkNode& node) { return node.children ? count_bookmark_links(*node.children) : 1; }

// The ids a batch must not give again, as 64-bit hashes in one open-addressed table: a look-up reads one cache
// line, where a set of strings reads a bucket, a node and the string, which for a large tree are each a miss.
// Two ids of one hash count as one, so a fresh id that meets a hash already there is drawn again: that costs a
// draw, never a duplicate.
class IdHashes {
 public:
  explicit IdHashes(size_t expected) : slots_(capacity_for(expected), 0) {}

  bool contains(std::string_view id) const {
    auto k = key(id);
    // Probing runs from the home slot to the first free one. It ends because `place` keeps at
    // least half of the table free.
    for (size_t at = k & mask(); slots_[at] != 0; at = (at + 1) & mask()) {
      if (slots_[at] == k) return true;
    }
    return false;
  }
  void insert(std::string_view id) { place(key(id)); }

 private:
  static size_t capacity_for(size_t count) {
    size_t n = 16;
    while (n < 2 * count) n <<= 1;
    return n;
  }
  static uint64_t key(std::string_view id) {
    auto h = static_cast<uint64_t>(std::hash<std::string_view>{}(id));
    return h == 0 ? 1 : h;  // 0 marks a free slot
  }
  size_t mask() const { return slots_.size() - 1; }
  void place(uint64_t k) {
    // Grows before the table would be more than half full: 16 slots take eight hashes, and the
    // ninth doubles them to 32.
    if (2 * (count_ + 1) > slots_.size()) grow();
    size_t at = k & mask();
    for (; slots_[at] != 0; at = (at + 1) & mask()) {
      // A hash already present is not counted again, so `count_` stays the number of used slots.
      if (slots_[at] == k) return;
    }
    slots_[at] = k;
    ++count_;
  }
  void grow() {
    std::vector<uint64_t> old(slots_.size() * 2, 0);
    // The swap leaves the old hashes in `old` and an empty, larger table in place. They must be
    // placed again one by one because the mask, and with it the home slot, has changed. The
    // doubled table has room for them, so `place` does not grow again here.
    old.swap(slots_);
    count_ = 0;
    for (auto k : old) {
      if (k != 0) place(k);
    }
  }

  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

// The insertion of many nodes at the end of one folder, with the checks and ids of `insert_bookmark_node` but the
// tree counted and its ids collected once for the whole batch rather than once per node: an import of n links
// then costs n steps, not n times the tree. The folder is looked up once; the batch inserts into it alone, so
// the pointer stays valid.
class FolderAppender {
 public:
  // `coming`: how many nodes the batch will add, so the id set is sized once.
  FolderAppender(BookmarkTree& tree, const std::string& parent, size_t coming)
      : parent_(parent), total_(count_tree_nodes(tree)), used_(total_ + coming + 2) {
    // The roots' ids are collected too although `total_` leaves the roots out, hence the 2 added
    // to the expected size.
    collect_owned_ids(tree.roots);
    auto* folder = find_mut(tree.roots, parent);
    // Stays null when the parent is missing or is a link; `append` then reports it.
    if (folder && folder->children) children_ = &*folder->children;
  }

  std::expected<void, std::string> append(BookmarkNode node) {
    // The node and its whole subtree count towards the limit.
    size_t size = 1 + (node.children ? count_bookmark_nodes(*node.children) : 0);
    if (total_ + size > kMaxBookmarks)
      return std::unexpected(fmt::format("q7 keeps at most {} bookmarks", kMaxBookmarks));
    assign_owned_ids(node);
    // An error ends the batch but leaves the earlier nodes in the folder, so the caller must throw
    // the tree away.
    if (!children_) return std::unexpected(no_folder(parent_));
    children_->push_back(std::move(node));
    total_ += size;
    return {};
  }

 private:
  void collect_owned_ids(const std::vector<BookmarkNode>& nodes) {
    for (const auto& n : nodes) {
      used_.insert(n.id);
      if (n.children) collect_owned_ids(*n.children);
    }
  }
  void assign_owned_ids(BookmarkNode& node) {
    if (node.id.empty() || used_.contains(node.id) || is_root_id(node.id)) {
      // A free id whose hash collides with a used one is drawn again as well, which is harmless.
      do {
        node.id = bookmark_id_text(random_below_2_48());
      } while (used_.contains(node.id));
    }
    used_.insert(node.id);
    if (node.children) {
      for (auto& child : *node.children) assign_owned_ids(child);
    }
  }

  std::string parent_;
  // Must stay declared before `used_`, whose size is computed from it in the initializer list.
  size_t total_ = 0;
  IdHashes used_;  // hashes, not views: the nodes move into the tree, and their ids with them
  std::vector<BookmarkNode>* children_ = nullptr;
};

// Depth first, a folder before its contents, so hits come in tree order. `path` holds the titles
// of the folders above the current list and is restored after each descent.
void search_nodes(const std::vector<BookmarkNode>& nodes, std::vector<std::string>& path,
                  const std::vector<std::string>& terms, size_t limit, std::vector<BookmarkHit>& hits) {
  for (const auto& node : nodes) {
    // `hits` is shared across the recursion and the roots, so the limit applies to the search as a
    // whole.
    if (hits.size() >= limit) return;
    // Terms contain no white space, so none can match across the space that joins title and
    // address. A folder is matched by its title alone.
    auto text = lower_unicode(node.title + " " + (node.children ? std::string() : node.url.value_or("")));
    // Each term must occur somewhere, in any order. With no terms the test holds for every node,
    // so an empty query lists the first nodes up to the limit.
    bool match = std::ranges::all_of(terms, [&](const std::string& t) { return text.find(t) != std::string::npos; });
    if (match) {
      hits.push_back({node.id, node.title, node.children ? std::nullopt : node.url, is_folder(node),
                      fmt::format("{}", fmt::join(path, " \u203a "))});
    }
    if (node.children) {
      path.push_back(node.title);
      search_nodes(*node.children, path, terms, limit, hits);
      path.pop_back();
    }
  }
}

}  // namespace

BookmarkNode new_bookmark_root(std::string_view id, std::string_view title) {
  return {std::string(id), std::string(title), std::nullopt, std::vector<BookmarkNode>{}, 0};
}

BookmarkTree default_bookmark_tree() {
  // The order matters beyond display: `load_bookmark_tree` uses these positions when it puts a
  // missing root back.
  BookmarkTree tree;
  tree.roots.push_back(new_bookmark_root("bar", "Bookmarks bar"));
  tree.roots.push_back(new_bookmark_root("other", "Other bookmarks"));
  return tree;
}

namespace {

void pretty_string(const std::string& text, std::string& out) {
  // Most texts need no escape: they go out as they are, the rest as the JSON writer escapes them.
  bool plain = true, ascii = true;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    plain = plain && c != '"' && c != '\\' && byte >= 0x20;
    ascii = ascii && byte < 0x80;
  }
  // The UTF-8 check runs only for texts with bytes above 0x7F, since plain ASCII is valid already.
  if (plain && (ascii || is_valid_utf8(text))) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // The replace handler turns invalid UTF-8 into U+FFFD; with the library's default one, a single
  // bad title would make the dump throw.
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The constant parts of a node at one depth, each appended in one piece.
struct PrettyParts {
  explicit PrettyParts(size_t depth) {
    // The roots are written at depth 1, so their braces stand four spaces in and their fields six.
    std::string inner((depth + 1) * 2, ' '), fields((depth + 2) * 2, ' ');
    open = inner + "{\n" + fields + "\"id\": ";
    title = ",\n" + fields + "\"title\": ";
    url = ",\n" + fields + "\"url\": ";
    children = ",\n" + fields + "\"children\": ";
    added = ",\n" + fields + "\"added\": ";
    close = "\n" + inner + "}";
  }
  std::string open, title, url, children, added, close;
};

void pretty_nodes(const std::vector<BookmarkNode>& nodes, size_t depth, std::string& out, BookmarkFolderEnds* ends,
                  const std::string* folder);

// Fields go out as id, title, url, children, added. A link has no "children" member, while an
// empty folder writes an empty list, which keeps the two apart when read back.
void pretty_node(const BookmarkNode& n, const PrettyParts& parts, size_t depth, std::string& out,
                 BookmarkFolderEnds* ends) {
  out += parts.open;
  pretty_string(n.id, out);
  out += parts.title;
  pretty_string(n.title, out);
  if (n.url) {
    out += parts.url;
    pretty_string(*n.url, out);
  }
  if (n.children) {
    out += parts.children;
    // Two levels deeper, one for the node's object and one for its field: the children of a root
    // are written at depth 3.
    pretty_nodes(*n.children, depth + 2, out, ends, &n.id);
  }
  out += parts.added;
  // A 64-bit number has at most 20 digits, so the buffer is never too small.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n.added).ptr);
  out += parts.close;
}

// The pretty form of the JSON writer (two spaces, ": "), written straight from the nodes: a save at 100,000
// nodes would otherwise build a whole JSON tree first. With `ends`, where the children of each non-empty folder
// end is noted.
void pretty_nodes(const std::vector<BookmarkNode>& nodes, size_t depth, std::string& out, BookmarkFolderEnds* ends,
                  const std::string* folder) {
  if (nodes.empty()) {
    // No end is noted for an empty folder, because its "[]" has no last child to put a comma
    // after; the first child therefore needs a whole write.
    out += "[]";
    return;
  }
  const PrettyParts parts(depth);
  out += "[\n";
  for (size_t i = 0; i < nodes.size(); ++i) {
    pretty_node(nodes[i], parts, depth, out, ends);
    if (i + 1 < nodes.size()) out += ",\n";
  }
  // The offset lies right after the last child's closing brace, before the line break and the
  // bracket, which is where ",\n" and another node can go. The list of roots belongs to no folder
  // and is not noted.
  if (ends && folder) (*ends)[*folder] = {out.size(), depth};
  out += "\n" + std::string(depth * 2, ' ') + "]";
}

}  // namespace

void write_bookmark_tree_json(const BookmarkTree& tree, std::string& out, BookmarkFolderEnds* ends) {
  // Clearing a string normally keeps its storage, so repeated saves of a large tree reuse it.
  out.clear();
  if (ends) ends->clear();
  out += "{\n  \"version\": " + std::to_string(tree.version) + ",\n  \"roots\": ";
  pretty_nodes(tree.roots, 1, out, ends, nullptr);
  out += "\n}";
}

// `text` and `ends` must come from the same write, and `node` must be the folder's new last child.
// Returns false with both unchanged when the folder has no recorded end; the caller then writes
// the whole text.
bool append_bookmark_json(std::string& text, BookmarkFolderEnds& ends, const std::string& folder,
                          const BookmarkNode& node) {
  auto it = ends.find(folder);
  if (it == ends.end()) return false;
  const auto [at, depth] = it->second;
  std::string piece = ",\n";
  BookmarkFolderEnds inner;
  // Written at the depth of its new siblings, so the text equals what a whole write would give.
  // The offsets in `inner` count from the start of `piece`.
  pretty_node(node, PrettyParts(depth), depth, piece, &inner);
  text.insert(at, piece);
  // Everything written after the insertion point moved; the folders inside the new node start from it.
  for (auto& [id, end] : ends) {
    // Equality is included because the folder's own end must move behind the new node. With a
    // piece of 40 bytes inserted at 100, this folder goes from 100 to 140 and its parent from 150
    // to 190, while a folder ending at 60 stays.
    if (end.offset >= at) end.offset += piece.size();
  }
  // Done after the shift, since these offsets already count from the insertion point and would
  // otherwise move twice.
  for (auto& [id, end] : inner) ends[id] = {at + end.offset, end.depth};
  return true;
}

std::string bookmark_tree_compact(const BookmarkTree& tree) {
  std::string out = "{\"version\":" + std::to_string(tree.version) + ",\"roots\":";
  write_bookmark_nodes_json(tree.roots, out);
  out += '}';
  return out;
}

std::expected<BookmarkTree, std::string> parse_bookmark_tree(std::string_view text) {
  // The JSON reader skips a byte-order mark; the file format does not allow one.
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return std::unexpected("not a JSON object");
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error().message);
  const Json& v = *value;
  auto version = v.find("version");
  // The version is stored in 32 bits, so a larger number is refused instead of being cut off.
  if (version == v.end() || !version->is_number_unsigned() || version->get<uint64_t>() > 0xFFFFFFFFu) {
    return std::unexpected("missing or invalid version");
  }
  auto roots = v.find("roots");
  if (roots == v.end()) return std::unexpected("missing field `roots`");
  auto nodes = bookmark_nodes_from_value(*roots);
  if (!nodes) return std::unexpected(nodes.error().message);
  return BookmarkTree{static_cast<uint32_t>(version->get<uint64_t>()), std::move(*nodes)};
}

// A file that can't be read gives the default tree, and so does one that can't be parsed, which is
// first set aside under a name holding `now_ms` unless `set_aside` is false. A file that parses
// gets its missing roots back.
BookmarkTree load_bookmark_tree(const std::filesystem::path& path, uint64_t now_ms, bool set_aside) {
  auto text = read_file(path);
  if (!text) return default_bookmark_tree();
  auto tree = parse_bookmark_tree(*text);
  if (!tree) {
    if (!set_aside) return default_bookmark_tree();
    // Moved, not copied: the next save must not write over it, and the next load must not copy it again.
    const std::string name = "bookmarks.broken-" + std::to_string(now_ms) + ".json";
    (void)set_aside_unreadable(path, "bookmarks file " + path.string() + " cannot be read (" + tree.error() + ")",
                               {.name = name, .log_prefix = "q7 browser: "});
    return default_bookmark_tree();
  }
  auto defaults = default_bookmark_tree();
  for (size_t i = 0; i < defaults.roots.size(); ++i) {
    if (find_bookmark_node(tree->roots, defaults.roots[i].id)) continue;
    // A file holding only "other" gets "bar" put in front at 0; one holding only "bar" gets
    // "other" at 1.
    auto at = std::min(i, tree->roots.size());
    tree->roots.insert(tree->roots.begin() + static_cast<ptrdiff_t>(at), defaults.roots[i]);
  }
  return std::move(*tree);
}

// Depth first. The pointer refers into the vectors, so it is void once a list that holds the node,
// or one above it, is changed.
const BookmarkNode* find_bookmark_node(const std::vector<BookmarkNode>& nodes, std::string_view id) {
  for (const auto& n : nodes) {
    if (n.id == id) return &n;
    if (n.children) {
      if (const auto* found = find_bookmark_node(*n.children, id)) return found;
    }
  }
  return nullptr;
}

// The index is the node's position in its parent's list. A root has no parent, so its id gives
// nothing.
std::optional<BookmarkPlace> find_bookmark_parent(const std::vector<BookmarkNode>& nodes, std::string_view id) {
  for (const auto& n : nodes) {
    if (!n.children) continue;
    for (size_t i = 0; i < n.children->size(); ++i) {
      if ((*n.children)[i].id == id) return BookmarkPlace{n.id, i};
    }
    if (auto inner = find_bookmark_parent(*n.children, id)) return inner;
  }
  return std::nullopt;
}

size_t count_bookmark_nodes(const std::vector<BookmarkNode>& nodes) {
  size_t count = 0;
  for (const auto& n : nodes) count += 1 + (n.children ? count_bookmark_nodes(*n.children) : 0);
  return count;
}

size_t count_bookmark_links(const std::vector<BookmarkNode>& nodes) {
  size_t count = 0;
  for (const auto& n : nodes) count += n.children ? count_bookmark_links(*n.children) : 1;
  return count;
}

// This is the number the bookmark limit is measured against; the roots are not part of it.
size_t count_tree_nodes(const BookmarkTree& tree) {
  size_t count = 0;
  for (const auto& root : tree.roots) {
    if (root.children) count += count_bookmark_nodes(*root.children);
  }
  return count;
}

// Pads to 12 digits, so 255 becomes "b0000000000ff".
std::string bookmark_id_text(uint64_t r) { return fmt::format("b{:012x}", r); }

// The checks work on the function's own copy of the node, so an error leaves the tree untouched.
// An id the node brings along is kept if it is free, which is how a restored bookmark gets its old
// id back.
BookmarkResult insert_bookmark_node(BookmarkTree& tree, const std::string& parent, std::optional<uint64_t> index,
                                    BookmarkNode node) {
  size_t total = count_tree_nodes(tree) + 1 + (node.children ? count_bookmark_nodes(*node.children) : 0);
  if (total > kMaxBookmarks) return std::unexpected(fmt::format("q7 keeps at most {} bookmarks", kMaxBookmarks));
  if (node.children) {
    // The set is scoped to this branch, so its views are gone before the tree and the node change.
    std::unordered_set<std::string_view> used;
    collect_ids(tree.roots, used);
    assign_ids(node, used);
  } else if (node.id.empty() || is_root_id(node.id) || find_bookmark_node(tree.roots, node.id)) {
    // One link: a scan finds a clash without building a set of every id.
    do {
      node.id = bookmark_id_text(random_below_2_48());
    } while (find_bookmark_node(tree.roots, node.id));
  }
  auto* folder = find_mut(tree.roots, parent);
  if (!folder || !folder->children) return std::unexpected(no_folder(parent));
  auto at = place_index(index, folder->children->size());
  // A copy goes into the tree and the node is returned, so the caller learns the id it was given.
  folder->children->insert(folder->children->begin() + static_cast<ptrdiff_t>(at), node);
  return node;
}

BookmarkResult add_bookmark_link(BookmarkTree& tree, const std::optional<std::string>& parent,
                                 std::optional<uint64_t> index, const std::optional<std::string>& title,
                                 const std::string& url, bool scripts, uint64_t added) {
  auto address = normalize_bookmark_address(url, scripts);
  if (!address) return std::unexpected(address.error());
  std::string clean = title ? normalize_bookmark_title(*title) : std::string();
  // A title that was missing or cleaned away to nothing is replaced by one made from the address.
  if (clean.empty()) clean = title_from_address(*address);
  return insert_bookmark_node(tree, parent.value_or("bar"), index,
                              BookmarkNode{"", std::move(clean), *address, std::nullopt, added});
}

BookmarkResult add_bookmark_folder(BookmarkTree& tree, const std::optional<std::string>& parent,
                                   std::optional<uint64_t> index, const std::string& title, uint64_t added) {
  auto clean = normalize_bookmark_title(title);
  // A folder has no address to take a name from, so an empty one is an error here.
  if (clean.empty()) return std::unexpected("a folder needs a name");
  return insert_bookmark_node(tree, parent.value_or("bar"), index,
                              BookmarkNode{"", std::move(clean), std::nullopt, std::vector<BookmarkNode>{}, added});
}

BookmarkResult update_bookmark_node(BookmarkTree& tree, const std::string& id, const std::optional<std::string>& title,
                                    const std::optional<std::string>& url, bool scripts) {
  if (is_root_id(id)) return std::unexpected("the Bookmarks bar and Other bookmarks keep their names");
  std::optional<std::string> address;
  if (url) {
    // Checked before the tree is searched, so a refused address changes nothing.
    auto checked = normalize_bookmark_address(*url, scripts);
    if (!checked) return std::unexpected(checked.error());
    address = std::move(*checked);
  }
  auto* node = find_mut(tree.roots, id);
  if (!node) return std::unexpected(no_node(id));
  if (title) {
    auto clean = normalize_bookmark_title(*title);
    if (clean.empty()) return std::unexpected("the name is empty");
    node->title = std::move(clean);
  }
  if (address) {
    // A new title has already been stored by now, so this failure leaves a half-made change for
    // the caller to discard.
    if (node->children) return std::unexpected("a folder has no address");
    node->url = std::move(*address);
  }
  return *node;
}

BookmarkResult move_bookmark_node(BookmarkTree& tree, const std::string& id, const std::string& parent,
                                  std::optional<uint64_t> index) {
  if (is_root_id(id)) return std::unexpected("the Bookmarks bar and Other bookmarks can't be moved");
  const auto* node = find_bookmark_node(tree.roots, id);
  if (!node) return std::unexpected(no_node(id));
  // Covers the node itself and its whole subtree. Without it the target would be taken out of the
  // tree together with the folder being moved.
  if (parent == id || (node->children && find_bookmark_node(*node->children, parent))) {
    return std::unexpected("a folder can't move into itself");
  }
  const auto* target = find_bookmark_node(tree.roots, parent);
  if (!target || !target->children) return std::unexpected(no_folder(parent));
  auto place = find_bookmark_parent(tree.roots, id);
  if (!place) return std::unexpected(no_node(id));  // a node beside the roots has no folder to leave
  auto& from = *find_mut(tree.roots, place->parent)->children;
  BookmarkNode moved = std::move(from[place->index]);
  from.erase(from.begin() + static_cast<ptrdiff_t>(place->index));
  // Looked up again by id, because the erase above shifts later siblings and `target` may no
  // longer point at the right node.
  auto& into = *find_mut(tree.roots, parent)->children;
  // The index counts positions after the node has been taken out: in [a, b, c], moving a to index
  // 1 gives [b, a, c].
  auto at = place_index(index, into.size());
  into.insert(into.begin() + static_cast<ptrdiff_t>(at), moved);
  return moved;
}

std::expected<BookmarkRemoval, std::string> remove_bookmark_node(BookmarkTree& tree, const std::string& id) {
  if (is_root_id(id)) return std::unexpected("the Bookmarks bar and Other bookmarks can't be removed");
  auto place = find_bookmark_parent(tree.roots, id);
  if (!place) return std::unexpected(no_node(id));
  auto& from = *find_mut(tree.roots, place->parent)->children;
  // Parent and index are noted with the node before the erase, so the removal can be undone at the
  // same place.
  BookmarkRemoval removal{std::move(from[place->index]), place->parent, place->index};
  from.erase(from.begin() + static_cast<ptrdiff_t>(place->index));
  return removal;
}

BookmarkResult restore_bookmark_node(BookmarkTree& tree, BookmarkNode node, const std::string& parent, uint64_t index) {
  const auto* target = find_bookmark_node(tree.roots, parent);
  // If the old folder has since gone or is not a folder, the node goes to "other" at the same
  // index, cut to that folder's length.
  std::string folder = target && target->children ? parent : "other";
  return insert_bookmark_node(tree, folder, index, std::move(node));
}

std::vector<BookmarkHit> search_bookmarks(const BookmarkTree& tree, std::string_view query, size_t limit) {
  std::vector<std::string> terms;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) terms.push_back(lower_unicode(word));
    word.clear();
  };
  // Split at Unicode white space, one code point at a time.
  for (size_t at = 0; at < query.size();) {
    // At least one byte is taken, so the loop advances even where the length comes back as 0.
    size_t len = std::max<size_t>(1, utf8_sequence_length(query, at));
    auto cp = query.substr(at, len);
    if (trim_unicode_space(cp).empty())
      flush();
    else
      word += cp;
    at += len;
  }
  flush();
  std::vector<BookmarkHit> hits;
  for (const auto& root : tree.roots) {
    if (!root.children) continue;
    // Roots are the first part of a hit's path but are never hits themselves.
    std::vector<std::string> path{root.title};
    search_nodes(*root.children, path, terms, limit, hits);
  }
  return hits;
}

// Cleans both lists, finds or makes the source's folder under "other", drops links already known,
// then inserts the rest. Later errors can leave nodes inserted, so the caller must not keep the
// tree after a failure.
std::expected<MergeResult, std::string> merge_imported_bookmarks(BookmarkTree& tree, const std::string& source,
                                                                 std::vector<BookmarkNode> bar,
                                                                 std::vector<BookmarkNode> other, uint64_t added,
                                                                 bool scripts) {
  MergeResult result;
  bar = clean_imported(std::move(bar), result.skipped, added, scripts);
  other = clean_imported(std::move(other), result.skipped, added, scripts);
  std::string title = "Imported from " + source;
  const auto* bar_node = find_bookmark_node(tree.roots, "bar");
  // Taken before anything is inserted: it decides whether imported bar links may go straight into
  // the user's bar.
  bool bar_in_use = bar_node && bar_node->children && !bar_node->children->empty();
  bool into_sub_folder = false;
  const auto* other_node = find_bookmark_node(tree.roots, "other");
  if (other_node && other_node->children) {
    for (const auto& child : *other_node->children) {
      // An earlier import from the same source is recognised by its folder's title, so renaming
      // that folder makes the next import create a new one.
      if (child.children && child.title == title) {
        result.folder = child.id;
        into_sub_folder = true;
        break;
      }
    }
  }
  if (result.folder.empty()) {
    auto folder = insert_bookmark_node(tree, "other", std::nullopt,
                                       BookmarkNode{"", title, std::nullopt, std::vector<BookmarkNode>{}, added});
    if (!folder) return std::unexpected(folder.error());
    result.folder = folder->id;
    // A first import into an empty bar fills the bar itself. If the bar is in use or the source
    // was imported before, the bar links go into a "Bookmarks bar" sub-folder of the import folder
    // instead.
    into_sub_folder = bar_in_use;
  }
  std::unordered_set<std::string> known;
  // Only the import folder and the bar count as known; the same address elsewhere under "other"
  // does not stop an import.
  if (const auto* f = find_bookmark_node(tree.roots, result.folder)) collect_urls(*f, known);
  if (const auto* b = find_bookmark_node(tree.roots, "bar")) collect_urls(*b, known);
  bar = drop_known(std::move(bar), known, result.skipped);
  if (!bar.empty()) {
    if (into_sub_folder) {
      BookmarkNode folder{"", "Bookmarks bar", std::nullopt, std::move(bar), 0};
      // Counted before the folder is moved away; afterwards its children would be gone.
      result.added += links_of(folder);
      if (auto in = insert_bookmark_node(tree, result.folder, std::nullopt, std::move(folder)); !in) {
        return std::unexpected(in.error());
      }
    } else {
      FolderAppender into_bar(tree, "bar", count_bookmark_nodes(bar));
      for (auto& node : bar) {
        result.added += links_of(node);
        if (auto in = into_bar.append(std::move(node)); !in) return std::unexpected(in.error());
      }
    }
  }
  other = drop_known(std::move(other), known, result.skipped);
  if (!other.empty()) {
    // Built only after the bar links are in, because its count and ids are taken once at
    // construction and must include them.
    FolderAppender into_folder(tree, result.folder, count_bookmark_nodes(other));
    for (auto& node : other) {
      result.added += links_of(node);
      if (auto in = into_folder.append(std::move(node)); !in) return std::unexpected(in.error());
    }
  }
  const auto* folder = find_bookmark_node(tree.roots, result.folder);
  // Happens when the links went straight into the bar or were all known. `result.folder` keeps the
  // id, so callers must check that it still exists.
  if (folder && folder->children && folder->children->empty()) (void)remove_bookmark_node(tree, result.folder);
  return result;
}

}  // namespace q7::browser
