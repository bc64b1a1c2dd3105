/*
 * Runs a bookmark operation given as JSON: `run_bookmarks_op` turns an array into its object form,
 * picks a handler by name and hands it a `BookmarkCall`. The handler reads its fields through
 * `OpReader`, checks `error()` once before it uses them, and then passes a callback to the store.
 * `BookmarkStore::read` and `change` load the tree on first use and run the callback under the
 * mutex. `change` also saves the new text, emits the event, or puts the tree back from the file.
 * `file_text_` and `folder_ends_` describe the same text, so they must be updated or discarded
 * together.
 */
#include "browser/data/bookmarks_store.h"

#include <chrono>

#include "browser/data/bookmarks_import.h"
#include "browser/data/bookmarks_text.h"
#include "util/files.h"
#include "util/runtime.h"

namespace q7::browser {
namespace {

// Wall-clock milliseconds since 1970. A clock set before 1970 gives 0, because casting the
// negative count to unsigned would give a huge stamp.
uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

// Goes through the JSON text of a one-element list and takes its first element, so a reply shows a
// node with the fields the node writer gives it, not a second hand-made mapping.
OrderedJson node_value(const BookmarkNode& node) {
  std::string text;
  write_bookmark_nodes_json({node}, text);
  return parse_ordered_json(text).value()[0];
}

// The fields of an `op`, in the JSON reader's words for what is wrong.
class OpReader {
 public:
  // Keeps a reference, so the JSON value must outlive the reader.
  explicit OpReader(const Json& v) : v_(v) {}
  template <class T>
  std::optional<T> optional(const char* key) {
    auto it = v_.find(key);
    // An explicit null counts as a missing member, so {"index": null} and {} read alike.
    if (it == v_.end() || it->is_null()) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return fail(std::string("invalid type: ") + it->type_name() + ", expected a string");
      return it->template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return fail(std::string("invalid type: ") + it->type_name() + ", expected a boolean");
      return it->template get<bool>();
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      // Accepts only numbers the JSON library holds as unsigned: 3 passes, while -1 and 3.0 are
      // reported as a wrong type instead of being converted.
      if (!it->is_number_unsigned()) return fail(std::string("invalid type: ") + it->type_name() + ", expected u64");
      return it->template get<uint64_t>();
    } else {
      // Any other `T`, here `Json` for the node of a restore, takes the value whatever its type;
      // the handler checks its shape afterwards.
      return *it;
    }
  }
  template <class T>
  T required(const char* key) {
    // A member of the wrong type also comes back empty, but `fail` has then recorded its error,
    // and that more exact message is kept over "missing field".
    auto value = optional<T>(key);
    if (!value) {
      if (!error_) error_ = std::string("missing field `") + key + "`";
      // An empty value stands in so that a handler can read its remaining fields without a branch
      // after each. It must look at `error()` before using them.
      return T{};
    }
    return *value;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::nullopt_t fail(std::string message) {
    // The first error wins, so the order in which a handler reads its fields decides which of
    // several mistakes is reported.
    if (!error_) error_ = std::move(message);
    return std::nullopt;
  }
  const Json& v_;
  std::optional<std::string> error_;
};

// The members of each operation in the order of its array form: ["add", parent, index, title, url, scripts].
const std::vector<std::pair<std::string_view, std::vector<const char*>>>& op_members() {
  // The positions here are the array form's contract: moving a name changes what existing callers'
  // arrays mean. The names must match the keys the handlers read, and `scripts` must stay last,
  // because the length check looks for it only there.
  static const std::vector<std::pair<std::string_view, std::vector<const char*>>> members = {
      {"get", {}},
      {"add", {"parent", "index", "title", "url", "scripts"}},
      {"addFolder", {"parent", "index", "title"}},
      {"update", {"id", "title", "url", "scripts"}},
      {"move", {"id", "parent", "index"}},
      {"remove", {"id"}},
      {"restore", {"node", "parent", "index"}},
      {"search", {"query", "limit"}},
      {"sources", {}},
      {"import", {"source", "file", "scripts"}},
      {"export", {"path"}},
  };
  return members;
}

// The array form of an operation as its object form: the name first, then the members by position. Every
// member up to the last one without a default must be there (null for an optional member without a value); a
// trailing `scripts` may be left off. A first element that names no operation is left to the object reader.
std::expected<Json, std::string> op_object_from_array(const Json& array) {
  if (array.empty()) return std::unexpected(std::string("invalid length 0, expected an operation name first"));
  Json object = {{"op", array[0]}};
  // Passing a non-string name through lets the reader produce the usual type error: [5] becomes
  // {"op": 5} and fails as a number where a string was expected.
  if (!array[0].is_string()) return object;
  auto name = array[0].get<std::string>();
  auto it = std::ranges::find(op_members(), std::string_view(name),
                              &std::pair<std::string_view, std::vector<const char*>>::first);
  if (it == op_members().end()) return object;
  const auto& members = it->second;
  size_t given = array.size() - 1;
  // For `add`, with five members ending in `scripts`, four are needed and five allowed, so three
  // fail with "expected 4 or 5". `move` has no trailing `scripts` and takes exactly three.
  size_t needed = members.size() - (!members.empty() && std::string_view(members.back()) == "scripts" ? 1 : 0);
  if (given < needed || given > members.size()) {
    std::string expected = needed == members.size() ? std::to_string(needed)
                                                    : std::to_string(needed) + " or " + std::to_string(members.size());
    return std::unexpected("invalid length " + std::to_string(given) + ", expected " + expected + " members after `" +
                           name + "`");
  }
  for (size_t i = 0; i < given; ++i) {
    // Element 0 is the name, so member i sits at i + 1. Nulls are left out, and a null in a
    // required position is later reported as a missing field.
    if (!array[i + 1].is_null()) object[members[i]] = array[i + 1];
  }
  return object;
}

// Searches the whole subtree, since a bookmarklet can sit several folders below the node that is
// being restored.
bool bookmark_holds_script(const BookmarkNode& node) {
  if (node.url && is_javascript_address(*node.url)) return true;
  return node.children && std::ranges::any_of(*node.children, bookmark_holds_script);
}

std::expected<OrderedJson, std::string> export_tree(BookmarkStore& store, const std::string& path_text) {
  std::filesystem::path path(path_text);
  auto name = path.filename().native();
  // The extension is cut by hand: "a.b.HTML" gives "html" after the lowering below, while ".html"
  // has its only dot at 0 and counts as a name without an extension.
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!path.is_absolute() || (ext != "html" && ext != "htm")) {
    return std::unexpected("export to an absolute path ending in .html");
  }
  std::string html;
  size_t count = 0;
  // Only the rendering runs under the store's mutex; the file is written after `read` returns, so
  // a slow disk does not hold up other operations. The callback's own reply is empty and ignored,
  // as the results leave through the captured variables.
  auto read = store.read([&](const BookmarkTree& tree) {
    html = export_netscape_bookmarks(tree);
    // Counts folders as well as links, but not the roots.
    count = count_tree_nodes(tree);
    return OrderedJson();
  });
  if (!read) return std::unexpected(read.error());
  if (auto written = atomic_write_file(path, html); !written) {
    return std::unexpected("could not write " + path_text + ": " + written.error().message);
  }
  OrderedJson reply = OrderedJson::object();
  reply["path"] = path_text;
  reply["count"] = count;
  return reply;
}

std::expected<OrderedJson, std::string> import_into(BookmarkStore& store, const std::optional<std::string>& source,
                                                    const std::optional<std::string>& file, bool scripts,
                                                    uint64_t stamp, EventSink* events) {
  auto dirs = store.options().other_browsers ? store.options().other_browsers() : find_other_browser_dirs();
  // The other browser's data is read before `change` takes the mutex, so the store stays usable
  // meanwhile. The result has two layers: the outer one fails when the blocking run itself does,
  // the inner one when the import does.
  auto imported = run_blocking([&] { return run_bookmark_import(dirs, source, file); });
  if (!imported) return std::unexpected(imported.error());
  if (!*imported) return std::unexpected(imported->error());
  auto& data = **imported;
  return store.change(
      [&](BookmarkTree& tree, BookmarkStore::ChangeNote& note) -> std::expected<OrderedJson, std::string> {
        // The node lists are moved out of `data`, so this callback can run only once per import.
        auto merged =
            merge_imported_bookmarks(tree, data.from, std::move(data.bar), std::move(data.other), stamp, scripts);
        if (!merged) return std::unexpected(merged.error());
        // With nothing added, `change` skips both the write and the event and restores the tree
        // from the file, yet the caller still gets the reply with its skipped count.
        note.keep = merged->added > 0;
        OrderedJson reply = OrderedJson::object();
        // The merge removes its folder again when it ends up empty, for example when the links all
        // went straight into the bar. The id then finds nothing and the reply holds null.
        put_fields(reply, "folder",
                   find_bookmark_node(tree.roots, merged->folder) ? OrderedJson(merged->folder) : OrderedJson(),
                   "added", merged->added, "skipped", merged->skipped, "from", data.from);
        return reply;
      },
      events);
}

}  // namespace

std::expected<void, std::string> BookmarkStore::load_locked() {
  // A set `path_` doubles as the "already loaded" mark. It stays unset when `data_dir` fails,
  // which is what lets the next operation try again.
  if (path_) return {};
  auto dir = options_.data_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  path_ = *dir / "bookmarks.json";
  tree_ = load_bookmark_tree(*path_, now_ms());
  return {};
}

// The callback runs with the mutex held, so it must not call `read` or `change` on this store,
// which would lock it a second time. The tree reference is good only until the callback returns.
std::expected<OrderedJson, std::string> BookmarkStore::read(
    const std::function<OrderedJson(const BookmarkTree&)>& read) {
  MutexLock guard(mutex_);
  if (auto loaded = load_locked(); !loaded) return std::unexpected(loaded.error());
  return read(tree_);
}

// Works in four steps under one lock: load if needed, run the callback on the live tree, bring
// `file_text_` up to date, write it. Success returns from inside; the other outcomes fall through
// to the reload at the end, so a callback may fail halfway without cleaning up after itself.
std::expected<OrderedJson, std::string> BookmarkStore::change(const Change& change, EventSink* events) {
  MutexLock guard(mutex_);
  if (auto loaded = load_locked(); !loaded) return std::unexpected(loaded.error());
  // The change works on the stored tree itself: copying every node for each change costs more than the write.
  // A change that fails, adds nothing or cannot be saved is undone by reading the tree back from the file, which
  // still holds it (as it was loaded, or as last written).
  ChangeNote note;
  auto reply = change(tree_, note);
  if (reply && note.keep) {
    // A node added at the end of a folder goes into the last text where a whole write would put it: at 100,000
    // nodes writing the text costs as much as saving it.
    const BookmarkNode* appended = nullptr;
    if (note.appended_to) {
      auto* folder = find_bookmark_node(tree_.roots, *note.appended_to);
      // Points into `tree_`, so nothing may alter the tree before the text has been updated from
      // it.
      if (folder && folder->children && !folder->children->empty()) appended = &folder->children->back();
    }
    // The short way needs a recorded end for the folder. There is none on the first change after a
    // load, after an undone change, or when the folder had no children at the last write; the
    // whole text is then written and the ends are noted afresh.
    if (!appended || !append_bookmark_json(file_text_, folder_ends_, *note.appended_to, *appended)) {
      write_bookmark_tree_json(tree_, file_text_, &folder_ends_);
    }
    if (auto written = atomic_write_file(*path_, file_text_); written) {
      if (events) {
        // Emitted while the mutex is still held, so events leave in the order of the saves and
        // each carries the tree as just written.
        if (auto payload = parse_ordered_json(bookmark_tree_compact(tree_)))
          events->emit("browser:bookmarks", *payload);
      }
      return reply;
    } else {
      reply = std::unexpected("could not save bookmarks: " + written.error().message);
    }
  }
  // Passing false keeps this reload from setting the file aside: it is an undo, not a first load.
  // If no file has been written yet, it yields the default tree.
  tree_ = load_bookmark_tree(*path_, now_ms(), false);
  // After a failed write `file_text_` already contains the rejected change. Clearing the offsets
  // makes the next save rebuild the text; appending to it would bring the rejected change back
  // into the file.
  folder_ends_.clear();
  return reply;
}

namespace {

using BookmarkReply = std::expected<OrderedJson, std::string>;

// One operation's call: its reader, who asks, and the store's ways to read and change the tree.
struct BookmarkCall {
  // The references make a call valid only while `run_bookmarks_op` is on the stack; handlers must
  // not keep it.
  BookmarkStore& store;
  OpReader& r;
  BookmarkCaller caller;
  EventSink* events;
  uint64_t stamp;

  // Only the person at the interface may store a bookmarklet; an agent's request never can.
  bool scripts() {
    // Read before the caller is considered, so a `scripts` of the wrong type is an error for both
    // kinds of caller, while a well-formed true from an agent simply counts as false.
    bool asked = r.optional<bool>("scripts").value_or(false);
    return caller == BookmarkCaller::kUser && asked;
  }
  // Call only when `r.error()` is set; it is dereferenced without a check.
  std::unexpected<std::string> read_error() const { return std::unexpected("bookmarks: " + *r.error()); }
  template <class Body>
  BookmarkReply changing(Body body) {
    // Drops the note, so such a change is written in whole and announced even if it left the tree
    // as it was.
    return store.change([&](BookmarkTree& tree, BookmarkStore::ChangeNote&) { return body(tree); }, events);
  }
  // An addition answers its node; when that node became its folder's last child, the store is told so.
  template <class Body>
  BookmarkReply adding(const std::string& parent, Body body) {
    // `parent` must be the folder the body really inserts into, with the default already filled
    // in; otherwise the check below looks at the wrong folder's last child.
    return store.change(
        [&](BookmarkTree& tree, BookmarkStore::ChangeNote& note) {
          auto reply = body(tree);
          auto* folder = reply ? find_bookmark_node(tree.roots, parent) : nullptr;
          // Compares ids instead of trusting the requested index, because an index past the end
          // also appends: in a folder of three, index 9 lands last and is noted, while index 1
          // does not and leads to a whole write.
          if (folder && folder->children && !folder->children->empty() &&
              folder->children->back().id == (*reply)["node"]["id"].template get<std::string>()) {
            note.appended_to = parent;
          }
          return reply;
        },
        events);
  }
};

OrderedJson node_reply(const BookmarkNode& node) {
  OrderedJson reply = OrderedJson::object();
  reply["node"] = node_value(node);
  return reply;
}

BookmarkReply node_or_error(const BookmarkResult& node) {
  if (!node) return std::unexpected(node.error());
  return node_reply(*node);
}

// Built and parsed under the mutex, so the reply shows one consistent state of the tree.
BookmarkReply bookmarks_get(BookmarkCall& call) {
  return call.store.read(
      [](const BookmarkTree& tree) { return parse_ordered_json(bookmark_tree_compact(tree)).value(); });
}

BookmarkReply bookmarks_add(BookmarkCall& call) {
  auto& r = call.r;
  auto parent = r.optional<std::string>("parent");
  auto index = r.optional<uint64_t>("index");
  auto title = r.optional<std::string>("title");
  auto url = r.required<std::string>("url");
  bool scripts = call.scripts();
  if (r.error()) return call.read_error();
  // The "bar" default is repeated in `add_bookmark_link`; the two must agree, or an append would
  // be looked for in another folder.
  return call.adding(parent.value_or("bar"), [&](BookmarkTree& tree) -> BookmarkReply {
    return node_or_error(add_bookmark_link(tree, parent, index, title, url, scripts, call.stamp));
  });
}

BookmarkReply bookmarks_add_folder(BookmarkCall& call) {
  auto& r = call.r;
  auto parent = r.optional<std::string>("parent");
  auto index = r.optional<uint64_t>("index");
  // Unlike a link, whose title can be derived from its address, a folder must bring its own.
  auto title = r.required<std::string>("title");
  if (r.error()) return call.read_error();
  return call.adding(parent.value_or("bar"), [&](BookmarkTree& tree) -> BookmarkReply {
    return node_or_error(add_bookmark_folder(tree, parent, index, title, call.stamp));
  });
}

// Title and address are both optional, and one left out keeps its value. An update with neither
// still finds the node, saves and announces.
BookmarkReply bookmarks_update(BookmarkCall& call) {
  auto& r = call.r;
  auto id = r.required<std::string>("id");
  auto title = r.optional<std::string>("title");
  auto url = r.optional<std::string>("url");
  bool scripts = call.scripts();
  if (r.error()) return call.read_error();
  return call.changing([&](BookmarkTree& tree) -> BookmarkReply {
    return node_or_error(update_bookmark_node(tree, id, title, url, scripts));
  });
}

BookmarkReply bookmarks_move(BookmarkCall& call) {
  auto& r = call.r;
  auto id = r.required<std::string>("id");
  auto parent = r.required<std::string>("parent");
  auto index = r.optional<uint64_t>("index");
  if (r.error()) return call.read_error();
  return call.changing([&](BookmarkTree& tree) -> BookmarkReply {
    auto moved = move_bookmark_node(tree, id, parent, index);
    if (!moved) return std::unexpected(moved.error());
    // Looked up after the move, so the reply gives the position the node really got: asking for
    // index 99 in a folder with three other nodes answers 3.
    auto place = find_bookmark_parent(tree.roots, id);
    OrderedJson reply = node_reply(*moved);
    reply["parent"] = place ? OrderedJson(place->parent) : OrderedJson();
    reply["index"] = place ? OrderedJson(place->index) : OrderedJson();
    return reply;
  });
}

BookmarkReply bookmarks_remove(BookmarkCall& call) {
  auto& r = call.r;
  auto id = r.required<std::string>("id");
  if (r.error()) return call.read_error();
  return call.changing([&](BookmarkTree& tree) -> BookmarkReply {
    auto removed = remove_bookmark_node(tree, id);
    if (!removed) return std::unexpected(removed.error());
    OrderedJson reply = OrderedJson::object();
    // The node goes out with its subtree, and together with `parent` and `index` forms the members
    // `restore` reads, so a caller can undo a removal by sending them back.
    reply["removed"] = node_value(removed->node);
    reply["parent"] = removed->parent;
    reply["index"] = removed->index;
    return reply;
  });
}

BookmarkReply bookmarks_restore(BookmarkCall& call) {
  auto& r = call.r;
  auto node_json = r.required<Json>("node");
  auto parent = r.required<std::string>("parent");
  auto index = r.required<uint64_t>("index");
  if (r.error()) return call.read_error();
  // Parsed before the store is touched, so a malformed node costs neither the lock nor a reload.
  auto node = bookmark_node_from_value(node_json);
  if (!node) return std::unexpected("bookmarks: " + node.error().message);
  // `restore_bookmark_node` does not normalize addresses, so the ban on agents storing
  // bookmarklets has to be applied here, to the node and what lies below it.
  if (call.caller == BookmarkCaller::kAgent && bookmark_holds_script(*node)) {
    // Borrows the refusal text by asking for a bookmarklet with scripts off, which fails with that
    // message, so the wording is kept in one place.
    return std::unexpected(std::string(normalize_bookmark_address("javascript:x", false).error()));
  }
  return call.changing([&](BookmarkTree& tree) -> BookmarkReply {
    return node_or_error(restore_bookmark_node(tree, *node, parent, index));
  });
}

BookmarkReply bookmarks_search(BookmarkCall& call) {
  auto& r = call.r;
  auto query = r.required<std::string>("query");
  auto limit = r.optional<uint64_t>("limit").value_or(50);
  if (r.error()) return call.read_error();
  // Without a limit 50 hits are returned; 0 is raised to 1 and 9999 lowered to 500 instead of
  // being refused.
  limit = std::clamp<uint64_t>(limit, 1, 500);
  return call.store.read([&](const BookmarkTree& tree) {
    OrderedJson results = OrderedJson::array();
    for (const auto& hit : search_bookmarks(tree, query, limit)) {
      OrderedJson h = OrderedJson::object();
      put_fields(h, "id", hit.id, "title", hit.title, "url", hit.url ? OrderedJson(*hit.url) : OrderedJson(), "folder",
                 hit.folder, "path", hit.path);
      results.push_back(std::move(h));
    }
    OrderedJson reply = OrderedJson::object();
    reply["results"] = std::move(results);
    return reply;
  });
}

// Reads only the store's options, never the tree, so it takes no lock and leaves the bookmarks
// file alone.
BookmarkReply bookmarks_sources(BookmarkCall& call) {
  const auto& options = call.store.options();
  auto dirs = options.other_browsers ? options.other_browsers() : find_other_browser_dirs();
  auto sources = run_blocking([&] { return list_import_sources(dirs); });
  if (!sources) return std::unexpected(sources.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& s : *sources) {
    OrderedJson v = OrderedJson::object();
    put_fields(v, "id", s.id, "browser", s.browser, "profile", s.profile, "kind", s.kind, "file", s.file);
    list.push_back(std::move(v));
  }
  OrderedJson reply = OrderedJson::object();
  reply["sources"] = std::move(list);
  return reply;
}

BookmarkReply bookmarks_import(BookmarkCall& call) {
  auto& r = call.r;
  // Neither `source` nor `file` is required here; the import code receives both as given and
  // decides about the combination.
  auto source = r.optional<std::string>("source");
  auto file = r.optional<std::string>("file");
  bool scripts = call.scripts();
  if (r.error()) return call.read_error();
  return import_into(call.store, source, file, scripts, call.stamp, call.events);
}

BookmarkReply bookmarks_export(BookmarkCall& call) {
  auto path = call.r.required<std::string>("path");
  if (call.r.error()) return call.read_error();
  return export_tree(call.store, path);
}

// The operations by name, in the order the unknown-variant answer lists them.
constexpr std::pair<std::string_view, BookmarkReply (*)(BookmarkCall&)> kBookmarkOps[] = {
    {"get", bookmarks_get},         {"add", bookmarks_add},       {"addFolder", bookmarks_add_folder},
    {"update", bookmarks_update},   {"move", bookmarks_move},     {"remove", bookmarks_remove},
    {"restore", bookmarks_restore}, {"search", bookmarks_search}, {"sources", bookmarks_sources},
    {"import", bookmarks_import},   {"export", bookmarks_export},
};

}  // namespace

// Puts the "bookmarks: " prefix on errors about the form of the request; errors from the
// operations themselves pass through as their handlers return them.
std::expected<OrderedJson, std::string> run_bookmarks_op(BookmarkStore& store, const Json& op_value,
                                                         BookmarkCaller caller, EventSink* events) {
  // Declared out here because `op` and the reader refer to it until the handler has returned.
  Json from_array;
  if (op_value.is_array()) {
    auto object = op_object_from_array(op_value);
    if (!object) return std::unexpected("bookmarks: " + object.error());
    from_array = std::move(*object);
  }
  const Json& op = op_value.is_array() ? from_array : op_value;
  if (!op.is_object()) {
    return std::unexpected(std::string("bookmarks: invalid type: ") + op.type_name() +
                           ", expected internally tagged enum Op");
  }
  OpReader r(op);
  // The same reader goes on to the handler. That works because its error slot is known to be empty
  // once the name has been read.
  auto name = r.required<std::string>("op");
  if (r.error()) return std::unexpected("bookmarks: " + *r.error());
  auto known = std::ranges::find(kBookmarkOps, name, [](const auto& entry) { return entry.first; });
  if (known == std::end(kBookmarkOps)) {
    std::string list;
    for (const auto& [o, run] : kBookmarkOps) list += (list.empty() ? "`" : ", `") + std::string(o) + "`";
    return std::unexpected("bookmarks: unknown variant `" + name + "`, expected one of " + list);
  }
  // The time is taken once, so the nodes stamped by one import share the same value.
  BookmarkCall call{store, r, caller, events, now_ms()};
  return known->second(call);
}

}  // namespace q7::browser
