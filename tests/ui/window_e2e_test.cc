// What a person's first week in the real window trips on: q7-desktop under xvfb-run, driven by real X input
// (xdotool and XTEST): an open file renamed or deleted under its tab, closing with unsaved files, the terminal's
// Copy and the X clipboard, home-relative folder paths, keys in a big read-only text and the Settings page's
// hold on the keyboard.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_fixture.h"
#include "desktop_process.h"
#include "display_env.h"
#include "shown_desktop.h"
#include "support/test_env.h"
#include "util/process.h"
#include "window_case.h"
#include "x_display.h"

namespace q7 {
namespace {

using nlohmann::json;
using test::DesktopProcess;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowE2E : public test::WindowCase {
 protected:
  void prepare() override {
    env_ = test::private_desktop_env();
    for (const auto& [k, v] : env_) {
      if (k == "HOME") home_ = v;
    }
    project_ = dir_ / "repo";
    fs::create_directories(project_);
    test::write_text(project_ / "notes.txt", "first line\n");
    test::write_text(project_ / "other.txt", "another file\n");
    test::start_shown_desktop(env_, app_, display_, x_env_, window_);
  }

  // Clicks the element `selector` finds with the pointer (at most 40 pixels in from its left edge, or with kEnd
  // near its right edge). A click that ends q7 is not watched (`watch` false): the page that would tell is gone.
  bool click(const std::string& selector, const std::string& button = "1", Spot spot = Spot::kStart,
             bool watch = true) {
    return click_with(selector, {.spot = spot, .button = button, .watch = watch});
  }
  // Clicks a button that ends q7, again while q7 runs on (a click lost on a busy machine); whether q7 ended. The
  // display goes with q7, perhaps while the click is still being sent.
  bool click_to_quit(const std::string& selector) {
    if (!until("document.activeElement?.closest('.overlay')", 10s)) return false;
    const std::string find = "const r = document.querySelector(" + json(selector).dump() +
                             ")?.getBoundingClientRect(); return r && r.width ? [Math.round(r.left + r.width / 2), "
                             "Math.round(r.top + r.height / 2)] : null;";
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto spot = page(find);
      if (!spot.is_array()) return app_->wait_exit(10s).has_value();
      xdotool({"mousemove", "--window", window_, std::to_string(spot[0].get<int>()), std::to_string(spot[1].get<int>()),
               "click", "1"},
              false);
      if (app_->wait_exit(10s).has_value()) return true;
    }
    return false;
  }
  // Rests the pointer on the middle of the element `selector` finds, clicking nothing.
  bool hover(const std::string& selector) {
    auto spot = page("const r = document.querySelector(" + json(selector).dump() +
                     ")?.getBoundingClientRect(); return r && r.width ? [Math.round(r.left + r.width / 2), "
                     "Math.round(r.top + r.height / 2)] : null;");
    if (!spot.is_array()) return false;
    xdotool({"mousemove", "--window", window_, std::to_string(spot[0].get<int>()), std::to_string(spot[1].get<int>())});
    // The page must have seen the pointer arrive: moves sent back to back reach a busy page as one.
    return until("document.querySelector(" + json(selector).dump() + ")?.matches(':hover') === true", 10s);
  }

  void open_project(const std::string& typed = "") {
    ASSERT_TRUE(field_typed("#project-path", typed.empty() ? project_.string() : typed));
    key("Return");
    ASSERT_TRUE(until("document.querySelector('#tree button.file')")) << "the project did not open: " << toasts();
  }

  void open_file(const std::string& name, const std::string& holds) {
    ASSERT_TRUE(click("#tree button.file[title='" + name + "']")) << "the tree never showed " << name;
    ASSERT_TRUE(
        until("document.querySelector('.q7-editor .cm-content')?.textContent.includes(" + json(holds).dump() + ")"))
        << "the editor never showed " << name;
  }

  // Types at the end of the shown text and waits for the tab's unsaved mark.
  void edit_shown(const std::string& words) {
    ASSERT_TRUE(click(".q7-editor .cm-line", "1", Spot::kEnd));
    key("ctrl+End");
    type(words);
    // Every key in before the next step: one still on its way would land wherever the focus goes next.
    ASSERT_TRUE(
        until("document.querySelector('.q7-editor .cm-content')?.textContent.includes(" + json(words).dump() + ")"))
        << "the typed words did not all arrive: " << text_of(".q7-editor .cm-content");
    ASSERT_TRUE(until("document.querySelector('.q7-editor .ed-tab.active .ed-dirty')")) << "no unsaved mark";
  }

  // The screen as a picture, for a person to look at: into Q7_TEST_SHOTS, when it names a folder.
  void shot(const std::string& name) {
    if (auto folder = env_value("Q7_TEST_SHOTS"); folder && !folder->empty() && display_) {
      EXPECT_TRUE(display_->save_screen((fs::path(*folder) / (name + ".ppm")).string()));
    }
  }
  // Waits until `expression` has held for `hold`, never turning false meanwhile.
  bool holds(const std::string& expression, std::chrono::milliseconds hold) {
    for (auto end = std::chrono::steady_clock::now() + hold; std::chrono::steady_clock::now() < end;) {
      if (page("return Boolean(" + expression + ");") != json(true)) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // The title of the browser tab `id` ("" when there is none).
  std::string tab_title(const std::string& id) {
    auto state = app_->request({{"win", "main"}, {"cmd", "browser_state"}, {"args", json::object()}});
    for (const auto& tab : state ? (*state)["ok"]["tabs"] : json::array()) {
      if (tab["id"] == id) return tab.value("title", "");
    }
    return "";
  }
  std::string tabs() { return text_of(".q7-editor .ed-tabs"); }

  std::vector<std::pair<std::string, std::string>> env_;
  fs::path home_;
  std::optional<test::XDisplay> display_;
};

TEST_F(WindowE2E, ARenamedOpenFileTakesItsTabAlongAndADeletedCleanOneInventsNoChanges) {
  open_project();
  open_file("other.txt", "another file");
  open_file("notes.txt", "first line");

  // Renamed in the tree: the tab follows, with no changes, and Ctrl+S writes the new file alone.
  ASSERT_TRUE(click("#tree button.file[title='notes.txt']"));
  ASSERT_TRUE(click("#tree [data-action=rename]"));
  ASSERT_TRUE(until("document.activeElement?.matches('#tree .tree-name input')")) << focused();
  key("ctrl+a");
  type("renamed.txt");
  key("Return");
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='renamed.txt']\")")) << text_of("#tree");
  ASSERT_TRUE(until("document.querySelector('.q7-editor .ed-tab.active')?.textContent.includes('renamed.txt')"))
      << "the tab stayed on the old path: " << tabs();
  // A change on disk it might take for a deletion comes and goes first.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(page("return Boolean(document.querySelector('.q7-editor .ed-dirty'));") == true)
      << "the renamed file's tab claims changes: " << tabs();
  EXPECT_EQ(text_of(".q7-editor .ed-bar").find("deleted"), std::string::npos) << text_of(".q7-editor .ed-bar");
  edit_shown(" and more");
  key("ctrl+s");
  ASSERT_TRUE(until("!document.querySelector('.q7-editor .ed-dirty')")) << "the tab stayed unsaved: " << tabs();
  EXPECT_EQ(test::read_text(project_ / "renamed.txt"), "first line\n and more");
  EXPECT_FALSE(fs::exists(project_ / "notes.txt")) << "Ctrl+S wrote the old file back";

  // Renamed by another program (a terminal's mv, git mv): the same.
  // What the page hears of the disk, for the failure message.
  page("window.__changes = []; window.__q7.listen('fs:changed', (p) => window.__changes.push(p)); return true;");
  fs::create_directories(project_ / "docs");
  fs::rename(project_ / "renamed.txt", project_ / "docs/moved.txt");
  ASSERT_TRUE(until("document.querySelector('.q7-editor .ed-tab.active')?.textContent.includes('moved.txt')"))
      << "the tab did not follow a rename on disk: " << tabs() << " | " << text_of(".q7-editor .ed-bar") << " | "
      << page("return window.__changes;").dump();
  EXPECT_FALSE(page("return Boolean(document.querySelector('.q7-editor .ed-dirty'));") == true) << tabs();

  // A clean open file deleted on disk: its tab goes, claiming nothing.
  fs::remove(project_ / "other.txt");
  ASSERT_TRUE(until("!document.querySelector('.q7-editor .ed-tabs')?.textContent.includes('other.txt')"))
      << "the deleted file's tab stayed: " << tabs();
  EXPECT_FALSE(page("return Boolean(document.querySelector('.q7-editor .ed-dirty'));") == true) << tabs();
  EXPECT_FALSE(fs::exists(project_ / "other.txt"));
}

TEST_F(WindowE2E, ClosingWithUnsavedFilesOffersSaveAllDontSaveAndCancelFirst) {
  test::write_text(project_ / "third.txt", "third file\n");
  open_project();
  open_file("notes.txt", "first line");
  edit_shown(" kept");
  open_file("other.txt", "another file");
  edit_shown(" too");
  const auto window = std::stoul(window_);

  // Cancel: nothing is written and the window stays with its changes.
  display_->request_close(window);
  ASSERT_TRUE(until("document.querySelector('#unsaved-question:not([hidden])')"))
      << "no question about the unsaved files: " << app_->stderr_text();
  const std::string question = text_of("#unsaved-question");
  EXPECT_NE(question.find("notes.txt"), std::string::npos) << question;
  EXPECT_NE(question.find("other.txt"), std::string::npos) << question;
  ASSERT_TRUE(until("document.activeElement?.closest('#unsaved-question')")) << "the question has no focus";
  for (const char* words : {"Save all", "Don't save", "Cancel"}) {
    EXPECT_NE(question.find(words), std::string::npos) << question;
  }
  ASSERT_TRUE(click("#unsaved-question button[data-answer=cancel]"));
  ASSERT_TRUE(until("document.querySelector('#unsaved-question').hidden"));
  EXPECT_FALSE(app_->wait_exit(300ms).has_value()) << "q7 quit after Cancel";
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), "first line\n");
  EXPECT_TRUE(until("document.querySelectorAll('.q7-editor .ed-dirty').length === 2"));

  // Save all: both files are written and the last window closes without the quit question (the display goes
  // with it, so the test lets go first).
  display_->request_close(window);
  display_.reset();
  EXPECT_TRUE(click_to_quit("#unsaved-question button[data-answer=save]"))
      << "q7 did not quit after Save all: " << app_->stderr_text();
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), "first line\n kept");
  EXPECT_EQ(test::read_text(project_ / "other.txt"), "another file\n too");
}

TEST_F(WindowE2E, DontSaveClosesWithoutTheQuitQuestionAndWritesNothing) {
  open_project();
  open_file("notes.txt", "first line");
  edit_shown(" dropped");
  display_->request_close(std::stoul(window_));
  display_.reset();
  EXPECT_TRUE(click_to_quit("#unsaved-question button[data-answer=discard]"))
      << "q7 did not quit after Don't save: " << app_->stderr_text();
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), "first line\n");
}

TEST_F(WindowE2E, TheTerminalsCopyReachesTheClipboard) {
  open_project();
  ASSERT_TRUE(click(".new-terminal"));
  ASSERT_TRUE(click(".terminal:not([hidden]) .xterm-screen"));
  type("echo q7copy$((6*7)) q7menu$((2+3))");
  key("Return");
  const std::string rows = "document.querySelector('.terminal:not([hidden]) .xterm-rows')";
  ASSERT_TRUE(until(rows + "?.textContent.includes('q7copy42')")) << text_of(".terminal:not([hidden]) .xterm-rows");
  // Where a word of the program's output is on the screen: the last row that shows it.
  const auto word_at = [&](const std::string& word) {
    return "const rows = [..." + rows + ".children].filter((r) => r.textContent.includes(" + json(word).dump() +
           ")); const row = rows.at(-1); if (!row) return null;"
           " const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT); let node;"
           " while ((node = walker.nextNode())) { const at = node.data.indexOf(" +
           json(word).dump() +
           "); if (at < 0) continue; const range = document.createRange(); range.setStart(node, at + 2);"
           " range.setEnd(node, at + 3); const r = range.getBoundingClientRect();"
           " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; } return null;";
  };
  const auto double_click = [&](const std::string& word) {
    json spot;
    test::poll_until([&] { return (spot = page(word_at(word))).is_array(); }, 10s);
    if (!spot.is_array()) return false;
    xdotool({"mousemove", "--window", window_, std::to_string(spot[0].get<int>()), std::to_string(spot[1].get<int>()),
             "click", "--repeat", "2", "--delay", "80", "1"});
    return true;
  };

  ASSERT_TRUE(double_click("q7copy42"));
  ASSERT_TRUE(until("document.querySelector('.terminal:not([hidden]) .xterm-selection div')"))
      << "the double click selected nothing";
  key("ctrl+shift+c");
  std::optional<std::string> copied;
  test::poll_until([&] { return (copied = display_->selection_text("CLIPBOARD")) == "q7copy42"; }, 10s);
  EXPECT_EQ(copied.value_or("(no owner)"), "q7copy42") << "Ctrl+Shift+C left CLIPBOARD unchanged";

  ASSERT_TRUE(double_click("q7menu5"));
  const std::string selected = "document.querySelector('.terminal:not([hidden]) .xterm-selection div')";
  ASSERT_TRUE(until(selected)) << "the double click selected nothing";
  ASSERT_TRUE(click(".terminal:not([hidden]) .xterm-selection div", "3"));
  ASSERT_TRUE(until(selected)) << "the right click dropped the selection";

  ASSERT_TRUE(click(".q7-menu button[data-id=copy]"));
  test::poll_until([&] { return (copied = display_->selection_text("CLIPBOARD")) == "q7menu5"; }, 10s);
  EXPECT_EQ(copied.value_or("(no owner)"), "q7menu5") << "the menu's Copy left CLIPBOARD unchanged";
}

TEST_F(WindowE2E, AHomeRelativeFolderPathOpensAndARefusedOneSaysWhy) {
  ASSERT_FALSE(home_.empty());
  fs::create_directories(home_ / "demo");
  test::write_text(home_ / "demo/readme.txt", "demo\n");
  ASSERT_TRUE(field_typed("#project-path", "~/demo"));
  key("Return");
  until(
      "document.querySelector(\"#tree button.file[title='readme.txt']\") || "
      "document.querySelector('#toasts')?.textContent");
  const std::string said = toasts();
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='readme.txt']\")"))
      << "~/demo did not open: " << said << " | " << text_of("#open-project");

  // The Open button, and refusals in words.
  for (const char* refused : {"~/missing", "~/demo/readme.txt"}) {
    ASSERT_TRUE(field_typed("#project-path", refused));
    ASSERT_TRUE(click("#open-project button[type=submit]"));
    const std::string why = "#open-project [role=alert], #open-project .field-problem";
    EXPECT_TRUE(until("document.querySelector(" + json(why).dump() + ")?.textContent.trim().length > 10", 10s))
        << refused << " was refused without a word: " << toasts();
  }
}

TEST_F(WindowE2E, ABigReadOnlyTextTakesTheFocusAndEveryNavigationKey) {
  std::string big;
  for (int line = 1; big.size() < 5 * 1024 * 1024; ++line) {
    big += "line " + std::to_string(line) + " of a big log file, read-only in the editor\n";
  }
  big += "the very last line\n";
  test::write_text(project_ / "big.log", big);
  open_project();
  ASSERT_TRUE(click("#tree button.file[title='big.log']"));
  ASSERT_TRUE(until("document.querySelector('.q7-editor .cm-content')?.textContent.includes('line 1 of')", 60s));
  ASSERT_TRUE(click(".q7-editor .cm-line"));
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-editor .cm-content')", 10s))
      << "the read-only text took no focus: " << focused();
  key("ctrl+End");
  EXPECT_TRUE(
      until("document.querySelector('.q7-editor .cm-content')?.textContent.includes('the very last line')", 10s))
      << "Ctrl+End did not reach the last line";
  key("ctrl+Home");
  ASSERT_TRUE(until("document.querySelector('.q7-editor .cm-content')?.textContent.includes('line 1 of')", 10s));
  key("Page_Down");
  key("shift+Down");
  EXPECT_TRUE(
      until("!window.getSelection().isCollapsed || document.querySelector('.q7-editor .cm-selectionBackground')", 10s))
      << "Shift+Down selected nothing";
  key("ctrl+f");
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-editor .cm-search input')", 10s))
      << "Ctrl+F opened no search: " << focused();
  type("very last");
  EXPECT_TRUE(until("document.querySelector('.q7-editor .cm-search-count')?.textContent === '1 result'", 10s))
      << text_of(".q7-editor .cm-search");
  key("Return");
  EXPECT_TRUE(
      until("document.querySelector('.q7-editor .cm-content')?.textContent.includes('the very last line')", 10s))
      << "find did not reach the last line";
  EXPECT_TRUE(until("document.querySelector('.q7-editor .cm-search-count')?.textContent === '1 of 1'", 10s))
      << text_of(".q7-editor .cm-search");
  EXPECT_EQ(test::read_text(project_ / "big.log").size(), big.size()) << "the read-only text changed on disk";
}

TEST_F(WindowE2E, TheFindPanelSaysWhichMatchOfHowManyIsSelected) {
  test::write_text(project_ / "fruit.txt", "apple\npear\napple pie\nplum\napple\n");
  open_project();
  open_file("fruit.txt", "apple pie");
  ASSERT_TRUE(click(".q7-editor .cm-line"));
  key("ctrl+Home");
  key("ctrl+f");
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-editor .cm-search input')", 10s)) << focused();
  const std::string count = "document.querySelector('.q7-editor .cm-search-count')?.textContent";
  type("apple");
  EXPECT_TRUE(until(count + " === '3 results'", 10s)) << text_of(".q7-editor .cm-search");
  for (const char* shown : {"1 of 3", "2 of 3", "3 of 3", "1 of 3"}) {
    key("Return");
    EXPECT_TRUE(until(count + " === '" + shown + "'", 10s)) << shown << ": " << text_of(".q7-editor .cm-search");
  }
  key("shift+Return");
  EXPECT_TRUE(until(count + " === '3 of 3'", 10s)) << text_of(".q7-editor .cm-search");
  key("ctrl+a");
  type("cherry");
  EXPECT_TRUE(until(count + " === 'No results'", 10s)) << text_of(".q7-editor .cm-search");
}

TEST_F(WindowE2E, ATooltipGoesWhenThePointerLeavesOrAnythingIsPressedScrolledOrRedrawn) {
  for (int i = 10; i < 50; ++i) test::write_text(project_ / ("pad-" + std::to_string(i) + ".txt"), "pad\n");
  open_project();
  const std::string notes = "#tree button.file[title='notes.txt']";
  const std::string shown =
      "(() => { const t = document.querySelector('.q7-tooltip'); return t && !t.hidden ? "
      "t.textContent : ''; })()";
  const auto shows = [&](const std::string& row, const std::string& words) {
    return hover(row) && until(shown + " === " + json(words).dump(), 10s);
  };
  const auto gone = [&] { return until(shown + " === ''", 5s); };
  const auto windows = [&] { return xdotool({"search", "--onlyvisible", "--name", ""}); };
  const std::string before = windows();

  ASSERT_TRUE(shows(notes, "notes.txt")) << "no tooltip: " << page("return " + shown + ";");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(windows(), before) << "the window drew a tooltip of its own over the page's";
  ASSERT_TRUE(hover("#name"));
  EXPECT_TRUE(gone()) << "the tooltip stayed after the pointer left";

  ASSERT_TRUE(shows(notes, "notes.txt"));
  key("shift");
  EXPECT_TRUE(gone()) << "the tooltip stayed after a key";

  ASSERT_TRUE(hover("#name"));
  ASSERT_TRUE(shows(notes, "notes.txt"));
  xdotool({"click", "1"});
  EXPECT_TRUE(gone()) << "the tooltip stayed after a click";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(page("return " + shown + ";"), json("")) << "the tooltip came back while the pointer rested";

  ASSERT_TRUE(shows("#tree button.file[title='other.txt']", "other.txt"));
  xdotool({"click", "5"});
  EXPECT_TRUE(gone()) << "the tooltip stayed after a scroll";

  // A file that comes first moves the rows down: the tooltip of the row that was under the pointer goes.
  ASSERT_TRUE(hover("#name"));
  ASSERT_TRUE(shows(notes, "notes.txt"));
  test::write_text(project_ / "a-first.txt", "new\n");
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='a-first.txt']\")")) << text_of("#tree");
  EXPECT_TRUE(gone()) << "the tooltip stayed over the rows that moved";
}

TEST_F(WindowE2E, TheWindowsListFollowsWindowsThatOpenChangeTheirTitleAndClose) {
  const std::string count = "document.querySelectorAll('#windows li').length";
  ASSERT_TRUE(until(count + " === 1")) << text_of("#windows");
  ASSERT_TRUE(click("#name"));
  key("ctrl+shift+n");
  ASSERT_TRUE(until(count + " === 2", 60s)) << "the new window is not listed: " << text_of("#windows");
  auto labels = app_->request({{"ctl", "labels"}});
  ASSERT_TRUE(labels && labels->contains("ok")) << (labels ? labels->dump() : "no answer");
  std::string other;
  for (const auto& label : (*labels)["ok"]) {
    if (label != "main") other = label.get<std::string>();
  }
  ASSERT_FALSE(other.empty()) << labels->dump();
  ASSERT_TRUE(test::poll_until(
      [&] {
        auto set =
            app_->eval("await window.__q7.invoke('plugin:window|set_title', {value: 'Second desk'}); return 1;", other);
        return set && set->value("ok", json()) == 1;
      },
      60s));
  EXPECT_TRUE(until("document.getElementById('windows').textContent.includes('Second desk')"))
      << "the new title is not listed: " << text_of("#windows");
  auto closed = app_->request({{"ctl", "close_window"}, {"label", other}});
  ASSERT_TRUE(closed && closed->contains("ok")) << (closed ? closed->dump() : "no answer");
  EXPECT_TRUE(until(count + " === 1")) << "the closed window is still listed: " << text_of("#windows");
}

TEST_F(WindowE2E, TheHeaderKeepsEveryButtonWholeFrom1024To1400Pixels) {
  // The longest header: agents paused (its note and "Resume agents") and a dictation note.
  ASSERT_TRUE(click("#pause"));
  ASSERT_TRUE(until("document.getElementById('paused-note').textContent !== ''")) << text_of("header");
  ASSERT_TRUE(click("#dictate"));
  ASSERT_TRUE(until("document.getElementById('dictate-note').textContent !== ''")) << text_of("header");
  const std::string broken =
      "return [...document.querySelectorAll('header button')].filter((b) => { const r = b.getBoundingClientRect();"
      " const range = document.createRange(); range.selectNodeContents(b);"
      " const lines = new Set([...range.getClientRects()].map((l) => Math.round(l.top))).size;"
      " return r.left < 0 || r.right > innerWidth || b.scrollWidth > b.clientWidth || lines > 1; })"
      ".map((b) => b.textContent);";
  for (int width : {1024, 1200, 1400}) {
    xdotool({"windowsize", window_, std::to_string(width), "800"});
    ASSERT_TRUE(until("innerWidth === " + std::to_string(width), 10s)) << page("return innerWidth;");
    EXPECT_TRUE(test::poll_until([&] { return page(broken) == json::array(); }, 5s))
        << width << " px: cut or wrapped " << page(broken) << " in " << text_of("header");
  }
  EXPECT_EQ(page("return document.getElementById('dictate-note').title;"),
            page("return document.getElementById('dictate-note').textContent;"))
      << "a shortened note keeps its whole text as the tooltip";
}

TEST_F(WindowE2E, SettingsKeepTheKeyboardUntilEscapeClosesThem) {
  open_project();
  open_file("notes.txt", "first line");
  ASSERT_TRUE(click(".q7-editor .cm-line"));
  const std::string tab_count = "document.querySelectorAll('.q7-editor .ed-tab').length";
  const auto tabs_before = page("return " + tab_count + ";");
  key("ctrl+comma");
  ASSERT_TRUE(until("!document.querySelector('#settings-page').hidden")) << "Ctrl+, opened no Settings";
  ASSERT_TRUE(until("document.activeElement?.closest('#settings-page')", 10s))
      << "the focus is not inside Settings: " << focused();
  EXPECT_TRUE(until("getComputedStyle(document.activeElement).outlineStyle !== 'none'", 5s))
      << "the focus does not show";
  // Tab goes round inside the page, never to the window behind.
  for (int i = 0; i < 40; ++i) key("Tab");
  EXPECT_TRUE(until("document.activeElement?.closest('#settings-page')", 5s)) << "Tab left Settings: " << focused();
  key("ctrl+n");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(page("return " + tab_count + ";"), tabs_before) << "Ctrl+N acted on the editor behind Settings";
  key("Escape");
  ASSERT_TRUE(until("document.querySelector('#settings-page').hidden", 10s)) << "Escape left Settings open";
  EXPECT_TRUE(until("document.activeElement?.matches('.q7-editor .cm-content')", 10s))
      << "the focus did not come back: " << focused();
}

TEST_F(WindowE2E, TheTreesMenuAndKeysCreateRenameAndTrash) {
  // Names are typed key by key: a key whose release comes late on a busy machine must not be repeated.
  ASSERT_FALSE(display_->repeats_keys());
  open_project();
  // A click opens the file and leaves the keyboard on its row: F2 renames it there.
  open_file("notes.txt", "first line");
  ASSERT_TRUE(until("document.activeElement?.matches(\"#tree button.file[title='notes.txt']\")", 10s))
      << "the clicked row lost the keyboard: " << focused();
  key("F2");
  ASSERT_TRUE(until("document.activeElement?.matches('#tree .tree-name input')", 10s)) << "F2 did nothing";
  key("ctrl+a");
  type("kept.txt");
  key("Return");
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='kept.txt']\")")) << text_of("#tree");
  EXPECT_TRUE(fs::exists(project_ / "kept.txt"));

  // The right-click menu: a new folder, a rename and the trash, each on the row clicked.
  const auto pick = [&](const std::string& row, const std::string& item) {
    return click("#tree button[title='" + row + "']", "3") &&
           until("document.querySelector('.q7-menu button[data-id=" + item + "]')", 10s) &&
           click(".q7-menu button[data-id=" + item + "]");
  };
  const std::string menu = "(document.querySelector('.q7-menu')?.textContent ?? '')";
  ASSERT_TRUE(click("#tree button[title='other.txt']", "3"));
  ASSERT_TRUE(until(menu + ".includes('Move to Trash')", 10s));
  const std::string items = page("return " + menu + ";").get<std::string>();
  for (const char* words : {"New File", "New Folder", "Rename", "F2", "Move to Trash"}) {
    EXPECT_NE(items.find(words), std::string::npos) << items;
  }
  key("Escape");
  ASSERT_TRUE(until("!document.querySelector('.q7-menu')", 10s));

  ASSERT_TRUE(pick("other.txt", "new-folder"));
  ASSERT_TRUE(until("document.activeElement?.matches('#tree .tree-name input')", 10s)) << focused();
  type("made");
  key("Return");
  ASSERT_TRUE(until("document.querySelector(\"#tree button.dir[title='made']\")")) << text_of("#tree");
  EXPECT_TRUE(fs::is_directory(project_ / "made"));

  ASSERT_TRUE(pick("other.txt", "rename"));
  ASSERT_TRUE(until("document.activeElement?.value === 'other.txt'", 10s)) << focused();
  key("ctrl+a");
  type("renamed.txt");
  key("Return");
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='renamed.txt']\")")) << text_of("#tree");
  EXPECT_FALSE(fs::exists(project_ / "other.txt"));

  ASSERT_TRUE(pick("renamed.txt", "trash"));
  ASSERT_TRUE(until("!document.querySelector(\"#tree button.file[title='renamed.txt']\")")) << text_of("#tree");
  EXPECT_FALSE(fs::exists(project_ / "renamed.txt"));

  // Delete on the row a click selected.
  const std::string kept_bytes = test::read_text(project_ / "kept.txt");
  ASSERT_TRUE(click("#tree button.file[title='kept.txt']"));
  ASSERT_TRUE(until("document.activeElement?.matches(\"#tree button.file[title='kept.txt']\")", 10s)) << focused();
  key("Delete");
  ASSERT_TRUE(until("!document.querySelector(\"#tree button.file[title='kept.txt']\")")) << text_of("#tree");
  EXPECT_FALSE(fs::exists(project_ / "kept.txt"));

  // The trash's toast offers Undo, and Undo puts the file back as it was.
  const std::string undo = "#toasts .toast:last-child button.toast-action";
  ASSERT_TRUE(
      until("document.querySelector('#toasts .toast:last-child')?.textContent.includes('Moved kept.txt') && "
            "document.querySelector('" +
                undo + "')?.textContent === 'Undo'",
            10s))
      << text_of("#toasts");
  ASSERT_TRUE(click(undo));
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='kept.txt']\")", 10s)) << text_of("#toasts");
  EXPECT_EQ(test::read_text(project_ / "kept.txt"), kept_bytes);
}

// A page that has the keyboard gives it to Settings opened over it, which then holds it (Tab, Escape, no Ctrl+N
// behind it), and takes it back when Settings close.
TEST_F(WindowE2E, SettingsOverAFocusedPageTakeTheKeyboardAndGiveItBack) {
  test::LoopbackSite site([](httplib::Server& server) {
    server.Get("/keys.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><title>Keys</title><body style="margin: 0; height: 100vh; background: #2255ff"
        onkeydown="document.title = 'key ' + event.key">)",
                      "text/html");
    });
  });
  open_project();
  open_file("notes.txt", "first line");
  const std::string tab_count = "document.querySelectorAll('.q7-editor .ed-tab').length";
  const auto tabs_before = page("return " + tab_count + ";");
  ASSERT_TRUE(click("#stage .pane[data-pane=left] button[data-open=browser]"));
  ASSERT_TRUE(click(".view-browser .browser-empty button"));
  ASSERT_TRUE(until("document.activeElement?.name === 'address'")) << focused();
  // The whole address before Return: a key typed before the field had the keyboard would load another page.
  const std::string url = site.url("/keys.html");
  ASSERT_TRUE(typed(".view-browser input.address", url));
  ASSERT_EQ(page("return document.querySelector('.view-browser input.address').value;"), json(url));
  key("Return");
  const std::string tab =
      page("return document.querySelector('.view-browser .browser-tabs li.active')?.dataset.tab ?? '';");
  ASSERT_FALSE(tab.empty());
  // A first page starts the web processes, which a busy machine may take long over.
  ASSERT_TRUE(test::poll_until([&] { return tab_title(tab) == "Keys"; }, 90s)) << tab_title(tab);
  // A click into the page gives it the keyboard: the interface's page has it no more.
  ASSERT_TRUE(click(".view-browser .browser-page", "1", Spot::kStart, false));
  ASSERT_TRUE(until("!document.hasFocus()", 10s)) << "the click left the keyboard in the interface";
  key("a");
  ASSERT_TRUE(test::poll_until([&] { return tab_title(tab) == "key a"; }, 10s)) << tab_title(tab);

  key("ctrl+comma");
  ASSERT_TRUE(until("!document.querySelector('#settings-page').hidden")) << "Ctrl+, in the page opened no Settings";
  ASSERT_TRUE(until("document.hasFocus() && document.activeElement?.closest('#settings-page')", 10s))
      << "the keyboard stayed in the page under Settings: " << focused();
  for (int i = 0; i < 5; ++i) key("Tab");
  EXPECT_TRUE(
      until("document.activeElement?.closest('#settings-page') && "
            "getComputedStyle(document.activeElement).outlineStyle !== 'none'",
            5s))
      << "Tab shows no focus in Settings: " << focused();
  key("ctrl+n");
  EXPECT_TRUE(
      holds(tab_count + " === " + tabs_before.dump() + " && !document.querySelector('#settings-page').hidden", 1s))
      << "Ctrl+N acted behind Settings: " << tabs();
  key("Escape");
  ASSERT_TRUE(until("document.querySelector('#settings-page').hidden", 10s)) << "Escape left Settings open";
  // The page has the keyboard again, and its own keys.
  EXPECT_TRUE(until("!document.hasFocus()", 10s)) << "the page did not get the keyboard back: " << focused();
  key("b");
  EXPECT_TRUE(test::poll_until([&] { return tab_title(tab) == "key b"; }, 10s)) << tab_title(tab);
  EXPECT_EQ(page("return " + tab_count + ";"), tabs_before) << tabs();
}

// The window's keys work while a terminal has the keyboard, an ended one too; the keys its program uses stay
// with it.
TEST_F(WindowE2E, TheWindowsKeysWorkFromATerminalWhoseProgramKeepsItsOwn) {
  open_project();
  ASSERT_TRUE(click(".new-terminal"));
  ASSERT_TRUE(click(".terminal:not([hidden]) .xterm-screen"));
  const std::string rows = "(document.querySelector('.terminal:not([hidden]) .xterm-rows')?.textContent ?? '')";
  type("sleep 60");
  key("Return");
  ASSERT_TRUE(until(rows + ".includes('sleep 60')"));
  key("ctrl+c");
  type("echo back$((40+2))");
  key("Return");
  ASSERT_TRUE(until(rows + ".includes('back42')"))
      << "Ctrl+C did not reach the program: " << page("return " + rows + ";");
  // Ctrl+N is the shell's (the next line of its history), not a new file of the editor.
  key("ctrl+n");
  EXPECT_TRUE(holds("!document.querySelector('.q7-editor')", 1s)) << "Ctrl+N in the terminal opened the editor";

  // The stage's keys too.
  key("ctrl+shift+backslash");
  EXPECT_TRUE(until("document.getElementById('stage').dataset.panes === '2'", 10s)) << "Ctrl+Shift+\\ split nothing";
  ASSERT_TRUE(click(".terminal:not([hidden]) .xterm-screen"));

  key("ctrl+comma");
  ASSERT_TRUE(until("!document.querySelector('#settings-page').hidden")) << "Ctrl+, in the terminal opened no Settings";
  key("Escape");
  ASSERT_TRUE(until("document.querySelector('#settings-page').hidden", 10s));
  ASSERT_TRUE(until("document.activeElement?.closest('.terminal')", 10s)) << focused();

  // The program ends; Ctrl+Q in its ended terminal quits q7 (the display goes with it, so the test lets go first).
  type("exit");
  key("Return");
  ASSERT_TRUE(until("document.querySelector('.term-tabs')?.textContent.includes('(ended)')")) << text_of(".term-tabs");
  ASSERT_TRUE(click(".terminal:not([hidden]) .xterm-screen"));
  ASSERT_TRUE(until("document.activeElement?.closest('.terminal')", 10s)) << focused();
  display_.reset();
  xdotool({"key", "ctrl+q"});
  EXPECT_TRUE(app_->wait_exit(30s).has_value()) << "Ctrl+Q in an ended terminal did not quit q7";
}

// q7's own trash keeps its toast and its Undo while the watcher hears of the deletion; Undo brings the file back
// and opens its tab again.
TEST_F(WindowE2E, UndoAfterTrashingAnOpenFileBringsItAndItsTabBack) {
  test::write_text(project_ / "scratch.txt", "scratch words\n");
  open_project();
  page(
      "window.__gone = false; window.__q7.listen('fs:changed', (p) => { if (JSON.stringify(p).includes('scratch.txt'))"
      " window.__gone = true; }); return true;");
  open_file("scratch.txt", "scratch words");
  ASSERT_TRUE(until("document.activeElement?.matches(\"#tree button.file[title='scratch.txt']\")", 10s)) << focused();
  key("Delete");
  const std::string toast = "document.querySelector('#toasts .toast:last-child')";
  const std::string undo = "#toasts .toast:last-child button.toast-action";
  const std::string offered = toast +
                              "?.textContent.startsWith('Moved scratch.txt to the trash.') && "
                              "document.querySelector('" +
                              undo + "')?.textContent === 'Undo'";
  ASSERT_TRUE(until(offered, 10s)) << toasts();
  ASSERT_TRUE(until("!document.querySelector('.q7-editor .ed-tabs')?.textContent.includes('scratch.txt')", 10s))
      << "the trashed file's tab stayed: " << tabs();
  ASSERT_TRUE(until("window.__gone", 10s)) << "the watcher never told of the deletion";
  EXPECT_TRUE(holds(offered + " && !document.getElementById('toasts').textContent.includes('deleted on disk')", 2500ms))
      << "the trash's Undo was taken away: " << toasts();
  ASSERT_TRUE(click(undo));
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='scratch.txt']\")", 10s)) << toasts();
  EXPECT_EQ(test::read_text(project_ / "scratch.txt"), "scratch words\n");
  EXPECT_TRUE(
      until("document.querySelector('.q7-editor .ed-tab.active')?.textContent.includes('scratch.txt') && "
            "document.querySelector('.q7-editor .cm-content')?.textContent.includes('scratch words')",
            10s))
      << "Undo did not open the tab again: " << tabs();
}

// An Undo toast stays while the pointer is on it, past its ten seconds, and goes once the pointer leaves.
TEST_F(WindowE2E, AnUndoToastStaysWhileThePointerIsOnIt) {
  test::write_text(project_ / "scratch.txt", "scratch words\n");
  open_project();
  ASSERT_TRUE(click("#tree button.file[title='scratch.txt']"));
  ASSERT_TRUE(until("document.activeElement?.matches(\"#tree button.file[title='scratch.txt']\")", 10s)) << focused();
  key("Delete");
  const std::string offered =
      "document.querySelector('#toasts .toast:last-child button.toast-action')?.textContent === 'Undo'";
  ASSERT_TRUE(until(offered, 10s)) << toasts();
  const json at = page(spot_of("#toasts .toast:last-child"));
  ASSERT_TRUE(at.is_array()) << toasts();
  xdotool({"mousemove", "--window", window_, std::to_string(at[0].get<int>()), std::to_string(at[1].get<int>())});
  ASSERT_TRUE(until("document.querySelector('#toasts .toast:last-child')?.matches(':hover')", 10s));
  EXPECT_TRUE(holds(offered, 11s)) << "the toast went from under the pointer";
  xdotool({"mousemove", "--window", window_, "5", "5"});
  EXPECT_TRUE(until("!(" + offered + ")", 5s)) << "the toast stayed after the pointer left: " << toasts();
}

// Help › Keyboard Shortcuts lists every key of the window and its views, grouped; a key changed there is marked and
// works at once, the old one no longer does. Settings' search finds a setting by the words of its description.
TEST_F(WindowE2E, TheShortcutListShowsEveryKeyAndChangesOne) {
  ASSERT_TRUE(click("#app-menu-button"));
  ASSERT_TRUE(click(".q7-menu button[data-id=shortcuts]"));
  ASSERT_TRUE(
      until("!document.querySelector('#settings-page').hidden && "
            "document.querySelector('#settings-page').dataset.section === 'shortcuts'"))
      << "Help › Keyboard Shortcuts opened no list";
  ASSERT_TRUE(until("document.querySelectorAll('.shortcut-table tbody tr').length > 30")) << text_of("#settings-page");
  const json groups = page("return [...document.querySelectorAll('.shortcut-table')].map((t) => t.dataset.where);");
  EXPECT_EQ(groups, json({"Window", "Stage", "Editor", "Files", "Terminal", "Browser", "Source Control", "Dialogs"}));
  const std::string listed = text_of(".settings-section[data-section=shortcuts]");
  for (const char* words : {"Quit q7", "Ctrl+Q", "Show All Commands", "Copy the Selection", "Ctrl+Shift+C",
                            "Split Right", "Commit (in the message field)", "Shift+Right-click"}) {
    EXPECT_NE(listed.find(words), std::string::npos) << words << " is not listed";
  }

  // Close View moves to Ctrl+Alt+Shift+W: marked, kept, and answered at once; Ctrl+Shift+W no longer closes a view.
  ASSERT_TRUE(click("button[data-change=closeView]"));
  ASSERT_TRUE(until("document.querySelector('tr[data-shortcut=closeView] .recording')"));
  key("ctrl+alt+shift+w");
  ASSERT_TRUE(until("document.querySelector('tr[data-shortcut=closeView] .changed-mark')"))
      << text_of("tr[data-shortcut=closeView]");
  EXPECT_NE(text_of("tr[data-shortcut=closeView]").find("Ctrl+Alt+Shift+W"), std::string::npos);
  auto doc = app_->request({{"win", "main"}, {"cmd", "settings_load"}, {"args", json::object()}});
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["ok"]["shortcuts"], json({{"closeView", "Ctrl+Alt+Shift+W"}})) << doc->dump();
  shot("shortcut-list");

  // The search, over every page's settings.
  ASSERT_TRUE(click("#settings-search"));
  type("outside");
  ASSERT_TRUE(
      until("document.querySelector('.settings-found:not([hidden]) .settings-hit')?.textContent.includes('Allow agents "
            "outside "
            "q7')"))
      << text_of(".settings-found");
  key("Return");
  EXPECT_TRUE(
      until("document.querySelector('#settings-page').dataset.section === 'agentControl' && "
            "!document.querySelector('.settings-section[data-section=agentControl]').hidden"))
      << text_of("#settings-page");
  // At the hit's own row, not the page's top: its control has the keyboard.
  EXPECT_TRUE(until("document.activeElement?.id === 'control-external'")) << focused();
  key("Escape");
  ASSERT_TRUE(until("document.querySelector('#settings-page').hidden", 10s));

  const std::string views = "document.querySelectorAll('#stage .view-tabs li').length";
  ASSERT_TRUE(until(views + " === 1")) << text_of("#stage");
  ASSERT_TRUE(click("#name"));
  key("ctrl+shift+w");
  EXPECT_TRUE(holds(views + " === 1", 1s)) << "the old key still closes the view";
  key("ctrl+alt+shift+w");
  EXPECT_TRUE(until(views + " === 0", 10s)) << "the new key closed no view";
}

// Settings' search finds a setting of the schema by its key, a pick shows its row on its page, and the row's switch
// stores it.
TEST_F(WindowE2E, SettingsSearchFindsASchemaSettingAndItsRowSwitchesItOn) {
  key("ctrl+comma");
  ASSERT_TRUE(until("!document.querySelector('#settings-page').hidden")) << "Ctrl+, opened no Settings";
  ASSERT_TRUE(click("#settings-search"));
  type("searchSuggest");
  ASSERT_TRUE(
      until("document.querySelector('.settings-found:not([hidden]) .settings-hit')?.textContent"
            ".includes('Search suggestions')"))
      << text_of(".settings-found");
  key("Return");
  const std::string box = "document.querySelector('[data-setting=\"browser.searchSuggest\"] input')";
  ASSERT_TRUE(until("document.querySelector('#settings-page').dataset.section === 'browser' && " + box +
                    " && document.activeElement === " + box))
      << text_of("#settings-page");
  EXPECT_EQ(page("return " + box + ".checked;"), false) << "the default is off";
  key("space");
  auto stored = [&] {
    auto doc = app_->request({{"win", "main"}, {"cmd", "settings_load"}, {"args", json::object()}});
    return doc ? (*doc)["ok"].value(json::json_pointer("/browser/searchSuggest"), false) : false;
  };
  for (int i = 0; i < 100 && !stored(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(stored()) << "the switch stored nothing";
  key("Escape");
  ASSERT_TRUE(until("document.querySelector('#settings-page').hidden", 10s));
}

// A program that reads the mouse gets the right button alone (Shift+right-click opens q7's menu), and a wide
// character takes the two cells the program gives it.
TEST_F(WindowE2E, ATerminalProgramThatReadsTheMouseGetsTheRightButtonAlone) {
  open_project();
  ASSERT_TRUE(click(".new-terminal"));
  ASSERT_TRUE(click(".terminal:not([hidden]) .xterm-screen"));
  const std::string rows = "(document.querySelector('.terminal:not([hidden]) .xterm-rows')?.textContent ?? '')";
  // The emoji's row: "a", the wide glyph, then "b" in the fourth cell.
  type("printf 'a\\360\\237\\230\\200b\\n'; printf '\\033[?1000h'; cat -v");
  key("Return");
  // The typed command holds a "b" too: wait for the printed row itself.
  ASSERT_TRUE(
      until("[...document.querySelectorAll('.terminal:not([hidden]) .xterm-rows > div')].some((r) => "
            "/^a\\S{1,3}b\\s*$/u.test(r.textContent))"))
      << page("return " + rows + ";");
  const json cell = page(
      "const n = document.querySelector('.terminal:not([hidden])'); const screen = n.querySelector('.xterm-screen')"
      ".getBoundingClientRect(); const width = screen.width / Number(n.dataset.cols);"
      " const row = [...n.querySelectorAll('.xterm-rows > div')].find((r) => /^a\\S{1,3}b\\s*$/u.test(r.textContent));"
      " if (!row) return null; const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT); let node;"
      " while ((node = walker.nextNode())) { const at = node.data.indexOf('b'); if (at < 0) continue;"
      " const range = document.createRange(); range.setStart(node, at); range.setEnd(node, at + 1);"
      " return Math.round((range.getBoundingClientRect().left - screen.left) / width); } return null;");
  EXPECT_EQ(cell, 3) << "the glyph after the emoji is not in its own cell";
  // Mouse reporting is on: a right click is the program's (it prints the report), and no menu of q7's shows.
  ASSERT_TRUE(click(".terminal:not([hidden]) .xterm-screen", "3", Spot::kStart, false));
  // The report of a right press in the default encoding: ESC [ M, then the button's byte (32 + 2).
  EXPECT_TRUE(until(rows + ".includes('^[[M\"')", 10s))
      << "the program got no report: " << page("return " + rows + ";");
  EXPECT_TRUE(holds("!document.querySelector('.q7-menu')", 1s)) << "q7's menu opened over the program";
  // Shift+right-click: q7's menu, the program gets nothing.
  xdotool({"keydown", "shift"});
  ASSERT_TRUE(click(".terminal:not([hidden]) .xterm-screen", "3", Spot::kStart, false));
  xdotool({"keyup", "shift"});
  EXPECT_TRUE(until("document.querySelector('.q7-menu button[data-id=copy]')", 10s))
      << "Shift+right-click opened no menu";
  key("Escape");
}

// A settings.json edited by hand: a value of the wrong type is named on its row beside the default in use, a key
// q7 does not read is listed, and a setting saved from the page leaves that key in the file. Default apps and Web
// apps draw rows from what their areas answer, with no JSON on screen.
TEST_F(WindowE2E, AHandEditedSettingsFileIsShownAsItStandsAndKeptWhole) {
  fs::path file;
  for (const auto& [k, v] : env_) {
    if (k == "XDG_CONFIG_HOME") file = fs::path(v) / "com.vellumcore.q7" / "settings.json";
  }
  ASSERT_FALSE(file.empty());
  fs::create_directories(file.parent_path());
  test::write_text(file, R"({"browser": {"saveHistory": "no", "oldThing": 7}, "myOwnKey": [1, 2]})");
  key("ctrl+comma");
  ASSERT_TRUE(until("!document.querySelector('#settings-page').hidden")) << "Ctrl+, opened no Settings";
  ASSERT_TRUE(click(".settings-nav button[data-section=browser]"));
  const std::string row = "document.querySelector('[data-setting=\"browser.saveHistory\"]')";
  ASSERT_TRUE(until(row + "?.querySelector('.settings-note')")) << text_of("#settings-page");
  EXPECT_EQ(page("return " + row + ".querySelector('.settings-note').textContent;"),
            "settings.json holds \"no\", which is not a boolean, so the default is in use.");
  EXPECT_EQ(page("return " + row + ".querySelector('input').checked;"), true) << "the default (on) is shown as such";
  const std::string unknown = "document.querySelector('.settings-section[data-section=browser] .settings-unknown')";
  EXPECT_EQ(page("return !" + unknown + ".hidden && " + unknown + ".textContent.includes('browser.oldThing');"), true)
      << text_of(".settings-section[data-section=browser]");

  // A setting saved from the page: the hand-edited members stay in the file.
  const std::string box = "document.querySelector('[data-setting=\"browser.searchSuggest\"] input')";
  ASSERT_TRUE(click("[data-setting=\"browser.searchSuggest\"] input"));
  auto saved = [&] {
    auto doc = json::parse(test::read_text(file), nullptr, false);
    return !doc.is_discarded() && doc.value(json::json_pointer("/browser/searchSuggest"), false);
  };
  for (int i = 0; i < 200 && !saved(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(saved()) << test::read_text(file);
  auto doc = json::parse(test::read_text(file));
  EXPECT_EQ(doc["browser"]["oldThing"], 7);
  EXPECT_EQ(doc["browser"]["saveHistory"], "no") << "a value q7 does not take is the user's to mend";
  EXPECT_EQ(doc["myOwnKey"], json::array({1, 2}));
  // A value saved over the refused one ends its note at once.
  ASSERT_TRUE(click("[data-setting=\"browser.saveHistory\"] input"));
  EXPECT_TRUE(until("!" + row + ".querySelector('.settings-note')"))
      << text_of("[data-setting=\"browser.saveHistory\"]");
  EXPECT_EQ(json::parse(test::read_text(file))["browser"]["saveHistory"], false);
  ASSERT_TRUE(click(".settings-nav button[data-section=general]"));
  EXPECT_TRUE(
      until("document.querySelector('.settings-section[data-section=general] .settings-unknown:not([hidden])')"
            "?.textContent.includes('myOwnKey')"))
      << text_of(".settings-section[data-section=general]");

  for (const char* section : {"defaultApps", "webapps"}) {
    ASSERT_TRUE(click(std::string(".settings-nav button[data-section=") + section + "]"));
    const std::string area =
        std::string("document.querySelector('.settings-section[data-section=") + section + "] .settings-area')";
    ASSERT_TRUE(until(area + "?.querySelector('h4')")) << section;
    EXPECT_EQ(
        page("return " + area + ".querySelector('pre') === null && !/[{}\\[\\]\"]/.test(" + area + ".textContent);"),
        true)
        << section << ": " << text_of(std::string(".settings-section[data-section=") + section + "]");
  }
  EXPECT_TRUE(
      until("document.querySelectorAll('.settings-section[data-section=defaultApps] li[data-category]').length"
            " >= 3"));
  key("Escape");
}

}  // namespace
}  // namespace q7
