/*
 * Turns one `git status` run into a RepoStatus, adds the operation in progress from marker files,
 * and writes the result as JSON. The full path is read_repo_status: git's NUL-separated output
 * goes through parse_porcelain_status, drop_nested_repos prunes the entries, and operation_state
 * then looks into the folder that repo_git_dir finds. File paths stay raw bytes in StatusEntry so
 * that they still name the file on disk, and become valid UTF-8 only in the JSON writers.
 * status_json and status_text must keep the same members in the same order, so a change to one
 * belongs in the other too.
 */
#include "git/status.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "git/paths.h"
#include "git/text_internal.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::git {
namespace {

// Expects a line that starts with "# ", as the caller has checked, so cutting two bytes is in
// range. Unknown header names are ignored, and a header without a value reads as an empty one.
void read_header(RepoStatus& status, std::string_view line) {
  std::string_view rest = line.substr(2);
  auto space = rest.find(' ');
  std::string_view name = rest.substr(0, space);
  std::string value = to_valid_utf8(space == std::string_view::npos ? std::string_view() : rest.substr(space + 1));
  if (name == "branch.oid") {
    // Before the first commit git prints "(initial)" in place of an object id, which becomes null
    // here.
    status.oid = value == "(initial)" ? std::nullopt : std::optional<std::string>(value);
  } else if (name == "branch.head") {
    if (value == "(detached)") {
      status.detached = true;
    } else {
      status.branch = value;
    }
  } else if (name == "branch.upstream") {
    status.upstream = value;
  } else if (name == "branch.ab") {
    // The value "+2 -1" gives ahead 2 and behind 1. Without this header, as when no upstream is
    // set, both counts keep their default of 0.
    for (std::string_view word : split_all(value, ' ')) {
      if (word.starts_with('+')) status.ahead = read_u32_or_zero(word.substr(1));
      if (word.starts_with('-')) status.behind = read_u32_or_zero(word.substr(1));
    }
  } else if (name == "stash") {
    status.stashes = read_u32_or_zero(value);
  }
}

// The git folder of a work tree's top without asking git: its ".git" folder, or the folder its ".git" file names
// (linked work trees, submodules). None for anything else (a link, a folder inside a work tree): git is asked.
std::optional<std::filesystem::path> top_level_git_dir(const std::filesystem::path& repo) {
  std::filesystem::path dot_git = repo / ".git";
  struct stat st {};
  // lstat does not follow links, so a ".git" that is a symbolic link is neither folder nor regular
  // file here and falls through to none.
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  if (!S_ISREG(st.st_mode) || st.st_size > 4096) return std::nullopt;
  std::string text;
  if (FILE* file = std::fopen(dot_git.c_str(), "rbe")) {
    // One byte more than the largest size accepted above. A file that cannot be opened leaves
    // `text` empty, which the prefix test below turns into none.
    char buffer[4097];
    size_t n = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    text.assign(buffer, n);
  }
  std::string_view line = trim_unicode_space(text);
  // The trim has already removed the final line break, so a newline still present means a second
  // line, and the file is not taken as a plain pointer.
  if (!line.starts_with("gitdir: ") || line.find('\n') != std::string_view::npos) return std::nullopt;
  std::filesystem::path named(std::string(trim_unicode_space(line.substr(8))));
  if (named.empty()) return std::nullopt;
  // A relative target counts from the folder that holds the ".git" file, not from the process's
  // working directory.
  if (named.is_relative()) named = repo / named;
  if (::stat(named.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return named;
}

}  // namespace

// Splits at NUL, since with -z git leaves paths unquoted and they may contain spaces or newlines.
// Records of an unknown type or with too few fields are skipped, so odd output costs entries
// instead of failing the call.
RepoStatus parse_porcelain_status(std::string_view output) {
  RepoStatus status;
  size_t pos = 0;
  // Returns the next non-empty piece as a view into `output`. Empty pieces are skipped, so
  // `front()` on a returned piece is always valid. After an unterminated last piece `pos` is one
  // past the size, which ends the loop.
  auto next_piece = [&]() -> std::optional<std::string_view> {
    while (pos < output.size()) {
      size_t end = output.find('\0', pos);
      if (end == std::string_view::npos) end = output.size();
      std::string_view piece = output.substr(pos, end - pos);
      pos = end + 1;
      if (!piece.empty()) return piece;
    }
    return std::nullopt;
  };
  while (auto line = next_piece()) {
    if (line->size() >= 2 && line->starts_with("# ")) {
      read_header(status, *line);
      continue;
    }
    char first = line->front();
    if (first == '?' || first == '!') {
      StatusEntry entry;
      // The path starts after the type character and one space: "? a b" gives "a b".
      entry.path = line->size() >= 3 ? std::string(line->substr(2)) : std::string();
      entry.x = entry.y = first == '?' ? "?" : "!";
      entry.kind = first == '?' ? "untracked" : "ignored";
      status.files.push_back(std::move(entry));
      continue;
    }
    // The field count including the path, by record type. Splitting stops at that count, so spaces
    // in the path survive: a type 1 line has eight fields before its path, and "my file.txt" stays
    // whole as the ninth.
    size_t count = first == '1' ? 9 : first == '2' ? 10 : first == 'u' ? 11 : 0;
    if (count == 0) continue;
    auto fields = split_n(*line, ' ', count);
    std::optional<std::string_view> orig;
    if (first == '2') orig = next_piece();  // the old path follows even when the line itself is malformed
    if (fields.size() < count) continue;
    StatusEntry entry;
    entry.path = std::string(fields.back());
    std::string_view xy = fields[1];
    // The two letters are the index side and the work tree side; "." means unchanged. ".M" gives x
    // "." and y "M".
    entry.x = xy.empty() ? "." : std::string(1, xy[0]);
    entry.y = xy.size() < 2 ? "." : std::string(1, xy[1]);
    entry.submodule = fields[2].starts_with('S');
    entry.kind = first == '1' ? "changed" : first == '2' ? "renamed" : "conflict";
    if (orig) entry.orig_path = std::string(*orig);
    status.files.push_back(std::move(entry));
  }
  return status;
}

// The trailing "/" marks an untracked folder, so the disk is looked at only for those entries. The
// empty test must come before `back()`, because the parser can produce an empty path.
void drop_nested_repos(RepoStatus& status, const std::filesystem::path& repo) {
  std::erase_if(status.files, [&](const StatusEntry& entry) {
    return entry.kind == "untracked" && !entry.path.empty() && entry.path.back() == '/' &&
           has_git_entry(repo / entry.path);
  });
}

GitResult<RepoStatus> read_porcelain_status(const std::filesystem::path& repo, bool ignore_dirty_submodules,
                                            FilterProbeCache* probes) {
  // The parser depends on these options: -z for NUL separators, v2 for the field counts. Asking
  // for "normal" explicitly overrides the user's configuration and has untracked folders reported
  // as one entry, the form drop_nested_repos looks for.
  std::vector<std::string> args = {"status", "--porcelain=v2",          "--branch", "--show-stash",
                                   "-z",     "--untracked-files=normal"};
  if (ignore_dirty_submodules) args.emplace_back("--ignore-submodules=dirty");
  auto out = git_run(repo, args, {.probes = probes});
  if (!out) return std::unexpected(out.error());
  RepoStatus status = parse_porcelain_status(out->stdout_bytes);
  drop_nested_repos(status, repo);
  return status;
}

namespace {

// The kind of a cherry-pick or revert run that stands between two of its commits (no CHERRY_PICK_HEAD or
// REVERT_HEAD left): the first command of its to-do list, which keeps the commits already done.
std::optional<std::string> sequencer_state(const std::filesystem::path& git_dir) {
  std::FILE* file = std::fopen((git_dir / "sequencer" / "todo").c_str(), "rbe");
  if (file == nullptr) return std::nullopt;
  // The first 256 bytes are enough because only the first command word matters: "pick 1a2b3c Fix
  // typo" gives "cherry-pick". A subject cut off at the end does no harm.
  char buffer[256];
  size_t n = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  for (std::string_view line : split_all(std::string_view(buffer, n), '\n')) {
    line = trim_unicode_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    std::string_view word = line.substr(0, line.find(' '));
    if (word == "pick" || word == "p") return "cherry-pick";
    if (word == "revert") return "revert";
    // The first real command decides; any other word means that this list tells neither kind.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> operation_state(const std::filesystem::path& git_dir) {
  // Order matters when several markers exist, as the first one found wins: with both rebase-merge
  // and CHERRY_PICK_HEAD present the answer is "rebase".
  static constexpr std::pair<const char*, const char*> kMarkers[] = {{"rebase-merge", "rebase"},
                                                                     {"rebase-apply", "rebase"},
                                                                     {"MERGE_HEAD", "merge"},
                                                                     {"CHERRY_PICK_HEAD", "cherry-pick"},
                                                                     {"REVERT_HEAD", "revert"}};
  for (const auto& [name, state] : kMarkers) {
    struct stat st {};
    if (::stat((git_dir / name).c_str(), &st) != 0) continue;
    // `git am` keeps its patches in the folder a rebase of the apply kind uses, and marks it "applying": its
    // own --abort and --continue end it, a rebase's are refused.
    if (std::string_view(name) == "rebase-apply" && ::stat((git_dir / name / "applying").c_str(), &st) == 0) {
      return "am";
    }
    return std::string(state);
  }
  // Asked only after the markers, so a pick or revert that has left its HEAD file is answered
  // without reading the to-do list.
  if (auto run = sequencer_state(git_dir)) return run;
  struct stat st {};
  // Bisect comes last because it can span other operations; a merge begun during a bisect is
  // reported as "merge".
  if (::stat((git_dir / "BISECT_LOG").c_str(), &st) == 0) return "bisect";
  return std::nullopt;
}

// Tries the file system first, which saves starting a process for an ordinary top folder. Only
// when that gives none, for example in a folder below the top, is git asked.
std::optional<std::filesystem::path> repo_git_dir(const std::filesystem::path& repo) {
  if (auto own = top_level_git_dir(repo)) return own;
  auto git_dir = git_quick(repo, {"rev-parse", "--absolute-git-dir"});
  if (!git_dir) return std::nullopt;
  std::string_view dir = trim_unicode_space(*git_dir);
  if (dir.empty()) return std::nullopt;
  return std::filesystem::path(std::string(dir));
}

GitResult<RepoStatus> read_repo_status(const std::filesystem::path& repo, FilterProbeCache* probes) {
  auto status = read_porcelain_status(repo, false, probes);
  if (!status) return status;
  // Only a successful status gets here. A missing git folder does not turn it into a failure.
  if (auto git_dir = repo_git_dir(repo)) status->state = operation_state(*git_dir);
  return status;
}

OrderedJson status_entry_json(const StatusEntry& entry) {
  // Ten thousand changes make as many of these: the members go in without the key look-ups of operator[].
  OrderedJson out = OrderedJson::object();
  auto& members = out.get_ref<OrderedJson::object_t&>();
  // Six fixed members plus at most two raw names. `emplace_back` does not check for duplicates, so
  // each key may be added only once.
  members.reserve(8);
  members.emplace_back("path", to_valid_utf8(entry.path));
  members.emplace_back("origPath", entry.orig_path ? OrderedJson(to_valid_utf8(*entry.orig_path)) : OrderedJson());
  members.emplace_back("x", entry.x);
  members.emplace_back("y", entry.y);
  members.emplace_back("kind", entry.kind);
  members.emplace_back("submodule", entry.submodule);
  if (!is_valid_utf8(entry.path)) members.emplace_back("rawPath", escape_raw_bytes(entry.path));
  if (entry.orig_path && !is_valid_utf8(*entry.orig_path)) {
    members.emplace_back("rawOrigPath", escape_raw_bytes(*entry.orig_path));
  }
  return out;
}

OrderedJson status_json(const RepoStatus& status) {
  OrderedJson out;
  put_fields(out, "branch", value_or_null(status.branch), "detached", status.detached, "oid", value_or_null(status.oid),
             "upstream", value_or_null(status.upstream), "ahead", status.ahead, "behind", status.behind, "stashes",
             status.stashes, "state", value_or_null(status.state));
  OrderedJson files = OrderedJson::array();
  files.get_ref<OrderedJson::array_t&>().reserve(status.files.size());
  for (const auto& entry : status.files) files.push_back(status_entry_json(entry));
  out["files"] = std::move(files);
  return out;
}

// The punctuation and key order are written by hand and must match what `dump()` gives for
// status_json, without any spaces.
std::string status_text(const RepoStatus& status) {
  std::string out;
  // An estimate to limit reallocations, not a bound; the string still grows for long paths.
  out.reserve(256 + status.files.size() * 80);
  out += "{\"branch\":";
  append_json_string_or_null(out, status.branch);
  out += status.detached ? ",\"detached\":true,\"oid\":" : ",\"detached\":false,\"oid\":";
  append_json_string_or_null(out, status.oid);
  out += ",\"upstream\":";
  append_json_string_or_null(out, status.upstream);
  out += ",\"ahead\":";
  // The plain number converts to an optional that holds a value, so these three counts never come
  // out as null.
  append_json_count(out, status.ahead);
  out += ",\"behind\":";
  append_json_count(out, status.behind);
  out += ",\"stashes\":";
  append_json_count(out, status.stashes);
  out += ",\"state\":";
  append_json_string_or_null(out, status.state);
  out += ",\"files\":[";
  for (size_t i = 0; i < status.files.size(); ++i) {
    const StatusEntry& entry = status.files[i];
    const bool raw_path = !is_valid_utf8(entry.path);
    // True only when an old path is present, which makes the dereferences below valid.
    const bool raw_orig = entry.orig_path && !is_valid_utf8(*entry.orig_path);
    out += i == 0 ? "{\"path\":" : ",{\"path\":";
    append_json_string(out, raw_path ? to_valid_utf8(entry.path) : entry.path);
    out += ",\"origPath\":";
    append_json_string_or_null(out, raw_orig ? to_valid_utf8(*entry.orig_path) : entry.orig_path);
    out += ",\"x\":";
    append_json_string(out, entry.x);
    out += ",\"y\":";
    append_json_string(out, entry.y);
    out += ",\"kind\":";
    append_json_string(out, entry.kind);
    out += entry.submodule ? ",\"submodule\":true" : ",\"submodule\":false";
    if (raw_path) {
      out += ",\"rawPath\":";
      append_json_string(out, escape_raw_bytes(entry.path));
    }
    if (raw_orig) {
      out += ",\"rawOrigPath\":";
      append_json_string(out, escape_raw_bytes(*entry.orig_path));
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace q7::git
