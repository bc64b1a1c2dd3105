/*
 * Pins how an argument list becomes a start mode plus the words handed to the client. Three of the
 * tests call the decision functions directly, with a lambda answering whether a file exists, so
 * they touch no disk. The last one starts the real desktop binary in a temporary folder, which
 * covers the lookup that the lambdas replace.
 */
#include "cli/entry.h"

#include <gtest/gtest.h>

#include <set>

#include "support/test_env.h"
#include "util/process.h"

namespace q7::cli {
namespace {

// `args` includes the program name at index 0, because the name alone can decide the mode. `words`
// is what remains for the client, so it stays empty in the desktop and MCP rows.
struct Case {
  std::vector<std::string> args;
  EntryMode mode;
  std::vector<std::string> words;
};

TEST(EntryDecision, Table) {
  // No row passes either name exactly, so a row's result comes from the shape of its words.
  // `browser.pdf-exists` is a near miss for `browser.pdf`, which must still reach the client.
  const std::set<std::string> existing = {"browser.pdf-exists", "notes"};
  auto exists = [&](const std::string& p) { return existing.contains(p); };
  const Case cases[] = {
      // A program named q7 is always the client, whatever the words.
      {{"/usr/bin/q7"}, EntryMode::kClient, {}},
      {{"/usr/bin/q7", "notes.md"}, EntryMode::kClient, {"notes.md"}},
      {{"C:/bin/q7.exe", "--foo"}, EntryMode::kClient, {"--foo"}},
      {{"/usr/bin/Q7"}, EntryMode::kDesktop, {}},
      {{"/usr/bin/q7.cmd.exe"}, EntryMode::kDesktop, {}},
      {{"q7-desktop"}, EntryMode::kDesktop, {}},
      {{"q7-desktop", "mcp"}, EntryMode::kMcp, {}},
      {{"q7-desktop", "mcp", "--nosuch"}, EntryMode::kClient, {"mcp", "--nosuch"}},
      {{"q7-desktop", "ctl"}, EntryMode::kClient, {}},
      {{"q7-desktop", "ctl", "status"}, EntryMode::kClient, {"status"}},
      {{"q7-desktop", "cli", "run", "x"}, EntryMode::kClient, {"run", "x"}},
      {{"q7-desktop", "status"}, EntryMode::kClient, {"status"}},
      {{"q7-desktop", "-h"}, EntryMode::kClient, {"-h"}},
      {{"q7-desktop", "--version"}, EntryMode::kClient, {"--version"}},
      {{"q7-desktop", "session-start"}, EntryMode::kClient, {"session-start"}},
      // Dotted action ids.
      {{"q7-desktop", "git.status", "--json"}, EntryMode::kClient, {"git.status", "--json"}},
      {{"q7-desktop", "settings.get"}, EntryMode::kClient, {"settings.get"}},
      {{"q7-desktop", "browser.open"}, EntryMode::kClient, {"browser.open"}},
      {{"q7-desktop", "ai.ask"}, EntryMode::kClient, {"ai.ask"}},
      {{"q7-desktop", "browser.pdf"}, EntryMode::kClient, {"browser.pdf"}},
      {{"q7-desktop", "git.log"}, EntryMode::kClient, {"git.log"}},
      {{"q7-desktop", "Git.status"}, EntryMode::kDesktop, {}},
      {{"q7-desktop", "app.foo_bar"}, EntryMode::kDesktop, {}},
      {{"q7-desktop", "ai."}, EntryMode::kDesktop, {}},
      {{"q7-desktop", "readme"}, EntryMode::kDesktop, {}},
      // File names open in the application.
      {{"q7-desktop", "notes.md"}, EntryMode::kDesktop, {}},
      {{"q7-desktop", "report.PDF"}, EntryMode::kDesktop, {}},
      {{"q7-desktop", "data.json"}, EntryMode::kDesktop, {}},
      {{"q7-desktop", "--foo"}, EntryMode::kDesktop, {}},
      {{"q7-desktop", "-x"}, EntryMode::kDesktop, {}},
      {{"q7-desktop", "git/status"}, EntryMode::kDesktop, {}},
      {{"q7-desktop", "git\\status"}, EntryMode::kDesktop, {}},
      {{"q7-desktop", "--q7-sheet-worker", "1"}, EntryMode::kDesktop, {}},
  };
  for (const auto& c : cases) {
    auto decision = decide_entry(c.args, exists);
    // Labels a failure with the first word, or with the program name when there is none:
    // `git.status` for the row that also passes `--json`.
    std::string label = c.args.size() > 1 ? c.args[1] : c.args[0];
    EXPECT_EQ(decision.mode, c.mode) << label;
    EXPECT_EQ(decision.words, c.words) << label;
  }
}

TEST(EntryDecision, ExistingFileWinsOverActionId) {
  std::vector<std::string> args = {"q7-desktop", "browser.pdf"};
  // The table sends `browser.pdf` to the client; here the predicate says yes to any path, and that
  // alone turns it into a desktop start.
  EXPECT_EQ(decide_entry(args, [](const std::string&) { return true; }).mode, EntryMode::kDesktop);
  std::vector<std::string> id = {"q7-desktop", "git.status"};
  // This predicate knows one exact string, so the word has to reach it unchanged.
  EXPECT_EQ(decide_entry(id, [](const std::string& p) { return p == "git.status"; }).mode, EntryMode::kDesktop);
}

TEST(EntryDecision, KnownFileExtensionsIgnoreAsciiCase) {
  for (const char* ext : {"md", "MD", "Json", "ipynb", "dxf"}) EXPECT_TRUE(is_known_file_extension(ext)) << ext;
  // `mdx` begins with the known `md`, so the whole extension has to match.
  for (const char* ext : {"status", "exe", "mdx", ""}) EXPECT_FALSE(is_known_file_extension(ext)) << ext;
}

TEST(EntryDecision, ExistingFileIsLookedUpInTheWorkingFolder) {
  test::TempDir dir;
  test::write_text(dir / "git.status", "");
  ProcessSpec spec;
  spec.argv = {test::desktop_binary().string(), "git.status"};
  // The argument is relative, so it names the file just written only if the child runs in this
  // folder; elsewhere `git.status` would count as an action id.
  spec.cwd = dir.path();
  spec.timeout = std::chrono::seconds(20);
  auto out = run_process(spec);
  ASSERT_TRUE(out);
  // A desktop run, not the client.
  EXPECT_EQ(out->err.find("command-line client"), std::string::npos) << out->err;
}

}  // namespace
}  // namespace q7::cli
