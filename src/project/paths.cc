/*
 * Decides which paths count as equal, which folders may serve as a project root, and whether a
 * relative text stays below that root. Comparisons split paths into names and look at text alone,
 * while canonical_form asks the system through realpath. The guard works in two stages:
 * lexical_names settles ".." without touching the disk, then resolve_project_path makes the
 * existing part canonical and tests it with path_inside. Because that test compares names, the
 * root handed in has to be canonical already, as validate_project_root returns it.
 */
#include "project/paths.h"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <ranges>
#include <vector>

#include "platform/dirs.h"
#include "util/text_pieces.h"
#include "util/utf8.h"

namespace q7 {
namespace {

// Names of a path in order; `absolute` tells whether it began with "/".
struct Components {
  bool absolute = false;
  // Views into the text that was split, so that text must outlive them.
  std::vector<std::string_view> names;
};

// "/a//./b/" gives an absolute path with the names a and b; "./a" gives "." and "a", so it does
// not compare equal to "a". ".." passes through as an ordinary name.
Components split_components(std::string_view text) {
  Components out;
  out.absolute = !text.empty() && text.front() == '/';
  size_t pos = 0;
  // A trailing "/" leaves one last empty piece at text.size(), which is dropped; end + 1 then
  // moves past the size and ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    // A leading "." of a relative path is kept; inner ones do not count.
    bool keep_dot = piece == "." && !out.absolute && out.names.empty() && pos == 0;
    if (!piece.empty() && (piece != "." || keep_dot)) out.names.push_back(piece);
    pos = end + 1;
  }
  return out;
}

// lstat looks at the entry itself, so a link that leads nowhere still counts as existing. Any
// lstat failure reads as "does not exist".
bool exists_no_follow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_link(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Does no checking of its own, so the text must be valid UTF-8 already. The lead byte sets the
// number of following bytes: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : 3;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

// Full Unicode lower case through the C.UTF-8 locale's tables.
std::u32string unicode_lower(std::string_view text) {
  // Created once on first use and kept for the life of the process. If the locale cannot be
  // loaded, the handle is null and the loop below falls back to towlower in the current locale.
  static locale_t utf8_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::u32string out = decode_utf8(to_valid_utf8(text));
  for (char32_t& c : out) {
    c = utf8_locale ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8_locale))
                    : static_cast<char32_t>(::towlower(static_cast<wint_t>(c)));
  }
  return out;
}

std::vector<fs::path> system_and_home_roots() {
  std::vector<fs::path> roots;
  for (const char* fixed : {"/", "/Users", "/home", "/System", "/System/Volumes", "/Library", "/usr", "/bin", "/etc",
                            "/private", "/private/etc", "/private/var", "/var", "C:\\", "C:\\Windows",
                            // Linux system folders that are never a project.
                            "/proc", "/sys", "/dev", "/run", "/boot", "/sbin", "/lib", "/lib64", "/root"}) {
    roots.emplace_back(fixed);
  }
  std::vector<fs::path> homes;
  if (auto home = platform::user_home()) homes.push_back(*home);
  if (const char* env_home = std::getenv("HOME"); env_home && *env_home == '/') homes.emplace_back(env_home);
  for (const auto& home : homes) {
    // Both spellings go in, so a home folder reached through a link is refused by its own path and
    // by its target. A home that cannot be resolved is listed as given.
    if (auto canonical = canonical_form(home)) roots.push_back(*canonical);
    roots.push_back(home);
  }
  return roots;
}

// Pieces of a relative path text after the lexical walk; an error when it climbs above the root or is absolute.
// Only "/" separates: "\" is a character of a Linux name ("lit\name.txt" is one file, not lit/name.txt), and so is
// ":" ("C:notes.txt" and "a:" are names like any other: there are no drive letters here). A leading "\", which
// reads as a root where the text may come from, is still refused.
std::expected<std::vector<std::string>, std::string> lexical_names(std::string_view relative) {
  auto refuse = [] { return std::unexpected(std::string(kPathOutsideProject)); };
  if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) return refuse();
  std::vector<std::string> stack;
  for (std::string_view piece : path_names(relative, "/")) {
    // The system would see the name only up to a NUL, another file.
    if (piece.find('\0') != std::string_view::npos) return refuse();
    if (piece == "..") {
      if (stack.empty()) return refuse();
      // ".." cancels the name before it as text, before any link is looked at: "a/../b" becomes b,
      // while "a/../../b" finds the stack empty at its second ".." and is refused.
      stack.pop_back();
      continue;
    }
    stack.emplace_back(piece);
  }
  return stack;
}

}  // namespace

std::string lower_case_text(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Plain ASCII needs neither decoding nor the locale; a single byte from 0x80 up sends the whole
  // text the longer way.
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  for (char32_t c : unicode_lower(text)) {
    append_utf8(out, c);
  }
  return out;
}

std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

std::string path_key(const fs::path& path) {
  Components parts = split_components(path.native());
  std::string key = parts.absolute ? "/" : "";
  for (size_t i = 0; i < parts.names.size(); ++i) {
    if (i > 0) key += '/';
    key += parts.names[i];
  }
  return key;
}

bool paths_equal(const fs::path& a, const fs::path& b) { return path_key(a) == path_key(b); }

// Whole names are compared, so "/a/bc" is not inside "/a/b". ".." is not resolved: "/a/../b"
// counts as inside "/a", so callers pass canonical paths or look for ".." themselves.
bool path_inside(const fs::path& inner, const fs::path& outer) {
  Components in = split_components(inner.native());
  Components out = split_components(outer.native());
  if (in.absolute != out.absolute || in.names.size() < out.names.size()) return false;
  for (size_t i = 0; i < out.names.size(); ++i) {
    if (in.names[i] != out.names[i]) return false;
  }
  return true;
}

// realpath needs every name to exist, so callers whose path may be missing first cut it back to a
// part that does.
Result<fs::path> canonical_form(const fs::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::unexpected(last_errno_error(path.native()));
  return fs::path(buffer);
}

fs::path normalize_path_case(const fs::path& path) {
  auto canonical = canonical_form(path);
  if (!canonical || paths_equal(*canonical, path)) return path;
  // A path that differs by more than case, such as one that went through a link, keeps the
  // spelling it came with.
  if (unicode_lower(canonical->native()) == unicode_lower(path.native())) return *canonical;
  return path;
}

// "C:\Windows\" becomes "c:\windows". Bytes past ASCII stay as they are, and unlike path_key this
// neither splits at "/" nor drops a trailing one.
std::string path_compare_key(std::string_view text) {
  while (text.starts_with("\\\\?\\")) text.remove_prefix(4);
  while (text.ends_with('\\')) text.remove_suffix(1);
  std::string key(text);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::expected<fs::path, std::string> validate_project_root(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected("project path must be absolute");
  // c_str() would end at the NUL, and realpath would then check a shorter path than the one given.
  if (path.native().find('\0') != std::string::npos) return std::unexpected("project path holds a NUL character");
  auto canonical = canonical_form(path);
  if (!canonical) return std::unexpected("cannot open project: " + canonical.error().message);
  struct stat st;
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected("project path is not a directory");
  }
  std::optional<fs::path> alternative;
  // Dropping System, Volumes and Data gives the short spelling of the same place:
  // "/System/Volumes/Data/Users/x" becomes "/Users/x", and the bare prefix becomes "/".
  if (path_inside(*canonical, "/System/Volumes/Data")) {
    fs::path alt("/");
    for (const auto& name : split_components(canonical->native()).names | std::views::drop(3)) alt /= name;
    alternative = alt;
  }
  auto has_no_parent = [](const fs::path& p) { return split_components(p.native()).names.empty(); };
  bool refused =
      has_no_parent(*canonical) || (alternative && exists_no_follow(*alternative) && has_no_parent(*alternative));
  const std::string canonical_key = path_compare_key(canonical->native());
  // Only the listed folders themselves are refused, not what lies below them. The path as given is
  // tested besides its canonical form: where /bin is a link to /usr/bin, only the given spelling
  // matches an entry.
  for (const auto& entry : system_and_home_roots()) {
    if (refused) break;
    refused = paths_equal(*canonical, entry) || paths_equal(path, entry) ||
              (alternative && paths_equal(*alternative, entry)) || canonical_key == path_compare_key(entry.native());
  }
  if (refused) {
    return std::unexpected("refusing to open " + path_text(*canonical) + " as a project (system or home root)");
  }
  return *canonical;
}

std::expected<fs::path, std::string> resolve_project_path(const fs::path& root, std::string_view relative) {
  const std::string outside(kPathOutsideProject);
  auto names = lexical_names(relative);
  if (!names) return std::unexpected(names.error());
  // A text such as "a/.." cancels out to nothing and answers the root without looking at the disk.
  if (names->empty()) return root;

  // The deepest existing ancestor: append names (all but the last) while each exists.
  fs::path existing = root;
  size_t next = 0;
  // With only "a" present, "a/b/c" stops at root/a with next = 1, leaving b and c to append. The
  // last name is left out so that a final link is not followed here. A dangling link on the way
  // counts as existing, so canonical_form fails on it and the path is refused.
  while (next + 1 < names->size() && exists_no_follow(existing / (*names)[next])) {
    existing /= (*names)[next];
    ++next;
  }
  auto canonical = canonical_form(existing);
  if (!canonical || !path_inside(*canonical, root)) return std::unexpected(outside);
  fs::path result = *canonical;
  // The appended names hold no "..", since lexical_names has removed them, so the tail cannot
  // climb back out.
  for (size_t i = next; i < names->size(); ++i) result /= (*names)[i];

  if (is_link(result)) {
    auto target = canonical_form(result);
    // A link without a reachable target has no canonical form, so it is judged by where that
    // target would lie.
    bool inside = target ? path_inside(*target, root) : link_target_inside_root(root, result);
    if (!inside) return std::unexpected(outside);
  }
  return result;
}

std::expected<fs::path, std::string> resolve_project_target(const fs::path& root, std::string_view relative) {
  auto resolved = resolve_project_path(root, relative);
  // A result that is no link, a missing file included, passes through unchanged.
  if (!resolved || !is_link(*resolved)) return resolved;
  auto target = canonical_form(*resolved);
  if (!target) return std::unexpected(std::string(kPathOutsideProject));
  return *target;
}

bool link_target_inside_root(const fs::path& root, const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec || !link.has_parent_path()) return false;
  // A relative target counts from the folder that holds the link, not from the working directory.
  fs::path candidate = target.is_absolute() ? target : link.parent_path() / target;
  // For a link /p/l to "sub/new/x" with only /p/sub present, the candidate shrinks to /p/sub,
  // which lies inside /p. The test inside the loop stops it at "/", whose parent is itself.
  while (!exists_no_follow(candidate)) {
    if (!candidate.has_filename() || !candidate.has_parent_path() || candidate.parent_path() == candidate) {
      return false;
    }
    candidate = candidate.parent_path();
  }
  // If the candidate is itself a dangling link or part of a cycle, realpath fails and the answer
  // is false.
  auto canonical = canonical_form(candidate);
  return canonical && path_inside(*canonical, root);
}

std::optional<std::string> project_relative_bytes(const fs::path& root, const fs::path& path) {
  Components base = split_components(root.native());
  Components full = split_components(path.native());
  if (!path_inside(path, root)) return std::nullopt;
  std::string out;
  for (size_t i = base.names.size(); i < full.names.size(); ++i) {
    std::string_view name = full.names[i];
    // path_inside lets "/p/../x" pass for the root "/p", so ".." has to be caught here.
    if (name == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

// Names that differ only in invalid bytes can come out alike, so this text cannot always be turned
// back into the file's path.
std::optional<std::string> project_relative_text(const fs::path& root, const fs::path& path) {
  auto bytes = project_relative_bytes(root, path);
  if (!bytes) return std::nullopt;
  return make_valid_utf8(std::move(*bytes));
}

}  // namespace q7
