/*
 * Reads commits, stashes, changed files and diffs by running git and parsing what it prints, then
 * writes them as JSON. Names and paths that come from outside are checked before they become
 * arguments; answers are asked for with NUL, 0x1e and 0x1f separators, so paths and messages need
 * no unquoting. Lists of changed files take one path: git's raw and numstat records are separated
 * by `split_raw_numstat`, then matched by path in `join_changes`. File paths keep their bytes up
 * to the JSON writers, which add an escaped form for those that are not UTF-8.
 */
#include "git/history.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <unordered_map>

#include "git/paths.h"
#include "git/text_internal.h"
#include "project/paths.h"
#include "util/error.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::git {
namespace fs = std::filesystem;

namespace {

// The pieces are views into `text`, which must outlive them. Empty pieces are dropped, so the
// terminator at the end of git's output yields no extra entry.
std::vector<std::string_view> nul_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (auto piece : split_all(text, '\0')) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

// Made from a number alone, so the result needs no `check_revision`: index 2 gives "stash@{2}".
std::string history_stash_ref(uint32_t index) { return "stash@{" + std::to_string(index) + "}"; }

// The two "--no-" options on external diffs and text conversion keep the user's configured
// programs from replacing git's own patch text; -M reports a moved file as a rename.
const std::vector<std::string> kBaseDiff = {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "-M"};
// The empty format leaves out the commit header, so `show` prints just the patch, in the same form
// as `diff`.
const std::vector<std::string> kShow = {"show", "--no-ext-diff", "--no-textconv", "--no-color", "--format="};

std::vector<std::string> concat(std::vector<std::string> head, std::initializer_list<std::string> tail) {
  head.insert(head.end(), tail);
  return head;
}

// No path gives an empty list, which callers append after "--" to mean the whole tree. A path that
// is given must pass the check before git sees it.
GitResult<std::vector<std::string>> pathspec_of(const std::optional<std::string>& path) {
  if (!path) return std::vector<std::string>{};
  std::vector<std::string> paths{*path};
  if (auto checked = check_relative_paths(paths); !checked) return std::unexpected(checked.error());
  return paths;
}

// Output beyond the cap is cut and marked as truncated instead of failing. `ok_codes` lists exit
// codes that also count as success, which the comparison outside the index needs.
GitResult<DiffText> run_capped_diff(const fs::path& repo, const std::vector<std::string>& args,
                                    FilterProbeCache* probes, std::vector<int> ok_codes = {}) {
  GitRunOptions options{.max_stdout = kDiffCap, .ok_codes = std::move(ok_codes), .probes = probes};
  auto out = git_run(repo, args, options);
  if (!out) return std::unexpected(out.error());
  return DiffText{capped_text(out->stdout_bytes, out->truncated), out->truncated};
}

GitResult<std::string> tree_diff_output(const fs::path& repo, std::initializer_list<std::string> formats,
                                        const std::optional<std::string>& from, std::string_view to,
                                        FilterProbeCache* probes) {
  std::vector<std::string> args;
  if (from) {
    args = {"diff", "--no-ext-diff", "--no-textconv", "-z", "-M", "--no-abbrev"};  // no search for short names
  } else {
    // With no `from`, the commit is compared with its own parent. --root makes a first commit list
    // its files as added, -r goes down into folders, and --no-commit-id drops the line with the
    // commit's name, which would otherwise stand before the records the parser expects.
    args = {"diff-tree", "--no-textconv", "--no-commit-id", "--root", "-r", "-z", "-M"};
  }
  args.insert(args.end(), formats);
  if (from) args.push_back(*from);
  // The closing "--" tells git that the words before it are revisions, even if a file has the same
  // name.
  args.insert(args.end(), {std::string(to), "--"});
  auto out = git_run(repo, args, {.probes = probes});
  if (!out) return std::unexpected(out.error());
  return std::move(out->stdout_bytes);
}

// A `log -z --format=...%B` answer with a diff: the message ends at the commit's terminator, and the changes
// follow it after a line feed.
struct ShownCommit {
  std::string text;  // record and message, invalid UTF-8 replaced
  // A view into the bytes given to `split_shown_commit`, not into `text`; those bytes must outlive
  // it.
  std::string_view changes;
};

// The terminator is looked for behind the 0x1e that precedes the message. "rec", 0x1e, "msg", NUL,
// LF, ":100644 ..." is split into the text "rec", 0x1e, "msg" and the changes ":100644 ...".
ShownCommit split_shown_commit(std::string_view bytes) {
  auto separator = bytes.find('\x1e');
  auto end = separator == std::string_view::npos ? std::string_view::npos : bytes.find('\0', separator);
  // Without a separator or a terminator the whole answer counts as record and message, with no
  // changes.
  if (end == std::string_view::npos) return {to_valid_utf8(bytes), {}};
  // `split_raw_numstat` expects a ':' as the very first byte, so the line feeds in front have to
  // go.
  std::string_view changes = bytes.substr(end + 1);
  while (!changes.empty() && changes.front() == '\n') changes.remove_prefix(1);
  return {to_valid_utf8(bytes.substr(0, end)), changes};
}

// The message without its subject and the blank lines after it; a subject git joined from several lines stays.
std::string message_body(std::string_view message, std::string_view subject) {
  // "Fix x", a blank line and "Details" with the subject "Fix x" leave "Details". A subject
  // written on two lines, "a" and "b", reaches us as "a b"; the message does not start with that,
  // so it is kept whole.
  message = trim_end_unicode_space(message);
  if (message.starts_with(subject)) {
    message.remove_prefix(subject.size());
    while (!message.empty() && (message.front() == '\n' || message.front() == '\r')) message.remove_prefix(1);
  }
  return std::string(message);
}

}  // namespace

// Expects nine fields parted by 0x1f, in the order they are read below. Anything shorter is
// answered with nothing instead of an error, so callers can pass the empty piece behind the last
// terminator and have it skipped.
std::optional<CommitInfo> parse_commit_record(std::string_view record) {
  while (!record.empty() && record.front() == '\n') record.remove_prefix(1);
  auto fields = split_n(record, '\x1f', 9);
  if (fields.size() < 9 || fields[0].size() < 7) return std::nullopt;
  CommitInfo commit;
  commit.sha = std::string(fields[0]);
  // Simply the first seven characters; git is not asked whether they are unique. The size check
  // above guarantees that there are seven.
  commit.short_sha = commit.sha.substr(0, 7);
  // A root commit has an empty field here and ends up with no parents; a merge has several names
  // parted by blanks.
  for (auto parent : split_all(fields[1], ' ')) {
    if (!parent.empty()) commit.parents.emplace_back(parent);
  }
  commit.author = std::string(fields[2]);
  commit.email = std::string(fields[3]);
  commit.date = read_i64_or_zero(fields[4]);
  commit.committer = std::string(fields[5]);
  commit.commit_date = read_i64_or_zero(fields[6]);
  std::string_view refs = fields[7];
  size_t start = 0;
  // For "HEAD -> main, origin/main" the first ", " is at 12, so "HEAD -> main" is stored and the
  // search goes on at 14, where "origin/main" is the last piece. An empty field stores nothing and
  // stops in the first round.
  while (start <= refs.size()) {
    size_t end = refs.find(", ", start);
    std::string_view piece = refs.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) commit.refs.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  commit.subject = std::string(fields[8]);
  return commit;
}

GitResult<std::vector<CommitInfo>> read_log(const fs::path& repo, const std::optional<std::string>& rev,
                                            const std::optional<std::string>& path, uint64_t skip, uint64_t limit,
                                            FilterProbeCache* probes) {
  // The page size is held between 1 and 500: 0 becomes 1, 50 stays, 2000 becomes 500.
  uint64_t count = limit == 0 ? 1 : std::min<uint64_t>(limit, 500);
  std::vector<std::string> args = {"log",
                                   "-z",
                                   "--format=" + std::string(kCommitFormat),
                                   "--skip=" + std::to_string(skip),
                                   "--max-count=" + std::to_string(count),
                                   "--decorate=short"};
  if (rev) {
    // The revision stands where git also accepts options, so it must pass the check before it is
    // added.
    if (auto checked = check_revision(*rev); !checked) return std::unexpected(checked.error());
    args.push_back(*rev);
  }
  if (path) {
    if (auto checked = check_relative_paths({*path}); !checked) return std::unexpected(checked.error());
    // Behind "--" the path cannot be taken for a revision of the same name.
    args.push_back("--");
    args.push_back(*path);
  }
  auto out = git_run(repo, args, {.probes = probes});
  if (!out) {
    // A repository without a first commit makes `git log` fail; that is an empty history, not an
    // error. The test relies on git's English wording, so translated messages would not match.
    if (out.error().find("does not have any commits") != std::string::npos ||
        out.error().find("bad default revision") != std::string::npos) {
      return std::vector<CommitInfo>{};
    }
    return std::unexpected(out.error());
  }
  return parse_log_records(out->stdout_bytes);
}

// Invalid bytes are replaced before the split, which leaves the NUL separators in place. Pieces
// that are no full record are skipped, and the commits own their strings, so the local text may
// go.
std::vector<CommitInfo> parse_log_records(std::string_view output) {
  std::vector<CommitInfo> commits;
  std::string text = to_valid_utf8(output);
  for (auto piece : split_all(text, '\0')) {
    if (auto commit = parse_commit_record(piece)) commits.push_back(std::move(*commit));
  }
  return commits;
}

// git answers one line, the commit followed by its parents: "c p1 p2" gives p1 and p2, and a root
// commit's "c" gives an empty list. The order matters to callers, who take the first parent as the
// base.
GitResult<std::vector<std::string>> commit_parents(const fs::path& repo, std::string_view rev,
                                                   FilterProbeCache* probes) {
  auto out = git_stdout(repo, {"rev-list", "--parents", "-n", "1", std::string(rev), "--"}, probes);
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> words;
  std::string_view rest = trim_unicode_space(*out);
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !is_unicode_space(static_cast<unsigned char>(rest[end]))) ++end;
    words.emplace_back(rest.substr(0, end));
    rest = trim_unicode_space(rest.substr(end));
  }
  // The first word is the commit itself. The test is needed because erasing from an empty list is
  // undefined.
  if (!words.empty()) words.erase(words.begin());
  return words;
}

GitResult<CommitDetail> read_commit_detail(const fs::path& repo, std::string_view sha, FilterProbeCache* probes) {
  if (auto checked = check_revision(sha); !checked) return std::unexpected(checked.error());
  // One walk gives the record, the message and the changes against the first parent (against nothing for a
  // root commit): the answer of a log read and a diff of the two trees, in one process. Whole object names
  // spare git the search for unique short ones, which nothing here reads.
  auto out = git_run(repo,
                     {"log", "-1", "--decorate=short", "--format=" + std::string(kCommitFormat) + "%x1e%B", "-z",
                      "--root", "--diff-merges=first-parent", "--no-ext-diff", "--no-textconv", "-M", "--no-abbrev",
                      "--raw", "--numstat", std::string(sha), "--"},
                     {.probes = probes});
  if (!out) return std::unexpected(out.error());
  // `shown.changes` points into `out`, and `text` below points into `shown`, so both must stay
  // alive until the detail is built.
  auto shown = split_shown_commit(out->stdout_bytes);
  std::string_view text = shown.text;
  auto separator = text.find('\x1e');
  // When the separator is missing, the whole text is read as the record and the body stays empty.
  auto commit = parse_commit_record(text.substr(0, separator));
  if (!commit) return std::unexpected("commit not found");
  CommitDetail detail;
  // The body has to be made before the commit is moved into the detail below, because it is cut by
  // the commit's subject.
  detail.body = message_body(separator == std::string_view::npos ? std::string_view() : text.substr(separator + 1),
                             commit->subject);
  // The file list goes through the same two steps as in `list_changes`, so commits and stashes
  // report changes alike.
  auto split = split_raw_numstat(shown.changes);
  detail.commit = std::move(*commit);
  detail.files = join_changes(split.name_status, split.numstat);
  return detail;
}

// Works in three passes: the names are read into changes, the counts into a map by path, and then
// each change looks up its counts. The order of the answer is therefore that of `name_status`.
std::vector<FileChange> join_changes(std::string_view name_status, std::string_view numstat) {
  // The names keep their bytes: one that is not UTF-8 is answered as text and as `rawPath`, which git takes back.
  std::vector<FileChange> changes;
  auto pieces = nul_pieces(name_status);
  changes.reserve(pieces.size() / 2);
  for (size_t i = 0; i < pieces.size();) {
    FileChange change;
    // Only the letter is kept: git writes a rename as "R100", with the similarity behind it.
    change.status = std::string(pieces[i].substr(0, 1));
    ++i;
    // Gives an empty path when the list ends too early, instead of reading past its end.
    auto take = [&]() -> std::string { return i < pieces.size() ? std::string(pieces[i++]) : std::string(); };
    // Renames and copies carry two paths, old before new. The pieces "R100", "a", "b", "M", "c"
    // give a rename from a to b and a change of c; taking one path too few would make "b" the next
    // status.
    if (change.status == "R" || change.status == "C") {
      change.orig_path = take();
      change.path = take();
    } else {
      change.path = take();
    }
    changes.push_back(std::move(change));
  }
  struct Counts {
    std::optional<uint32_t> added, deleted;
  };
  // The keys are views into `numstat`, which saves a copy of each path; the map must not outlive
  // that text.
  std::unordered_map<std::string_view, Counts> counts;
  auto records = nul_pieces(numstat);
  counts.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // "added<TAB>deleted<TAB>path", split in place: a commit's thousands of records allocate nothing here.
    std::string_view record = records[i];
    auto first = record.find('\t');
    auto second = first == std::string_view::npos ? first : record.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view path = record.substr(second + 1);
    // In NUL-separated output a rename has an empty path field, and its two paths follow as pieces
    // of their own: "3<TAB>1<TAB>", "old", "new". The counts are filed under "new", the path the
    // change has, and the loop goes on behind it.
    if (path.empty()) {
      i += 2;  // the old path, then the new one
      if (i >= records.size()) break;
      path = records[i];
    }
    // `record` still holds the counts, even when the path came from a later piece. If a path
    // appears twice, its first record stays.
    counts.try_emplace(
        path, Counts{read_u32(record.substr(0, first)), read_u32(record.substr(first + 1, second - first - 1))});
  }
  for (auto& change : changes) {
    auto it = counts.find(change.path);
    // A change with no numstat record keeps its counts unset and is not marked as binary.
    if (it == counts.end()) continue;
    change.additions = it->second.added;
    change.deletions = it->second.deleted;
    // git prints "-" for both counts of a binary file, and neither reads as a number. A text file
    // without added lines has a 0 there, which is a set value, so it is not mistaken for binary.
    change.binary = !change.additions && !change.deletions;
  }
  return changes;
}

// For the header ":100644 100644 a b M" with the path "x", followed by "3<TAB>1<TAB>x", the first
// list becomes "M", "x" and the second keeps "3<TAB>1<TAB>x", with NUL after each piece.
RawNumstat split_raw_numstat(std::string_view bytes) {
  // git prints the raw records (":modes shas status\0path\0[path\0]") first, then the numstat ones.
  RawNumstat split;
  size_t pos = 0;
  // A numstat record begins with a digit or "-", so the first byte that is not ':' at a record's
  // start ends the raw part. Paths are consumed below with their header, so a path that begins
  // with ':' is not taken for one.
  while (pos < bytes.size() && bytes[pos] == ':') {
    size_t header_end = bytes.find('\0', pos);
    if (header_end == std::string_view::npos) break;
    std::string_view header = bytes.substr(pos, header_end - pos);
    // The status is the header's last word. In a header without a blank, the failed search plus
    // one is 0 and the whole header is taken.
    std::string_view status = header.substr(header.rfind(' ') + 1);
    int paths = !status.empty() && (status.front() == 'R' || status.front() == 'C') ? 2 : 1;
    split.name_status.append(status).push_back('\0');
    pos = header_end + 1;
    for (int i = 0; i < paths && pos < bytes.size(); ++i) {
      size_t end = bytes.find('\0', pos);
      // A last path without its terminator runs to the end. `pos` may then be one past the size,
      // which the loop conditions and the final test allow for.
      if (end == std::string_view::npos) end = bytes.size();
      split.name_status.append(bytes.substr(pos, end - pos)).push_back('\0');
      pos = end + 1;
    }
  }
  if (pos < bytes.size()) split.numstat = std::string(bytes.substr(pos));
  return split;
}

GitResult<std::vector<FileChange>> list_changes(const fs::path& repo, const std::optional<std::string>& from,
                                                std::string_view to, FilterProbeCache* probes) {
  // One walk gives both lists: the raw records carry the name-status letters.
  auto both = tree_diff_output(repo, {"--raw", "--numstat"}, from, to, probes);
  if (!both) return std::unexpected(both.error());
  auto split = split_raw_numstat(*both);
  return join_changes(split.name_status, split.numstat);
}

// A stash is a commit whose first parent is the commit it was made on and whose second holds the
// index; a third exists if untracked files were stashed. The changes are those against the first
// parent, with the untracked files added behind them.
GitResult<std::vector<FileChange>> stash_changes(const fs::path& repo, uint32_t index, FilterProbeCache* probes) {
  std::string ref = history_stash_ref(index);
  auto parents = commit_parents(repo, ref, probes);
  if (!parents) return std::unexpected(parents.error());
  // A commit without parents cannot be a stash, and `front` below needs at least one.
  if (parents->empty()) return std::unexpected("invalid stash");
  auto changes = list_changes(repo, parents->front(), ref, probes);
  if (!changes) return std::unexpected(changes.error());
  if (parents->size() > 2) {
    // The third parent's tree contains the untracked files and nothing else, so a plain listing of
    // names is enough.
    auto untracked = git_run(repo, {"ls-tree", "-r", "-z", "--name-only", ref + "^3"}, {.probes = probes});
    if (!untracked) return std::unexpected(untracked.error());
    const std::string& names = untracked->stdout_bytes;
    for (auto name : nul_pieces(names)) {
      // Untracked files get the status "U" and no counts; they are not marked binary, since their
      // content is not looked at.
      changes->push_back(FileChange{std::string(name), std::nullopt, "U", std::nullopt, std::nullopt, false});
    }
  }
  return changes;
}

// Cut output may stop in the middle of a line or a character, so everything behind the last line
// feed is dropped: "+ab", LF, "+c" becomes "+ab", LF. With no line feed at all the text is kept as
// it is.
std::string capped_text(std::string_view bytes, bool truncated) {
  std::string text = to_valid_utf8(bytes);
  if (truncated) {
    auto last = text.rfind('\n');
    if (last != std::string::npos) text.resize(last + 1);
  }
  return text;
}

// Gives the stored bytes as they are, without UTF-8 repair. A file above the limit is an error,
// because part of a file could not be told from the whole.
GitResult<std::string> read_base_file(const fs::path& repo, const std::string& path, BaseSide side,
                                      uint64_t max_bytes) {
  if (auto checked = check_relative_paths({path}); !checked) return std::unexpected(checked.error());
  // "<side>:<path>" names the path from the top of the repository, whatever git's working folder.
  const std::string object = (side == BaseSide::kIndex ? ":" : "HEAD:") + path;
  auto out = git_run(repo, {"cat-file", "blob", object}, {.max_stdout = max_bytes});
  if (!out) return std::unexpected(out.error());
  if (out->truncated) return std::unexpected(path + ": larger than " + std::to_string(max_bytes) + " bytes");
  return std::move(out->stdout_bytes);
}

// Each kind of spec becomes one git command, with the checked paths put last, behind "--". A
// commit or stash may need further commands when the first gives no answer or an empty one.
GitResult<DiffText> read_diff(const fs::path& repo, const DiffSpec& spec, FilterProbeCache* probes) {
  if (auto* worktree = std::get_if<DiffWorktree>(&spec)) {
    auto paths = pathspec_of(worktree->path);
    if (!paths) return std::unexpected(paths.error());
    // Without a revision git compares the working files with the index, so changes already staged
    // do not show.
    auto args = concat(kBaseDiff, {"--"});
    args.insert(args.end(), paths->begin(), paths->end());
    return run_capped_diff(repo, args, probes);
  }
  if (auto* index = std::get_if<DiffIndex>(&spec)) {
    auto paths = pathspec_of(index->path);
    if (!paths) return std::unexpected(paths.error());
    // --cached compares the index with HEAD, the staged half of the changes.
    auto args = concat(kBaseDiff, {"--cached", "--"});
    args.insert(args.end(), paths->begin(), paths->end());
    return run_capped_diff(repo, args, probes);
  }
  if (auto* untracked = std::get_if<DiffUntracked>(&spec)) {
    if (auto checked = check_relative_paths({untracked->path}); !checked) return std::unexpected(checked.error());
    // Outside the index git would read whatever file it is pointed at, so the path must also
    // resolve to a place inside the repository folder.
    auto inside = q7::resolve_project_path(repo, untracked->path);
    if (!inside) return std::unexpected(inside.error());
    // git compares a file it cannot read as if empty and still exits 1, the code of "files differ".
    struct stat st;
    if (::lstat(inside->c_str(), &st) != 0) {
      return std::unexpected("cannot read " + untracked->path + ": " + system_message(errno));
    }
    // Compared with the null device, the whole file shows up as added. Exit code 1 only says that
    // the two differ, so it has to count as success here.
    return run_capped_diff(repo,
                           {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--no-index", "--",
                            std::string(kNullDevice), untracked->path},
                           probes, {1});
  }
  if (auto* commit = std::get_if<DiffCommit>(&spec)) {
    if (auto checked = check_revision(commit->sha); !checked) return std::unexpected(checked.error());
    auto paths = pathspec_of(commit->path);
    if (!paths) return std::unexpected(paths.error());
    // The first parent by name saves a process; a root commit (or a bad name) takes the long way, which also
    // gives the error text.
    auto with_parent = concat(kBaseDiff, {commit->sha + "^", commit->sha, "--"});
    with_parent.insert(with_parent.end(), paths->begin(), paths->end());
    // A failure is dropped on purpose, since the parent look-up below tells a root commit from a
    // bad name.
    if (auto diff = run_capped_diff(repo, with_parent, probes)) return diff;
    auto parents = commit_parents(repo, commit->sha, probes);
    if (!parents) return std::unexpected(parents.error());
    // A root commit has nothing to be compared with, so `show` prints its files as added. Both
    // forms end in "--", which lets the paths be appended the same way.
    std::vector<std::string> args = parents->empty() ? concat(kShow, {commit->sha, "--"})
                                                     : concat(kBaseDiff, {parents->front(), commit->sha, "--"});
    args.insert(args.end(), paths->begin(), paths->end());
    return run_capped_diff(repo, args, probes);
  }
  // The kinds above have all returned, so a stash is what is left; a new kind of spec needs its
  // own branch before this line.
  const auto& stash = std::get<DiffStash>(spec);
  auto paths = pathspec_of(stash.path);
  if (!paths) return std::unexpected(paths.error());
  std::string ref = history_stash_ref(stash.index);
  auto args = concat(kBaseDiff, {ref + "^1", ref, "--"});
  args.insert(args.end(), paths->begin(), paths->end());
  auto diff = run_capped_diff(repo, args, probes);
  // An empty diff for a named path may mean that the stash holds the file as untracked, which the
  // comparison with the first parent does not show. Without a path the diff is answered as it
  // stands, even when empty.
  if (!diff || !diff->text.empty() || !stash.path) return diff;
  auto parents = commit_parents(repo, ref, probes);
  if (!parents) return std::unexpected(parents.error());
  if (parents->size() < 3) return diff;
  // The commit with the untracked files has no parent of its own, so `show` gives the file as
  // added.
  return run_capped_diff(repo, concat(kShow, {ref + "^3", "--", *stash.path}), probes);
}

// Hands out one commit per call and keeps its place in `pos_`. "A", 0x1f, "x", 0x1e, LF, "B",
// 0x1f, 0x1e, LF gives A with the body x, then B with an empty body, then nothing.
std::optional<CommitSummaryReader::Summary> CommitSummaryReader::next_subject_body() {
  if (left_ == 0) return std::nullopt;
  std::string_view text = output_;
  while (pos_ < text.size()) {
    size_t end = text.find('\x1e', pos_);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos_, end - pos_);
    // May end up one past the text when the last separator is missing; the loop condition then
    // stops the next call.
    pos_ = end + 1;
    while (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
    if (trim_unicode_space(piece).empty()) continue;
    auto unit = piece.find('\x1f');
    if (unit == std::string_view::npos) continue;
    // Only delivered commits count against the limit; blank or malformed pieces are skipped
    // without using it up.
    --left_;
    return Summary{std::string(trim_unicode_space(piece.substr(0, unit))),
                   std::string(trim_unicode_space(piece.substr(unit + 1)))};
  }
  return std::nullopt;
}

// `commit_detail_text` embeds this same object, so a field added here shows up in the log and in
// the commit's detail.
OrderedJson commit_json(const CommitInfo& c) {
  OrderedJson out;
  put_fields(out, "sha", c.sha, "shortSha", c.short_sha, "parents", c.parents, "author", c.author, "email", c.email,
             "date", c.date, "committer", c.committer, "commitDate", c.commit_date, "refs", c.refs, "subject",
             c.subject);
  return out;
}

OrderedJson file_change_json(const FileChange& f) {
  // A commit of thousands of files makes as many of these: the members go in without the key look-ups of
  // operator[].
  OrderedJson out = OrderedJson::object();
  // Appending directly does no check for a key that is already there, so each key may be added
  // only once.
  auto& members = out.get_ref<OrderedJson::object_t&>();
  // Eight is the largest number of members: six fixed ones and the two raw paths, which are
  // present only for names that are not UTF-8.
  members.reserve(8);
  members.emplace_back("path", to_valid_utf8(f.path));
  members.emplace_back("origPath", f.orig_path ? OrderedJson(to_valid_utf8(*f.orig_path)) : OrderedJson(nullptr));
  if (!is_valid_utf8(f.path)) members.emplace_back("rawPath", escape_raw_bytes(f.path));
  if (f.orig_path && !is_valid_utf8(*f.orig_path)) members.emplace_back("rawOrigPath", escape_raw_bytes(*f.orig_path));
  members.emplace_back("status", f.status);
  members.emplace_back("additions", value_or_null(f.additions));
  members.emplace_back("deletions", value_or_null(f.deletions));
  members.emplace_back("binary", f.binary);
  return out;
}

// Writes by hand what `file_change_json` builds as objects: the same keys, in the same order,
// under the same conditions. A change to one of the two has to be made in the other.
std::string commit_detail_text(const CommitDetail& d) {
  std::string out;
  out.reserve(256 + d.body.size() + d.files.size() * 96);
  out += "{\"commit\":";
  out += commit_json(d.commit).dump();
  out += ",\"body\":";
  append_json_string(out, d.body);
  out += ",\"files\":[";
  for (size_t i = 0; i < d.files.size(); ++i) {
    const FileChange& f = d.files[i];
    out += i == 0 ? "{\"path\":" : ",{\"path\":";
    // The test is made once and used twice, for the readable path here and for the escaped one
    // below.
    const bool raw_path = !is_valid_utf8(f.path);
    append_json_string(out, raw_path ? to_valid_utf8(f.path) : f.path);
    out += ",\"origPath\":";
    const bool raw_orig = f.orig_path && !is_valid_utf8(*f.orig_path);
    append_json_string_or_null(out, raw_orig ? std::optional(to_valid_utf8(*f.orig_path)) : f.orig_path);
    if (raw_path) {
      out += ",\"rawPath\":";
      append_json_string(out, escape_raw_bytes(f.path));
    }
    if (raw_orig) {
      out += ",\"rawOrigPath\":";
      append_json_string(out, escape_raw_bytes(*f.orig_path));
    }
    out += ",\"status\":";
    append_json_string(out, f.status);
    out += ",\"additions\":";
    append_json_count(out, f.additions);
    out += ",\"deletions\":";
    append_json_count(out, f.deletions);
    out += f.binary ? ",\"binary\":true}" : ",\"binary\":false}";
  }
  out += "]}";
  return out;
}

std::string diff_text(const DiffText& diff) {
  std::string out;
  // Leaves a sixteenth extra for escapes such as those of line feeds: 16000 bytes reserve 17032.
  // It is only an estimate, and the string grows if more is needed.
  out.reserve(diff.text.size() + diff.text.size() / 16 + 32);
  out += "{\"text\":";
  append_json_string(out, diff.text);
  out += diff.truncated ? ",\"truncated\":true}" : ",\"truncated\":false}";
  return out;
}

}  // namespace q7::git
