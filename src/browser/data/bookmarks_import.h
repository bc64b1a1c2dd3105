// Bookmarks of other browsers on this machine: where their profiles are, the list of what can be imported,
// and the readers (Chromium-family "Bookmarks" JSON, Firefox "places.sqlite" through the sqlite3 program, a
// bookmark HTML file). Readers only read: Firefox's database is copied into a private folder first.
//
// Threads: blocking file and process work; run on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browser/data/bookmarks_html.h"
#include "util/json.h"

namespace q7::browser {

struct OtherBrowserDirs {
  std::vector<std::pair<std::string, std::filesystem::path>> chromium;  // (browser name, user-data folder)
  std::optional<std::filesystem::path> firefox;                         // the folder that holds the profiles
};

/// Chromium family under $XDG_CONFIG_HOME (google-chrome, chromium, BraveSoftware/Brave-Browser,
/// microsoft-edge, vivaldi); Firefox: the first existing of ~/.mozilla/firefox, the snap's and the flatpak's.
OtherBrowserDirs find_other_browser_dirs();

struct ImportSource {
  std::string id;  // "chrome:<browser>:<folder>" or "firefox:<folder>"
  std::string browser;
  std::string profile;
  std::string kind;  // "chrome" or "firefox"
  std::filesystem::path path;
  std::string file;  // the path as text
};
std::vector<ImportSource> list_import_sources(const OtherBrowserDirs& dirs);

struct ImportedBookmarks {
  std::string from;
  std::vector<BookmarkNode> bar;
  std::vector<BookmarkNode> other;
};

/// Exactly one of `source` (an id of the list) and `file` (an absolute .html/.htm path).
std::expected<ImportedBookmarks, std::string> run_bookmark_import(const OtherBrowserDirs& dirs,
                                                                  const std::optional<std::string>& source,
                                                                  const std::optional<std::string>& file);

/// At most 64 MiB of UTF-8 text. Errors: "the bookmarks file is larger than expected", the permission text,
/// the system's text.
std::expected<std::string, std::string> read_bookmarks_file(const std::filesystem::path& path);
std::expected<ImportedLists, std::string> read_chromium_bookmarks(const std::filesystem::path& path);
/// Microseconds since 1601 (decimal text or number) as milliseconds since 1970; 0 when unusable or earlier.
uint64_t chromium_time_to_unix_ms(const Json* value);

struct FirefoxReadOptions {
  std::string sqlite3 = "sqlite3";  // looked up on PATH
  std::chrono::milliseconds timeout{30000};
};
std::expected<ImportedLists, std::string> read_firefox_bookmarks(const std::filesystem::path& places,
                                                                 const FirefoxReadOptions& options = {});

}  // namespace q7::browser
