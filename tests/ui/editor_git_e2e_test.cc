// The editor, git view and file tree in the real window: q7-desktop under xvfb-run, driven by real X input events
// (xdotool on the desktop's own display): open a repository, edit and save a file, see and stage its change (or
// one hunk), commit it; a file changed on disk while it is open; the file tree's changes and a file manager's
// drop; the keyboard's regions, dictation and updates in Settings, and the light and dark looks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_fixture.h"
#include "desktop_process.h"
#include "display_env.h"
#include "support/test_env.h"
#include "util/process.h"
#include "window_case.h"

namespace q7 {
namespace {

using nlohmann::json;
using test::DesktopProcess;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EditorGitE2E : public test::WindowCase {
 protected:
  void prepare() override {
    project_ = dir_ / "repo";
    fs::create_directories(project_);
    test::write_text(project_ / "notes.txt", "first line\n");
    git({"init", "-q", "-b", "main"});
    git({"add", "notes.txt"});
    git({"commit", "-q", "-m", "Start"});
    // The repository's own identity: the desktop's private HOME has none.
    git({"config", "user.name", "Tester"});
    git({"config", "user.email", "t@example.com"});
    // A stand-in for VS Code on the desktop's PATH: "open with" hands it the file's path, which it writes down.
    test::write_text(dir_ / "bin/code", "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\n");
    fs::permissions(dir_ / "bin/code", fs::perms::owner_all);
  }
  test::DisplayEnv desktop_env() override {
    auto env = test::private_desktop_env();
    env.emplace_back("PATH", (dir_ / "bin").string() + ":" + env_value("PATH").value_or("/usr/bin:/bin"));
    return env;
  }

  // Clicks the middle (or with kEnd the right edge) of the first element that `selector` finds with the pointer.
  bool click(const std::string& selector, Spot spot = Spot::kMiddle) { return click_with(selector, {.spot = spot}); }

  void open_project() { open_project_until("document.querySelector('#git .branch button')"); }

  // Opens the project and its file notes.txt from the file list.
  void open_notes() {
    open_project();
    ASSERT_TRUE(click("#tree button.file[title='notes.txt']")) << "the file list never showed notes.txt";
    ASSERT_TRUE(until("document.querySelector('.q7-editor .cm-content')?.textContent.includes('first line')"))
        << "the editor never showed the file";
  }

  std::string editor_text() {
    return page("return document.querySelector('.q7-editor .cm-content')?.innerText ?? '';").get<std::string>();
  }
};

TEST_F(EditorGitE2E, EditSaveStageAndCommitThroughTheWindow) {
  open_notes();
  ASSERT_TRUE(click(".q7-editor .cm-line", Spot::kEnd));
  key("ctrl+End");
  ASSERT_TRUE(typed(".q7-editor .cm-content", "added by q7"));
  key("Return");
  ASSERT_TRUE(until("document.querySelector('.q7-editor .ed-tab.active .ed-dirty')")) << "no dirty mark after typing";
  key("ctrl+s");
  ASSERT_TRUE(until("!document.querySelector('.q7-editor .ed-dirty')")) << "the tab stayed dirty after Ctrl+S";
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), "first line\nadded by q7\n");

  // The change under "Unstaged", in words, with its diff.
  ASSERT_TRUE(click("#git .branch button"));
  const std::string unstaged = ".q7-git [data-group=unstaged] [data-change='unstaged:notes.txt']";
  ASSERT_TRUE(until("document.querySelector(\"" + unstaged + "\")")) << "notes.txt is not listed as unstaged";
  // The view names the repository it shows.
  EXPECT_EQ(page("return document.querySelector('.q7-git .git-repo:not([hidden])')?.textContent;"), json("repo"));
  auto row = page("return document.querySelector(\"" + unstaged + "\").textContent;").get<std::string>();
  EXPECT_NE(row.find("modified"), std::string::npos) << row;
  EXPECT_EQ(row.find("M."), std::string::npos) << row;
  ASSERT_TRUE(click(unstaged));
  EXPECT_TRUE(until(
      "document.querySelector('.q7-git .git-diff .cm-mergeView .cm-changedLine')?.textContent.includes('added by q7')"))
      << "the diff does not show the added line";

  ASSERT_TRUE(click(".q7-git button[aria-label='Stage notes.txt']"));
  ASSERT_TRUE(until("document.querySelector(\".q7-git [data-change='staged:notes.txt']\")"))
      << "notes.txt was not staged";
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "notes.txt\n");

  ASSERT_TRUE(click(".q7-git .git-commit textarea"));
  ASSERT_TRUE(typed(".q7-git .git-commit textarea", "Add a line from the editor"));
  ASSERT_TRUE(until("!document.querySelector('.q7-git .git-commit-button').disabled"));
  ASSERT_TRUE(click(".q7-git .git-commit-button"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-changes')?.textContent.includes('No changes.')"))
      << "the change is still listed after the commit: "
      << page("return document.querySelector('.q7-git')?.innerText;").dump();
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Add a line from the editor\n");
  EXPECT_EQ(git({"show", "HEAD:notes.txt"}), "first line\nadded by q7\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "");

  // A new message for the last commit.
  ASSERT_TRUE(click(".q7-git .git-commit input[type=checkbox]"));
  ASSERT_TRUE(click(".q7-git .git-commit textarea"));
  ASSERT_TRUE(typed(".q7-git .git-commit textarea", "Add one line from the editor"));
  ASSERT_TRUE(click(".q7-git .git-commit-button"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-progress')?.textContent.includes('Amended')"))
      << text_of(".q7-git .git-progress");
  EXPECT_EQ(git({"log", "--format=%s"}), "Add one line from the editor\nStart\n");

  // A change thrown away, after the question.
  test::write_text(project_ / "notes.txt", "first line\nadded by q7\nscratch\n");
  ASSERT_TRUE(click(".q7-git button[aria-label='Discard notes.txt']"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-question')?.textContent.includes('cannot be brought back')"));
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), "first line\nadded by q7\nscratch\n")
      << "nothing is thrown away before the answer";
  ASSERT_TRUE(click(".q7-git .git-question button[data-answer=discard]"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-changes')?.textContent.includes('No changes.')"));
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), "first line\nadded by q7\n");
}

// A file whose name is not valid UTF-8 shows as text and is staged, unstaged and deleted with its own bytes.
TEST_F(EditorGitE2E, ANameThatIsNotUtf8IsStagedThroughTheWindow) {
  const std::string name = "caf\xFF.txt", shown = "caf\uFFFD.txt";
  test::write_text(project_ / name, "new\n");
  open_project();
  ASSERT_TRUE(click("#git .branch button"));
  const std::string untracked = ".q7-git [data-change='untracked:" + shown + "']";
  const std::string staged = ".q7-git [data-change='staged:" + shown + "']";
  ASSERT_TRUE(until("document.querySelector(" + json(untracked).dump() + ")")) << "the file is not listed";
  // Its diff is asked for by the name's exact form: the text form names no file of git's.
  ASSERT_TRUE(click(untracked));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-diff')?.textContent.includes('new')"))
      << text_of(".q7-git .git-diff");
  ASSERT_TRUE(click(".q7-git button[aria-label='Stage " + shown + "']"));
  ASSERT_TRUE(until("document.querySelector(" + json(staged).dump() + ")"))
      << "the file was not staged: " << text_of(".q7-git .git-progress");
  EXPECT_EQ(git({"diff", "--cached", "--name-only", "-z"}), name + '\0');
  ASSERT_TRUE(click(".q7-git button[aria-label='Unstage " + shown + "']"));
  ASSERT_TRUE(until("document.querySelector(" + json(untracked).dump() + ")")) << text_of(".q7-git .git-progress");
  EXPECT_EQ(git({"diff", "--cached", "--name-only", "-z"}), "");
  ASSERT_TRUE(click(".q7-git button[aria-label='Discard " + shown + "']"));
  ASSERT_TRUE(click(".q7-git .git-question button[data-answer=discard]"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-changes')?.textContent.includes('No changes.')"))
      << text_of(".q7-git .git-progress");
  EXPECT_FALSE(fs::exists(project_ / name));
}

// Pictures, sound and spreadsheets whose names are not UTF-8 (Latin-1 "café") are previewed from their own
// bytes: the picture and the sound through the local-file scheme and the media server, the workbook through
// its reader. The text they are shown by names no file.
TEST_F(EditorGitE2E, PreviewsOfANameThatIsNotUtf8ReadItsBytes) {
  constexpr unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                    0xda, 0x63, 0x64, 0x60, 0xf8, 0x5f, 0x0f, 0x00, 0x02, 0x87, 0x01, 0x80, 0xeb, 0x47,
                                    0xba, 0x92, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  test::write_text(project_ / "caf\xE9.png", std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));
  // Half a second of silence: 8000 samples a second, one channel of 16 bits.
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const uint32_t data = 8000;
  test::write_text(project_ / "caf\xE9.wav",
                   "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + std::string("\x01\0\x01\0", 4) + le32(8000) +
                       le32(16000) + std::string("\x02\0\x10\0", 4) + "data" + le32(data) + std::string(data, '\0'));
  fs::copy_file(fs::path(Q7_SHEET_DATA) / "golden.xlsx", project_ / "caf\xE9.xlsx");
  open_project();
  const auto open = [&](const std::string& name) {
    return click("#tree button.file[title=" + json(name).dump() + "]") &&
           until("document.querySelector('.q7-editor .ed-tab.active')?.textContent.includes(" + json(name).dump() +
                 ")");
  };

  ASSERT_TRUE(open("caf\uFFFD.png"));
  EXPECT_TRUE(until("document.querySelector('.q7-editor .ed-other img')?.naturalWidth === 1"))
      << page("const i = document.querySelector('.q7-editor .ed-other img'); return [i?.src, i?.complete];").dump();

  ASSERT_TRUE(open("caf\uFFFD.wav"));
  EXPECT_TRUE(until("document.querySelector('.q7-editor .ed-other audio')?.readyState >= 1", 30s))
      << page("const a = document.querySelector('.q7-editor .ed-other audio'); return [a?.src, a?.error?.code];")
             .dump();

  ASSERT_TRUE(open("caf\uFFFD.xlsx"));
  EXPECT_TRUE(until("document.querySelector('.q7-editor .ed-sheet-table td')", 60s)) << text_of(".q7-editor .ed-other");
  EXPECT_NE(text_of(".q7-editor .ed-sheet-bar").find("Rows 1–"), std::string::npos)
      << text_of(".q7-editor .ed-sheet-bar");
}

// A `git am` stopped on a conflict and a bisect are named for what they are and ended from the git view, each
// with its own command (git's own refusal of a rebase's abort in the middle of an am is what this once met).
TEST_F(EditorGitE2E, AnAmAndABisectAreEndedFromTheGitView) {
  auto sh = [&](const std::string& script) {
    ProcessSpec spec;
    spec.argv = {"sh", "-ec", script};
    spec.cwd = project_;
    auto ran = run_process(spec);
    EXPECT_TRUE(ran && ran->success()) << script << "\n" << (ran ? ran->err : ran.error().message);
  };
  sh("git checkout -qb side && echo side > notes.txt && git commit -qam side && "
     "git format-patch -q -1 -o ../patches && git checkout -q main && echo main > notes.txt && "
     "git commit -qam main && ! git am -q ../patches/*");
  open_project();
  ASSERT_TRUE(click("#git .branch button"));
  const std::string state = "(document.querySelector('.q7-git .git-state')?.textContent ?? '')";
  ASSERT_TRUE(until(state + ".includes('(git am)')")) << text_of(".q7-git");
  EXPECT_EQ(page("return !!document.querySelector('.q7-git .git-state-end[data-state-op=skip]');"), json(true))
      << "an am can pass over its patch";
  ASSERT_TRUE(click(".q7-git .git-state-end[data-state-op=abort]"));
  ASSERT_TRUE(until("!document.querySelector('.q7-git .git-state')")) << text_of(".q7-git .git-progress");
  EXPECT_FALSE(fs::exists(project_ / ".git/rebase-apply"));
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "main\n");

  // A bisect started meanwhile outside q7 (its refs tell the view), left on an older commit.
  sh("git bisect start HEAD HEAD~1 >/dev/null && git checkout -q HEAD~1");
  ASSERT_TRUE(until(state + ".includes('A bisect is in progress')")) << text_of(".q7-git");
  EXPECT_EQ(text_of(".q7-git .git-state-end"), "End bisect");
  ASSERT_TRUE(click(".q7-git .git-state-end[data-state-op=abort]"));
  ASSERT_TRUE(until("!document.querySelector('.q7-git .git-state')")) << text_of(".q7-git .git-progress");
  EXPECT_FALSE(fs::exists(project_ / ".git/BISECT_LOG"));
  EXPECT_EQ(git({"branch", "--show-current"}), "main\n") << "back where the bisect started";
}

TEST_F(EditorGitE2E, AChangeOnDiskReloadsACleanTabAndAsksAboutADirtyOne) {
  open_notes();
  test::write_text(project_ / "notes.txt", "changed outside\n");
  EXPECT_TRUE(until("document.querySelector('.q7-editor .cm-content')?.textContent.includes('changed outside')", 10s))
      << "the clean tab did not show the new text: " << editor_text();
  EXPECT_FALSE(page("return Boolean(document.querySelector('.q7-editor .ed-dirty'));").get<bool>());

  ASSERT_TRUE(click(".q7-editor .cm-line", Spot::kEnd));
  key("ctrl+End");
  ASSERT_TRUE(typed(".q7-editor .cm-content", "mine"));
  ASSERT_TRUE(until("document.querySelector('.q7-editor .ed-tab.active .ed-dirty')"));
  test::write_text(project_ / "notes.txt", "changed again\n");
  ASSERT_TRUE(until(
      "document.querySelector('.q7-editor .ed-question:not([hidden])')?.textContent.includes('changed on disk')", 10s))
      << "no question for the dirty tab";
  EXPECT_NE(editor_text().find("mine"), std::string::npos) << "the tab's own changes went: " << editor_text();

  ASSERT_TRUE(click(".q7-editor .ed-question button[data-answer=reload]"));
  EXPECT_TRUE(until("document.querySelector('.q7-editor .cm-content')?.textContent.includes('changed again')"));
  EXPECT_TRUE(until("!document.querySelector('.q7-editor .ed-dirty')"));
  EXPECT_EQ(editor_text().find("mine"), std::string::npos);
}

TEST_F(EditorGitE2E, BranchesStashesHistoryAndPushWithItsRefusal) {
  const auto remote = dir_ / "remote.git";
  ProcessSpec bare;
  bare.argv = {"git", "init", "-q", "--bare", "-b", "main", remote.string()};
  ASSERT_TRUE(run_process(bare));
  git({"remote", "add", "origin", remote.string()});
  git({"push", "-q", "-u", "origin", "main"});
  open_project();
  ASSERT_TRUE(click("#git .branch button"));
  ASSERT_TRUE(
      until("document.querySelector('.q7-git .git-branch-name')?.textContent.includes('up to date with origin/main')"))
      << text_of(".q7-git");

  // A new branch, and back.
  ASSERT_TRUE(click(".q7-git [data-section=branches]"));
  ASSERT_TRUE(click(".q7-git .git-branches input"));
  ASSERT_TRUE(typed(".q7-git .git-branches input", "feature"));
  key("Return");
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-branch-name')?.textContent.startsWith('feature')"))
      << text_of(".q7-git");
  EXPECT_EQ(git({"branch", "--show-current"}), "feature\n");
  ASSERT_TRUE(click(".q7-git button[aria-label='Switch to main']"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-branch-name')?.textContent.startsWith('main')"));
  EXPECT_EQ(git({"branch", "--show-current"}), "main\n");

  // A change stashed with a message, then popped.
  test::write_text(project_ / "notes.txt", "first line\nparked\n");
  ASSERT_TRUE(click(".q7-git [data-section=stashes]"));
  ASSERT_TRUE(click(".q7-git .git-stashes input[aria-label='Stash message']"));
  ASSERT_TRUE(typed(".q7-git .git-stashes input[aria-label='Stash message']", "parked work"));
  ASSERT_TRUE(click(".q7-git .git-stashes button[type=submit]"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-stashes li')?.textContent.includes('parked work (on main)')"))
      << text_of(".q7-git");
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), "first line\n");
  ASSERT_TRUE(click(".q7-git button[aria-label='Pop stash@{0}']"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-stashes')?.textContent.includes('No stashes.')"));
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), "first line\nparked\n");

  // The history shows a commit's files and diff.
  git({"commit", "-q", "-am", "Second"});
  ASSERT_TRUE(click(".q7-git [data-section=history]"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-log-entry')?.textContent.startsWith('Second')"))
      << text_of(".q7-git");
  ASSERT_TRUE(click(".q7-git .git-log-entry"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-commit-detail h3')?.textContent === 'Second'"))
      << text_of(".q7-git");
  EXPECT_TRUE(
      until("document.querySelector('.q7-git .git-commit-detail .cm-mergeView')?.textContent.includes('parked')"));
  EXPECT_TRUE(until("document.querySelector('.q7-git .git-commit-files')?.textContent.includes('modified · +1 −0')"))
      << text_of(".q7-git .git-commit-files");

  // Push, with its progress and result; then a push the remote refuses.
  ASSERT_TRUE(click(".q7-git [data-remote=push]"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-progress')?.textContent.includes('Push')"))
      << text_of(".q7-git .git-progress");
  ASSERT_TRUE(until("!document.querySelector('.q7-git [data-remote=push]').disabled", 60s));
  ProcessSpec remote_log;
  remote_log.argv = {"git", "--git-dir", remote.string(), "log", "-1", "--format=%s", "main"};
  auto pushed = run_process(remote_log);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->out, "Second\n") << text_of(".q7-git .git-progress");

  const auto other = dir_ / "other";
  ProcessSpec clone;
  clone.argv = {"git", "clone", "-q", remote.string(), other.string()};
  ASSERT_TRUE(run_process(clone));
  test::write_text(other / "theirs.txt", "theirs\n");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"add", "theirs.txt"},
        {"-c", "user.name=O", "-c", "user.email=o@example.com", "commit", "-q", "-m", "Theirs"},
        {"push", "-q", "origin", "main"}}) {
    ProcessSpec step;
    step.argv = {"git", "-C", other.string()};
    step.argv.insert(step.argv.end(), args.begin(), args.end());
    ASSERT_TRUE(run_process(step));
  }
  test::write_text(project_ / "mine.txt", "mine\n");
  git({"add", "mine.txt"});
  git({"commit", "-q", "-m", "Mine"});
  ASSERT_TRUE(click(".q7-git [data-remote=push]"));
  EXPECT_TRUE(
      until("document.querySelector('.q7-git .git-progress .error')?.textContent.includes(\"the remote has commits you "
            "don't have\")",
            60s))
      << text_of(".q7-git .git-progress");
}

TEST_F(EditorGitE2E, TabsViewersAndTheTextLimits) {
  test::write_text(project_ / "code.py", "def answer():\n    return 42\n");
  test::write_text(project_ / "big.log", std::string(1'100'000, 'x') + "\n");
  test::write_text(project_ / "huge.log", std::string(21 * 1024 * 1024, 'y'));
  std::string png = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
  test::write_text(project_ / "pic.png", png + std::string(64, '\0'));
  std::string wav = "RIFF";
  wav += std::string("\x24\0\0\0", 4) + "WAVEfmt " +
         std::string("\x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0", 20) + "data" + std::string(4, '\0');
  test::write_text(project_ / "sound.wav", wav);
  test::write_text(project_ / "data.db",
                   std::string("SQLite format 3") + std::string(1, '\0') + std::string(2032, '\x07'));
  fs::copy_file(fs::path(Q7_SHEET_DATA) / "golden.xlsx", project_ / "book.xlsx");
  open_project();

  const auto open = [&](const std::string& name) {
    return click("#tree button.file[title='" + name + "']") &&
           until("document.querySelector('.q7-editor .ed-tab.active')?.textContent.includes('" + name + "')");
  };
  // A language's code loads with the first text of that language, and then every language's module loads from
  // the page's own files and gives a highlighting.
  const std::string codemirror = "const cm = await (await import('./view/codemirror.js')).loadCodeMirror(); ";
  EXPECT_EQ(page(codemirror + "return cm.languageLoaded('python');"), json(false));
  ASSERT_TRUE(open("code.py"));
  ASSERT_TRUE(until("document.querySelector('.q7-editor .ed-bar')?.textContent.includes('Python')"))
      << text_of(".q7-editor .ed-bar");
  EXPECT_EQ(page("return document.querySelectorAll('.q7-editor .cm-content .cm-line span').length > 0;"), json(true))
      << "no highlighted words in the Python text";
  EXPECT_EQ(
      page(codemirror +
           "const failed = []; for (const id of cm.LANGUAGE_IDS) { try { const loaded = await cm.loadLanguage(id); "
           "const extension = cm.languageExtension(id); cm.EditorState.create({ doc: 'x', extensions: extension });"
           " if (!loaded || Array.isArray(extension)) failed.push(id); } catch (e) { failed.push(`${id}: ${e}`); }"
           " } return failed;"),
      json::array());

  // Search in the text.
  ASSERT_TRUE(click(".q7-editor .cm-line"));
  key("ctrl+f");
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-editor .cm-search input[name=search]')"))
      << "no search field";
  ASSERT_TRUE(typed(".q7-editor .cm-search input[name=search]", "answer"));
  EXPECT_TRUE(until("document.querySelector('.q7-editor .cm-searchMatch')?.textContent === 'answer'"));
  key("Escape");

  ASSERT_TRUE(open("big.log"));
  EXPECT_TRUE(until(
      "document.querySelector('.q7-editor .ed-note')?.textContent.includes('more than the 1 MB the editor edits')"))
      << text_of(".q7-editor .ed-bar");
  EXPECT_EQ(page("return document.querySelector('.q7-editor .cm-content').getAttribute('aria-readonly');"),
            json("true"));

  // A text over the view limit opens in the large-file view, which pages through all of it (no Save as there:
  // a copy of one window would lose the rest).
  ASSERT_TRUE(open("huge.log"));
  EXPECT_TRUE(
      until("document.querySelector('.q7-editor .ed-large .ed-large-text')?.textContent.startsWith('yyyy')", 60s))
      << text_of(".q7-editor");
  EXPECT_EQ(text_of(".q7-editor").find("Save as"), std::string::npos);

  ASSERT_TRUE(open("pic.png"));
  EXPECT_TRUE(until(
      "document.querySelector('.q7-editor .ed-other img')?.getAttribute('src')?.startsWith('q7asset://localhost/')"));
  EXPECT_NE(text_of(".q7-editor .ed-other").find("PNG image · 72 bytes"), std::string::npos)
      << text_of(".q7-editor .ed-other");

  ASSERT_TRUE(open("sound.wav"));
  // The media player plays only http(s) sources: the q7asset address goes to q7's loopback media server.
  EXPECT_TRUE(until(
      "document.querySelector('.q7-editor .ed-other audio')?.getAttribute('src')?.startsWith('http://127.0.0.1:')"))
      << page("return document.querySelector('.q7-editor .ed-other audio')?.getAttribute('src');").dump();

  ASSERT_TRUE(open("data.db"));
  EXPECT_TRUE(until("document.querySelector('.q7-editor .ed-other')?.textContent.includes('SQLite database · 2 KB')"))
      << text_of(".q7-editor .ed-other");

  ASSERT_TRUE(open("book.xlsx"));
  EXPECT_TRUE(until("document.querySelector('.q7-editor .ed-sheet-table td')", 60s)) << text_of(".q7-editor .ed-other");
  EXPECT_NE(text_of(".q7-editor .ed-sheet-bar").find("Rows 1–"), std::string::npos)
      << text_of(".q7-editor .ed-sheet-bar");

  EXPECT_EQ(page("return document.querySelectorAll('.q7-editor .ed-tab').length;"), json(7));
  // Back to the Python tab with the keyboard, a change, and the question when its tab closes.
  ASSERT_TRUE(click(".q7-editor .ed-tab-name[aria-selected=true]"));
  key("Home");
  ASSERT_TRUE(until("document.querySelector('.q7-editor .ed-tab.active')?.textContent.includes('code.py')"))
      << text_of(".q7-editor .ed-tabs");
  ASSERT_TRUE(click(".q7-editor .cm-line", Spot::kEnd));
  ASSERT_TRUE(typed(".q7-editor .cm-content", "# more"));
  ASSERT_TRUE(click(".q7-editor .ed-tab.active button.close"));
  ASSERT_TRUE(
      until("document.querySelector('.q7-editor .ed-question:not([hidden])')?.textContent.includes('not saved')"));
  ASSERT_TRUE(click(".q7-editor .ed-question button[data-answer=discard]"));
  EXPECT_TRUE(until("document.querySelectorAll('.q7-editor .ed-tab').length === 6"));
  EXPECT_EQ(test::read_text(project_ / "code.py"), "def answer():\n    return 42\n");
}

TEST_F(EditorGitE2E, ANewFileSavedThroughTheSavePanel) {
  open_project();
  ASSERT_TRUE(click("#tree"));
  key("ctrl+n");  // File > New File
  ASSERT_TRUE(until("document.querySelector('.q7-editor .ed-tab.active')?.textContent.startsWith('Untitled-')"))
      << text_of(".q7-editor");
  ASSERT_TRUE(click(".q7-editor .cm-content"));
  ASSERT_TRUE(typed(".q7-editor .cm-content", "hello from a new file"));
  key("ctrl+s");
  // The system's save panel, modal to the window: the name field takes a whole path.
  std::string panel;
  for (int i = 0; i < 300 && panel.empty(); ++i) {
    ProcessSpec search;
    search.argv = {"xdotool", "search", "--onlyvisible", "--name", "^Save$"};
    search.env_set = x_env_;
    auto found = run_process(search);
    if (found && found->success()) std::getline(std::istringstream(found->out), panel);
    if (panel.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(panel.empty()) << "no save panel";
  xdotool({"windowfocus", "--sync", panel});
  key("ctrl+a");
  type((project_ / "fresh.txt").string());
  key("Return");
  ASSERT_TRUE(until("document.querySelector('.q7-editor .ed-tab.active')?.textContent.startsWith('fresh.txt')"))
      << text_of(".q7-editor .ed-tabs");
  EXPECT_TRUE(until("!document.querySelector('.q7-editor .ed-dirty')"));
  EXPECT_EQ(test::read_text(project_ / "fresh.txt"), "hello from a new file");
  // Saved under its project: a later change is written in place, without the panel.
  ASSERT_TRUE(click(".q7-editor .cm-line", Spot::kEnd));
  ASSERT_TRUE(typed(".q7-editor .cm-content", "!", "file!"));
  key("ctrl+s");
  EXPECT_TRUE(until("!document.querySelector('.q7-editor .ed-dirty')"));
  EXPECT_EQ(test::read_text(project_ / "fresh.txt"), "hello from a new file!");
}

TEST_F(EditorGitE2E, OneHunkStagedUnstagedAndDiscardedFromTheDiff) {
  std::string lines;
  for (int i = 1; i <= 30; ++i) lines += "line " + std::to_string(i) + "\n";
  test::write_text(project_ / "notes.txt", lines);
  git({"commit", "-q", "-am", "Thirty lines"});
  std::string edited = lines;
  edited.replace(edited.find("line 2\n"), 7, "line two\n");
  edited.replace(edited.find("line 28\n"), 8, "line twenty-eight\n");
  test::write_text(project_ / "notes.txt", edited);
  open_project();
  ASSERT_TRUE(click("#git .branch button"));
  ASSERT_TRUE(click(".q7-git [data-change='unstaged:notes.txt']"));
  ASSERT_TRUE(until("document.querySelectorAll('.q7-git .git-hunk button[data-hunk]').length === 2"))
      << text_of(".q7-git .git-diff");
  EXPECT_NE(text_of(".q7-git .git-hunk").find("Lines 1–"), std::string::npos) << text_of(".q7-git .git-hunk");
  // Each hunk's buttons sit in the diff just above its change, side by side and inline (where the removed lines
  // come between).
  const std::string lines_below_bars =
      "return [...document.querySelectorAll('.q7-git .git-hunk')].map((bar) => { const b = bar.getBoundingClientRect();"
      " const content = bar.closest('.cm-content');"
      " const line = [...content.querySelectorAll('.cm-line')].find((l) => l.getBoundingClientRect().top >= b.bottom - "
      "1);"
      " if (!line) return null; const top = line.getBoundingClientRect().top;"
      " const removed = [...content.querySelectorAll('.cm-deletedChunk')].map((c) => c.getBoundingClientRect())"
      "   .filter((r) => r.top >= b.bottom - 1 && r.bottom <= top + 1).reduce((sum, r) => sum + r.height, 0);"
      " return top - b.bottom - removed < 4 ? line.textContent : null; });";
  const json beside = json::array({"line two", "line twenty-eight"});
  EXPECT_EQ(page(lines_below_bars), beside) << "side by side";
  ASSERT_TRUE(click(".q7-git .git-diff-head button[aria-pressed=false]"));
  ASSERT_TRUE(
      until("document.querySelector('.q7-git .git-diff-head button[aria-pressed=true]') && "
            "document.querySelectorAll('.q7-git .git-hunk').length === 2"));
  EXPECT_EQ(page(lines_below_bars), beside) << "inline";
  ASSERT_TRUE(click(".q7-git .git-hunk button[data-hunk='0']"));
  ASSERT_TRUE(until("document.querySelector(\".q7-git [data-change='staged:notes.txt']\")")) << text_of(".q7-git");
  auto cached = git({"diff", "--cached"});
  EXPECT_NE(cached.find("+line two"), std::string::npos) << cached;
  EXPECT_EQ(cached.find("twenty-eight"), std::string::npos) << cached;
  EXPECT_NE(git({"diff"}).find("+line twenty-eight"), std::string::npos);
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), edited);
  // The side bar lists the file twice, each entry under a heading that says which one it is.
  EXPECT_TRUE(
      until("document.querySelector(\"#git [data-group=staged] [data-change='staged:notes.txt']\") && "
            "document.querySelector(\"#git [data-group=changes] [data-change='unstaged:notes.txt']\")"))
      << text_of("#git");
  EXPECT_NE(text_of("#git [data-group=staged] h3").find("Staged Changes"), std::string::npos) << text_of("#git");
  EXPECT_NE(text_of("#git [data-group=changes] h3").find("Changes"), std::string::npos) << text_of("#git");

  ASSERT_TRUE(click(".q7-git [data-change='staged:notes.txt']"));
  ASSERT_TRUE(until("document.querySelector(\".q7-git .git-hunk button[aria-label^='Unstage hunk']\")"))
      << text_of(".q7-git .git-diff");
  ASSERT_TRUE(click(".q7-git .git-hunk button[data-hunk='0']"));
  ASSERT_TRUE(until("!document.querySelector(\".q7-git [data-change='staged:notes.txt']\")")) << text_of(".q7-git");
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), edited);

  // The second hunk thrown away, after the question: the first change stays.
  ASSERT_TRUE(click(".q7-git [data-change='unstaged:notes.txt']"));
  ASSERT_TRUE(until("document.querySelectorAll('.q7-git .git-hunk button[data-discard-hunk]').length === 2"));
  ASSERT_TRUE(click(".q7-git .git-hunk button[data-discard-hunk='1']"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-question')?.textContent.includes('cannot be brought back')"));
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), edited) << "nothing is thrown away before the answer";
  ASSERT_TRUE(click(".q7-git .git-question button[data-answer=discard]"));
  ASSERT_TRUE(until("document.querySelectorAll('.q7-git .git-hunk button[data-discard-hunk]').length === 1"))
      << text_of(".q7-git");
  std::string kept = lines;
  kept.replace(kept.find("line 2\n"), 7, "line two\n");
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), kept);
}

// By the mouse at the window's default size: a hunk's buttons stay in the side-by-side diff's pane beside a line
// far wider than it, and a subject of one long word leaves "Older commits" whole under the history to click.
TEST_F(EditorGitE2E, LongLinesAndLongSubjectsLeaveTheButtonsInReach) {
  // The hunk lies under the wide line, which git names as its section: the bar is as wide as that line, and its
  // caption is wider than the pane.
  const std::string wide = "value = \"" + std::string(600, 'w') + "\"\n";
  const std::string indented = "  one\n  two\n  three\n  four\n  five\n";
  test::write_text(project_ / "wide.txt", "first\n" + wide + indented + "last\n");
  git({"add", "wide.txt"});
  git({"commit", "-q", "-m", "Wide"});
  for (int i = 0; i < 55; ++i) git({"commit", "-q", "--allow-empty", "-m", "Step " + std::to_string(i)});
  git({"commit", "-q", "--allow-empty", "-m", "Long " + std::string(300, 'x')});
  test::write_text(project_ / "wide.txt", "first\n" + wide + indented + "last changed\n");
  open_project();
  ASSERT_TRUE(click("#git .branch button"));
  ASSERT_TRUE(click(".q7-git [data-change='unstaged:wide.txt']"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-hunk button[data-hunk]')")) << text_of(".q7-git .git-diff");
  EXPECT_EQ(page("return !!document.querySelector('.q7-git .git-diff-body .cm-mergeView');"), json(true))
      << "the diff is not side by side";
  EXPECT_TRUE(text_of(".q7-git .git-hunk > .hint").starts_with("Lines 5–8 · value = \"www"))
      << text_of(".q7-git .git-hunk > .hint");
  // Whole inside its scroller, and what is at its middle is the button itself.
  const auto in_reach = [](const std::string& selector) {
    return "(() => { const b = document.querySelector(" + json(selector).dump() +
           "); if (!b) return false; const r = b.getBoundingClientRect();"
           " let box = b.parentElement; while (box && getComputedStyle(box).overflowX === 'visible') box = "
           "box.parentElement;"
           " const v = (box ?? document.documentElement).getBoundingClientRect();"
           " const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
           " return r.width > 0 && r.left >= v.left - 1 && r.right <= v.right + 1 && r.bottom <= v.bottom + 1 &&"
           " (hit === b || b.contains(hit)); })()";
  };
  EXPECT_TRUE(until(in_reach(".q7-git .git-hunk button[data-hunk='0']"))) << "Stage hunk is out of reach";
  EXPECT_TRUE(until(in_reach(".q7-git .git-hunk button[data-discard-hunk='0']"))) << "Discard is out of reach";
  ASSERT_TRUE(click(".q7-git .git-hunk button[data-hunk='0']"));
  ASSERT_TRUE(until("document.querySelector(\".q7-git [data-change='staged:wide.txt']\")")) << text_of(".q7-git");
  EXPECT_EQ(git({"diff", "--name-only"}), "") << "the hunk is staged whole";
  const std::string staged = git({"diff", "--cached", "--no-color", "-U0"});
  EXPECT_NE(staged.find("\n-last\n+last changed\n"), std::string::npos) << staged;

  ASSERT_TRUE(click(".q7-git [data-section=history]"));
  const std::string older = ".q7-git .git-log + button.secondary";
  ASSERT_TRUE(until("document.querySelector(" + json(older).dump() + ")?.hidden === false")) << text_of(".q7-git");
  page("document.querySelector(" + json(older).dump() + ").scrollIntoView({block: 'end'}); return 1;");
  EXPECT_TRUE(until(in_reach(older))) << "Older commits is out of reach";
  EXPECT_EQ(page("const l = document.querySelector('.q7-git .git-log-list'); return l.scrollWidth <= l.clientWidth;"),
            json(true))
      << "the history scrolls sideways, and its scroll bar lies over Older commits";
  ASSERT_TRUE(click(older));
  EXPECT_TRUE(until("document.querySelectorAll('.q7-git .git-log-entry').length === 58"))
      << page("return document.querySelectorAll('.q7-git .git-log-entry').length;").dump();
}

// The diff of each kind of text shows both of its sides whole, side by side: lines that end in CR LF, a last line
// without its end (lost or gained), bytes that are not UTF-8 (from the diff's hunks, whose unchanged lines stand
// for the rest), a deleted and a new file.
TEST_F(EditorGitE2E, TheDiffShowsBothSidesOfEveryKindOfText) {
  struct Case {
    std::string name;
    std::optional<std::string> before, after;
    json a, b;  // the lines each side shows
  };
  const std::vector<Case> cases = {
      {"crlf.txt",
       "one\r\ntwo\r\nthree\r\n",
       "one\r\nTWO\r\nthree\r\n",
       {"one", "two", "three", ""},
       {"one", "TWO", "three", ""}},
      {"tail.txt", "one\ntwo\nthree", "one\ntwo\nTHREE", {"one", "two", "three"}, {"one", "two", "THREE"}},
      {"lost.txt", "one\ntwo\n", "one\ntwo", {"one", "two", ""}, {"one", "two"}},
      {"gained.txt", "one\ntwo", "one\ntwo\nthree\n", {"one", "two"}, {"one", "two", "three", ""}},
      {"latin.txt",
       "caf\xE9\nsecond\nthird\n",
       "caf\xE9\nSECOND\nthird\n",
       {"caf\xEF\xBF\xBD", "second", "third"},
       {"caf\xEF\xBF\xBD", "SECOND", "third"}},
      {"gone.txt", "one\ntwo\n", std::nullopt, {"one", "two"}, {""}},
      {"new.txt", std::nullopt, "fresh\nlines\n", {""}, {"fresh", "lines", ""}},
  };
  for (const auto& c : cases) {
    if (c.before) test::write_text(project_ / c.name, *c.before);
  }
  test::write_text(project_ / "code.py", "def answer():\n    return 42\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "Texts"});
  for (const auto& c : cases) {
    if (c.after)
      test::write_text(project_ / c.name, *c.after);
    else
      fs::remove(project_ / c.name);
  }
  test::write_text(project_ / "code.py", "def answer():\n    return 43\n");
  open_project();
  ASSERT_TRUE(click("#git .branch button"));
  const std::string sides =
      "const lines = (side) => [...document.querySelectorAll(`.q7-git .git-diff .cm-merge-${side} .cm-line`)]"
      ".map((l) => l.textContent); return [lines('a'), lines('b')];";
  for (const auto& c : cases) {
    const std::string change =
        std::string(".q7-git [data-change='") + (c.before ? "unstaged:" : "untracked:") + c.name + "']";
    ASSERT_TRUE(click(change)) << c.name << ": " << text_of(".q7-git");
    ASSERT_TRUE(until("document.querySelector('.q7-git .git-diff-title')?.textContent.startsWith(" +
                      json(c.name).dump() + ") && document.querySelector('.q7-git .git-diff .cm-mergeView')"))
        << c.name << ": " << text_of(".q7-git .git-diff");
    const json want = json::array({c.a, c.b});
    EXPECT_TRUE(until("JSON.stringify((() => { " + sides + " })()) === " + json(want.dump()).dump(), 10s))
        << c.name << " shows " << page(sides).dump();
  }
  // The diff of a file in a language no text has shown yet is coloured too (words of its unchanged first line),
  // once that language's code is loaded.
  ASSERT_TRUE(click(".q7-git [data-change='unstaged:code.py']")) << text_of(".q7-git");
  EXPECT_TRUE(
      until("document.querySelector('.q7-git .git-diff .cm-merge-b .cm-line span')?.textContent === 'def'", 10s))
      << text_of(".q7-git .git-diff");
}

TEST_F(EditorGitE2E, TheFileTreeCreatesRenamesTrashesAndFollowsTheDisk) {
  open_project();
  test::write_text(project_ / "outside.txt", "made in a terminal\n");
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='outside.txt']\")", 10s)) << text_of("#tree");

  ASSERT_TRUE(click("#tree [data-action=new-folder]"));
  ASSERT_TRUE(typed("#tree .tree-name input", "docs"));
  key("Return");
  ASSERT_TRUE(until("document.querySelector(\"#tree button.dir[title='docs']\")")) << text_of("#tree");
  EXPECT_TRUE(fs::is_directory(project_ / "docs"));

  // The new folder is selected: a new file goes into it, and opens in the editor.
  ASSERT_TRUE(click("#tree [data-action=new-file]"));
  ASSERT_TRUE(typed("#tree .tree-name input", "plan.md"));
  key("Return");
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='docs/plan.md']\")")) << text_of("#tree");
  EXPECT_TRUE(fs::exists(project_ / "docs/plan.md"));
  EXPECT_TRUE(until("document.querySelector('.q7-editor .ed-tab.active')?.textContent.includes('plan.md')"))
      << text_of(".q7-editor");

  ASSERT_TRUE(click("#tree [data-action=rename]"));
  ASSERT_TRUE(until("document.activeElement?.matches('#tree .tree-name input')")) << text_of("#tree");
  key("ctrl+a");
  ASSERT_TRUE(typed("#tree .tree-name input", "roadmap.md"));
  key("Return");
  ASSERT_TRUE(until("document.activeElement?.matches(\"#tree button.file[title='docs/roadmap.md']\")"))
      << text_of("#tree");
  EXPECT_TRUE(fs::exists(project_ / "docs/roadmap.md"));
  EXPECT_FALSE(fs::exists(project_ / "docs/plan.md"));

  // Open with another editor: the program gets the file's absolute path.
  ASSERT_TRUE(click("#tree [data-action=open-with]"));
  ASSERT_TRUE(until("document.activeElement?.matches('#tree .tree-open-with button')"))
      << "the list did not take the focus";
  ASSERT_TRUE(click("#tree .tree-open-with button[data-editor=code]"));
  for (int i = 0; i < 100 && !fs::exists(dir_ / "bin/opened"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test::read_text(dir_ / "bin/opened"), (fs::canonical(project_) / "docs/roadmap.md").string());
  ASSERT_TRUE(until("document.querySelector('#tree .tree-open-with').hidden"));

  // The keyboard alone: from the toolbar into the tree, down to the file, and Delete moves it to the trash.
  ASSERT_TRUE(until("document.activeElement?.matches('#tree [data-action=open-with]')"));
  key("Tab");
  ASSERT_TRUE(until("document.activeElement?.matches(\"#tree button.dir[title='docs']\")"))
      << page("return document.activeElement?.outerHTML.slice(0, 120);").dump();
  key("Down");
  ASSERT_TRUE(until("document.activeElement?.matches(\"#tree button.file[title='docs/roadmap.md']\")"))
      << page("return document.activeElement?.outerHTML.slice(0, 120);").dump();

  // A focus moved while the tree is read again stays where it was moved once the tree is redrawn. The page's
  // bridge cannot be slowed, so the move comes from a timer due just after the tree's own redraw timer (both
  // armed by the same change on disk), while the tree awaits its listing.
  page(R"JS(window.__movedDuringRead = false;
    const off = window.__q7.listen("fs:changed", () => {
      off?.();
      setTimeout(() => {
        document.querySelector("#tree button.dir[title='docs']")?.focus();
        window.__movedDuringRead = true;
      }, 150);
    });
    return true;)JS");
  test::write_text(project_ / "later.txt", "later\n");
  ASSERT_TRUE(until("window.__movedDuringRead"));
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='later.txt']\")")) << text_of("#tree");
  EXPECT_TRUE(page("return document.activeElement?.matches(\"#tree button.dir[title='docs']\");") == true)
      << page("return document.activeElement?.outerHTML.slice(0, 120);").dump();
  key("Down");
  ASSERT_TRUE(until("document.activeElement?.matches(\"#tree button.file[title='docs/roadmap.md']\")"))
      << page("return document.activeElement?.outerHTML.slice(0, 120);").dump();
  key("Delete");
  ASSERT_TRUE(until("!document.querySelector(\"#tree button.file[title='docs/roadmap.md']\")")) << text_of("#tree");
  EXPECT_FALSE(fs::exists(project_ / "docs/roadmap.md"));
  EXPECT_TRUE(until("document.querySelector('#toasts')?.textContent.includes('Moved docs/roadmap.md to the trash.')"));

  // A field the person moves to while a file is being read keeps the focus: the editor does not take it back
  // once the file is there. The move comes from a timer due in the same turn as the click that opens the file.
  page(R"JS(document.addEventListener("click", (e) => {
      if (e.target.closest?.("#tree button.file[title='later.txt']")) setTimeout(() => document.querySelector("#project-path")?.focus(), 0);
    }, { capture: true, once: true });
    return true;)JS");
  ASSERT_TRUE(click("#tree button.file[title='later.txt']"));
  ASSERT_TRUE(until("document.querySelector('.q7-editor .cm-content')?.textContent.includes('later')"))
      << text_of(".q7-editor");
  EXPECT_TRUE(page("return document.activeElement?.id === 'project-path';") == true)
      << page("return document.activeElement?.outerHTML.slice(0, 120);").dump();
}

TEST_F(EditorGitE2E, FilesDroppedFromTheFileManagerAreCopiedIntoTheFolderTheyLandOn) {
#ifndef Q7_DRAG_SOURCE
  GTEST_SKIP() << "this build has no drag source (the X11 test libraries are missing)";
#else
  test::write_text(project_ / "in/keep.txt", "kept\n");
  const auto photo = dir_ / "outside/photo of me.txt";
  test::write_text(photo, "dropped\n");
  open_project();
  const std::string folder = "#tree li[data-dir='in'] > button";
  ASSERT_TRUE(click(folder));  // moves the pointer there: its place on the screen is the drag's end
  std::istringstream where(xdotool({"getmouselocation", "--shell"}));
  int x = -1, y = -1;
  for (std::string line; std::getline(where, line);) {
    if (line.starts_with("X=")) x = std::stoi(line.substr(2));
    if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
  }
  ASSERT_GE(x, 0);
  ASSERT_GE(y, 0);
  // A loaded machine may not show the source window in time for the first drag.
  for (int attempt = 0; attempt < 3 && !fs::exists(project_ / "in/photo of me.txt"); ++attempt) {
    ProcessSpec drag;
    drag.argv = {Q7_DRAG_SOURCE, std::to_string(x), std::to_string(y), photo.string()};
    drag.env_set = x_env_;
    drag.timeout = 30s;
    auto dragged = run_process(drag);
    ASSERT_TRUE(dragged && dragged->success()) << (dragged ? dragged->err : dragged.error().message);
    for (int i = 0; i < 50 && !fs::exists(project_ / "in/photo of me.txt"); ++i) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(fs::exists(project_ / "in/photo of me.txt")) << text_of("#toasts");
  EXPECT_EQ(test::read_text(project_ / "in/photo of me.txt"), "dropped\n");
  EXPECT_EQ(test::read_text(photo), "dropped\n") << "a drop copies";
  EXPECT_TRUE(until("document.querySelector(\"#tree button.file[title='in/photo of me.txt']\")")) << text_of("#tree");
#endif
}

// The terminal and the editor keep Tab: F6 and Shift+F6 take the focus out to the window's other regions and back.
TEST_F(EditorGitE2E, F6MovesTheFocusBetweenTheRegionsOfTheWindow) {
  open_notes();
  ASSERT_TRUE(click(".q7-editor .cm-content"));
  ASSERT_TRUE(until("document.activeElement?.closest('.cm-editor')"));
  key("shift+F6");
  ASSERT_TRUE(until("document.activeElement?.closest('#side')"))
      << page("return document.activeElement?.outerHTML.slice(0, 120);").dump();
  key("F6");
  EXPECT_TRUE(until("document.activeElement?.closest('.q7-editor .cm-editor')"))
      << "the editor did not get the focus back: "
      << page("return document.activeElement?.outerHTML.slice(0, 120);").dump();
  key("F6");
  EXPECT_TRUE(until("document.activeElement?.closest('#agents')"))
      << page("return document.activeElement?.outerHTML.slice(0, 120);").dump();
  key("F6");
  EXPECT_TRUE(until("document.activeElement?.closest('header')"))
      << page("return document.activeElement?.outerHTML.slice(0, 120);").dump();
}

// F6 remembers where the focus last was in each region, yet a view closed since is not kept alive by it: its
// detached tree (and the editor in it) goes with the next collections of the page's garbage.
TEST_F(EditorGitE2E, AClosedViewIsNotKeptByTheFocusItLastHad) {
  open_notes();
  EXPECT_EQ(page(R"(
    document.querySelector(".q7-editor .cm-content").focus();
    if (!document.activeElement?.closest(".cm-editor")) return "the editor did not take the focus";
    window.__closedView = new WeakRef(document.querySelector(".q7-editor"));
    document.querySelector("#stage .view-tabs li[data-app='editor'] button.close").click();
    for (let i = 0; i < 500 && document.querySelector(".q7-editor"); ++i) await new Promise((r) => setTimeout(r, 10));
    // Garbage enough for full collections; a view still referenced survives them all.
    for (let round = 0; round < 40 && window.__closedView.deref(); ++round) {
      let junk = [];
      for (let i = 0; i < 100; ++i) junk.push(new Array(100000).fill(round));
      junk = null;
      await new Promise((r) => setTimeout(r, 50));
    }
    return [document.querySelector(".q7-editor") === null, window.__closedView.deref() === undefined];)"),
            json({true, true}));
}

// A key the page leaves (Escape on the Settings page, Shift alone) reaches it once, not round and round.
TEST_F(EditorGitE2E, AKeyThePageLeavesReachesItOnce) {
  page("window.__keys = []; document.addEventListener('keydown', (e) => __keys.push(e.key), true); return 1;");
  ASSERT_TRUE(click("#open-settings"));
  ASSERT_TRUE(until("!document.querySelector('#settings-page').hidden"));
  key("Escape");
  ASSERT_TRUE(until("document.querySelector('#settings-page').hidden")) << "Escape did not close Settings";
  key("shift");
  ASSERT_TRUE(click("#project-path"));
  type("ok");
  ASSERT_TRUE(until("document.querySelector('#project-path').value === 'ok'"));
  EXPECT_EQ(page("return window.__keys;"), json({"Escape", "Shift", "o", "k"}));
}

TEST_F(EditorGitE2E, DictationAndUpdatesInTheWindowAndTheirSettings) {
  // The shortcut in a field, with no speech model yet: the window says what to do.
  ASSERT_TRUE(click("#project-path"));
  key("ctrl+shift+space");
  ASSERT_TRUE(
      until("document.querySelector('#dictate-note')?.textContent.includes('Download a speech model in Settings › "
            "Dictation first.')"))
      << text_of("#dictate-note");
  EXPECT_EQ(page("return document.activeElement?.id;"), json("project-path")) << "the field keeps the focus";

  ASSERT_TRUE(click("#open-settings"));
  ASSERT_TRUE(click("#settings-page .settings-nav button[data-section=voice]"));
  ASSERT_TRUE(
      until("document.querySelectorAll(\"#settings-page .voice-models li[data-model] "
            "button[aria-label^='Download']\").length === 5"))
      << text_of("#settings-page .settings-section[data-section=voice]");
  EXPECT_NE(text_of("#settings-page .voice-models").find("Whisper base (q5) · 60 MB"), std::string::npos)
      << text_of("#settings-page .voice-models");

  ASSERT_TRUE(click("#settings-page .settings-nav button[data-section=updates]"));
  EXPECT_TRUE(until(
      "document.querySelector('#settings-page .updates-state')?.textContent.includes('does not update itself here')"))
      << text_of("#settings-page .settings-section[data-section=updates]");

  const fs::path axe = Q7_AXE_SCRIPT;
  if (!fs::exists(axe)) return;
  ASSERT_EQ(page(test::read_text(axe) + "\nreturn typeof window.axe;"), json("object"));
  auto findings = page(R"JS(
    const result = await axe.run({ include: [['#settings-page'], ['#tree'], ['#dictate']] }, { resultTypes: ['violations'] });
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.slice(0, 4).map((n) => n.target.join(' ')).join(' | ')}`);)JS");
  EXPECT_EQ(findings, json::array()) << "the settings page, the file tree and the microphone button";
}

// The serious and critical findings of axe-core (the copy the build embeds) in the views' part of the page.
TEST_F(EditorGitE2E, TheEditorAndGitViewsPassTheAccessibilityAudit) {
  const fs::path axe = Q7_AXE_SCRIPT;
  if (!fs::exists(axe)) GTEST_SKIP() << "axe-core is not installed: run scripts/install-deps.sh";
  test::write_text(project_ / "notes.txt", "first line\nchanged\n");
  fs::copy_file(fs::path(Q7_SHEET_DATA) / "golden.xlsx", project_ / "book.xlsx");
  open_notes();
  ASSERT_EQ(page(test::read_text(axe) + "\nreturn typeof window.axe;"), json("object"));
  const auto findings = [&] {
    return page(R"JS(
      const result = await axe.run(document.querySelector('#stage'), { resultTypes: ['violations'] });
      return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id}: ${v.nodes.slice(0, 4).map((n) => n.target.join(' ')).join(' | ')}`);)JS");
  };
  EXPECT_EQ(findings(), json::array()) << "the editor";
  ASSERT_TRUE(click("#tree button.file[title='book.xlsx']"));
  ASSERT_TRUE(until("document.querySelector('.q7-editor .ed-sheet-table td')", 60s));
  EXPECT_EQ(findings(), json::array()) << "the spreadsheet viewer";
  ASSERT_TRUE(click("#git .branch button"));
  ASSERT_TRUE(click(".q7-git [data-change='unstaged:notes.txt']"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-diff .cm-mergeView')"));
  EXPECT_EQ(findings(), json::array()) << "the git view with a diff";
  for (const char* section : {"history", "branches", "stashes"}) {
    ASSERT_TRUE(click(std::string(".q7-git [data-section=") + section + "]"));
    ASSERT_TRUE(until(
        std::string("document.querySelector('.q7-git [data-section=") + section +
        "]').getAttribute('aria-selected') === 'true' && !document.querySelector('.q7-git .git-main .git-changes')"));
    std::this_thread::sleep_for(300ms);  // the section's list is read from git
    EXPECT_EQ(findings(), json::array()) << section;
  }
}

// The whole window under axe-core, in the states a person meets in their first hour: a project open with a folder
// unfolded, agents paused, an empty Browser view and then two pages in it (one of them asleep), the Git view with
// a diff, find-in-files results, and every section of Settings. The check of names that hide their button's words
// is asked for by name, whether or not the copy of axe runs it by default.
TEST_F(EditorGitE2E, TheWholeWindowPassesTheAccessibilityAudit) {
  const fs::path axe = Q7_AXE_SCRIPT;
  if (!fs::exists(axe)) GTEST_SKIP() << "axe-core is not installed: run scripts/install-deps.sh";
  test::LoopbackSite site([](httplib::Server& server) {
    for (const char* name : {"one", "two"}) {
      server.Get(std::string("/") + name + ".html", [name](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string("<!doctype html><title>Page ") + name + "</title><p>a page", "text/html");
      });
    }
  });
  test::write_text(project_ / "docs/guide.md", "A needle in the guide.\n");
  test::write_text(project_ / "docs/more/deeper.md", "Another needle.\n");
  test::write_text(project_ / ".gitignore", "*.log\n");
  test::write_text(project_ / "debug.log", "left out\n");
  // A changed line wider than either side of the diff: both sides scroll sideways.
  test::write_text(project_ / "notes.txt", "first line\nwide " + std::string(400, 'x') + "\n");
  git({"commit", "-q", "-am", "A wide line"});
  test::write_text(project_ / "notes.txt", "first line\nchanged " + std::string(400, 'x') + "\n");
  open_project();
  // What the ignore rules leave out is dimmed in the tree (and still readable: the audit measures it).
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file.ignored[data-path='debug.log']\")"));
  EXPECT_EQ(page("return document.querySelector(\"#tree button.file[data-path='notes.txt']\").matches('.ignored');"),
            json(false));
  ASSERT_EQ(page(test::read_text(axe) + "\nreturn typeof window.axe;"), json("object"));
  const auto findings = [&] {
    return page(R"JS(
      const result = await axe.run(document, { resultTypes: ['violations'],
        rules: { 'label-content-name-mismatch': { enabled: true } } });
      return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id}: ${v.nodes.slice(0, 4).map((n) => n.target.join(' ')).join(' | ')}`);)JS");
  };

  ASSERT_TRUE(click("#tree button.dir[data-path='docs']"));
  ASSERT_TRUE(click("#tree button.dir[data-path='docs/more']"));
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[data-path='docs/more/deeper.md']\")"));
  EXPECT_EQ(findings(), json::array()) << "a folder unfolded";

  ASSERT_TRUE(click("#pause"));
  ASSERT_TRUE(until("document.querySelector('#pause').getAttribute('aria-pressed') === 'true'"));
  EXPECT_EQ(findings(), json::array()) << "agents paused";
  ASSERT_TRUE(click("#pause"));
  ASSERT_TRUE(until("document.querySelector('#pause').getAttribute('aria-pressed') === 'false'"));

  ASSERT_TRUE(click("#git .branch button"));
  ASSERT_TRUE(click(".q7-git [data-change='unstaged:notes.txt']"));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-diff .cm-mergeView')"));
  EXPECT_EQ(findings(), json::array()) << "the Git view with a diff";

  ASSERT_TRUE(click("#stage .pane[data-pane=left] button[data-open=browser]"));
  ASSERT_TRUE(until("document.querySelector('.view-browser:not([hidden]) .browser-empty')"));
  EXPECT_EQ(findings(), json::array()) << "an empty Browser view";
  ASSERT_TRUE(click(".view-browser .browser-empty button"));
  const std::string titles =
      "[...document.querySelectorAll('.view-browser .browser-tabs .tab-title')].map((n) => n.textContent).join()";
  for (const char* name : {"one", "two"}) {
    if (std::string(name) == "two") {
      ASSERT_TRUE(click(".view-browser .browser-strip button[title='New tab']"));
    }
    ASSERT_TRUE(until("document.activeElement?.name === 'address'")) << focused();
    type(site.url(std::string("/") + name + ".html"));
    key("Return");
    ASSERT_TRUE(until(titles + ".includes('Page " + name + "')")) << page("return " + titles + ";");
  }
  ASSERT_EQ(page("const id = document.querySelector('.view-browser .browser-tabs li[data-tab]:not(.active)')"
                 "?.dataset.tab; await window.__q7.invoke('browser_tab_sleep', { id }); return true;"),
            json(true));
  ASSERT_TRUE(until("document.querySelector('.view-browser .browser-tabs .mark-asleep')"));
  EXPECT_EQ(findings(), json::array()) << "two pages in the Browser view, one asleep";
  // The strip's other buttons are the pointer's: the keyboard moves along the tabs and closes one with Delete.
  const std::string tabs = "document.querySelectorAll('.view-browser .browser-tabs [role=tab]')";
  ASSERT_TRUE(click(".view-browser input.address"));  // the keyboard in the window's page, not the tab's
  ASSERT_EQ(page("document.querySelector('.view-browser .browser-tabs [role=tab][tabindex=\"0\"]').focus();"
                 " return " +
                 tabs + "[1] === document.activeElement;"),
            json(true));
  key("Home");
  ASSERT_TRUE(
      until(tabs + "[0].getAttribute('aria-selected') === 'true' && " + tabs + "[0] === document.activeElement"))
      << focused();
  key("Delete");
  ASSERT_TRUE(until(tabs + ".length === 1 && " + tabs + "[0] === document.activeElement")) << focused();
  EXPECT_NE(page("return " + titles + ";").get<std::string>().find("Page two"), std::string::npos);

  key("ctrl+shift+f");
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-search input[name=query]')"));
  ASSERT_TRUE(typed(".q7-search input[name=query]", "needle"));
  ASSERT_TRUE(until("document.querySelectorAll('.q7-search .sp-match mark').length === 2"));
  EXPECT_EQ(findings(), json::array()) << "find-in-files results";

  key("ctrl+comma");
  ASSERT_TRUE(until("!document.querySelector('#settings-page').hidden"));
  EXPECT_EQ(findings(), json::array()) << "Settings";
  const json sections =
      page("return [...document.querySelectorAll('.settings-nav button')].map((b) => b.dataset.section);");
  ASSERT_GT(sections.size(), 1u) << sections;
  for (const auto& section : sections) {
    const std::string id = section.get<std::string>();
    ASSERT_TRUE(click(".settings-nav button[data-section='" + id + "']"));
    ASSERT_TRUE(until("document.querySelector(\".settings-nav button[data-section='" + id +
                      "']\")?.getAttribute('aria-current') === 'true'"))
        << page("return document.querySelector('.settings-nav')?.outerHTML;");
    EXPECT_EQ(findings(), json::array()) << "Settings › " << id;
  }
}

// The desktop's preference, as GTK gives it to the web view: the page draws the matching look (the editor and
// diffs follow the page), and the whole window passes the audit in either look, the Files view shown too.
TEST(WindowLook, FollowsTheDesktopsLightOrDarkPreference) {
  if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  for (bool dark : {false, true}) {
    auto env = test::private_desktop_env();
    env.emplace_back("GTK_THEME", dark ? "Adwaita:dark" : "Adwaita");
    DesktopProcess app(std::vector<std::string>{}, env);
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    auto answer = app.eval(R"JS(
      const [r, g, b] = getComputedStyle(document.body).backgroundColor.match(/[\d.]+/g).map(Number);
      return { prefersDark: matchMedia('(prefers-color-scheme: dark)').matches,
               darkPage: 0.2126 * r + 0.7152 * g + 0.0722 * b < 128 };)JS");
    ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
    EXPECT_EQ((*answer)["ok"]["prefersDark"], dark) << "GTK_THEME did not reach the web view";
    EXPECT_EQ((*answer)["ok"]["darkPage"], dark) << (*answer)["ok"].dump();
    const fs::path axe = Q7_AXE_SCRIPT;
    if (!fs::exists(axe)) continue;
    ASSERT_EQ(app.eval(test::read_text(axe) + "\nreturn typeof window.axe;")->value("ok", json()), json("object"));
    const std::string audit = R"JS(
      const result = await axe.run(document, { resultTypes: ['violations'] });
      return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id}: ${v.nodes.slice(0, 4).map((n) => n.target.join(' ')).join(' | ')}`);)JS";
    EXPECT_EQ(app.eval(audit)->value("ok", json()), json::array()) << (dark ? "dark" : "light");
    // Menu › View › Files.
    app.eval("await window.__q7.invoke('app_menu_pick', { id: 'app_files' }); return null;");
    ASSERT_TRUE(test::page_until(app, "document.querySelector('.view-files:not([hidden]) .file-body')?.textContent",
                                 std::chrono::seconds(30)));
    EXPECT_EQ(app.eval(audit)->value("ok", json()), json::array()) << (dark ? "dark" : "light") << ", the Files view";
  }
}

// After an update the notes of the version now running wait in the What's New card until the user has read them.
TEST(WhatsNew, TheNotesOfTheVersionJustInstalledStayUntilRead) {
  if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  auto env = test::private_desktop_env();
  const fs::path data = std::ranges::find(env, "XDG_DATA_HOME", &std::pair<std::string, std::string>::first)->second;
  std::string version;
  {
    DesktopProcess first(std::vector<std::string>{}, env);
    ASSERT_TRUE(first.wait_ready()) << first.stderr_text();
    version = first.eval("return await window.__q7.invoke('plugin:app|version', {});")->value("ok", "");
  }
  ASSERT_FALSE(version.empty());
  // What an update install leaves: the notes it installed, and the version that ran before it.
  test::write_text(data / "com.vellumcore.q7/store/updates.json",
                   json{{"lastRunVersion", "0.0.1"},
                        {"installedNotes", {{"version", version}, {"notes", "Hunks are staged one by one."}}}}
                       .dump());
  auto card = [](DesktopProcess& app) {
    return app.eval("return document.querySelector('#whats-new')?.textContent ?? null;")->value("ok", json());
  };
  {
    DesktopProcess app(std::vector<std::string>{}, env);
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    json text;
    for (int i = 0; i < 100 && !text.is_string(); ++i) {
      text = card(app);
      if (!text.is_string()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(text.is_string()) << "no What's New card";
    EXPECT_NE(text.get<std::string>().find("What\u2019s new in q7 " + version), std::string::npos) << text;
    EXPECT_NE(text.get<std::string>().find("Hunks are staged one by one."), std::string::npos) << text;
    app.eval("document.querySelector('#whats-new button').click(); return null;");
    json seen;
    for (int i = 0; i < 50 && seen != json(true); ++i) {
      seen = app.eval(
                    "return !document.querySelector('#whats-new') && "
                    "(await window.__q7.invoke('updates_status', {})).whatsNew === null;")
                 ->value("ok", json());
      if (seen != json(true)) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(seen, json(true));
  }
  DesktopProcess again(std::vector<std::string>{}, env);
  ASSERT_TRUE(again.wait_ready()) << again.stderr_text();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(card(again).is_null()) << "the card came back after it was read";
}

}  // namespace
}  // namespace q7
