#include "core/headless.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_dirs.h"
#include "support/test_env.h"
#include "util/json.h"
#include "util/process.h"

namespace q7 {
namespace {

ProcessOutput run(ProcessSpec spec) {
  spec.timeout = std::chrono::seconds(20);
  auto out = run_process(spec);
  EXPECT_TRUE(out) << out.error().message;
  return out.value_or(ProcessOutput{});
}

ProcessOutput run_desktop(std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {test::desktop_binary().string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env_set = std::move(env);
  return run(std::move(spec));
}

std::string env_or(const char* name, const char* fallback = "<unset>") {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

TEST(HeadlessHome, GivenHomeIsCreatedCanonicalAndAnnounced) {
  test::TempDir dir;
  auto out = run_desktop({{"Q7_HEADLESS", "1"}, {"Q7_HEADLESS_HOME", (dir / "a/../new-home").string()}},
                         {"--q7-sheet-worker", "0"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.err, "q7 headless: home " + std::filesystem::canonical(dir / "new-home").string() + "\n");
}

TEST(HeadlessFlag, ValuesThatCount) {
  struct Case {
    const char* value;
    bool headless;
  } cases[] = {{"1", true}, {"false", true}, {"no", true}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    test::TempDir dir;
    auto out =
        run_desktop({{"Q7_HEADLESS", c.value}, {"Q7_HEADLESS_HOME", dir.path().string()}}, {"--q7-sheet-worker", "2"});
    EXPECT_EQ(out.exit_code, 2) << c.value;
    EXPECT_EQ(!out.err.empty(), c.headless) << "Q7_HEADLESS=" << c.value << " stderr: " << out.err;
  }
}

TEST(HeadlessHome, TemporaryHomeIsMadePrivate) {
  test::TempDir tmp;
  ProcessSpec spec;
  // exec keeps the shell's process id, so the folder name is known in advance.
  spec.argv = {"sh", "-c", "echo $$; exec \"$0\" --q7-sheet-worker 0", test::desktop_binary().string()};
  spec.env_set = {{"Q7_HEADLESS", "1"}, {"TMPDIR", tmp.path().string()}};
  auto out = run(spec);
  std::filesystem::path made = tmp / ("q7-headless-" + out.out.substr(0, out.out.find('\n')));
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0) << out.err;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(out.err, "q7 headless: home " + made.string() + "\n");
}

TEST(HeadlessHome, RefusesALinkPlantedAtThePredictableName) {
  test::TempDir tmp;
  test::TempDir elsewhere;
  ProcessSpec spec;
  spec.argv = {"sh",
               "-c",
               "ln -s \"$1\" \"$2/q7-headless-$$\"; exec \"$0\" --q7-sheet-worker 0",
               test::desktop_binary().string(),
               elsewhere.path().string(),
               tmp.path().string()};
  spec.env_set = {{"Q7_HEADLESS", "1"}, {"TMPDIR", tmp.path().string()}};
  auto out = run(spec);
  EXPECT_EQ(out.exit_code, 101) << out.err;
  EXPECT_NE(out.err.find("is not a folder"), std::string::npos) << out.err;
}

// prepare_headless_home changes this process's environment and records a set-once value: run each case in
// a child process.
class HeadlessPrepare : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HeadlessPrepare, MovesHomeAndKeepsTheFirstRealHome) {
  test::TempDir dir;
  auto check = [&] {
    ::setenv("HOME", "/home/real", 1);
    ::unsetenv("Q7_REAL_HOME");
    ::unsetenv("Q7_CONTROL_DIR");
    ::setenv("Q7_HEADLESS_HOME", (dir / "h").c_str(), 1);
    auto home = prepare_headless_home();
    std::string h = (dir / "h").string();
    bool ok = home && *home == h && headless_home() == *home && env_or("HOME") == h &&
              env_or("CFFIXED_USER_HOME") == h && env_or("Q7_REAL_HOME") == "/home/real" &&
              env_or("Q7_SECRETS_BACKEND") == "file" && env_or("Q7_CONTROL_DIR") == h + "/control";
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "q7 headless: home ");
}

TEST_F(HeadlessPrepare, AppFoldersLiveUnderTheHeadlessHomeUnlessTheCallerChoseThem) {
  test::TempDir dir;
  auto check = [&] {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: does not count as chosen
    ::setenv("XDG_STATE_HOME", "/chosen/state", 1);
    ::setenv("Q7_HEADLESS_HOME", dir.path().c_str(), 1);
    auto home = prepare_headless_home();
    std::string h = dir.path().string();
    bool ok = home && env_or("XDG_CONFIG_HOME") == h + "/.config" && env_or("XDG_DATA_HOME") == h + "/.local/share" &&
              env_or("XDG_CACHE_HOME") == h + "/.cache" && env_or("XDG_STATE_HOME") == "/chosen/state" &&
              app_config_dir() == dir / ".config/com.vellumcore.q7" &&
              app_data_dir() == dir / ".local/share/com.vellumcore.q7" &&
              app_cache_dir() == dir / ".cache/com.vellumcore.q7";
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HeadlessPrepare, LeavesCallerValuesAlone) {
  test::TempDir dir;
  auto check = [&] {
    ::unsetenv("HOME");
    ::setenv("Q7_REAL_HOME", "/first", 1);
    ::setenv("Q7_CONTROL_DIR", "/elsewhere/control", 1);
    ::setenv("Q7_HEADLESS_HOME", dir.path().c_str(), 1);
    std::string config = env_or("XDG_CONFIG_HOME");  // the test's own folders, all absolute
    std::string data = env_or("XDG_DATA_HOME");
    auto home = prepare_headless_home();
    bool ok = home && env_or("Q7_REAL_HOME") == "/first" && env_or("Q7_CONTROL_DIR") == "/elsewhere/control" &&
              env_or("HOME") == dir.path().string() && env_or("XDG_CONFIG_HOME") == config &&
              env_or("XDG_DATA_HOME") == data;
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HeadlessPrepare, MarkerIsCompactInDeclaredOrderAndPrivate) {
  test::TempDir dir;
  auto check = [&] {
    ::setenv("Q7_HEADLESS", "1", 1);
    ::setenv("Q7_HEADLESS_HOME", dir.path().c_str(), 1);
    ::unsetenv("Q7_CONTROL_DIR");
    auto home = prepare_headless_home();
    ::unsetenv("Q7_CONTROL_DIR");  // removed before a rewrite: controlDir becomes null
    write_headless_marker({"main"});
    std::string expected = "{\"controlDir\":null,\"home\":\"" + dir.path().string() +
                           "\",\"pid\":" + std::to_string(::getpid()) + ",\"windows\":[\"main\"]}";
    std::string text = test::read_text(dir / "headless.json");
    if (text != expected) {
      fprintf(stderr, "marker: %s\n", text.c_str());
      std::exit(1);
    }
    struct stat st {};
    bool private_file = ::stat((dir / "headless.json").c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
    std::exit(is_headless() && home && private_file ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(HeadlessMarker, NothingWhenNotHeadless) {
  write_headless_marker({});
  EXPECT_FALSE(headless_home());
  EXPECT_FALSE(is_headless());
}

}  // namespace
}  // namespace q7
