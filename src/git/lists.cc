/*
 * Turns what git prints about remotes, branches, tags and stash entries into structs, and those
 * structs into JSON. Apart from the plain `remote -v` listing, the readers ask git for a format
 * with a separator byte between fields, and the parsers take the fields by position, so a format
 * and its parser have to change together. Branches need two git runs, since the remote names
 * decide how a remote ref is split. A failed run is passed on as its error, while a line with too
 * few fields is dropped and the rest are still read.
 */
#include "git/lists.h"

#include <algorithm>

#include "git/text_internal.h"

namespace q7::git {
// git prints a line for each remote and direction: the name, a tab, the address, a space and
// "(fetch)" or "(push)". Lines of the same name are merged into one entry.
std::vector<RemoteInfo> read_remotes(std::string_view text) {
  std::vector<RemoteInfo> remotes;
  for (std::string_view line : split_lines(text)) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view name = line.substr(0, tab);
    std::string_view rest = line.substr(tab + 1);
    std::string_view address = rest;
    bool push = false;
    // The last space is taken, not the first, so an address with spaces stays whole: "/srv/my repo
    // (push)" gives "/srv/my repo" and `push` true. Without a space the whole rest counts as a
    // fetch address.
    if (auto space = rest.rfind(' '); space != std::string_view::npos) {
      address = rest.substr(0, space);
      push = rest.substr(space + 1) == "(push)";
    }
    // A search through the vector rather than a map keeps the order of first appearance. When a
    // name has several lines of the same direction, the last one wins.
    auto it = std::find_if(remotes.begin(), remotes.end(), [&](const RemoteInfo& r) { return r.name == name; });
    if (it == remotes.end()) {
      remotes.push_back({std::string(name), "", ""});
      it = std::prev(remotes.end());
    }
    (push ? it->push_url : it->fetch_url) = std::string(address);
  }
  // Runs after all lines are read, since only then is it known that no push line came. A missing
  // fetch address is left empty.
  for (auto& remote : remotes) {
    if (remote.push_url.empty()) remote.push_url = remote.fetch_url;
  }
  return remotes;
}

// Goes through `read_remotes` so that a remote's fetch and push lines give its name once.
std::vector<std::string> read_remote_names(std::string_view remote_v_output) {
  std::vector<std::string> names;
  for (auto& remote : read_remotes(remote_v_output)) names.push_back(std::move(remote.name));
  return names;
}

// Fields by position, as `read_branches` asks for them: ref, commit id, upstream, tracking state,
// HEAD mark, date, subject. The order of the lines is kept.
std::vector<BranchInfo> parse_branches(std::string_view text, const std::vector<std::string>& remote_names) {
  std::vector<BranchInfo> branches;
  for (std::string_view line : split_lines(text)) {
    auto fields = split_all(line, '\0');
    // 11 is the length of "refs/heads/", the shorter of the two prefixes accepted below.
    if (fields.size() < 7 || fields[0].size() < 11) continue;
    std::string_view ref = fields[0];
    BranchInfo branch;
    if (ref.starts_with("refs/heads/")) {
      branch.name = std::string(ref.substr(11));
    } else if (ref.size() > 12 && ref.starts_with("refs/remotes/")) {
      std::string_view rest = ref.substr(13);
      // A remote's HEAD is normally a symbolic ref to its default branch, which has a line of its
      // own.
      if (rest.ends_with("/HEAD")) continue;
      std::string_view remote;
      // Remote names may contain slashes, so the longest match wins: with remotes "team" and
      // "team/a", the ref "team/a/main" belongs to "team/a". The test for '/' keeps "team" from
      // claiming "teamwork/main".
      for (const auto& name : remote_names) {
        if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == '/' &&
            name.size() > remote.size()) {
          remote = name;
        }
      }
      // No known remote fits, as with refs left behind by one no longer configured: the text
      // before the first slash stands in for its name.
      if (remote.empty()) remote = rest.substr(0, rest.find('/'));
      // The name keeps its remote in front ("origin/main"), so joining `remote` and `name` would
      // repeat it.
      branch.name = std::string(rest);
      branch.remote = std::string(remote);
      branch.is_remote = true;
    } else {
      continue;
    }
    branch.full_name = std::string(ref);
    branch.sha = std::string(fields[1]);
    if (!fields[2].empty()) branch.upstream = std::string(fields[2]);
    std::string_view track = fields[3];
    // The tracking field is empty when there is no upstream or nothing to count, "gone" when the
    // upstream ref no longer exists, and otherwise like "ahead 2, behind 1".
    if (track == "gone") {
      branch.gone = true;
    } else if (!track.empty()) {
      size_t start = 0;
      // For "ahead 2, behind 1" the first separator is at 7, so the first piece is "ahead 2" and
      // `start` becomes 9; the second search finds none, "behind 1" is read and the loop ends.
      while (start <= track.size()) {
        size_t end = track.find(", ", start);
        std::string_view piece =
            track.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.starts_with("ahead ")) branch.ahead = read_u32_or_zero(piece.substr(6));
        if (piece.starts_with("behind ")) branch.behind = read_u32_or_zero(piece.substr(7));
        if (end == std::string_view::npos) break;
        start = end + 2;
      }
    }
    // git prints "*" for the branch checked out and a space for the others.
    branch.current = fields[4] == "*";
    branch.date = read_i64_or_zero(fields[5]);
    branch.subject = std::string(fields[6]);
    branches.push_back(std::move(branch));
  }
  return branches;
}

std::optional<TagInfo> parse_tag_line(std::string_view line) {
  auto fields = split_all(line, '\0');
  if (fields.size() < 6) return std::nullopt;
  TagInfo tag;
  tag.name = std::string(fields[0]);
  tag.annotated = fields[1] == "tag";
  // An annotated tag is an object of its own, so the id it points to (field 3) is preferred; a
  // lightweight tag has that field empty and its own id is already the target's.
  tag.sha = std::string(tag.annotated && !fields[3].empty() ? fields[3] : fields[2]);
  tag.date = read_i64_or_zero(fields[4]);
  tag.message = std::string(fields[5]);
  return tag;
}

std::vector<StashInfo> parse_stashes(std::string_view text) {
  std::vector<StashInfo> stashes;
  for (std::string_view line : split_lines(text)) {
    auto fields = split_n(line, '\x1f', 4);
    if (fields.size() < 4) continue;
    StashInfo stash;
    std::string_view name = fields[0];
    std::optional<uint32_t> index;
    // For "stash@{12}" the size is 10, so two characters are taken from position 7: "12". The
    // shortest accepted form is "stash@{0}", of 9.
    if (name.size() > 8 && name.starts_with("stash@{") && name.ends_with("}")) {
      index = read_u32(name.substr(7, name.size() - 8));
    }
    // Without a readable number the place in the list is used, as git lists the newest entry,
    // number 0, first.
    stash.index = index.value_or(static_cast<uint32_t>(stashes.size()));
    stash.name = std::string(name);
    stash.sha = std::string(fields[1]);
    stash.date = read_i64_or_zero(fields[2]);
    std::string_view subject = fields[3];
    std::optional<std::string_view> rest;
    // "WIP on main: 1a2b3c4 Fix" gives branch "main" and message "1a2b3c4 Fix"; "On main: note"
    // gives "note". A subject with neither opening is kept whole and the branch stays unset.
    if (subject.starts_with("WIP on ")) {
      rest = subject.substr(7);
    } else if (subject.starts_with("On ")) {
      rest = subject.substr(3);
    }
    if (!rest) {
      stash.message = std::string(subject);
    } else if (auto colon = rest->find(": "); colon != std::string_view::npos) {
      stash.branch = std::string(rest->substr(0, colon));
      stash.message = std::string(rest->substr(colon + 2));
    } else {
      stash.message = std::string(*rest);
    }
    stashes.push_back(std::move(stash));
  }
  return stashes;
}

GitResult<std::vector<RemoteInfo>> read_remote_list(const std::filesystem::path& repo, FilterProbeCache* probes) {
  auto out = git_stdout(repo, {"remote", "-v"}, probes);
  if (!out) return std::unexpected(out.error());
  return read_remotes(*out);
}

GitResult<std::vector<BranchInfo>> read_branches(const std::filesystem::path& repo, FilterProbeCache* probes) {
  auto remotes = git_stdout(repo, {"remote", "-v"}, probes);
  if (!remotes) return std::unexpected(remotes.error());
  // NUL separates the fields because neither a ref name nor a subject line can contain it.
  auto refs = git_stdout(repo,
                         {"for-each-ref",
                          // One argument written on two lines.
                          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
                          "--format=%(refname)%00%(objectname)%00%(upstream:short)%00%(upstream:track,nobracket)"
                          "%00%(HEAD)%00%(committerdate:unix)%00%(contents:subject)",
                          "--sort=-committerdate", "refs/heads", "refs/remotes"},
                         probes);
  if (!refs) return std::unexpected(refs.error());
  return parse_branches(*refs, read_remote_names(*remotes));
}

GitResult<std::vector<TagInfo>> read_tags(const std::filesystem::path& repo, FilterProbeCache* probes) {
  // The creator date is the tagger's for an annotated tag and the commit's for a lightweight one,
  // so both kinds sort together, newest first.
  auto out = git_stdout(repo,
                        {"for-each-ref",
                         "--format=%(refname:short)%00%(objecttype)%00%(objectname)%00%(*objectname)%00"
                         "%(creatordate:unix)%00%(contents:subject)",
                         "--sort=-creatordate", "refs/tags"},
                        probes);
  if (!out) return std::unexpected(out.error());
  std::vector<TagInfo> tags;
  for (std::string_view line : split_lines(*out)) {
    if (auto tag = parse_tag_line(line)) tags.push_back(std::move(*tag));
  }
  return tags;
}

GitResult<std::vector<StashInfo>> read_stashes(const std::filesystem::path& repo, FilterProbeCache* probes) {
  // %gs is the reflog subject, where git records the "WIP on" or "On" text that `parse_stashes`
  // takes apart.
  auto out = git_stdout(repo, {"stash", "list", "--format=%gd%x1f%H%x1f%ct%x1f%gs"}, probes);
  if (!out) return std::unexpected(out.error());
  return parse_stashes(*out);
}

GitResult<std::pair<std::string, std::string>> branch_upstream(const std::filesystem::path& repo,
                                                               std::string_view branch) {
  // git succeeds with no output when the branch does not exist, so that case ends in the same
  // error as a branch without an upstream.
  auto out = git_stdout(repo, {"for-each-ref", "--format=%(upstream:remotename)%00%(upstream:remoteref)",
                               "refs/heads/" + std::string(branch)});
  if (!out) return std::unexpected(out.error());
  std::string_view line = *out;
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto nul = line.find('\0');
  if (nul != std::string_view::npos) {
    std::string_view remote = line.substr(0, nul);
    std::string_view ref = line.substr(nul + 1);
    // git writes "." as the remote when the upstream is a branch of the same repository, which
    // leaves no remote to push to.
    if (!remote.empty() && remote != "." && ref.size() >= 11 && ref.starts_with("refs/heads/")) {
      return std::pair{std::string(remote), std::string(ref)};
    }
  }
  return std::unexpected(std::string(branch) + " has no upstream branch on a remote; publish it first");
}

// A local branch has null for "remote", and a branch that tracks nothing has null for "upstream".
OrderedJson branch_json(const BranchInfo& b) {
  OrderedJson out;
  put_fields(out, "name", b.name, "fullName", b.full_name, "remote", value_or_null(b.remote), "isRemote", b.is_remote,
             "current", b.current, "sha", b.sha, "upstream", value_or_null(b.upstream), "ahead", b.ahead, "behind",
             b.behind, "gone", b.gone, "date", b.date, "subject", b.subject);
  return out;
}

OrderedJson remote_json(const RemoteInfo& r) {
  OrderedJson out;
  out["name"] = r.name;
  out["fetchUrl"] = r.fetch_url;
  out["pushUrl"] = r.push_url;
  return out;
}

OrderedJson tag_json(const TagInfo& t) {
  OrderedJson out;
  put_fields(out, "name", t.name, "sha", t.sha, "annotated", t.annotated, "date", t.date, "message", t.message);
  return out;
}

OrderedJson stash_json(const StashInfo& s) {
  OrderedJson out;
  put_fields(out, "index", s.index, "name", s.name, "sha", s.sha, "date", s.date, "message", s.message, "branch",
             value_or_null(s.branch));
  return out;
}

}  // namespace q7::git
