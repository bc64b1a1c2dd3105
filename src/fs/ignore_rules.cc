/*
 * Decides whether a path under a project root is ignored. Fixed names are tested first, then every
 * leading part of the path is put to the matchers of the folders above it, nearest first, and to
 * the global matcher if none of them answers. Folder matchers are built from disk on first need
 * and cached in the IgnoreRules object, so changed rule files take effect only after the cache is
 * cleared. A caller that walks folders itself can keep a MatcherChain and ask chain_match, which
 * answers in the same nearest-first order.
 */
#include "fs/ignore_rules.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "fs/fs_internal.h"
#include "platform/dirs.h"
#include "project/beneath.h"
#include "util/files.h"
#include "util/text.h"
#include "util/text_pieces.h"

namespace q7 {
namespace {

// Rule files larger than this are left out, as git leaves them out.
constexpr uint64_t kRuleFileLimit = 100 * 1048576ull;

// stat follows links, so a link to a regular file passes, while a folder, a FIFO or a missing path
// does not.
bool is_file(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// core.excludesFile from one git config file: the last value in a [core] section wins.
std::optional<std::string> excludes_file_setting(const std::filesystem::path& config) {
  auto text = read_file(config);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line = trim_line_blanks(std::string_view(*text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // "[Core]" gives "Core", lowered to "core" below. A header without "]" gives an empty name,
      // and a subsection such as [core "x"] keeps its quoted part, so neither counts as core.
      std::string section(line.substr(1, line.find(']') == std::string_view::npos ? 0 : line.find(']') - 1));
      for (char& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      in_core = trim_line_blanks(section) == "core";
      continue;
    }
    if (!in_core) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim_line_blanks(line.substr(0, eq)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "excludesfile") continue;
    std::string_view value = trim_line_blanks(line.substr(eq + 1));
    // The size test keeps a value that is a single quote mark from being cut at both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    found = std::string(value);
  }
  return found;
}

}  // namespace

bool is_bulky_folder_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      ".git",   ".DS_Store", "dist",     "build",       ".next",       ".venv",        ".nuxt",        "target",
      ".turbo", ".cache",    "coverage", "__pycache__", ".svelte-kit", "node_modules", ".parcel-cache"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

bool is_temp_file_name(std::string_view name) { return is_atomic_temp_name(name); }

bool is_repo_scan_folder_name(std::string_view name) {
  if (name.starts_with('.')) return false;
  static constexpr std::string_view kSkipped[] = {"out",         "dist",        "venv",         "Pods",
                                                  "build",       "target",      "vendor",       "coverage",
                                                  "__pycache__", "DerivedData", "node_modules", "bower_components"};
  // The comparison is exact: "build" is skipped, "Build" is entered.
  for (auto n : kSkipped) {
    if (n == name) return false;
  }
  return true;
}

std::optional<std::filesystem::path> global_excludes_file() {
  auto home = std::getenv("HOME");
  auto config_home = platform::config_home();
  std::optional<std::string> setting;
  // Later files override earlier ones, as git reads them: XDG config, then ~/.gitconfig.
  if (config_home) {
    if (auto v = excludes_file_setting(*config_home / "git/config")) setting = v;
  }
  if (home && *home) {
    if (auto v = excludes_file_setting(std::filesystem::path(home) / ".gitconfig")) setting = v;
  }
  // An empty value in ~/.gitconfig still replaces an earlier path, and then the git/ignore default
  // below applies.
  if (setting && !setting->empty()) {
    // Both characters of "~/" are dropped: with the slash left on, the right side would be
    // absolute and would replace the home path instead of extending it.
    if (setting->starts_with("~/") && home) return std::filesystem::path(home) / setting->substr(2);
    return std::filesystem::path(*setting);
  }
  if (config_home) return *config_home / "git/ignore";
  return std::nullopt;
}

std::shared_ptr<const GitignoreMatcher> build_folder_matcher(int root_fd, std::string_view relative) {
  auto matcher = std::make_shared<GitignoreMatcher>();
  bool added = false;
  auto add = [&](std::string_view name) {
    std::string file = relative.empty() ? std::string(name) : std::string(relative) + "/" + std::string(name);
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check on the
    // open descriptor then turns it away.
    auto fd = open_inside(root_fd, file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kRuleFileLimit) return;
    auto text = fs_detail::read_up_to(fd->get(), kRuleFileLimit, static_cast<uint64_t>(st.st_size));
    if (!text) return;
    matcher->add_rules(*text);
    added = true;
  };
  add(".gitignore");
  add(".ignore");
  if (relative.empty()) add(".git/info/exclude");
  // Null also stands for files that were read but left no rules, so lookups pass over the folder.
  if (!added || matcher->empty()) return nullptr;
  return matcher;
}

IgnoreRules::IgnoreRules(std::filesystem::path root) : root_(std::move(root)) {
  if (auto global = global_excludes_file(); global && is_file(*global)) global_.add_file(*global);
}

// A null result is cached too, so a folder without rules is not looked for on disk again. The map
// owns the matcher: the returned pointer must not be kept past clear_folder_cache.
const GitignoreMatcher* IgnoreRules::folder_matcher(const std::string& relative_folder) {
  auto it = folders_.find(relative_folder);
  if (it == folders_.end()) {
    std::shared_ptr<const GitignoreMatcher> matcher;
    if (auto root_fd = open_root_dir(root_)) matcher = build_folder_matcher(root_fd->get(), relative_folder);
    it = folders_.emplace(relative_folder, std::move(matcher)).first;
  }
  return it->second.get();
}

bool IgnoreRules::is_ignored_path(std::string_view relative, bool is_dir) {
  auto pieces = non_empty_pieces(relative, "/");
  if (pieces.empty()) return true;
  // These names count at any depth and before any rule, so no rule file can bring them back, and a
  // plain file named "build" is ignored as well.
  for (auto piece : pieces) {
    if (is_bulky_folder_name(piece) || is_temp_file_name(piece)) return true;
  }
  // prefix_text(k): the first k pieces joined with "/".
  auto prefix_text = [&](size_t k) {
    std::string out;
    for (size_t i = 0; i < k; ++i) {
      if (i) out += '/';
      out += pieces[i];
    }
    return out;
  };
  // For "a/b/c.txt" the parts are "a", "a/b" and "a/b/c.txt". An ignored folder ends the search,
  // so a rule deeper down cannot restore what lies in it.
  for (size_t k = 1; k <= pieces.size(); ++k) {
    const std::string path = prefix_text(k);
    const bool prefix_is_dir = k < pieces.size() || is_dir;
    IgnoreMatch decided = IgnoreMatch::kNone;
    // With k = 3 the depths are 2, 1, 0: folders "a/b", "a" and the root. A folder's own rule
    // files never decide about the folder itself.
    for (size_t depth = k; depth-- > 0 && decided == IgnoreMatch::kNone;) {
      const GitignoreMatcher* matcher = folder_matcher(prefix_text(depth));
      if (!matcher) continue;
      // Rules see the path relative to their folder: at depth 1, "a/b/c.txt" loses "a/" and
      // becomes "b/c.txt".
      std::string_view below = std::string_view(path).substr(depth == 0 ? 0 : prefix_text(depth).size() + 1);
      decided = matcher->match(below, prefix_is_dir);
    }
    if (decided == IgnoreMatch::kIgnore) return true;
    // The global matcher is asked only when no folder answered, so a folder rule that keeps a path
    // overrules it.
    if (decided == IgnoreMatch::kNone && global_.match(path, prefix_is_dir) == IgnoreMatch::kIgnore) return true;
  }
  return false;
}

// Only the path itself is matched, not its parents, so a walk must stop at ignored folders on its
// own. The path must lie below every folder in the chain, or the substr could start past its end.
// A null chain leaves the answer to the global matcher.
IgnoreMatch chain_match(const MatcherChain* chain, const GitignoreMatcher& global, std::string_view path, bool is_dir) {
  for (; chain; chain = chain->parent.get()) {
    std::string_view below = path.substr(chain->folder_length == 0 ? 0 : chain->folder_length + 1);
    IgnoreMatch m = chain->matcher->match(below, is_dir);
    if (m != IgnoreMatch::kNone) return m;
  }
  return global.match(path, is_dir);
}

}  // namespace q7
