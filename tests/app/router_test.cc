/*
 * Tests how commands sent by a page are routed, checked and answered, first through a whole
 * DesktopApp on a FakeShell, then on a bare Router. The application tests send their commands
 * through call(), which hands in a page call, pumps the shell until the answer arrives and returns
 * it; text_of() flattens that answer into one string so that values and errors compare alike.
 * Where a command must leave files alone, the test compares the directories on disk and does not
 * rely on the answer alone. The RouterUnit tests need no application: they register small bodies
 * and look at grouping, lookup, duplicates and the order of answers.
 */
#include "app/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "app/desktop_app.h"
#include "config/config.h"
#include "core/app_dirs.h"
#include "platform/dirs.h"
#include "shell/fake_shell.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/process.h"

namespace q7 {
namespace {

// Calls a command the way the interface does and waits for its one answer.
CommandResult call(DesktopApp& app, FakeShell& shell, const std::string& name, Json args = Json::object(),
                   std::string origin = std::string(kInterfaceOrigin), std::string window = "main") {
  // The promise sits behind a shared_ptr because a promise can only be moved, while a lambda
  // holding a shared_ptr can still be copied into a callback type that needs copies.
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto future = answer->get_future();
  int answers = 0;
  // The count goes up before set_value, so once the future is ready the waiting thread is sure to
  // see it.
  app.on_page_call(PageCall{window, origin, name, std::move(args), nullptr}, [answer, &answers](CommandResult r) {
    ++answers;
    answer->set_value(std::move(r));
  });
  while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell.pump();
  // The loop above waits a millisecond at a time and pumps the shell between waits; blocking on
  // the future alone would leave work queued for this thread undone. It has no time limit, so a
  // command that never answers hangs the test instead of failing it.
  EXPECT_EQ(answers, 1);
  return future.get();
}

// The "err: " prefix keeps an error apart from a value with the same text, so a table can hold
// both kinds of outcome in one string column.
std::string text_of(const CommandResult& result) { return result ? answer_to_text(*result) : "err: " + result.error(); }

class RouterTest : public ::testing::Test {
 protected:
  // Declared before app, which is built with it: members are constructed in this order and
  // destroyed in reverse, so the shell outlives the application.
  FakeShell shell;
  DesktopApp app{shell, build_app_config()};
  void SetUp() override { ASSERT_TRUE(app.setup()); }
};

// A store set aside reaches the windows twice over: the open ones hear "store:set-aside" at once, and a page that
// starts later lists it with store_set_asides.
TEST(DesktopAppSetAside, EveryStoreSetAsideIsListedAndBroadcast) {
  // Comes before the application so that the stores are fresh when it is built and set up; the
  // empty list expected below depends on that.
  test::FreshStores stores;
  FakeShell shell;
  DesktopApp app(shell, build_app_config());
  ASSERT_TRUE(app.setup());
  EXPECT_EQ(text_of(call(app, shell, "store_set_asides")), "[]");
  auto data = app_data_dir();
  ASSERT_TRUE(data);
  // A lone brace is incomplete JSON. The test calls set_aside_unreadable itself and does not wait
  // for a store to be loaded.
  test::write_text(*data / "bookmarks.json", "{");
  // Keeps whatever is reported on stderr out of the test log; the captured text is dropped, not
  // checked.
  testing::internal::CaptureStderr();
  auto moved = set_aside_unreadable(*data / "bookmarks.json", "bookmarks file cannot be read", {.infix = ".broken-"});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(moved);
  // The new name is only known at run time, so the expected payload is built from the returned
  // path.
  const std::string kept = moved->filename().string();
  const std::string payload = R"({"file":"bookmarks.json","keptAs":")" + kept + R"("})";
  // The broadcast is looked for only after a pump, which lets queued shell work run first.
  shell.pump();
  auto calls = shell.calls();
  // Exactly one: a missing broadcast and a repeated one both fail.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "emit main store:set-aside " + payload), 1);
  EXPECT_EQ(text_of(call(app, shell, "store_set_asides")), "[" + payload + "]");
}

TEST_F(RouterTest, AnswersWithTheExactTexts) {
  struct Case {
    std::string name;
    Json args;
    std::string expected;
  };
  // Names match whole and by case: a bare prefix, a capital letter or a trailing space is already
  // another command. A `{}` in the args column is a null Json, not an empty object, and
  // retract_notification treats it as having no keys. For notify_user a null `key` and an unknown
  // `extra` are both accepted. In the nested braces, a list made only of pairs that start with a
  // string becomes an object, and one more pair of braces around it makes an array holding that
  // object. The platform_caps row fixes the Linux values and the order of the keys.
  const std::vector<Case> cases = {
      {"git_nope", {}, "err: Command git_nope not found"},
      {"pr_", {}, "err: Command pr_ not found"},
      {"ws_", {}, "err: Command ws_ not found"},
      {"Platform_caps", {}, "err: Command Platform_caps not found"},
      {"platform_caps ", {}, "err: Command platform_caps  not found"},
      {"app_menu_nope", {}, "err: Command app_menu_nope not found"},
      {"notify_user",
       {{"title", "t"}},
       "err: invalid args `body` for command `notify_user`: command notify_user missing required key body"},
      {"notify_user",
       {{"title", 5}, {"body", "b"}},
       "err: invalid args `title` for command `notify_user`: invalid type: number, expected a string"},
      {"notify_user", {{"title", "t"}, {"body", "b"}, {"key", nullptr}, {"extra", 1}}, "null"},
      {"retract_notification",
       {},
       "err: invalid args `key` for command `retract_notification`: command "
       "retract_notification missing required key key"},
      {"drag_dropped_paths", {{"files", Json::array()}}, "[]"},
      {"drag_dropped_paths", {{"files", {{{"names", {"a"}}, {"size", 3u}}}}}, "[]"},
      {"drag_dropped_paths",
       {{"files", {{{"size", 3u}}}}},
       "err: invalid args `files` for command `drag_dropped_paths`: missing field `names`"},
      {"drag_dropped_paths",
       {{"files", {{{"names", {"a"}}, {"size", -1}}}}},
       "err: invalid args `files` for command `drag_dropped_paths`: invalid type for field `size`: expected an "
       "unsigned integer"},
      {"drag_dropped_paths",
       {{"files", "x"}},
       "err: invalid args `files` for command `drag_dropped_paths`: invalid type: string, expected a sequence"},
      {"platform_caps",
       {},
       R"({"os":"linux","defaultBrowser":false,"pageSnapshots":true,"passThroughClip":false,"cookieCopy":false,)"
       R"("quickLook":false,"osDropPaths":false,"moveTabsBetweenWindows":true,"terminalJobStatus":false,)"
       R"("headless":false})"},
  };
  for (const auto& c : cases) {
    // All rows share this one assertion, so the name and arguments are printed to tell which row
    // failed.
    EXPECT_EQ(text_of(call(app, shell, c.name, c.args)), c.expected) << c.name << " " << c.args.dump();
  }
}

TEST_F(RouterTest, AppPerfAndPathHome) {
  auto perf = call(app, shell, "app_perf");
  ASSERT_TRUE(perf);
  auto text = answer_to_text(*perf);
  // Checked on the raw text because looking keys up after parsing would not show which one comes
  // first.
  EXPECT_TRUE(text.starts_with("{\"setupMs\":")) << text;
  auto value = Json::parse(text);
  EXPECT_TRUE(value["setupMs"].is_number());
  // Uptime is read when the command runs, after setup has finished, so it cannot be the smaller of
  // the two.
  EXPECT_GE(value["uptimeMs"].get<double>(), value["setupMs"].get<double>());
  auto home = call(app, shell, "path_home");
  ASSERT_TRUE(home);
  // The command answers with the resolved path, so a home directory reached through a symlink has
  // to be resolved here too.
  EXPECT_EQ(home->get<std::string>(), std::filesystem::canonical(*platform::user_home()).string());
}

TEST_F(RouterTest, PagesOfOtherOriginsAreRefusedEveryCommand) {
  for (std::string origin : {"https://example.com", "http://127.0.0.1:8080", "null", "q7app://other", "file://"}) {
    for (std::string name :
         {"platform_caps", "kv_load", "git_status", "plugin:app|version", "plugin:opener|open_url"}) {
      // The url goes to each command, so a refusal of open_url cannot be put down to a missing
      // argument.
      auto result = call(app, shell, name, {{"url", "https://x.example"}}, origin);
      ASSERT_FALSE(result) << origin << " " << name;
      // Only a loose check, since the wording may differ between commands and plugin operations;
      // the exact text is compared once below.
      EXPECT_NE(result.error().find("not"), std::string::npos) << result.error();
    }
  }
  auto refused = call(app, shell, "platform_caps", {}, "https://example.com");
  EXPECT_EQ(refused.error(), "command platform_caps refused: the page at https://example.com is not q7's interface");
  // The counterpart: the same operation succeeds from the interface's own origin, so the refusals
  // above came from the origin. That origin is still bound by its capability, as the hide call
  // shows.
  EXPECT_TRUE(call(app, shell, "plugin:app|version"));
  EXPECT_EQ(call(app, shell, "plugin:window|hide").error(),
            "plugin:window|hide not allowed by the interface capability");
}

// Every entry below `dir` with its kind, bytes and modification time; none when `dir` does not exist.
std::map<std::string, std::string> entries_below(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error_code overloads a missing directory sets ec and the loop never starts. An error
  // during the walk ends it early with the entries found so far, without throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != end(it); it.increment(ec)) {
    const auto& entry = *it;
    std::ostringstream facts;
    // symlink_status does not follow links, so replacing a file by a link to an identical one
    // changes the recorded kind.
    facts << static_cast<int>(entry.symlink_status().type()) << " "
          << entry.last_write_time(ec).time_since_epoch().count() << " ";
    // The bytes come last on purpose or by need: inserting an empty file's buffer writes no
    // characters and sets the stream's failbit, after which further output would be lost.
    if (entry.is_regular_file()) facts << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    out[entry.path().lexically_relative(dir).string()] = facts.str();
  }
  return out;
}

// A text holding a NUL is cut there by every system call: "a\0zzz" trashed the folder "a". Every command of every
// table, and every shell operation the interface may call, refuses such arguments before it runs, wherever the
// text sits; the project and the trash stay as they were.
TEST_F(RouterTest, EveryCommandRefusesATextHoldingANulAndTouchesNothing) {
  test::TempDir dir;
  // The temporary directory may lie behind a symlink; resolving it gives one spelling for the root
  // sent to commands and the paths compared on disk.
  const auto project = std::filesystem::canonical(dir.path());
  test::write_text(project / "a" / "inside.txt", "kept");
  test::write_text(project / "b.txt", "b");
  test::write_text(project / "c.txt", "c");
  const std::string root = project.string();
  ASSERT_TRUE(call(app, shell, "project_open", {{"path", root}}));
  // The trash is looked for under this variable, so the test stops here if it is unset instead of
  // building a path from a null pointer.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  const auto trash = std::filesystem::path(data_home) / "Trash";
  // Taken after project_open, so anything that opening writes is already part of the state to be
  // kept.
  const auto project_before = entries_below(project);
  const auto trash_before = entries_below(trash);

  // The length is needed: built from the literal alone, the string would end at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  // Each name gets all four shapes, whether or not it reads these keys. A command that takes no
  // path must therefore refuse them too, which means the check has to cover the whole argument
  // tree, nested members and key names included.
  const Json shapes[] = {
      // The root itself, which cut there is the open project.
      {{"root", root + nul + "zzz"}, {"path", "c.txt"}, {"content", "overwritten"}},
      // The texts of the project's own names.
      {{"root", root},
       {"path", "a" + nul + "zzz"},
       {"from", "b.txt" + nul + "x"},
       {"to", "moved.txt"},
       {"dir", ""},
       {"name", "c.txt" + nul + ".sh"},
       {"content", "overwritten"},
       {"cwd", "a" + nul},
       {"url", "http://127.0.0.1/" + nul}},
      // Inside a member: the paths of an operation, the address of an action.
      {{"root", root},
       {"op", {{"kind", "discard"}, {"paths", {"c.txt" + nul + "x"}}}},
       {"action", {{"op", "navigate"}, {"url", "file://" + root + "/c.txt" + nul}}}},
      // A member's name.
      {{"root", root}, {"path" + nul + "x", "c.txt"}},
  };
  std::vector<std::string> names = app.router().names();
  for (const auto& [operation, grants] : app.config().capability.allowed) names.push_back(operation);
  // Guards against an empty or shortened list, with which the loop below would pass without
  // testing much.
  ASSERT_GT(names.size(), 300u);
  std::set<std::string> ran;
  for (const auto& name : names) {
    for (const auto& args : shapes) {
      auto answer = call(app, shell, name, args);
      const std::string error = answer ? std::string() : answer.error();
      // Only the NUL refusal counts. Any other error, such as a missing key, means the arguments
      // got past the check, so the name is recorded as having run.
      if (!error.starts_with("invalid args `") || error.find("holds a NUL character (U+0000)") == std::string::npos) {
        ran.insert(name);
        (void)call(app, shell, "project_open", {{"path", root}});  // whatever the call did to it
      }
    }
  }
  // Comparing with an empty set prints all offending names in one failure.
  EXPECT_EQ(ran, std::set<std::string>{});
  EXPECT_EQ(call(app, shell, "fs_trash", {{"root", root}, {"path", "a" + nul + "zzz"}}).error(),
            "invalid args `path` for command `fs_trash`: `path` holds a NUL character (U+0000), which no path, file "
            "name, program argument or address may hold; nothing was done");
  // The message gives the place inside the argument, counting from zero: paths[0] is the plain
  // "c.txt" and paths[1] holds the NUL.
  EXPECT_EQ(call(app, shell, "git_op", {{"root", root}, {"op", {{"paths", {"c.txt", "c.txt" + nul}}}}}).error(),
            "invalid args `op` for command `git_op`: `op.paths[1]` holds a NUL character (U+0000), which no path, "
            "file name, program argument or address may hold; nothing was done");
  EXPECT_EQ(entries_below(project), project_before);
  EXPECT_EQ(entries_below(trash), trash_before);

  // What a command takes whole is no name: file text and stored values keep their NULs.
  ASSERT_TRUE(call(app, shell, "fs_write_text", {{"root", root}, {"path", "c.txt"}, {"content", "x" + nul + "y"}}));
  // Three bytes come back, x, NUL and y, so the content was not cut at the NUL.
  EXPECT_EQ(test::read_text(project / "c.txt"), "x" + nul + "y");
  ASSERT_TRUE(call(app, shell, "kv_save", {{"key", "nul-value"}, {"value", {{"text", "x" + nul + "y"}}}}));
  auto stored = call(app, shell, "kv_load", {{"key", "nul-value"}});
  ASSERT_TRUE(stored) << stored.error();
  // JSON text writes the NUL as an escape, so the answer is parsed before the strings are
  // compared.
  EXPECT_EQ(Json::parse(answer_to_text(*stored))["text"], "x" + nul + "y");
  // Its watcher saw the write: stopped here, it announces nothing to an application already gone.
  EXPECT_TRUE(call(app, shell, "project_close", {{"root", root}}));
}

// On Linux a backslash is a character of a name: "lit\name.txt" is one file at the top of the project, not name.txt
// in the folder lit beside it. Every command that takes a path reads, writes, renames and trashes the file of that
// name and leaves lit/name.txt alone.
TEST_F(RouterTest, ABackslashInAPathIsPartOfTheNameForEveryCommand) {
  test::TempDir dir;
  const auto project = std::filesystem::canonical(dir.path());
  // The doubled backslash is C++ spelling for one character. The decoy is the file a command would
  // reach if it took that character for a separator, and its different content shows which of the
  // two was touched.
  const std::filesystem::path real = project / "lit\\name.txt";
  const std::filesystem::path decoy = project / "lit" / "name.txt";
  test::write_text(real, "real\n");
  test::write_text(decoy, "decoy\n");
  // Runs git directly, outside the application, so the repository is set up and inspected
  // independently of the commands under test. `-e` stops a script at its first failing command,
  // and the identity variables let the commit work on a machine with no git user configured.
  auto git = [&](std::string script) {
    ProcessSpec spec;
    spec.argv = {"sh", "-ec", script};
    spec.cwd = project;
    spec.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"},
                    {"GIT_AUTHOR_NAME", "A"},
                    {"GIT_AUTHOR_EMAIL", "a@b.test"},
                    {"GIT_COMMITTER_NAME", "A"},
                    {"GIT_COMMITTER_EMAIL", "a@b.test"}};
    auto ran = run_process(spec);
    EXPECT_TRUE(ran && ran->success()) << script;
    return ran ? ran->out : std::string();
  };
  // Both files are committed, so the later edits to each are changes git can show, stage and
  // discard.
  git("git init -q . && git add -A && git commit -qm first");
  const std::string root = project.string();
  ASSERT_TRUE(call(app, shell, "project_open", {{"path", root}}));
  const std::string name = "lit\\name.txt";
  // Adds the root to the arguments and expects success; on failure it returns an empty string, so
  // the test goes on to its next check.
  auto ok = [&](const std::string& command, Json args) {
    args["root"] = root;
    auto answer = call(app, shell, command, args);
    EXPECT_TRUE(answer) << command << ": " << answer.error();
    return answer ? answer_to_text(*answer) : std::string();
  };

  // Reads.
  EXPECT_EQ(ok("fs_read_text", {{"path", name}}), "\"real\\n\"");
  // This is base64 for the five bytes of "real\n"; the range read below asks for four, giving r,
  // e, a, l as 114, 101, 97, 108 without the newline.
  EXPECT_EQ(ok("fs_read_base64", {{"path", name}}), "\"cmVhbAo=\"");
  EXPECT_NE(ok("fs_read_text_view", {{"path", name}}).find("real"), std::string::npos);
  EXPECT_EQ(ok("fs_read_range", {{"path", name}, {"offset", 0}, {"length", 4}}),
            R"({"bytes":[114,101,97,108],"subtype":null})");
  EXPECT_TRUE(call(app, shell, "fs_sniff", {{"root", root}, {"path", name}}));
  EXPECT_EQ(ok("fs_exists", {{"path", "lit\\name.txt"}}), "true");
  // This file exists only inside the folder lit. If the backslash were turned into a slash, the
  // next check would answer true.
  test::write_text(project / "lit" / "only-below.txt", "x");
  EXPECT_EQ(ok("fs_exists", {{"path", "lit\\only-below.txt"}}), "false");

  // Git: a diff, staging and discarding of that one file.
  test::write_text(real, "real changed\n");
  test::write_text(decoy, "decoy changed\n");
  // Both files have changed by now, so a diff that took in the wrong path would contain the word
  // "decoy".
  const std::string diff = ok("git_diff", {{"repo", ""}, {"spec", {{"kind", "worktree"}, {"path", name}}}});
  EXPECT_NE(diff.find("real changed"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("decoy"), std::string::npos) << diff;
  ok("git_op", {{"repo", ""}, {"op", {{"op", "stage"}, {"paths", {name}}}}});
  // With `-z` git ends each name with a NUL and leaves it unquoted; without it the backslash would
  // come out escaped. The comparison also proves that nothing else was staged.
  EXPECT_EQ(git("git diff --cached --name-only -z"), name + std::string(1, '\0'));
  // Unstaging first puts the committed text back in the index, so the discard has only "real\n" to
  // return to. The decoy keeps its edit throughout.
  ok("git_op", {{"repo", ""}, {"op", {{"op", "unstage"}, {"paths", {name}}}}});
  ok("git_op", {{"repo", ""}, {"op", {{"op", "discard"}, {"paths", {name}}}}});
  EXPECT_EQ(test::read_text(real), "real\n");
  EXPECT_EQ(test::read_text(decoy), "decoy changed\n");

  // Writes, new files and folders, a rename, the trash and back: all at the top of the project.
  ok("fs_write_text", {{"path", name}, {"content", "written"}});
  EXPECT_EQ(test::read_text(real), "written");
  ok("fs_create_file", {{"path", "lit\\fresh.txt"}, {"content", "fresh"}});
  EXPECT_EQ(test::read_text(project / "lit\\fresh.txt"), "fresh");
  ok("fs_create_dir", {{"path", "lit\\made"}});
  EXPECT_TRUE(std::filesystem::is_directory(project / "lit\\made"));
  // The data is base64 for "bytes". The file lands inside the folder whose own name is lit\made,
  // so dir and name are joined by a real separator.
  ok("fs_write_bytes", {{"dir", "lit\\made"}, {"name", "b.bin"}, {"data", "Ynl0ZXM="}});
  EXPECT_EQ(test::read_text(project / "lit\\made" / "b.bin"), "bytes");
  // From here each step works on the result of the one before: the file just written is renamed,
  // trashed under its new name and brought back by that same path.
  ok("fs_rename", {{"from", name}, {"to", "lit\\renamed.txt"}});
  EXPECT_FALSE(std::filesystem::exists(real));
  EXPECT_EQ(test::read_text(project / "lit\\renamed.txt"), "written");
  ok("fs_trash", {{"path", "lit\\renamed.txt"}});
  EXPECT_FALSE(std::filesystem::exists(project / "lit\\renamed.txt"));
  ok("fs_untrash", {{"path", "lit\\renamed.txt"}});
  EXPECT_EQ(test::read_text(project / "lit\\renamed.txt"), "written");

  // The folder lit kept exactly what it had.
  std::set<std::string> below;
  for (const auto& entry : std::filesystem::directory_iterator(project / "lit")) {
    below.insert(entry.path().filename().string());
  }
  // An exact set, so a fresh.txt, made or renamed.txt that strayed into lit would show up here.
  EXPECT_EQ(below, (std::set<std::string>{"name.txt", "only-below.txt"}));
  EXPECT_EQ(test::read_text(decoy), "decoy changed\n");
  // Texts that begin with a backslash, absolute elsewhere, stay refused ("C:\\x" is a name like any other here).
  for (const char* outside : {"\\lit", "\\\\server\\share\\x"}) {
    EXPECT_EQ(call(app, shell, "fs_read_text", {{"root", root}, {"path", outside}}).error(), "path outside project")
        << outside;
  }
  EXPECT_TRUE(call(app, shell, "project_close", {{"root", root}}));
}

TEST(RouterUnit, RoutesByPrefixAndRefusesDuplicates) {
  Router router;
  // Makes a body that ignores its context and arguments and answers with a fixed text. None of
  // these bodies is run in this test; only the names matter.
  auto body = [](std::string answer) {
    return [answer](const CallContext&, const Json&) -> CommandResult { return Json(answer); };
  };
  router.add({{"app_menu_items", CommandMode::kInline, body("window table")},
              {"git_status", CommandMode::kInline, body("git")},
              {"fs_read", CommandMode::kInline, body("lib")}});
  // The group follows from the name alone: window_list and updates_check were never added to the
  // router. "gitx" starts with git but lacks the underscore, and falls to the kLib group.
  EXPECT_EQ(route_group("app_menu_items"), RouteGroup::kWindow);
  EXPECT_EQ(route_group("window_list"), RouteGroup::kWindow);
  EXPECT_EQ(route_group("updates_check"), RouteGroup::kUpdates);
  EXPECT_EQ(route_group("gitx"), RouteGroup::kLib);
  ASSERT_NE(router.find("app_menu_items"), nullptr);
  EXPECT_EQ(router.find("git_statuS"), nullptr);
  // Registering a name twice throws instead of replacing the earlier body.
  EXPECT_THROW(router.add({{"fs_read", CommandMode::kInline, body("again")}}), std::logic_error);
}

TEST(RouterUnit, SpawnedAndThrowingBodiesAnswerOnce) {
  // The slow body waits until the others have answered, so the order does not depend on the machine's load.
  std::promise<void> others_answered;
  // A shared_future can be copied, so the body captures its own copy by value.
  std::shared_future<void> others = others_answered.get_future().share();
  Router router;
  router.add({{"slow_one", CommandMode::kSpawned,
               [others](const CallContext&, const Json&) -> CommandResult {
                 // Bounded, so that a lost answer from the others shows up as a wrong order and
                 // not as a hang.
                 others.wait_for(std::chrono::seconds(5));
                 return Json("slow");
               }},
              {"fast_one", CommandMode::kInline,
               [](const CallContext&, const Json&) -> CommandResult { return Json("fast"); }},
              {"throws", CommandMode::kSpawned,
               [](const CallContext&, const Json&) -> CommandResult { throw std::runtime_error("boom"); }}});
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> all;
  // May be called from several threads, hence the lock. The second answer releases the slow body
  // and the third ends the wait below, so the expected order is fast, the error of throws, then
  // slow.
  auto record = [&](CommandResult r) {
    std::lock_guard lock(mutex);
    order.push_back(r ? r->get<std::string>() : r.error());
    if (order.size() == 2) others_answered.set_value();
    if (order.size() == 3) all.set_value();
  };
  // The null pointers are fine here because the three bodies ignore their context.
  CallContext context{"main", nullptr, nullptr};
  EXPECT_TRUE(router.invoke(context, "slow_one", Json::object(), record));
  EXPECT_TRUE(router.invoke(context, "fast_one", Json::object(), record));
  // invoke returns true even though this body throws; the failure arrives only through the
  // callback.
  EXPECT_TRUE(router.invoke(context, "throws", Json::object(), record));
  // Longer than the slow body's own limit of 5 seconds, so that even if it times out its answer
  // arrives and the order can be checked.
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The inline body answers within its invoke call, before throws is even started, so the first
  // place is certain.
  EXPECT_EQ(order.front(), "fast");
  EXPECT_EQ(order.back(), "slow");
  EXPECT_EQ(order[1], "command throws failed: task panicked: boom");
}

}  // namespace
}  // namespace q7
