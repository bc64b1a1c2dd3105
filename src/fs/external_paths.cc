/*
 * Sorts paths from outside a project into those that may be opened and those that may only be
 * shown in their folder, and supplies the names, file counts and sizes that go with them. A text
 * is first made canonical, and the result goes to the checks along with the home folder.
 * `is_reveal_only` looks at the place, then the kind of entry, then its content and extension; the
 * first reason found decides, and whatever cannot be examined is reveal-only. No state is kept,
 * but most functions read the file system.
 */
#include "fs/external_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/dirs.h"
#include "project/paths.h"
#include "util/unique_fd.h"

namespace q7 {
namespace {

// Entries are compared exactly, so they must be lower case and without the full stop, the form
// `lowercase_extension` returns.
constexpr std::array<std::string_view, 28> kBundleFolderExtensions = {
    "app",       "bundle",        "framework",    "plugin",      "kext",       "pkg",     "mpkg",
    "appex",     "xpc",           "prefpane",     "qlgenerator", "mdimporter", "saver",   "service",
    "wdgt",      "photoslibrary", "sparsebundle", "rtfd",        "pages",      "numbers", "key",
    "xcodeproj", "xcworkspace",   "playground",   "scptd",       "workflow",   "action",  "lproj"};

// "pages", "numbers" and "key" are in both lists: a folder with such a name is a bundle, a plain
// file may be opened.
constexpr std::array<std::string_view, 68> kOpenableFileExtensions = {
    "pdf",  "png",   "jpg",      "jpeg", "gif",  "webp", "heic",  "heif",    "tif", "tiff", "bmp", "avif", "ico", "mp3",
    "m4a",  "aac",   "wav",      "aif",  "aiff", "flac", "ogg",   "opus",    "mp4", "m4v",  "mov", "webm", "mkv", "avi",
    "txt",  "md",    "markdown", "rtf",  "csv",  "tsv",  "json",  "yaml",    "yml", "toml", "log", "ts",   "tsx", "css",
    "scss", "less",  "go",       "rs",   "java", "kt",   "swift", "c",       "h",   "cpp",  "hpp", "m",    "mm",  "cs",
    "sql",  "proto", "graphql",  "docx", "xlsx", "pptx", "pages", "numbers", "key", "odt",  "ods", "odp"};

// The length is given because the text contains zero bytes; without it the view would end after
// "book".
constexpr std::string_view kAliasSignature{"book\0\0\0\0mark", 12};

// The plain names of a path: no root, no empty or "." components.
std::vector<std::string> plain_names(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path) {
    std::string name = path_text(part);
    if (name.empty() || name == "." || name == "/") continue;
    names.push_back(std::move(name));
  }
  return names;
}

// The plain names of `path` below `home`, nearest first; none when it does not lie inside.
std::optional<std::vector<std::string>> names_below_home(const fs::path& path, const std::optional<fs::path>& home) {
  if (!home || !path_inside(path, *home)) return std::nullopt;
  auto names = plain_names(path);
  // Drops as many names as home has: with home "/home/u", "/home/u/a/b" leaves "a", "b". Home
  // itself leaves an empty list, which is not the same as none.
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(plain_names(*home).size()));
  return names;
}

bool is_own_identifier(std::string_view name) {
  std::string lowered = lower_case_text(name);
  for (std::string_view id : {std::string_view("com.vellumcore.q7"), std::string_view("com.q7.desktop")}) {
    // The full stop after the id matters: the id followed by ".helper" matches, followed by "2" it
    // does not.
    if (lowered == id || (lowered.starts_with(id) && lowered.size() > id.size() && lowered[id.size()] == '.')) {
      return true;
    }
  }
  return false;
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool starts_with_alias_signature(const fs::path& path) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer; O_NOCTTY keeps a terminal
  // device from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  char head[12];
  size_t got = 0;
  // `read` may return fewer bytes than asked, so it repeats until all 12 are there; a shorter file
  // has no signature.
  while (got < sizeof head) {
    ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return std::string_view(head, sizeof head) == kAliasSignature;
}

// The path without trailing separators, as text ("/" stays "/").
std::string trimmed_text(const fs::path& path) {
  std::string text = path_text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::expected<fs::path, std::string> canonicalize_external_path(std::string_view text) {
  fs::path path{std::string(text)};
  if (!path.is_absolute()) return std::unexpected(std::string(text) + " is not an absolute path");
  auto canonical = canonical_form(path);
  if (!canonical) return std::unexpected(display_file_name(path) + " was not found");
  return *canonical;
}

std::string display_file_name(const fs::path& path) {
  std::string text = trimmed_text(path);
  size_t slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  // "/a/b/" shows as "b". For "/" or a path ending in "..", the last part names nothing, so the
  // whole text is shown.
  if (name.empty() || name == "." || name == "..") return text;
  return name;
}

std::optional<std::string> lowercase_extension(const fs::path& path) {
  std::string text = trimmed_text(path);
  size_t slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  // ".profile" has no extension, "a.tar.gz" has "gz", and "name." has an empty one, which is in
  // neither list.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return lower_case_text(std::string_view(name).substr(dot + 1));
}

bool is_bundle_folder_extension(std::string_view extension) {
  return std::ranges::find(kBundleFolderExtensions, extension) != kBundleFolderExtensions.end();
}

bool is_openable_file_extension(std::string_view extension) {
  return std::ranges::find(kOpenableFileExtensions, extension) != kOpenableFileExtensions.end();
}

bool in_hidden_or_system_folder(const fs::path& path, const std::optional<fs::path>& home) {
  auto names = names_below_home(path, home);
  // Only names below home are looked at, so a hidden folder above home does not count, and a path
  // outside home is not hidden by this test.
  if (!names || names->empty()) return false;
  if (names->front() == "Library") return true;
  return std::ranges::any_of(*names, [](const std::string& name) { return name.starts_with('.'); });
}

bool is_own_app_folder(const fs::path& path, const std::optional<fs::path>& home) {
  // The XDG data, cache and state folders hold q7's own folders on this platform (the drop stash lies in the
  // cache folder), so they count like the Library folders.
  for (const auto& base : {platform::data_home(), platform::cache_home(), platform::state_home()}) {
    if (!base) continue;
    auto canonical = canonical_form(*base);
    const fs::path& folder = canonical ? *canonical : *base;
    // Past this line the path lies strictly inside `folder`, so it has at least one more name and
    // the index below is in range. For a folder of 3 names, `names[3]` is the entry directly
    // inside it.
    if (!path_inside(path, folder) || paths_equal(path, folder)) continue;
    auto names = plain_names(path);
    if (is_own_identifier(names[plain_names(folder).size()])) return true;
  }
  auto names = names_below_home(path, home);
  // Three names are needed to reach the identifier, as in "Library/Caches/<id>"; anything deeper
  // also counts.
  if (!names || names->size() < 3) return false;
  const auto& n = *names;
  return n[0] == "Library" && (n[1] == "Logs" || n[1] == "Caches" || n[1] == "Application Support") &&
         is_own_identifier(n[2]);
}

bool is_reveal_only(const fs::path& path, const std::optional<fs::path>& home) {
  if (in_hidden_or_system_folder(path, home)) return true;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  // A link is not followed: the checks below would otherwise judge its target under the link's own
  // name.
  if (S_ISLNK(st.st_mode)) return true;
  auto extension = lowercase_extension(path);
  if (S_ISDIR(st.st_mode)) {
    if (extension && is_bundle_folder_extension(*extension)) return true;
    // A folder can be a bundle without a known extension; an "Info.plist" in either place gives it
    // away.
    return exists_following_links(path / "Contents" / "Info.plist") || exists_following_links(path / "Info.plist");
  }
  // Comes before the extension check, because an alias file can be called "report.pdf" and still
  // lead elsewhere.
  if (starts_with_alias_signature(path)) return true;
  return !extension || !is_openable_file_extension(*extension);
}

uint64_t count_files(const fs::path& path) {
  // Links are not followed, so a link back to a parent cannot cause endless recursion. Links,
  // devices and the folders themselves count 0; a folder with 2 files, a link and a subfolder of 3
  // files gives 5.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return 1;
  if (!S_ISDIR(st.st_mode)) return 0;
  uint64_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(path, ec), end;
  // An error ends the listing of this folder only; the files counted so far are kept.
  while (!ec && it != end) {
    count += count_files(it->path());
    it.increment(ec);
  }
  return count;
}

std::string format_byte_size(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  static constexpr std::array<const char*, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // Units go by 1000 and stop at TB, so larger sizes just get more digits.
  while (x >= 1000.0 && unit + 1 < kUnits.size()) {
    x /= 1000.0;
    ++unit;
  }
  // printf rounds the exact binary value to nearest, an exact tie to even.
  char text[64];
  // The form is chosen before rounding: 1500 gives "1.5 KB", 12345678 gives "12 MB" and 9960 gives
  // "10.0 KB".
  std::snprintf(text, sizeof text, x < 10.0 ? "%.1f %s" : "%.0f %s", x, kUnits[unit]);
  return text;
}

}  // namespace q7
