// The real program's mode choice, seen from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "support/test_env.h"
#include "util/process.h"

namespace q7 {
namespace {

// Runs a program to its end, for at most 20 seconds. If the run itself fails, the test is marked
// failed and the caller goes on with an empty result, so callers need no check of their own.
ProcessOutput run_program(const std::filesystem::path& program, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {program.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = std::chrono::seconds(20);
  auto out = run_process(spec);
  EXPECT_TRUE(out) << out.error().message;
  return out.value_or(ProcessOutput{});
}

TEST(ProgramEntry, SheetWorkerSwitchNeedsVersionOne) {
  // A missing version and a wrong one must end alike: exit code 2 and nothing on either stream.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--q7-sheet-worker"}, std::vector<std::string>{"--q7-sheet-worker", "2"}}) {
    auto out = run_program(test::desktop_binary(), args);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.out, "");
  }
}

TEST(ProgramEntry, ClientRunsExitWithTheClientsCode) {
  for (auto program : {test::client_binary(), test::desktop_binary()}) {
    auto out = run_program(program, {"status"});
    EXPECT_NE(out.exit_code, 0) << program;
    // Zero means the program ended by itself. A crash would also fail to give a clean exit code,
    // so the signal is checked separately.
    EXPECT_EQ(out.term_signal, 0);
  }
}

std::string lowered(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(ProgramEntry, ClientProgramLoadsNoWindowLibrary) {
  ProcessSpec spec;
  // ldd also lists the libraries that other libraries pull in, so an indirect dependency on a
  // window library is caught too.
  spec.argv = {"ldd", test::client_binary().string()};
  spec.timeout = std::chrono::seconds(20);
  auto out = run_process(spec);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->exit_code, 0) << out->err;
  std::string libraries = lowered(out->out);
  // The listing is a real one: the C library is always there.
  ASSERT_NE(libraries.find("libc.so"), std::string::npos) << out->out;
  // Parts of names in lower case, searched in the lowered listing, so versions and capitals in the
  // real file names do not matter.
  for (const char* window_library : {"libgtk", "libgdk-3", "libwebkit", "libjavascriptcore", "libsoup"}) {
    EXPECT_EQ(libraries.find(window_library), std::string::npos) << window_library << " in\n" << out->out;
  }
  EXPECT_FALSE(std::filesystem::is_symlink(test::client_binary()));
}

// A copy of q7-desktop in a folder of its own, so the program next to it can be a stand-in.
class DesktopHandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = dir_ / "q7-desktop";
    std::error_code ec;
    // A hard link saves copying the binary but cannot cross file systems, so a temp folder on
    // another one gets a copy instead.
    std::filesystem::create_hard_link(test::desktop_binary(), desktop_, ec);
    if (ec) {
      ASSERT_TRUE(std::filesystem::copy_file(test::desktop_binary(), desktop_, ec)) << ec.message();
    }
  }
  // The stand-in client echoes the words it was given, one a line.
  void add_echo_client() {
    test::write_text(dir_ / "q7", "#!/bin/sh\nprintf '%s\\n' \"$@\"\nexit 7\n");
    std::filesystem::permissions(dir_ / "q7", std::filesystem::perms::owner_all);
  }
  test::TempDir dir_;
  std::filesystem::path desktop_;
};

TEST_F(DesktopHandOff, ClientAndMcpRunsGoToTheClientProgramNextToIt) {
  add_echo_client();
  struct Case {
    std::vector<std::string> args;
    std::string words;
  };
  // `ctl` and `cli` are removed before the hand-over, while other words pass unchanged. For `ctl`
  // alone no words remain, and the shell's printf then prints its format once with an empty
  // string, which gives the single line end.
  const Case cases[] = {
      {{"ctl", "status"}, "status\n"},
      {{"cli", "run", "app.info", "x=1"}, "run\napp.info\nx=1\n"},
      {{"git.status", "--json"}, "git.status\n--json\n"},
      {{"status"}, "status\n"},
      {{"mcp"}, "mcp\n"},
      {{"ctl"}, "\n"},
  };
  for (const auto& c : cases) {
    auto out = run_program(desktop_, c.args);
    EXPECT_EQ(out.exit_code, 7) << c.args[0] << ": " << out.err;
    EXPECT_EQ(out.out, c.words) << c.args[0];
  }
  // Desktop and worker runs stay in q7-desktop.
  auto worker = run_program(desktop_, {"--q7-sheet-worker", "2"});
  EXPECT_EQ(worker.exit_code, 2);
  EXPECT_EQ(worker.out, "");
}

TEST_F(DesktopHandOff, WithoutTheClientProgramTheClientRunsInProcess) {
  auto out = run_program(desktop_, {"ctl", "--version"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, run_program(test::client_binary(), {"--version"}).out);
  EXPECT_TRUE(out.out.starts_with("q7 ")) << out.out;
}

TEST(ProgramEntry, RenamedClientProgramHandsDesktopRunsToTheDesktop) {
  test::TempDir dir;
  // The copy has a name other than q7 and starts with no q7-desktop beside it.
  auto client = dir / "q7-light";
  std::filesystem::copy_file(test::client_binary(), client);
  // Alone, it says what is missing instead of starting a window.
  auto alone = run_program(client, {"notes.md"});
  EXPECT_EQ(alone.exit_code, 2);
  EXPECT_NE(alone.err.find("q7-desktop"), std::string::npos) << alone.err;
  // Its client words still run in it.
  EXPECT_EQ(run_program(client, {"--version"}).exit_code, 0);
  test::write_text(dir / "q7-desktop", "#!/bin/sh\nprintf 'desktop %s\\n' \"$@\"\n");
  std::filesystem::permissions(dir / "q7-desktop", std::filesystem::perms::owner_all);
  auto handed = run_program(client, {"notes.md"});
  EXPECT_EQ(handed.exit_code, 0) << handed.err;
  EXPECT_EQ(handed.out, "desktop notes.md\n");
}

}  // namespace
}  // namespace q7
