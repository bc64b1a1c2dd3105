/*
 * Turns an extension's folder into a list record and keeps those records in `extensions.json` in a
 * data directory. Adding reads the folder's manifest and works out its name, version, sites and a
 * list of what won't work; no extension is run here. `ExtensionList` caches the records of one
 * data directory at a time, and its public methods take the mutex before they go through
 * `load_locked`, which reads the file on first use and merges in the headless paths. Removing and
 * enabling change that cached list and then write the whole file again from it.
 */
#include "browser/blocking/extensions.h"

#include <fmt/format.h>

#include <algorithm>

#include "browser/data/bookmarks_text.h"
#include "util/files.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::browser {
namespace {

namespace fs = std::filesystem;

void add_unique(std::vector<std::string>& list, const std::string& text) {
  if (std::ranges::find(list, text) == list.end()) list.push_back(text);
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Works from the manifest alone and expects an object. A key such as `options_ui` or `background`
// counts by its mere presence, whatever its value.
std::vector<std::string> limits_of(const Json& m) {
  std::vector<std::string> limits;
  for (const char* key : {"action", "browser_action", "page_action"}) {
    const Json* a = member(m, key);
    if (!a || !a->is_object()) continue;
    const Json* popup = member(*a, "default_popup");
    if (popup && popup->is_string() && !popup->get<std::string>().empty()) {
      limits.push_back("Its toolbar button and pop-up are not shown in q7 yet.");
      // One line is enough: a manifest with pop-ups under both `action` and `browser_action` would
      // otherwise get the same sentence twice.
      break;
    }
  }
  if (member(m, "options_page") || member(m, "options_ui"))
    limits.push_back("Its options page can't be opened in q7 yet.");
  auto has_native = [&](const char* key) {
    auto list = json_string_list(member(m, key));
    return std::ranges::find(list, "nativeMessaging") != list.end();
  };
  if (has_native("permissions") || has_native("optional_permissions")) {
    limits.push_back("It can't talk to its desktop app (native messaging is not available).");
  }
  const Json* scripts = member(m, "content_scripts");
  // A missing, mistyped or empty `content_scripts` all count as having none.
  bool no_scripts = !scripts || !scripts->is_array() || scripts->empty();
  if (no_scripts && !member(m, "background") && !member(m, "declarative_net_request")) {
    limits.push_back("It has no content scripts, background or blocking rules: nothing of it runs in q7 yet.");
  }
  return limits;
}

OrderedJson item_value(const InstalledExtension& e) {
  OrderedJson v = OrderedJson::object();
  put_fields(v, "id", e.id, "path", e.path, "name", e.name, "version", e.version, "enabled", e.enabled);
  // The status shows at most the first 20 sites; `extensions_file_text` puts the full list back,
  // so the cut never reaches the disk.
  v["sites"] = std::vector<std::string>(e.sites.begin(), e.sites.begin() + std::min<size_t>(e.sites.size(), 20));
  v["limits"] = e.limits;
  return v;
}

}  // namespace

// Appends to `list` only as the last step, so a refused folder leaves it unchanged. Nothing is
// written to disk here: the caller saves the list.
std::expected<InstalledExtension, std::string> add_unpacked_extension(std::vector<InstalledExtension>& list,
                                                                      const fs::path& folder, const std::string& id) {
  std::error_code ec;
  // With the error code overload, a missing or inaccessible folder gives this answer instead of an
  // exception.
  if (!fs::is_directory(folder, ec))
    return std::unexpected("choose the extension's folder (the one with manifest.json)");
  auto text = read_file(folder / "manifest.json");
  if (!text || !is_valid_utf8(*text)) return std::unexpected("this folder has no manifest.json");
  auto last = folder.filename().native();
  // A path ending in a slash has an empty file name: "/x/demo" falls back to "demo", "/x/demo/" to
  // "Extension".
  std::string fallback = !last.empty() && is_valid_utf8(last) ? last : "Extension";
  // A byte-order mark is valid UTF-8, so it passes the check above and needs its own refusal
  // before the parse.
  if (text->starts_with("\xEF\xBB\xBF"))
    return std::unexpected("manifest.json is not valid JSON: a byte-order mark at line 1 column 1");
  auto manifest = parse_json(*text);
  if (!manifest) return std::unexpected("manifest.json is not valid JSON: " + manifest.error().message);
  const Json& m = *manifest;
  const Json* version_number = m.is_object() ? member(m, "manifest_version") : nullptr;
  // Only a non-negative whole number passes: "3" in quotes, 3.5 and -3 are refused, as is a
  // manifest that isn't an object.
  if (!version_number || !version_number->is_number_unsigned())
    return std::unexpected("manifest.json has no manifest_version");
  auto mv = version_number->get<uint64_t>();
  if (mv != 2 && mv != 3) return std::unexpected(fmt::format("Manifest V{} is not supported (V2 and V3 are)", mv));
  InstalledExtension record{id, to_valid_utf8(folder.native()), fallback, "", true, {}, {}};
  if (const Json* name = member(m, "name"); name && name->is_string()) {
    auto trimmed = std::string(trim_unicode_space(name->get<std::string>()));
    // A name such as "__MSG_appName__" is a key into the extension's translations, not readable
    // text, so the folder's name stays.
    if (!trimmed.empty() && !trimmed.starts_with("__MSG_")) record.name = trimmed;
  }
  if (const Json* v = member(m, "version"); v && v->is_string())
    record.version = std::string(trim_unicode_space(v->get<std::string>()));
  if (const Json* scripts = member(m, "content_scripts"); scripts && scripts->is_array()) {
    for (const auto& s : *scripts) {
      if (!s.is_object()) continue;
      for (const auto& site : json_string_list(member(s, "matches"))) add_unique(record.sites, site);
    }
  }
  for (const auto& site : json_string_list(member(m, "host_permissions"))) add_unique(record.sites, site);
  for (const auto& p : json_string_list(member(m, "permissions"))) {
    if (p == "<all_urls>" || p.find("://") != std::string::npos) add_unique(record.sites, p);
  }
  record.limits = limits_of(m);
  // Compares the exact path text. It runs before the size check, so adding a folder again to a
  // full list still says that it is already there.
  if (std::ranges::any_of(list, [&](const InstalledExtension& e) { return e.path == record.path; })) {
    return std::unexpected(record.name + " is already added");
  }
  if (list.size() >= kMaxExtensions) return std::unexpected("at most 30 extensions");
  list.push_back(record);
  return record;
}

// Splits at colons and keeps only absolute paths, trimmed: "/a: b::/c" gives "/a" and "/c". An
// empty value gives an empty list.
std::vector<std::string> headless_extension_paths(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  // `start` may equal the size after a trailing colon; the last piece is then empty and the loop
  // ends at the `npos` check.
  while (start <= value.size()) {
    size_t colon = value.find(':', start);
    auto piece = trim_unicode_space(
        value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (!piece.empty() && piece[0] == '/') out.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

std::string extensions_file_text(const std::vector<InstalledExtension>& list) {
  OrderedJson items = OrderedJson::array();
  for (const auto& e : list) {
    OrderedJson v = item_value(e);
    // Replaces the shortened list from `item_value`; without this, saving would lose every site
    // after the twentieth.
    v["sites"] = e.sites;
    items.push_back(std::move(v));
  }
  OrderedJson file = OrderedJson::object();
  file["items"] = std::move(items);
  return to_pretty(file);
}

// Call with `mutex_` held, and use the returned reference only while holding it, since it points
// at the shared list. While `data_dir` stays the same the file is not read again, so outside edits
// to it go unnoticed.
std::vector<InstalledExtension>& ExtensionList::load_locked(const fs::path& data_dir) {
  if (folder_ && *folder_ == data_dir) return list_;
  auto text = read_file(data_dir / "extensions.json");
  std::vector<InstalledExtension> list;
  if (text) {
    // Text that isn't UTF-8 becomes a parse error, so it is set aside just like broken JSON. A
    // file that can't be read at all simply gives an empty list.
    auto parsed = is_valid_utf8(*text)
                      ? parse_extensions_file(*text)
                      : Result<std::vector<InstalledExtension>>(std::unexpected(Error::parse("not UTF-8")));
    if (parsed) {
      list = std::move(*parsed);
    } else {
      // Set aside: the next change of the list would write over the user's extensions unseen.
      (void)set_aside_unreadable(
          data_dir / "extensions.json",
          (data_dir / "extensions.json").string() + " cannot be read (" + parsed.error().message + ")",
          {.log_prefix = "q7 browser: "});
    }
  }
  if (headless_paths_) {
    std::vector<std::string> failures;
    size_t added = 0;
    for (const auto& path : headless_extension_paths(*headless_paths_)) {
      // The second comparison evens out a trailing slash: "/a/b" and "/a/b/" differ when
      // normalized, but with a slash added both become "/a/b/". Known folders are skipped, so a
      // later start keeps their id and enabled switch, and a path given twice is added once.
      bool known = std::ranges::any_of(list, [&](const InstalledExtension& e) {
        return fs::path(e.path).lexically_normal() == fs::path(path).lexically_normal() ||
               fs::path(e.path + "/").lexically_normal() == fs::path(path + "/").lexically_normal();
      });
      if (known) continue;
      // The id has 16 hex digits padded with zeros: 255 would give "q7ext-00000000000000ff".
      auto result = add_unpacked_extension(list, path, fmt::format("q7ext-{:016x}", random_u64()));
      if (result)
        ++added;
      else
        failures.push_back(path + ": " + result.error());
    }
    for (const auto& f : failures) log("q7 headless: extension not added: {}", f);
    // The file is rewritten only when a path was really added, so a start with known paths leaves
    // it alone.
    if (added > 0) (void)atomic_write_file(data_dir / "extensions.json", extensions_file_text(list));
  }
  // Set only once the new list is complete, because a matching `folder_` makes later calls return
  // `list_` as it is.
  folder_ = data_dir;
  list_ = std::move(list);
  return list_;
}

// The first call for a folder can also write to disk, through the headless paths in `load_locked`.
// `supported` and `loaded` are fixed at false, even for an enabled extension.
OrderedJson ExtensionList::status(const fs::path& data_dir) {
  MutexLock guard(mutex_);
  auto& list = load_locked(data_dir);
  OrderedJson items = OrderedJson::array();
  for (const auto& e : list) {
    OrderedJson v = item_value(e);
    v["loaded"] = false;
    items.push_back(std::move(v));
  }
  OrderedJson out = OrderedJson::object();
  out["supported"] = false;
  out["reason"] = kExtensionsReason;
  out["items"] = std::move(items);
  return out;
}

// Drops only the record; the extension's own folder stays on disk. An unknown id returns before
// anything is written.
std::expected<void, std::string> ExtensionList::remove(const fs::path& data_dir, const std::string& id) {
  MutexLock guard(mutex_);
  auto& list = load_locked(data_dir);
  auto removed = std::erase_if(list, [&](const InstalledExtension& e) { return e.id == id; });
  if (removed == 0) return std::unexpected("no such extension");
  // Written whole through the atomic write: a crash mid-write never loses the list.
  if (auto saved = atomic_write_file(data_dir / "extensions.json", extensions_file_text(list)); !saved) {
    return std::unexpected("cannot save the extensions list: " + saved.error().message);
  }
  return {};
}

// Changes the stored switch only, and saves even when it already had that value.
std::expected<void, std::string> ExtensionList::enable(const fs::path& data_dir, const std::string& id, bool on) {
  MutexLock guard(mutex_);
  auto& list = load_locked(data_dir);
  auto it = std::ranges::find_if(list, [&](const InstalledExtension& e) { return e.id == id; });
  if (it == list.end()) return std::unexpected("no such extension");
  it->enabled = on;
  if (auto saved = atomic_write_file(data_dir / "extensions.json", extensions_file_text(list)); !saved) {
    return std::unexpected("cannot save the extensions list: " + saved.error().message);
  }
  return {};
}

}  // namespace q7::browser
