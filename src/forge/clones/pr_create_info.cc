/*
 * Builds the record for a new pull request from git output and files in the clone. The steps feed
 * each other in a fixed order: the remotes give the base link, the link gives the base branches,
 * the tracked upstream gives the head, and the chosen base gives the commit range. Commits and
 * template then become the proposed title and description, and the last step names the first
 * obstacle found. A git command without a result leaves an empty or default value instead of an
 * error, so callers must look at the problem field.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <charconv>

#include "forge/clones/pr_create_internal.h"
#include "forge/clones/pr_links.h"
#include "forge/clones/project_status_internal.h"
#include "forge/core/text_internal.h"
#include "git/history.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;

// In bytes. It equals the character limit for a description, so a template of the largest size
// still fits into one.
constexpr size_t kTemplateCap = 65536;
constexpr int kCommitCap = 50;

// The order is the precedence: the first file that can be read wins. Both spellings are listed
// because file names can be case-sensitive.
constexpr const char* kTemplateFiles[] = {
    ".github/pull_request_template.md",
    ".github/PULL_REQUEST_TEMPLATE.md",
    "pull_request_template.md",
    "PULL_REQUEST_TEMPLATE.md",
    "docs/pull_request_template.md",
    "docs/PULL_REQUEST_TEMPLATE.md",
    ".gitlab/merge_request_templates/Default.md",
    ".gitlab/merge_request_templates/default.md",
    ".gitea/pull_request_template.md",
    ".gitea/PULL_REQUEST_TEMPLATE.md",
};
// Looked into only when none of the single files above could be read.
constexpr const char* kTemplateFolders[] = {".github/PULL_REQUEST_TEMPLATE", ".gitlab/merge_request_templates"};

// Splits into trimmed lines and drops blank ones: " main \n\ndev" gives "main" and "dev". No
// output gives an empty list.
std::vector<std::string> output_lines(const std::optional<std::string>& text) {
  std::vector<std::string> lines;
  if (!text) return lines;
  size_t at = 0;
  // The bound includes the size itself, so text ending in a line break gets one last empty piece,
  // which is dropped; at then passes the size and the loop ends.
  while (at <= text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(at, end - at);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(0, 1);
    if (!line.empty()) lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

std::vector<CreateCommit> read_commits(const fs::path& folder, const std::string& remote, const std::string& base) {
  // Takes the commits HEAD has and the remote base lacks, newest first, including those not pushed
  // yet. %x1f parts subject from body and %x1e ends a record, so line breaks in a body do no harm.
  // The closing "--" keeps git from taking the range for a path.
  auto out = git::git_stdout(folder, {"log", "--no-merges", "-n" + std::to_string(kCommitCap), "--format=%s%x1f%b%x1e",
                                      remote + "/" + base + "..HEAD", "--"});
  std::vector<CreateCommit> commits;
  if (!out) return commits;
  git::CommitSummaryReader reader(std::move(*out), kCommitCap);
  while (auto summary = reader.next_subject_body()) {
    commits.push_back(CreateCommit{std::move(summary->subject), std::move(summary->body)});
  }
  return commits;
}

std::optional<std::pair<std::string, std::string>> find_template(const fs::path& folder) {
  for (const char* candidate : kTemplateFiles) {
    // A file that is too large, a link or not UTF-8 counts as absent, and the search goes on.
    if (auto text = read_repo_text_file(folder, candidate)) return std::pair{std::string(candidate), *text};
  }
  for (const char* dir : kTemplateFolders) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder sets ec, which ends the loop at once and leaves names empty.
    for (fs::directory_iterator it(folder / dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.ends_with(".md")) names.push_back(std::move(name));
    }
    if (names.empty()) continue;
    // Directory order is not defined, so the smallest name is taken to get the same template each
    // time. The comparison is by bytes: "B.md" comes before "a.md". If that file cannot be read,
    // the next folder is tried, not the next name.
    std::string first = *std::ranges::min_element(names);
    std::string relative = std::string(dir) + "/" + first;
    if (auto text = read_repo_text_file(folder, relative)) return std::pair{relative, *text};
  }
  return std::nullopt;
}

std::optional<std::string> default_branch(const fs::path& folder, const std::string& remote,
                                          const std::vector<std::string>& bases) {
  // Reads the clone's own record of the remote's default branch: "origin/main" loses "origin/" and
  // gives "main". The ref may be absent, hence the usual names below, which count only if they are
  // in bases.
  if (auto head =
          trimmed_git_output(folder, {"symbolic-ref", "--quiet", "--short", "refs/remotes/" + remote + "/HEAD"})) {
    if (head->starts_with(remote + "/")) return head->substr(remote.size() + 1);
  }
  for (const char* name : {"main", "master", "develop", "trunk"}) {
    if (std::ranges::find(bases, name) != bases.end()) return name;
  }
  return std::nullopt;
}

// Counts the commits HEAD has beyond its upstream; a missing upstream or unreadable output gives
// 0.
uint32_t read_unpushed(const fs::path& folder) {
  auto count = trimmed_git_output(folder, {"rev-list", "--count", "@{u}..HEAD"});
  if (!count) return 0;
  std::string_view text = *count;
  // std::from_chars does not accept a leading plus sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number that fits: "3" gives 3, while "3x" or an overflow gives 0.
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The first obstacle wins, so the order matters: the link must be known to exist before its kind
// is read further down.
std::optional<std::string> create_problem(const CreateInfo& info) {
  if (!info.branch) return "Check out a branch first (HEAD is detached)";
  if (!info.baseLink) return "No remote links to a connected code-hosting account";
  // On "main" with "main" as the default, the gathering drops it from bases but base still falls
  // back to it, and this sentence is the result.
  if (!info.crossRepo && info.headBranch && info.headBranch == info.base) {
    return "This is the base branch \u2014 create a branch for your change first";
  }
  auto kind = info.baseLink->kind;
  if (!kind || !creates_pull_requests(*kind)) {
    return "Creating pull requests here is available for GitHub, GitLab and Gitea; use the web page for this host";
  }
  return std::nullopt;
}

void propose_texts(CreateInfo& info, const std::optional<std::pair<std::string, std::string>>& found) {
  // The commits come newest first, so walking backwards lists the oldest first: C, B, A becomes "-
  // A", "- B", "- C".
  for (auto it = info.commits.rbegin(); it != info.commits.rend(); ++it) {
    if (!info.commitSummary.empty()) info.commitSummary += '\n';
    info.commitSummary += "- " + it->subject;
  }
  // A single commit names the change best; with none or several, the branch name is turned into a
  // title.
  info.title =
      info.commits.size() == 1 ? info.commits.front().subject : title_from_branch(info.headBranch.value_or(""));
  // A template with content goes before the commit texts. A blank one is passed over for the body,
  // though its path is still recorded below.
  if (found && !trim_ascii_space(found->second).empty()) {
    info.body = found->second;
  } else if (info.commits.size() == 1) {
    info.body = info.commits.front().body;
  } else {
    info.body = info.commitSummary;
  }
  if (found) info.templatePath = found->first;
}

// The first character in upper case by the full mapping ("ß" becomes "SS").
std::string upper_first_letter(const std::string& text) {
  // Expects non-empty text. U16_LENGTH is 2 for a character outside the basic plane, so a
  // surrogate pair is not split. The root locale keeps the result independent of the user's
  // language, such as the Turkish dotted capital I.
  icu::UnicodeString all = icu::UnicodeString::fromUTF8(text);
  int32_t first = U16_LENGTH(all.char32At(0));
  icu::UnicodeString head(all, 0, first);
  head.toUpper(icu::Locale::getRoot());
  std::string out;
  head.toUTF8String(out);
  icu::UnicodeString(all, first).toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::string> read_repo_text_file(const fs::path& repo, const std::string& relative) {
  // O_NONBLOCK keeps the open from hanging on a named pipe; the check on the open descriptor then
  // refuses anything but a regular file.
  int fd = ::open((repo / relative).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string text;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) <= kTemplateCap;
  if (ok) {
    // One byte more than the cap, so that a file which grew after fstat shows up as too large
    // instead of being cut off silently.
    text.resize(kTemplateCap + 1);
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // Zero is the end of the file; a negative result is a real error, and what was read so far
      // is discarded.
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!ok || text.size() > kTemplateCap || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string title_from_branch(std::string_view branch) {
  std::string_view last = branch.substr(branch.rfind('/') == std::string_view::npos ? 0 : branch.rfind('/') + 1);
  std::string words;
  size_t at = 0;
  // Repeated separators give empty pieces, which are skipped: "fix/__a--b" gives "A b".
  while (at <= last.size()) {
    size_t end = last.find_first_of("-_", at);
    if (end == std::string_view::npos) end = last.size();
    if (end > at) {
      if (!words.empty()) words += ' ';
      words += last.substr(at, end - at);
    }
    at = end + 1;
  }
  // Nothing is left of a name such as "feature/" or "--", so the whole branch name is used. This
  // also keeps empty text away from upper_first_letter.
  if (words.empty()) return std::string(branch);
  return upper_first_letter(words);
}

CreateInfo gather_pr_create_info(const fs::path& folder, std::string_view root, std::string_view repo,
                                 const std::optional<std::string>& requested_base,
                                 const std::vector<ForgeAccount>& accounts, const SshResolver& resolve) {
  CreateInfo info{.repo = std::string(repo)};
  auto remotes = list_git_remotes(folder).value_or(std::vector<GitRemote>{});
  auto refs = collect_remote_repo_refs(remotes, accounts, root, repo, resolve);
  // The first link with an account becomes the base, so the order of refs decides when several
  // remotes are connected.
  for (const RepoLink& ref : refs) {
    if (ref.accountId) {
      info.baseLink = ref;
      break;
    }
  }
  auto tracking = read_branch_tracking(folder);
  info.branch = tracking.branch;
  if (info.baseLink) {
    const std::string& remote = info.baseLink->remote;
    // lstrip=3 removes "refs/remotes/origin", so "refs/remotes/origin/feature/x" gives
    // "feature/x". The remote's HEAD entry is a pointer, not a branch, and is erased next.
    info.bases = output_lines(
        trimmed_git_output(folder, {"for-each-ref", "--format=%(refname:lstrip=3)", "refs/remotes/" + remote + "/"}));
    std::erase(info.bases, "HEAD");
    std::ranges::sort(info.bases);
    info.defaultBranch = default_branch(folder, remote, info.bases);
  }
  // Example: "fix" tracking "origin/main" with default "main" is not taken as pushed, and its head
  // stays "fix". "main" tracking "origin/main" keeps its upstream as head, because the names
  // agree.
  bool upstream_is_head = tracking.upstream.has_value();
  if (tracking.upstream && info.baseLink && tracking.upstream->first == info.baseLink->remote &&
      (tracking.upstream->second == info.defaultBranch || tracking.upstream->second == requested_base) && info.branch &&
      *info.branch != tracking.upstream->second) {
    upstream_is_head = false;  // a work branch started from the base that still tracks it
  }
  if (upstream_is_head) {
    info.headRemote = tracking.upstream->first;
    info.headBranch = tracking.upstream->second;
    info.pushed = true;
  } else {
    // With no usable upstream this picks the remote the branch would go to, "origin" before the
    // base's own, and keeps the local branch name; pushed stays false.
    if (std::ranges::find(remotes, std::string("origin"), &GitRemote::name) != remotes.end()) {
      info.headRemote = "origin";
    } else if (info.baseLink) {
      info.headRemote = info.baseLink->remote;
    }
    info.headBranch = info.branch;
  }
  if (info.headRemote) {
    auto ref = std::ranges::find(refs, *info.headRemote, &RepoLink::remote);
    if (ref != refs.end()) info.headProject = ref->project;
  }
  // Project names are compared without regard to case. If either side is unknown, the request
  // counts as one within the same project.
  info.crossRepo =
      info.headProject && info.baseLink && ascii_lower(*info.headProject) != ascii_lower(info.baseLink->project);
  // A branch cannot be its own base within one project; across projects the same name stays on
  // offer.
  if (!info.crossRepo && info.headBranch) {
    if (auto own = std::ranges::find(info.bases, *info.headBranch); own != info.bases.end()) info.bases.erase(own);
  }
  // A requested base that is not on offer is replaced by the default without an error.
  info.base = requested_base && std::ranges::find(info.bases, *requested_base) != info.bases.end() ? requested_base
                                                                                                   : info.defaultBranch;
  // Asked only for a pushed head, since otherwise the upstream may be just the base the branch
  // started from.
  if (info.pushed) info.unpushed = read_unpushed(folder);
  if (info.baseLink && info.base) info.commits = read_commits(folder, info.baseLink->remote, *info.base);
  propose_texts(info, find_template(folder));
  // Must come after the branch, link, head and base are settled, because it judges all of them.
  info.problem = create_problem(info);
  return info;
}

OrderedJson create_info_to_json(const CreateInfo& info) {
  // An absent value becomes null, so a reader can tell it from an empty string.
  auto text = [](const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
  };
  OrderedJson out = OrderedJson::object();
  put_fields(out, "repo", info.repo, "branch", text(info.branch), "headRemote", text(info.headRemote), "headBranch",
             text(info.headBranch), "pushed", info.pushed, "unpushed", info.unpushed, "baseLink",
             info.baseLink ? serialize_repo_link(*info.baseLink) : OrderedJson(nullptr), "headProject",
             text(info.headProject), "crossRepo", info.crossRepo, "defaultBranch", text(info.defaultBranch), "bases",
             info.bases, "base", text(info.base));
  OrderedJson commits = OrderedJson::array();
  for (const CreateCommit& commit : info.commits) {
    OrderedJson entry = OrderedJson::object();
    entry["subject"] = commit.subject;
    entry["body"] = commit.body;
    commits.push_back(std::move(entry));
  }
  out["commits"] = std::move(commits);
  put_fields(out, "title", info.title, "body", info.body, "commitSummary", info.commitSummary, "templatePath",
             text(info.templatePath), "problem", text(info.problem));
  return out;
}

}  // namespace q7::forge
