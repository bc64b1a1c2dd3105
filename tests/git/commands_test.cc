/*
 * Runs the git commands' bodies straight from their table against real repositories in a temporary
 * project. The fixture finds a command by name and calls it for window "main", and the tests read
 * back its JSON or its error text. They cover the order of the checks, creating and listing
 * repositories, diffs and history, names that are not UTF-8, and damaged repositories. A separate
 * test covers the number of workers used for many repositories.
 */
#include <gtest/gtest.h>

#include "core/written_answer.h"
#include "fixture.h"
#include "git/git.h"
#include "git/repos.h"
#include "support/answers.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using q7::test::TempDir;
namespace fs = std::filesystem;

// Holds one registered project and the command table working on it. The project folder is not a
// repository at first; each test makes the ones it needs.
class GitCommands : public ::testing::Test {
 protected:
  GitCommands() : root_(fs::canonical(dir_.path())), table_(git_commands(state_)) {
    // Has to run before any command starts git, so that the machine's own git settings do not
    // change the answers.
    git::test::hermetic_git();
    state_.register_project_window(root_, "main");
  }

  // A linear search by name; an unknown name comes back as an ordinary error, so a misspelt
  // command fails the test instead of crashing it.
  CommandResult call(const std::string& name, Json args) {
    for (const auto& command : table_) {
      if (command.name == name) return command.body(CallContext{"main", nullptr, nullptr}, args);
    }
    return std::unexpected("no command " + name);
  }
  Json with_root(Json args) {
    args["root"] = root_.string();
    return args;
  }

  // The order of these members matters: root_ is computed from dir_ and table_ is built from
  // state_, so each must be declared after its source.
  TempDir dir_;
  fs::path root_;
  AppState state_;
  CommandTable table_;
};

TEST_F(GitCommands, TableHasTheTwelveCommands) {
  std::vector<std::string> names;
  for (const auto& command : table_) names.push_back(command.name);
  EXPECT_EQ(names, (std::vector<std::string>{"git_status", "git_init", "git_repos", "git_log", "git_commit_files",
                                             "git_stash_files", "git_stashes", "git_diff", "git_branches", "git_op",
                                             "git_remotes", "git_tags"}));
}

// The project folder is no repository here, yet a bad limit, op or spec is reported as such. This
// pins the order: arguments are checked before the repository is looked for.
TEST_F(GitCommands, FrameChecksArgumentsProjectAndRepository) {
  EXPECT_EQ(call("git_status", Json{{"root", root_.string()}}).error(),
            "invalid args `repo` for command `git_status`: command git_status missing required key repo");
  EXPECT_EQ(call("git_status", Json{{"root", "/nowhere"}, {"repo", ""}}).error(), "project not open: /nowhere");
  // An empty repo means the project folder itself, which the message shows as ".".
  EXPECT_EQ(call("git_status", with_root({{"repo", ""}})).error(), "not a git repository: .");
  EXPECT_EQ(call("git_log", with_root({{"repo", ""}, {"limit", -1}})).error().rfind("invalid args `limit`", 0), 0u);
  EXPECT_EQ(call("git_op", with_root({{"repo", ""}, {"op", {{"op", "Stage"}}}}))
                .error()
                .rfind("invalid args `op` for command `git_op`: unknown variant `Stage`, expected one of `stage`", 0),
            0u);
  // The kind decides which other fields are allowed; for a stash these are index and path, so
  // extra is refused, not ignored.
  EXPECT_EQ(call("git_diff", with_root({{"repo", ""}, {"spec", {{"kind", "stash"}, {"extra", 1}}}})).error(),
            "invalid args `spec` for command `git_diff`: unknown field `extra`, expected `index` or `path`");
}

TEST_F(GitCommands, InitStatusAndRepos) {
  EXPECT_EQ(call("git_init", with_root({{"path", "missing"}})).error(), "folder not found: missing");
  fs::create_directories(root_ / "a" / "b");
  // Asked before any repository exists, so that the later call has to notice the new ones without
  // being forced.
  EXPECT_EQ(*call("git_repos", with_root({})), Json::array());
  // A backslash belongs to a folder's name: "a\b" is no other way to write a/b.
  EXPECT_EQ(call("git_init", with_root({{"path", "a\\b"}})).error(), "folder not found: a\\b");
  EXPECT_EQ(*call("git_init", with_root({{"path", "a/b"}})), "a/b");
  EXPECT_EQ(*call("git_init", with_root({{"path", ""}})), "");
  auto repos = call("git_repos", with_root({}));  // the cache was dropped by git_init
  ASSERT_TRUE(repos) << repos.error();
  ASSERT_EQ(repos->size(), 2u);
  EXPECT_EQ((*repos)[0]["name"], root_.filename().string());
  EXPECT_EQ((*repos)[1]["path"], "a/b");
  EXPECT_EQ((*repos)[1]["kind"], "nested");
  q7::test::write_text(root_ / "a" / "b" / "new.txt", "x");
  // One file is staged and the other stays untracked: changed counts both, staged only the first.
  git::test::sh(root_ / "a" / "b", "git add new.txt && echo y > other.txt");
  repos = call("git_repos", with_root({}));
  EXPECT_EQ((*repos)[1]["changed"], 2);
  EXPECT_EQ((*repos)[1]["staged"], 1);
  auto status = call("git_status", with_root({{"repo", "a/b"}}));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(answer_value(*status)["branch"], "main");
  EXPECT_EQ(answer_value(*status)["files"].size(), 2u);
  // The project is still registered when its folder disappears, so the answer must name the
  // missing folder instead of saying that it is no repository.
  fs::remove_all(root_);
  EXPECT_EQ(call("git_status", with_root({{"repo", ""}})).error(),
            "project folder not found: " + root_.string() + " (moved, renamed or deleted?)");
}

TEST_F(GitCommands, OperationDiffAndHistoryAnswers) {
  git::test::make_repo(root_ / "r");
  q7::test::write_text(root_ / "r" / "a.txt", "two\n");
  auto diff = call("git_diff", with_root({{"repo", "r"}, {"spec", {{"kind", "worktree"}}}}));
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_NE(answer_value(*diff)["text"].get<std::string>().find("+two"), std::string::npos);
  EXPECT_EQ(answer_value(*diff)["truncated"], false);
  // An operation can also be written as an array of its name and its value, here an empty list of
  // paths; the commit below uses the object form.
  EXPECT_EQ(*call("git_op", with_root({{"repo", "r"}, {"op", Json::array({"stage", Json::array()})}})), "");
  auto committed = call("git_op", with_root({{"repo", "r"}, {"op", {{"op", "commit"}, {"message", "second"}}}}));
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_TRUE(committed->is_string());
  // The repository has two commits by now; the limit leaves only the newest.
  auto log = call("git_log", with_root({{"repo", "r"}, {"limit", 1u}}));
  ASSERT_TRUE(log) << log.error();
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0]["subject"], "second");
  auto detail = call("git_commit_files", with_root({{"repo", "r"}, {"sha", (*log)[0]["sha"]}}));
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(answer_value(*detail)["files"][0]["additions"], 1);
  // A revision starting with a dash would reach git as an option, so it is refused by its form.
  EXPECT_EQ(call("git_commit_files", with_root({{"repo", "r"}, {"sha", "-n1"}})).error(), "invalid revision: -n1");
  EXPECT_EQ(*call("git_stashes", with_root({{"repo", "r"}})), Json::array());
  EXPECT_EQ(*call("git_tags", with_root({{"repo", "r"}})), Json::array());
  EXPECT_EQ(*call("git_remotes", with_root({{"repo", "r"}})), Json::array());
  EXPECT_EQ(call("git_branches", with_root({{"repo", "r"}}))->size(), 1u);
  // A missing stash is an error, unlike the empty lists answered above.
  EXPECT_FALSE(call("git_stash_files", with_root({{"repo", "r"}, {"index", 0}})));
}

// A name that is not UTF-8 is answered as text with its exact form beside it (`rawPath`), which the diff, the
// history and a commit's or stash's file list take back; the text form names no file of git's.
TEST_F(GitCommands, ANameThatIsNotUtf8IsDiffedAndFollowedByItsExactForm) {
  const fs::path r = root_ / "r";
  const std::string name = "caf\xFF.txt", shown = "caf\uFFFD.txt";
  git::test::make_repo(r);
  q7::test::write_text(r / name, "one\n");
  // Leaves a different line in each place: "one" in the commit, "two" in the stash and "three" in
  // the working tree. Each diff below can then be told apart by the line it adds.
  git::test::sh(
      r, "git add -A && git commit -qm cafe && echo two > 'caf\xFF.txt' && git stash -q && echo three > 'caf\xFF.txt'");
  // The raw form writes the byte 0xFF as %FF, so the exact name can travel in JSON, which has to
  // be valid text.
  const Json raw = {{"raw", "caf%FF.txt"}};
  // Errors are returned as text with a prefix, so a failed diff cannot be mistaken for an empty
  // one.
  auto diff_of = [&](Json spec) {
    auto diff = call("git_diff", with_root({{"repo", "r"}, {"spec", std::move(spec)}}));
    return diff ? answer_value(*diff)["text"].get<std::string>() : "error: " + diff.error();
  };
  auto status = call("git_status", with_root({{"repo", "r"}}));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(answer_value(*status)["files"][0]["rawPath"], "caf%FF.txt");
  EXPECT_NE(diff_of({{"kind", "worktree"}, {"path", raw}}).find("+three"), std::string::npos);
  EXPECT_EQ(diff_of({{"kind", "worktree"}, {"path", shown}}), "") << "the text form is another name";
  // "%F" lacks its second hex digit, so the path is refused as a bad argument before any diff is
  // made.
  EXPECT_EQ(diff_of({{"kind", "worktree"}, {"path", {{"raw", "caf%F"}}}}),
            "error: invalid args `spec` for command `git_diff`: invalid raw path: caf%F");

  auto detail = call("git_commit_files", with_root({{"repo", "r"}, {"sha", "HEAD"}}));
  ASSERT_TRUE(detail) << detail.error();
  const auto file = answer_value(*detail)["files"][0];
  EXPECT_EQ(file["path"], shown);
  EXPECT_EQ(file["rawPath"], "caf%FF.txt");
  EXPECT_NE(diff_of({{"kind", "commit"}, {"sha", "HEAD"}, {"path", raw}}).find("+one"), std::string::npos);
  auto stashed = call("git_stash_files", with_root({{"repo", "r"}, {"index", 0}}));
  ASSERT_TRUE(stashed) << stashed.error();
  EXPECT_EQ((*stashed)[0]["rawPath"], "caf%FF.txt");
  EXPECT_NE(diff_of({{"kind", "stash"}, {"index", 0u}, {"path", raw}}).find("+two"), std::string::npos);

  auto history = call("git_log", with_root({{"repo", "r"}, {"path", raw}}));
  ASSERT_TRUE(history) << history.error();
  // Only one of the two commits touched this file, so a path filter that was lost on the way would
  // show up as a second entry.
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0]["subject"], "cafe");
  EXPECT_EQ(call("git_log", with_root({{"repo", "r"}, {"path", {{"raw", 5}}}})).error(),
            "invalid args `path` for command `git_log`: invalid type: map, expected a string or {\"raw\": string}");
}

TEST_F(GitCommands, DamagedRepositoryIsListedWithItsError) {
  git::test::make_repo(root_ / "good");
  // A .git file normally names the real git folder; this content does not, so git cannot open the
  // repository.
  q7::test::write_text(root_ / "bad" / ".git", "not a gitdir line\n");
  auto repos = call("git_repos", with_root({{"force", true}}));
  ASSERT_TRUE(repos) << repos.error();
  ASSERT_EQ(repos->size(), 2u);
  // "bad" sorts before "good". Its failure stays in its own entry, with a null branch and no
  // changes counted, and the healthy repository is still answered in full.
  EXPECT_TRUE((*repos)[0]["error"].is_string());
  EXPECT_TRUE((*repos)[0]["branch"].is_null());
  EXPECT_EQ((*repos)[0]["changed"], 0);
  EXPECT_TRUE((*repos)[1]["error"].is_null());
  EXPECT_EQ((*repos)[1]["branch"], "main");
  EXPECT_EQ(call("git_repos", with_root({{"force", "yes"}})).error().rfind("invalid args `force`", 0), 0u);
}

}  // namespace
}  // namespace q7

namespace q7::git {
namespace {

TEST(GitRepoWorkers, WorkerCountFollowsProcessorsAndRepositories) {
  // The count follows the processors but stays between 2 and 8, and never exceeds the
  // repositories: 16 processors give 8 workers for 20 repositories but 3 for three. Zero
  // processors, meaning the number is unknown, gives 4, and no repositories at all still gives 1.
  struct Case {
    size_t processors, repos, workers;
  } cases[] = {{1, 5, 2}, {16, 20, 8}, {16, 3, 3}, {0, 10, 4}, {4, 0, 1}, {6, 10, 6}};
  for (const auto& c : cases) EXPECT_EQ(repo_worker_count(c.processors, c.repos), c.workers) << c.processors;
}

}  // namespace
}  // namespace q7::git
