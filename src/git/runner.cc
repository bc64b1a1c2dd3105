/*
 * Runs git as a child process under fixed options and environment, and turns the outcome into
 * output or an error text fit to show. git_command prepares the child for each of the run
 * functions, which append their arguments and map start failures, timeouts and exit codes to
 * messages. For reads, git_run first asks which filter drivers the repository's configuration
 * defines and overrides them with -c options placed before the subcommand. FilterProbeCache can
 * keep that answer per repository; its map is shared between threads under a lock, and an answer
 * holds only while the stamps of the files behind it stay equal.
 */
#include "git/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "core/tool_path.h"
#include "git/text_internal.h"
#include "util/mutex.h"
#include "util/process.h"
#include "util/text.h"
#include "util/utf8.h"

extern char** environ;

namespace q7::git {

// What a file looked like when a cached answer was taken. Folders count by identity only: their times move
// with every entry written into them.
struct ConfigStamp {
  // A missing file has this default stamp, so a file that appears or vanishes later changes the
  // comparison just as an edit does.
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const ConfigStamp&) const = default;
};

// A probe answer with what it depended on.
struct KeptProbe {
  std::string git_dir;
  std::string common_dir;
  // The two lists run in parallel: stamps[i] belongs to sources[i]. The paths are kept too because
  // the environment can change them, for example through another HOME.
  std::vector<std::string> sources;
  std::vector<ConfigStamp> stamps;
  std::optional<std::string> probe;  // none: ask git every time (includes), but skip finding the folders again
};

namespace {

// Variables through which a caller's own environment could point git at another repository, index or
// configuration than the folder we run in, and q7's own secret.
constexpr std::string_view kStrippedVariables[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_CONFIG",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_INTERNAL_SUPER_PREFIX",
    "Q7_CONTROL_TOKEN",
};

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The numbered variables, such as GIT_CONFIG_KEY_0, have no fixed count, so the environment itself
// is searched for them by prefix. The names are copied into strings, so the list does not depend
// on the environment block afterwards.
std::vector<std::string> stripped_names() {
  std::vector<std::string> names(std::begin(kStrippedVariables), std::end(kStrippedVariables));
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    if (name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_")) names.emplace_back(name);
  }
  return names;
}

// The prepared child: fixed options and environment for `mode`; callers append arguments and variables.
ProcessSpec git_command(const std::filesystem::path& repo, GitMode mode) {
  ProcessSpec spec;
  // git takes -c options only before the subcommand, so callers must append theirs, and then the
  // subcommand, at the end. The output settings keep paths unquoted and free of colour codes for
  // the code that parses them.
  spec.argv = {"git",
               "-c",
               "core.quotepath=false",
               "-c",
               "color.ui=false",
               "-c",
               "core.pager=cat",
               "-c",
               "core.fsmonitor=false",
               "-c",
               "protocol.ext.allow=never"};
  // With the null device as hooks folder git finds no hook to run during a read, and log does not
  // start a signature check for each commit even if the user's configuration asks for it.
  if (mode == GitMode::kRead) {
    spec.argv.insert(spec.argv.end(),
                     {"-c", "core.hooksPath=" + std::string(kNullDevice), "-c", "log.showSignature=false"});
  }
  spec.cwd = repo;
  // The same folders serve to find git itself and, as PATH below, the programs git starts, such as
  // ssh or git-lfs.
  spec.search_path = tool_search_path();
  spec.env_unset = stripped_names();
  // Literal pathspecs make a path such as "*.txt" name that one file instead of a pattern. The
  // editor `true` exits at once with success, so git goes on with the message it prepared, and a
  // missing password is an error instead of a prompt. The C locale keeps git's messages
  // untranslated.
  spec.env_set = {{"PATH", tool_search_path()},
                  {"LC_ALL", "C"},
                  {"LANG", "C"},
                  {"GIT_TERMINAL_PROMPT", "0"},
                  {"GIT_LITERAL_PATHSPECS", "1"},
                  {"GIT_EDITOR", "true"},
                  {"GIT_SEQUENCE_EDITOR", "true"},
                  {"GIT_MERGE_AUTOEDIT", "no"},
                  {"GIT_PAGER", "cat"}};
  // Without this a plain status may take the index lock to write back refreshed file times, and
  // could then collide with a commit running at the same moment.
  if (mode == GitMode::kRead) spec.env_set.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  spec.error_limit = kStderrCap;
  spec.timeout = mode_time_limit(mode);
  return spec;
}

// Replaces a value in place, so each name stays in the list once and a caller's extra variable
// wins over the fixed one from git_command.
void set_env(ProcessSpec& spec, const std::string& name, const std::string& value) {
  for (auto& [existing, old] : spec.env_set) {
    if (existing == name) {
      old = value;
      return;
    }
  }
  spec.env_set.emplace_back(name, value);
}

std::string not_installed_text() {
  std::string text = "git is not installed or not on PATH";
  if (auto note = login_shell_path_problem()) {
    text += " (" + *note + ". " + std::string(kLoginShellAdvice) + ")";
  }
  return text;
}

std::string start_failure_text(const Error& error) {
  // Only a program that was not found gets the installation text; other start failures keep the
  // system's own message.
  if (error.code == ErrorCode::kNotFound) return not_installed_text();
  return "failed to run git: " + error.message;
}

// Looks for a regular file git-lfs in each folder of the search path; stat follows links, so a
// link to one counts too. Empty and relative entries are passed over, as they would depend on the
// current folder.
bool git_lfs_installed() {
  const std::string& folders = tool_search_path();
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    if (!folder.empty() && folder.front() == '/') {
      struct stat st {};
      std::string candidate = folder + "/git-lfs";
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    // After the last folder end is the text's size, so start passes it and the loop ends:
    // "/usr/bin:/opt/bin" has 17 characters and start takes the values 0, 9 and 18.
    start = end + 1;
  }
  return false;
}

ConfigStamp stamp_of(const std::string& path) {
  struct stat st {};
  // Any stat failure counts as a missing file, not only a path that does not exist.
  if (::stat(path.c_str(), &st) != 0) return {};
  ConfigStamp stamp{true, st.st_dev, st.st_ino, st.st_mode, 0, 0};
  if (!S_ISDIR(st.st_mode)) {
    stamp.size = st.st_size;
    // One number holds seconds and nanoseconds: 5 s and 7 ns become 5000000007.
    stamp.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return stamp;
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, std::string fallback) {
  auto value = env_value(name);
  return value && !value->empty() ? *value : std::move(fallback);
}

// The system and global files git reads, as this process's environment names them.
std::vector<std::string> user_config_files() {
  std::vector<std::string> files;
  if (!env_value("GIT_CONFIG_NOSYSTEM")) files.push_back(env_or("GIT_CONFIG_SYSTEM", "/etc/gitconfig"));
  // In git this variable replaces both per-user files, so neither of them is listed next to it.
  if (auto global = env_value("GIT_CONFIG_GLOBAL")) {
    files.push_back(*global);
    return files;
  }
  std::string home = env_or("HOME", "");
  // Both files are listed whether or not they exist, so that creating one later shows. With
  // HOME=/home/u and no XDG_CONFIG_HOME they are /home/u/.config/git/config and
  // /home/u/.gitconfig.
  files.push_back(env_or("XDG_CONFIG_HOME", home + "/.config") + "/git/config");
  files.push_back(home + "/.gitconfig");
  return files;
}

// Everything whose change could change the probe's answer for a repository whose work tree is `repo`: the
// files above, the `.git` entry that git finds there, what makes its git folder one, and the repository's own
// configuration files.
std::vector<std::string> config_sources(const std::filesystem::path& repo, const std::string& git_dir,
                                        const std::string& common_dir) {
  std::vector<std::string> files = user_config_files();
  // HEAD, objects and refs are what git checks before it accepts a folder as a repository, and
  // commondir leads from a linked work tree to the shared folder. In a plain repository both
  // folders are the same and some paths appear twice, which costs only a second stat. Switching
  // branches rewrites HEAD and so also drops a kept answer.
  files.insert(files.end(), {(repo / ".git").string(), git_dir + "/HEAD", git_dir + "/commondir",
                             git_dir + "/config.worktree", common_dir + "/config", common_dir + "/config.worktree",
                             common_dir + "/objects", common_dir + "/refs"});
  return files;
}

std::vector<ConfigStamp> stamps_of(const std::vector<std::string>& files) {
  std::vector<ConfigStamp> stamps;
  stamps.reserve(files.size());
  for (const auto& file : files) stamps.push_back(stamp_of(file));
  return stamps;
}

// A file written within this window may change again without its stamp changing (coarse file times).
bool recently_written(const std::vector<ConfigStamp>& stamps) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Folders and missing files carry the time 0 and never count as recent. A file dated in the
  // future does, and keeps its repository out of the cache until that time has passed.
  int64_t limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - std::chrono::seconds(2)).count();
  return std::any_of(stamps.begin(), stamps.end(), [&](const ConfigStamp& s) { return s.mtime_ns > limit_ns; });
}

// Include directives in the repository's own files pull in files (and conditions, such as the branch) that
// the stamps do not cover.
bool has_local_includes(std::string_view probe) {
  auto fields = split_all(probe, '\0');
  // Fields come in pairs of scope and entry; the bound i + 1 leaves out a last field without a
  // partner, such as an empty one after the final NUL.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (fields[i] != "local" && fields[i] != "worktree") continue;
    // git prints section names in lower case, so a directive written as includeIf arrives as
    // includeif.
    if (fields[i + 1].starts_with("include.") || fields[i + 1].starts_with("includeif.")) return true;
  }
  return false;
}

// The git and common folders of `repo` when it is the top of its work tree; none otherwise (then the answer
// is not kept).
std::optional<std::pair<std::string, std::string>> top_level_git_dirs(const std::filesystem::path& repo) {
  ProcessSpec spec = git_command(repo, GitMode::kRead);
  // Absolute paths are needed because stamp_of resolves names from this process's own folder,
  // where a relative ".git" would mean something else. git prints one line per question in the
  // order asked, which the indexes below rely on.
  spec.argv.insert(spec.argv.end(),
                   {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir", "--git-common-dir"});
  auto out = run_process(spec);
  if (!out || out->timed_out || out->exit_code != 0) return std::nullopt;
  auto lines = split_all(out->out, '\n');
  if (lines.size() < 3) return std::nullopt;
  std::error_code ec;
  // The folders are compared on disk and not by spelling, so a path through a symbolic link still
  // matches the resolved one git prints. A folder below the top does not match.
  if (!std::filesystem::equivalent(std::filesystem::path(lines[0]), repo, ec) || ec) return std::nullopt;
  return std::pair{std::string(lines[1]), std::string(lines[2])};
}

GitResult<std::string> probe_filter_config(const std::filesystem::path& repo) {
  ProcessSpec probe = git_command(repo, GitMode::kRead);
  // With -z each match arrives as scope, NUL, key, newline, value, NUL. The include keys are asked
  // for along with the filters only so that has_local_includes can see them; filter_guard_options
  // passes over them.
  probe.argv.insert(probe.argv.end(),
                    {"config", "--show-scope", "-z", "--get-regexp",
                     "^(filter\\..*\\.(clean|smudge|process|required)|include\\.path|includeif\\..*\\.path)$"});
  auto out = run_process(probe);
  if (!out) return std::unexpected(start_failure_text(out.error()));
  if (out->timed_out) return std::unexpected(timeout_text(GitMode::kRead, {"config"}));
  // git config exits with 1 when no key matches. That is a valid answer, an empty probe, and leads
  // to no options at all.
  if (out->exit_code == 1) return std::string();
  if (out->exit_code != 0) {
    return std::unexpected("cannot read the repository's filter configuration: " +
                           git_error_text(to_valid_utf8(out->err)));
  }
  return std::move(out->out);
}

GitResult<std::vector<std::string>> run_filter_guard(const std::filesystem::path& repo, FilterProbeCache* probes) {
  auto probe = probes != nullptr ? probes->filter_config(repo) : probe_filter_config(repo);
  if (!probe) return std::unexpected(probe.error());
  // The search for git-lfs is handed over as a function, so the folders are walked only when a
  // driver named lfs has its standard commands.
  return filter_guard_options(*probe, git_lfs_installed);
}

// Code 0 is accepted whether listed or not. The list is for commands that answer through their
// code, as `git diff --exit-code` does with 1 for "there are differences".
bool ok_code(const GitRunOptions& options, int code) {
  return code == 0 || std::find(options.ok_codes.begin(), options.ok_codes.end(), code) != options.ok_codes.end();
}

bool blank(std::string_view text) { return trim_ascii_space(text).empty(); }

}  // namespace

// Probe answers per repository, kept while none of their sources changed.
struct FilterProbeCache::Kept {
  static constexpr size_t kMaxRepositories = 64;

  // Returns the answer only if its sources are still the same paths with the same stamps, and
  // forgets it otherwise. The caller gets a copy, because another thread may erase the entry as
  // soon as the lock is released.
  std::optional<KeptProbe> find(const std::string& repo) {
    MutexLock hold(lock);
    auto it = answers.find(repo);
    if (it == answers.end()) return std::nullopt;
    const KeptProbe& answer = it->second;
    // The paths are worked out afresh from the present environment and compared first; only when
    // they agree are the files looked at again.
    if (config_sources(repo, answer.git_dir, answer.common_dir) != answer.sources ||
        stamps_of(answer.sources) != answer.stamps) {
      answers.erase(it);
      return std::nullopt;
    }
    return answer;
  }

  void keep(const std::string& repo, KeptProbe answer) {
    MutexLock hold(lock);
    // A full map is emptied as a whole, which bounds the memory without tracking use. A lost
    // answer costs only another question to git.
    if (answers.size() >= kMaxRepositories) answers.clear();
    answers.insert_or_assign(repo, std::move(answer));
  }

  Mutex lock;
  std::map<std::string, KeptProbe> answers Q7_GUARDED_BY(lock);
};

FilterProbeCache::FilterProbeCache() : kept_(std::make_unique<Kept>()) {}
// Defined here because destroying the held Kept needs its complete type, which only this file has.
FilterProbeCache::~FilterProbeCache() = default;

GitResult<std::string> FilterProbeCache::filter_config(const std::filesystem::path& repo) {
  std::string key = repo.lexically_normal().string();
  if (auto kept = kept_->find(key)) {
    if (kept->probe) return *kept->probe;
    return probe_filter_config(repo);
  }
  // Only a work tree's top holds `.git`; elsewhere git searches upwards and the answer is not kept.
  auto dirs = stamp_of((repo / ".git").string()).exists ? top_level_git_dirs(repo) : std::nullopt;
  if (!dirs) return probe_filter_config(repo);
  KeptProbe answer{dirs->first, dirs->second, {}, {}, std::nullopt};
  answer.sources = config_sources(repo, answer.git_dir, answer.common_dir);
  answer.stamps = stamps_of(answer.sources);  // before the probe, so that a change during it shows next time
  auto probe = probe_filter_config(repo);
  // An error is returned but not kept, so the next call asks again. The same goes for an answer
  // whose sources were written in the last two seconds.
  if (!probe || recently_written(answer.stamps)) return probe;
  // With local includes the entry is kept without its text: later calls then skip the search for
  // the folders but still put the question to git.
  if (!has_local_includes(*probe)) answer.probe = *probe;
  kept_->keep(key, std::move(answer));
  return probe;
}

std::chrono::milliseconds mode_time_limit(GitMode mode) {
  switch (mode) {
    case GitMode::kRead:
      return std::chrono::seconds(60);
    case GitMode::kWrite:
      return std::chrono::seconds(120);
    case GitMode::kNetwork:
      return std::chrono::seconds(600);
  }
  // Reached only by a value outside the enumeration, which gets the limit of a read.
  return std::chrono::seconds(60);
}

// Finds the subcommand for messages and for the push case in git_run. The argument after "-c" is
// skipped with it, since it does not start with a dash: {"-c", "a.b=c", "--no-pager", "push",
// "-f"} gives "push". Arguments without a subcommand give an empty text.
std::string git_subcommand(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c") {
      ++i;
      continue;
    }
    if (args[i].empty() || args[i].front() != '-') return args[i];
  }
  return "";
}

namespace {

// What a terminal would leave of a line git redrew as it went (a progress count: "50% (1/2)\r100% (2/2)\x1b[K"):
// the text after its last carriage return, without escape sequences.
std::string plain_line(std::string_view line) {
  while (!line.empty() && is_space(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  // Trailing space went first because a line ending in a carriage return would otherwise lose all
  // its text here. "50% (1/2)\r100% (2/2)" leaves "100% (2/2)".
  if (size_t cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      out += line[i];
      continue;
    }
    // ESC [ parameters and intermediates, then one final byte; any other escape is ESC and one byte.
    if (i + 1 < line.size() && line[i + 1] == '[') {
      // Steps past the "[" first, as it lies itself in the range of final bytes. The loop then
      // stops on the final byte and the outer ++i skips it, so "\x1b[31mred\x1b[0m" gives "red". A
      // sequence cut off by the line's end swallows the rest.
      i += 2;
      while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
    } else {
      ++i;
    }
  }
  while (!out.empty() && is_space(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

}  // namespace

// Joins the cleaned lines and drops blank ones and git's hints: "error: a\nhint: b\n" becomes
// "error: a". The result can be empty even after a failure, so callers that need a message must
// supply their own.
std::string git_error_text(std::string_view stderr_text) {
  std::string message;
  size_t start = 0;
  while (start <= stderr_text.size()) {
    size_t end = stderr_text.find('\n', start);
    if (end == std::string_view::npos) end = stderr_text.size();
    const std::string line = plain_line(stderr_text.substr(start, end - start));
    if (!line.empty() && !line.starts_with("hint:")) {
      if (!message.empty()) message += '\n';
      message += line;
    }
    start = end + 1;
  }
  return message;
}

// Reads the lines of `git push --porcelain`, whose fields are a flag, "from:to" and a summary,
// separated by tabs. "!\trefs/heads/main:refs/heads/main\t[rejected] (fetch first)" gives the ref
// "main" and the reason "fetch first", and so the advice to pull. Several rejected refs give one
// line each.
std::optional<std::string> push_rejections(std::string_view porcelain) {
  std::string messages;
  for (std::string_view line : split_lines(porcelain)) {
    auto fields = split_all(line, '\t');
    if (fields[0] != "!") continue;
    std::string_view ref = fields.size() > 1 ? fields[1] : std::string_view();
    // The part after the last colon is the name on the remote, the one that refused. It is also
    // there when a deletion leaves the left side empty.
    if (auto colon = ref.rfind(':'); colon != std::string_view::npos) ref = ref.substr(colon + 1);
    if (ref.starts_with("refs/heads/")) {
      ref.remove_prefix(11);
    } else if (ref.starts_with("refs/tags/")) {
      ref.remove_prefix(10);
    }
    std::string_view summary = fields.size() > 2 ? trim_ascii_space(fields[2]) : std::string_view();
    std::string message;
    auto paren = summary.rfind('(');
    std::string_view reason;
    if (paren != std::string_view::npos) {
      reason = summary.substr(paren + 1);
      while (!reason.empty() && reason.back() == ')') reason.remove_suffix(1);
      reason = trim_ascii_space(reason);
    }
    if (paren != std::string_view::npos && reason == "stale info") {
      message = "Push of " + std::string(ref) +
                " rejected: the remote branch changed since your last fetch. Fetch and check it, then push again.";
    } else if (paren != std::string_view::npos && (reason == "non-fast-forward" || reason == "fetch first")) {
      message =
          "Push of " + std::string(ref) + " rejected: the remote has commits you don't have. Pull, then push again.";
    } else {
      // Any other reason is shown with git's whole summary, such as "[remote rejected]
      // (pre-receive hook declined)".
      message = "Push of " + std::string(ref) + " rejected: " + std::string(summary);
    }
    if (!messages.empty()) messages += '\n';
    messages += message;
  }
  // No line with "!" means the push failed for another reason, and git_run goes on to git's error
  // output.
  if (messages.empty()) return std::nullopt;
  return messages;
}

std::string timeout_text(GitMode mode, const std::vector<std::string>& args) {
  std::string sub = git_subcommand(args);
  if (mode == GitMode::kRead) return "git " + sub + " timed out";
  static constexpr std::string_view kPrompting[] = {"tag",    "merge",  "stash",      "commit",
                                                    "rebase", "revert", "cherry-pick"};
  // Tested before the network mode, so a subcommand from this list gets the text about signing
  // whatever mode it ran in, unless that was a read.
  if (std::find(std::begin(kPrompting), std::end(kPrompting), sub) != std::end(kPrompting)) {
    return "git " + sub +
           " timed out waiting for input \u2014 a hook or commit signing (e.g. a GPG pinentry prompt) may need a "
           "terminal. Run `git " +
           sub + "` in the Terminal to see it.";
  }
  if (mode == GitMode::kNetwork) {
    return "git " + sub +
           " timed out \u2014 the remote, a credential helper or a hook (e.g. pre-push) may be waiting for input. "
           "Run `git " +
           sub + "` in the Terminal to see it.";
  }
  return "git " + sub + " timed out \u2014 a hook may be waiting for input. Run `git " + sub +
         "` in the Terminal to see it.";
}

// Turns the probe into -c options that switch off the drivers defined in the repository's own
// configuration. A probe with "local" and "filter.foo.clean\ncmd" gives four overrides: clean,
// smudge and process of foo set to nothing, and required set to false. An empty probe gives none.
GitResult<std::vector<std::string>> filter_guard_options(std::string_view probe,
                                                         const std::function<bool()>& lfs_available) {
  // Pairs of NUL-terminated fields: the scope, then "key\nvalue".
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < probe.size()) {
    size_t end = probe.find('\0', start);
    if (end == std::string_view::npos) end = probe.size();
    fields.push_back(probe.substr(start, end - start));
    start = end + 1;
  }
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> drivers;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    // Entries of the system and global scopes are passed over, so a driver defined only there
    // keeps working.
    if (fields[i] != "local" && fields[i] != "worktree") continue;
    std::string_view entry = fields[i + 1];
    // A key written in the file without "=" comes without a newline; it is taken whole and its
    // value counts as empty.
    auto newline = entry.find('\n');
    std::string_view key = entry.substr(0, newline);
    std::string_view value =
        newline == std::string_view::npos ? std::string_view() : trim_ascii_space(entry.substr(newline + 1));
    if (!key.starts_with("filter.")) continue;
    std::string_view rest = key.substr(7);
    // The driver's name may itself contain dots, so the split is at the last one:
    // "filter.my.tool.clean" is the attribute clean of "my.tool".
    auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) continue;
    std::string name(rest.substr(0, dot));
    std::string attribute(rest.substr(dot + 1));
    auto& list = drivers[name];
    // The last value wins, as in git, so an earlier entry for the same attribute is dropped before
    // the new one is added.
    std::erase_if(list, [&](const auto& item) { return item.first == attribute; });
    list.emplace_back(attribute, std::string(value));
  }
  std::optional<bool> lfs;
  std::vector<std::string> options;
  for (const auto& [name, list] : drivers) {
    if (name == "lfs") {
      // Every entry must be one of the commands that git-lfs itself installs; a single different
      // value sends the driver to the overrides below.
      bool standard = std::all_of(list.begin(), list.end(), [](const auto& item) {
        return (item.first == "clean" && item.second == "git-lfs clean -- %f") ||
               (item.first == "smudge" && item.second == "git-lfs smudge -- %f") ||
               (item.first == "process" && item.second == "git-lfs filter-process") ||
               (item.first == "required" && item.second == "true");
      });
      if (standard) {
        if (!lfs) lfs = lfs_available();
        // Left in force only if the program is there. Otherwise the driver is overridden as well,
        // since a required filter that cannot start would make the read fail.
        if (*lfs) continue;
      }
    }
    // git splits a -c argument at its first "=", so "filter.a=b.clean=" would set the key
    // "filter.a" and leave the driver active. The read is refused instead.
    if (name.find('=') != std::string::npos) {
      return std::unexpected("the repository configures a filter driver q7 cannot disable safely (" + name + ")");
    }
    // An empty command makes git pass the content through unchanged. All three are set even if the
    // repository defines only one, as the others may come from another scope.
    for (const char* attribute : {"clean", "smudge", "process"}) {
      options.push_back("-c");
      options.push_back("filter." + name + "." + attribute + "=");
    }
    // With required left at true, git would treat the missing conversion as an error.
    options.push_back("-c");
    options.push_back("filter." + name + ".required=false");
  }
  return options;
}

GitResult<GitOutput> git_run(const std::filesystem::path& repo, const std::vector<std::string>& args,
                             const GitRunOptions& options, const GitEnv& extra_env) {
  ProcessSpec spec = git_command(repo, options.mode);
  if (options.time_limit) spec.timeout = *options.time_limit;
  for (const auto& [name, value] : extra_env) set_env(spec, name, value);
  if (options.mode == GitMode::kRead) {
    auto guard = run_filter_guard(repo, options.probes);
    if (!guard) return std::unexpected(guard.error());
    // These options must stand before args, which hold the subcommand.
    spec.argv.insert(spec.argv.end(), guard->begin(), guard->end());
  }
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // BatchMode makes ssh fail instead of waiting for a password or a host key answer nobody can
  // give. GIT_SSH_COMMAND overrides core.sshCommand in git, so it is set only when neither the
  // environment, the caller nor the configuration names a command.
  if (options.mode == GitMode::kNetwork && !env_value("GIT_SSH_COMMAND")) {
    bool caller_set = std::any_of(extra_env.begin(), extra_env.end(),
                                  [](const auto& pair) { return pair.first == "GIT_SSH_COMMAND"; });
    if (!caller_set) {
      // An unset key makes git exit with 1, which arrives here as an error and counts as not
      // configured.
      auto configured = git_quick(repo, {"config", "--get", "core.sshCommand"});
      if (!configured || blank(*configured)) set_env(spec, "GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
    }
  }
  if (options.max_stdout) spec.output_limit = static_cast<size_t>(*options.max_stdout);
  spec.stdin_data = options.input;

  auto out = run_process(spec);
  if (!out) return std::unexpected(start_failure_text(out.error()));
  if (out->timed_out) return std::unexpected(timeout_text(options.mode, args));
  // A cap of 0 means "keep nothing" here, where run_process reads 0 as "no cap".
  if (options.max_stdout && *options.max_stdout == 0 && !out->out.empty()) {
    out->out.clear();
    out->truncated = true;
  }
  // The output stays as raw bytes, since it may hold names or file content in any encoding; only
  // the error text is converted.
  GitOutput result{std::move(out->out), to_valid_utf8(out->err), options.max_stdout ? out->truncated : false};
  // A child ended by a signal is a failure even if its code is among the accepted ones.
  if (out->term_signal == 0 && ok_code(options, out->exit_code)) return result;

  std::string message = git_error_text(result.stderr_text);
  // With --porcelain the refused refs are on standard output, so they are read from there and put
  // before what git wrote to its error output.
  if (git_subcommand(args) == "push") {
    if (auto rejected = push_rejections(to_valid_utf8(result.stdout_bytes))) {
      return std::unexpected(message.empty() ? *rejected : *rejected + "\n" + message);
    }
  }
  if (!message.empty()) return std::unexpected(message);
  // Some commands give their reason on standard output, such as commit with "nothing to commit",
  // so that is tried before the bare exit code.
  std::string_view printed = trim_ascii_space(result.stdout_bytes);
  if (!printed.empty()) return std::unexpected(to_valid_utf8(printed));
  return std::unexpected("git " + git_subcommand(args) + " failed (exit code " + std::to_string(out->exit_code) + ")");
}

GitResult<std::string> git_stdout(const std::filesystem::path& repo, const std::vector<std::string>& args,
                                  FilterProbeCache* probes) {
  auto out = git_run(repo, args, {.probes = probes});
  if (!out) return std::unexpected(out.error());
  // A caller that needs git's exact bytes takes stdout_bytes from git_run instead.
  return to_valid_utf8(out->stdout_bytes);
}

// Hands the output to sink while git runs and blocks until the child has ended. The flag is held
// by address, so it must live until the call returns; setting it from another thread ends the call
// with the error "stopped".
GitResult<void> git_stream(const std::filesystem::path& repo, const std::vector<std::string>& args,
                           std::function<void(std::string_view)> sink, const std::atomic<bool>& stop) {
  ProcessSpec spec = git_command(repo, GitMode::kRead);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.on_output = std::move(sink);
  spec.cancel = &stop;
  auto out = run_process(spec);
  if (!out) return std::unexpected(start_failure_text(out.error()));
  if (out->timed_out) return std::unexpected(timeout_text(GitMode::kRead, args));
  // Checked before the exit status, so that a stop the caller asked for is not reported as a
  // failure of git.
  if (out->cancelled) return std::unexpected("stopped");
  if (out->term_signal != 0 || out->exit_code != 0) {
    std::string message = git_error_text(to_valid_utf8(out->err));
    return std::unexpected(message.empty() ? "git " + git_subcommand(args) + " failed" : message);
  }
  return {};
}

// Runs one read without the filter probe, which lets git_run use it for its own lookup without a
// further round of questions.
GitResult<std::string> git_quick(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  ProcessSpec spec = git_command(repo, GitMode::kRead);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto out = run_process(spec);
  if (!out)
    return std::unexpected(out.error().code == ErrorCode::kNotFound ? not_installed_text() : out.error().message);
  if (out->timed_out) return std::unexpected(timeout_text(GitMode::kRead, args));
  // The text may be empty: `git config --get` for an unset key exits with 1 and prints nothing.
  // Callers must test the result itself, not the message.
  if (out->exit_code != 0) return std::unexpected(git_error_text(to_valid_utf8(out->err)));
  return to_valid_utf8(out->out);
}

}  // namespace q7::git
