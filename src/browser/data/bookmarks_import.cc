/*
 * Finds the bookmark stores of other browsers and turns a chosen one, or a bookmark HTML file,
 * into a bar list and an other list. An import by source rebuilds the source list, looks the id up
 * in it and uses the entry's kind to pick the JSON reader or the Firefox reader; an import by file
 * goes to the HTML parser. The JSON and HTML paths share one size-limited, UTF-8-checked file
 * read. Firefox's database is instead copied to a temporary folder, queried through a child
 * process, and rebuilt from flat rows into a tree. Failures come back as text meant to be shown.
 */
#include "browser/data/bookmarks_import.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>

#include "browser/data/bookmarks_text.h"
#include "platform/dirs.h"
#include "util/files.h"
#include "util/process.h"
#include "util/random.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::browser {
namespace {

namespace fs = std::filesystem;

// Inclusive: a file of exactly 67108864 bytes is still read.
constexpr uint64_t kMaxBookmarksFile = 64ull * 1024 * 1024;
// The distance from the start of 1601 to the start of 1970, 11644473600 seconds, in milliseconds.
constexpr uint64_t kUnixFrom1601Ms = 11644473600000ull;
// A root's direct children are depth 0. Folders below depth 64 come out empty rather than failing
// the import, which also ends the recursion if parent links form a loop.
constexpr size_t kFirefoxDepth = 64;
constexpr std::string_view kPermissionText =
    "q7 may not read this file (permission denied). Or export the bookmarks from that browser and import the file.";
// The AS names are the JSON keys that parse_firefox_rows looks up, and IFNULL matters because that
// parser refuses null. The LEFT JOIN keeps folders, which have no address row. Ordering by
// position within a parent is what gives siblings their order later on.
constexpr std::string_view kFirefoxQuery =
    "SELECT b.id AS id, b.parent AS parent, b.type AS type, IFNULL(b.title,'') AS title, IFNULL(p.url,'') AS url, "
    "IFNULL(b.guid,'') AS guid, IFNULL(b.dateAdded,0) AS dateAdded FROM moz_bookmarks b LEFT JOIN moz_places p ON "
    "b.fk = p.id ORDER BY b.parent, b.position;";

std::string error_text(const std::error_code& ec) {
  if (ec == std::errc::permission_denied) return std::string(kPermissionText);
  return system_message(ec.value());
}

std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

// The error_code overload makes a missing or unreachable path count as false instead of throwing.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Maps profile folders to the names users gave them: {"profile":{"info_cache":{"Profile
// 1":{"name":"Work"}}}} gives "Profile 1" -> "Work". Names are optional, so an unreadable file or
// an unexpected shape yields an empty or partial map, and list_import_sources falls back to the
// folder name.
std::map<std::string, std::string> chromium_profile_names(const fs::path& user_data) {
  std::map<std::string, std::string> names;
  auto text = read_file(user_data / "Local State");
  if (!text) return names;
  auto state = parse_json(*text);
  if (!state) return names;
  const Json* cache = nullptr;
  if (state->is_object() && state->contains("profile") && (*state)["profile"].is_object()) {
    const auto& profile = (*state)["profile"];
    if (profile.contains("info_cache") && profile["info_cache"].is_object()) cache = &profile["info_cache"];
  }
  if (!cache) return names;
  for (const auto& [key, value] : cache->items()) {
    if (value.is_object() && value.contains("name") && value["name"].is_string()) {
      names[key] = value["name"].get<std::string>();
    }
  }
  return names;
}

// Entries of `dir` that hold a regular file `file`, as names.
std::vector<std::string> folders_holding(const fs::path& dir, std::string_view file) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A directory that cannot be opened gives an empty list, and an error midway ends the loop with
  // the names found so far.
  for (; !ec && it != end; it.increment(ec)) {
    if (is_file(it->path() / file)) out.push_back(to_valid_utf8(it->path().filename().native()));
  }
  return out;
}

// Declared ahead because walk_children and walk_node call each other.
std::optional<BookmarkNode> walk_node(const Json& value);

// Null, a non-object and a missing or non-array "children" all give an empty list, so callers can
// pass a lookup's result unchecked. An entry that walk_node refuses is dropped without affecting
// its siblings.
std::vector<BookmarkNode> walk_children(const Json* value) {
  std::vector<BookmarkNode> out;
  if (!value || !value->is_object()) return out;
  auto it = value->find("children");
  if (it == value->end() || !it->is_array()) return out;
  for (const auto& child : *it) {
    if (auto node = walk_node(child)) out.push_back(std::move(*node));
  }
  return out;
}

// The "type" text decides the shape: a folder gets a children list, even an empty one, and no url;
// a link gets a url and no children. A missing name only leaves the title empty, but a missing
// type, an unknown type or a link without a text url drops the entry.
std::optional<BookmarkNode> walk_node(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::string title;
  if (auto n = value.find("name"); n != value.end() && n->is_string()) title = n->get<std::string>();
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  if (*type == "folder") return BookmarkNode{"", std::move(title), std::nullopt, walk_children(&value), 0};
  if (*type != "url") return std::nullopt;
  auto url = value.find("url");
  if (url == value.end() || !url->is_string()) return std::nullopt;
  auto date = value.find("date_added");
  return BookmarkNode{"", std::move(title), url->get<std::string>(), std::nullopt,
                      chromium_time_to_unix_ms(date == value.end() ? nullptr : &*date)};
}

struct FirefoxRow {
  int64_t id = 0, parent = 0, type = 0;
  std::string title, url, guid;
  int64_t date_added = 0;
};

// Strict where the Chromium walk is lenient: one malformed row fails the whole read, with a
// message naming the missing field or the wrong type. Unknown keys are ignored.
std::expected<std::vector<FirefoxRow>, std::string> parse_firefox_rows(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error().message);
  if (!value->is_array())
    return std::unexpected("invalid type: " + std::string(value->type_name()) + ", expected a sequence");
  std::vector<FirefoxRow> rows;
  for (const auto& item : *value) {
    if (!item.is_object())
      return std::unexpected("invalid type: " + std::string(item.type_name()) + ", expected struct FirefoxRow");
    FirefoxRow row;
    // Returns the fault's text, or nothing on success. An absent optional field leaves `out` at
    // its default, so a row without dateAdded has date 0.
    auto integer = [&](const char* key, int64_t& out, bool required) -> std::optional<std::string> {
      auto it = item.find(key);
      if (it == item.end()) {
        if (required) return "missing field `" + std::string(key) + "`";
        return std::nullopt;
      }
      if (!it->is_number_integer()) return "invalid type: " + std::string(it->type_name()) + ", expected i64";
      out = it->get<int64_t>();
      return std::nullopt;
    };
    auto text_field = [&](const char* key, std::string& out) -> std::optional<std::string> {
      auto it = item.find(key);
      if (it == item.end()) return std::nullopt;
      if (!it->is_string()) return "invalid type: " + std::string(it->type_name()) + ", expected a string";
      out = it->get<std::string>();
      return std::nullopt;
    };
    // All seven lookups run, in the order written, before the loop looks at the first result; the
    // earliest fault in that order is the one reported.
    for (auto fault : {integer("id", row.id, true), integer("parent", row.parent, true),
                       integer("type", row.type, true), text_field("title", row.title), text_field("url", row.url),
                       text_field("guid", row.guid), integer("dateAdded", row.date_added, false)}) {
      if (fault) return std::unexpected(*fault);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

using ChildIndex = std::unordered_map<int64_t, std::vector<const FirefoxRow*>>;

// Builds the tree below one folder id by looking up its rows and recursing into subfolders. Rows
// of a type other than 1 (link) or 2 (folder), such as separators, are skipped. The index holds
// pointers into the row vector, so that vector must stay alive and unchanged during the walk.
std::vector<BookmarkNode> firefox_children(int64_t folder, const ChildIndex& index, size_t depth) {
  std::vector<BookmarkNode> out;
  if (depth > kFirefoxDepth || index.empty()) return out;
  auto it = index.find(folder);
  if (it == index.end()) return out;
  for (const auto* row : it->second) {
    if (row->type == 1) {
      // Addresses starting with `place:` are Firefox's own saved queries, not pages, so they are
      // skipped like links without an address.
      if (row->url.empty() || row->url.starts_with("place:")) continue;
      // Firefox stores microseconds: 1700000000123456 becomes 1700000000123. Zero and negative
      // results become 0 before the cast to unsigned.
      int64_t ms = row->date_added / 1000;
      out.push_back(BookmarkNode{"", row->title, row->url, std::nullopt, ms > 0 ? uint64_t(ms) : 0});
    } else if (row->type == 2) {
      out.push_back(BookmarkNode{"", row->title, std::nullopt, firefox_children(row->id, index, depth + 1), 0});
    }
  }
  return out;
}

// A private folder for the copies: owner-only, a fresh random name, never one that exists.
std::expected<fs::path, std::string> make_private_folder() {
  std::error_code ec;
  auto base = platform::temp_dir();
  // The result is not checked here: if the base folder is unusable, mkdir below fails and reports
  // why.
  fs::create_directories(base, ec);
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto dir = base / fmt::format("q7-bookmarks-{:016x}", random_u64());
    // mkdir tests and creates in one step and fails if the name exists, so the folder is new and
    // has mode 0700 from the start. Only a name clash is retried, up to 8 tries in all; another
    // error ends the attempt. The caller has to remove the folder.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::unexpected(system_message(errno));
  }
  return std::unexpected(system_message(EEXIST));
}

// `wanted` must be lower case and without the dot, since only the file's extension is lowered:
// "Marks.HTML" matches "html". A name whose only dot comes first, such as ".html", has no
// extension.
bool has_extension(const fs::path& path, std::initializer_list<std::string_view> wanted) {
  auto name = path.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::ranges::find(wanted, ext) != wanted.end();
}

}  // namespace

OtherBrowserDirs find_other_browser_dirs() {
  OtherBrowserDirs dirs;
  if (auto config = platform::config_home()) {
    for (auto [name, folder] : {std::pair{"Chrome", "google-chrome"},
                                {"Chromium", "chromium"},
                                {"Brave", "BraveSoftware/Brave-Browser"},
                                {"Edge", "microsoft-edge"},
                                {"Vivaldi", "vivaldi"}}) {
      // Added without testing that the folder exists; a browser that is not installed simply
      // yields no sources in list_import_sources.
      dirs.chromium.emplace_back(name, *config / folder);
    }
  }
  // An empty HOME is treated as unset, since joining to it would give paths relative to the
  // working directory.
  if (auto home = env_value("HOME"); home && !home->empty()) {
    for (const char* sub : {".mozilla/firefox", "snap/firefox/common/.mozilla/firefox",
                            ".var/app/org.mozilla.firefox/.mozilla/firefox"}) {
      std::error_code ec;
      if (fs::is_directory(fs::path(*home) / sub, ec)) {
        dirs.firefox = fs::path(*home) / sub;
        break;
      }
    }
  }
  return dirs;
}

// Ids are built from browser and folder names, so a later call over the same folders gives the
// same ids; run_bookmark_import relies on this to find an entry again. Only folders that hold a
// bookmark file are listed.
std::vector<ImportSource> list_import_sources(const OtherBrowserDirs& dirs) {
  std::vector<ImportSource> out;
  for (const auto& [browser, user_data] : dirs.chromium) {
    auto names = chromium_profile_names(user_data);
    std::vector<std::string> folders;
    // The empty folder name stands for a Bookmarks file directly in the user-data folder, with an
    // id such as "chrome:Chrome:".
    if (is_file(user_data / "Bookmarks")) folders.emplace_back();
    auto found = folders_holding(user_data, "Bookmarks");
    // "Default" sorts before everything else and the rest go by byte order, so the list does not
    // depend on directory order.
    std::ranges::sort(found, [](const std::string& a, const std::string& b) {
      if ((a == "Default") != (b == "Default")) return a == "Default";
      return a < b;
    });
    folders.insert(folders.end(), found.begin(), found.end());
    for (const auto& folder : folders) {
      std::string profile = folder;
      if (auto it = names.find(folder); it != names.end())
        profile = it->second;
      else if (folder.empty())
        profile = "Default";
      auto path = folder.empty() ? user_data / "Bookmarks" : user_data / folder / "Bookmarks";
      out.push_back({"chrome:" + browser + ":" + folder, browser, profile, "chrome", path, path_text(path)});
    }
  }
  if (dirs.firefox) {
    auto found = folders_holding(*dirs.firefox, "places.sqlite");
    std::ranges::sort(found);
    for (const auto& folder : found) {
      auto dot = folder.find('.');
      // Drops the prefix up to the first dot: "abcd1234.default-release" is shown as
      // "default-release", while the id keeps the full folder name.
      std::string profile = dot == std::string::npos ? folder : folder.substr(dot + 1);
      auto path = *dirs.firefox / folder / "places.sqlite";
      out.push_back({"firefox:" + folder, "Firefox", profile, "firefox", path, path_text(path)});
    }
  }
  return out;
}

std::expected<std::string, std::string> read_bookmarks_file(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(error_text(ec));
  // Checked before the read, so an oversized file is turned away without loading it.
  if (size > kMaxBookmarksFile) return std::unexpected("the bookmarks file is larger than expected");
  auto text = read_file(path);
  if (!text) {
    // Asking for the size needs no read permission on the file itself, so an unreadable file often
    // gets this far and is only refused by the read.
    if (text.error().sys_errno == EACCES) return std::unexpected(std::string(kPermissionText));
    return std::unexpected(text.error().message);
  }
  if (!is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
  return std::move(*text);
}

// Example: "13344473600000000" microseconds is 13344473600000 ms; minus 11644473600000 that gives
// 1700000000000. Null, negative numbers, other JSON types and text that is not wholly digits (one
// leading plus is allowed) or overflows 64 bits give 0.
uint64_t chromium_time_to_unix_ms(const Json* value) {
  uint64_t micros = 0;
  if (!value) return 0;
  if (value->is_string()) {
    std::string_view text = value->get_ref<const std::string&>();
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), micros);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
  } else if (value->is_number_unsigned()) {
    micros = value->get<uint64_t>();
  } else if (value->is_number_integer() && value->get<int64_t>() >= 0) {
    micros = static_cast<uint64_t>(value->get<int64_t>());
  } else {
    return 0;
  }
  uint64_t ms = micros / 1000;
  // The comparison comes first because the unsigned subtraction would wrap to a huge date for
  // times before 1970.
  return ms < kUnixFrom1601Ms ? 0 : ms - kUnixFrom1601Ms;
}

std::expected<ImportedLists, std::string> read_chromium_bookmarks(const fs::path& path) {
  auto text = read_bookmarks_file(path);
  if (!text) return std::unexpected(text.error());
  auto value = parse_json(*text);
  if (!value || !value->is_object() || !value->contains("roots")) {
    return std::unexpected("not a Chromium bookmarks file");
  }
  const Json& roots = (*value)["roots"];
  // Returns a pointer into `value`, or null if the key is absent or "roots" is not an object;
  // walk_children turns null into an empty list.
  auto member = [&](const char* key) -> const Json* {
    if (!roots.is_object()) return nullptr;
    auto it = roots.find(key);
    return it == roots.end() ? nullptr : &*it;
  };
  ImportedLists lists{walk_children(member("bookmark_bar")), walk_children(member("other"))};
  auto mobile = walk_children(member("synced"));
  // Mobile entries have no list of their own in the result, so they become one folder at the end
  // of `other`, and only if there are some.
  if (!mobile.empty()) lists.other.push_back(BookmarkNode{"", "Mobile bookmarks", std::nullopt, std::move(mobile), 0});
  return lists;
}

std::expected<ImportedLists, std::string> read_firefox_bookmarks(const fs::path& places,
                                                                 const FirefoxReadOptions& options) {
  auto dir = make_private_folder();
  if (!dir) return std::unexpected(dir.error());
  // The work sits in a lambda so that each of its early error returns still reaches the folder's
  // removal below.
  auto result = [&]() -> std::expected<ImportedLists, std::string> {
    std::error_code ec;
    auto copy = *dir / "places.sqlite";
    fs::copy_file(places, copy, ec);
    if (ec) return std::unexpected(error_text(ec));
    // The write-ahead log can hold recent changes not yet in the main file. SQLite finds it by the
    // database's name plus "-wal", so both copies keep their names and share a folder.
    auto wal = places.parent_path() / "places.sqlite-wal";
    if (is_file(wal)) fs::copy_file(wal, *dir / "places.sqlite-wal", ec);
    ProcessSpec spec;
    // Read-only, no shell, a time limit and a cap on what it may print.
    spec.argv = {options.sqlite3, "-readonly", "-json", copy.string(), std::string(kFirefoxQuery)};
    spec.timeout = options.timeout;
    spec.output_limit = 64 * 1024 * 1024;
    spec.error_limit = 64 * 1024;
    auto ran = run_process(spec);
    if (!ran) return std::unexpected("could not run sqlite3 to read Firefox's bookmarks: " + ran.error().message);
    // Timeout and truncation are tested before the exit code, so they get their own messages
    // instead of whatever the error stream holds.
    if (ran->timed_out) return std::unexpected("could not read Firefox's bookmarks: sqlite3 took too long");
    if (ran->truncated)
      return std::unexpected("could not read Firefox's bookmarks: the answer is larger than expected");
    if (ran->exit_code != 0) {
      return std::unexpected("could not read Firefox's bookmarks: " +
                             std::string(trim_unicode_space(to_valid_utf8(ran->err))));
    }
    auto out = to_valid_utf8(ran->out);
    ImportedLists lists;
    // In JSON mode sqlite3 prints nothing for a query without rows, so blank output means no
    // bookmarks, not broken JSON.
    if (trim_unicode_space(out).empty()) return lists;
    auto rows = parse_firefox_rows(out);
    if (!rows) return std::unexpected("could not read Firefox's bookmarks: " + rows.error());
    ChildIndex index;
    // Rows arrive sorted by position, so appending keeps the sibling order. The index points into
    // `rows`, which must not grow or move from here on.
    for (const auto& row : *rows) index[row.parent].push_back(&row);
    // Root folders are found by their fixed guid rather than by row id or by title.
    auto root = [&](std::string_view guid) -> const FirefoxRow* {
      auto it = std::ranges::find_if(*rows, [&](const FirefoxRow& r) { return r.guid == guid; });
      return it == rows->end() ? nullptr : &*it;
    };
    if (const auto* toolbar = root("toolbar_____")) lists.bar = firefox_children(toolbar->id, index, 0);
    // The toolbar's children go straight into the bar, but these three roots are wrapped in a
    // titled folder each, in this order, and left out when empty.
    for (auto [guid, title] : {std::pair{"menu________", "Bookmarks menu"},
                               {"unfiled_____", "Other bookmarks"},
                               {"mobile______", "Mobile bookmarks"}}) {
      const auto* row = root(guid);
      if (!row) continue;
      auto children = firefox_children(row->id, index, 0);
      if (!children.empty()) lists.other.push_back(BookmarkNode{"", title, std::nullopt, std::move(children), 0});
    }
    return lists;
  }();
  std::error_code ec;
  // A failed removal is ignored, so it does not change the result already obtained.
  fs::remove_all(*dir, ec);
  return result;
}

std::expected<ImportedBookmarks, std::string> run_bookmark_import(const OtherBrowserDirs& dirs,
                                                                  const std::optional<std::string>& source,
                                                                  const std::optional<std::string>& file) {
  // True both when neither is given and when both are.
  if (source.has_value() == file.has_value())
    return std::unexpected("pass source (an id from the sources list) or file");
  if (source) {
    auto sources = list_import_sources(dirs);
    // The id is only compared with the fresh list; the path that gets opened comes from the
    // matching entry, so a profile that has since disappeared ends in the error below.
    auto it = std::ranges::find_if(sources, [&](const ImportSource& s) { return s.id == *source; });
    if (it == sources.end()) return std::unexpected("no import source " + *source + " (see the sources list)");
    // Gives "Chrome" for an unnamed or Default profile and "Chrome · Work" for one named Work.
    std::string from =
        it->profile.empty() || it->profile == "Default" ? it->browser : it->browser + " \u00b7 " + it->profile;
    std::expected<ImportedLists, std::string> lists;
    if (it->kind == "firefox")
      lists = read_firefox_bookmarks(it->path);
    else if (it->kind == "chrome")
      lists = read_chromium_bookmarks(it->path);
    else
      return std::unexpected("unknown source");
    if (!lists) return std::unexpected(lists.error());
    return ImportedBookmarks{std::move(from), std::move(lists->bar), std::move(lists->other)};
  }
  fs::path path(*file);
  // A relative path would depend on the process's working directory, so it is refused along with
  // other extensions.
  if (!path.is_absolute() || !has_extension(path, {"html", "htm"})) {
    return std::unexpected("import a bookmarks HTML file (an absolute path ending in .html)");
  }
  auto stem = path.stem().native();
  // The label is the file name without its extension, in curly quotes: /tmp/marks.html gives
  // “marks”.
  std::string from = "\u201c" + (stem.empty() ? std::string("file") : to_valid_utf8(stem)) + "\u201d";
  auto text = read_bookmarks_file(path);
  if (!text) return std::unexpected(text.error());
  auto lists = parse_netscape_bookmarks(*text);
  if (!lists) return std::unexpected(lists.error());
  return ImportedBookmarks{std::move(from), std::move(lists->bar), std::move(lists->other)};
}

}  // namespace q7::browser
