// The everyday keys of a code workspace in the real window: q7-desktop under xvfb-run, driven by real X input
// (xdotool on the desktop's own display): the command palette, go to line and several cursors in the editor, the
// editor's change margin with Stage hunk and Revert hunk against a real repository, dragging files in the tree,
// changing a key in Settings › Shortcuts, and the keys a terminal program keeps.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

class EverydayKeysE2E : public test::WindowCase {
 protected:
  void prepare() override {
    project_ = dir_ / "repo";
    fs::create_directories(project_ / "docs/inner");
    test::write_text(project_ / "notes.txt", "first line\n");
    test::write_text(project_ / "other.txt", "another file\n");
    test::write_text(project_ / "docs/inner/keep.txt", "kept\n");
    test::write_text(project_ / "words.txt", "alpha one\nbeta alpha\ngamma\nalpha delta\nlast line\n");
    std::string margin;
    for (int i = 1; i <= 12; ++i) margin += "line " + std::to_string(i) + "\n";
    test::write_text(project_ / "margin.txt", margin);
    git({"init", "-q", "-b", "main"});
    git({"add", "."});
    git({"commit", "-q", "-m", "Start"});
  }

  // The editor's text as shown, without the empty line after the last line end.
  static constexpr const char* kShown =
      "(document.querySelector('.q7-editor .cm-content')?.innerText ?? '').replace(/\\n+$/, '')";
  std::string editor_text() {
    auto text = page(fmt::format("return {};", kShown));
    return text.is_string() ? text.get<std::string>() : "";
  }
  bool shows(const std::string& text) { return until(std::string(kShown) + " === " + json(text).dump()); }

  bool click(const std::string& selector, Spot spot = Spot::kMiddle) { return click_with(selector, {.spot = spot}); }
  // The point of the window at the middle (or, with kEnd, near the right edge) of what `selector` finds.
  std::optional<std::pair<int, int>> point(const std::string& selector, Spot spot = Spot::kMiddle) {
    json found;
    test::poll_until([&] { return (found = page(spot_of(selector, spot))).is_array(); }, 30s);
    if (!found.is_array()) return std::nullopt;
    return std::pair{found[0].get<int>(), found[1].get<int>()};
  }

  void open_project() { open_project_until("document.querySelector(\"#tree button.file[title='notes.txt']\")"); }

  // Opens a file of the tree in the editor and puts the keyboard into its text.
  void open_file(const std::string& name, const std::string& holds) {
    ASSERT_TRUE(click("#tree button.file[title='" + name + "']")) << "the tree never showed " << name;
    ASSERT_TRUE(
        until("document.querySelector('.q7-editor .cm-content')?.textContent.includes(" + json(holds).dump() + ")"))
        << "the editor never showed " << name;
    ASSERT_TRUE(click(".q7-editor .cm-line", Spot::kEnd));
    ASSERT_TRUE(until("document.activeElement?.classList.contains('cm-content')")) << focused();
  }

  // Opens the palette with its key from where the keyboard is.
  void open_palette(const std::string& combo = "ctrl+shift+p") {
    key(combo);
    ASSERT_TRUE(until("document.activeElement?.classList.contains('palette-field')")) << "no palette: " << focused();
  }

  // The text of the line the (main) cursor is on.
  std::string cursor_line() { return text_of(".q7-editor .cm-activeLine"); }

  // Presses on the tree entry `from`, drags it over `onto` and lets go there (with Ctrl held: a copy).
  void drag(const std::string& from, const std::string& onto, const std::string& marked, bool ctrl = false) {
    auto start = point(from);
    auto end = point(onto);
    ASSERT_TRUE(start && end) << from << " or " << onto << " is not shown";
    // Each move is made once the page has taken the one before: a loaded page takes them later than they come,
    // and one that takes a press and its moves together never sees a drag begin.
    page(
        "if (window.__pointerMoves === undefined) { window.__pointerMoves = 0; document.addEventListener('pointermove',"
        " () => { window.__pointerMoves += 1; }, {capture: true, passive: true}); } return null;");
    auto move_to = [&](int x, int y) {
      const auto seen = page("return window.__pointerMoves;");
      xdotool({"mousemove", "--window", window_, std::to_string(x), std::to_string(y)});
      EXPECT_TRUE(until("window.__pointerMoves > " + seen.dump(), 10s)) << "the page never saw the pointer move";
    };
    xdotool({"windowfocus", "--sync", window_});
    move_to(start->first, start->second);
    xdotool({"mousedown", "1"});
    for (int step = 1; step <= 4; ++step) {
      const int x = start->first + (end->first - start->first) * step / 4;
      const int y = start->second + (end->second - start->second) * step / 4 + (step == 1 ? 8 : 0);
      move_to(x, y);
    }
    bool over = until("document.querySelector(" + json(marked).dump() + ")?.classList.contains('drop-here')", 10s);
    if (ctrl) xdotool({"keydown", "ctrl"});
    move_to(end->first + 1, end->second);
    xdotool({"mouseup", "1"});
    if (ctrl) xdotool({"keyup", "ctrl"});
    ASSERT_TRUE(over) << "the drag never marked " << marked << ": " << text_of(".tree-drag-label");
  }
};

TEST_F(EverydayKeysE2E, ThePaletteRunsACommandFoundByThreeLettersAndGivesTheKeyboardBack) {
  // Before a project is open, the commands that need one are listed greyed, with why.
  ASSERT_TRUE(click("#project-path"));
  ASSERT_TRUE(until("document.activeElement?.id === 'project-path'"));
  open_palette();
  ASSERT_TRUE(typed(".palette-field", "clpro"));
  const std::string first = "document.querySelector('#palette-list li')";
  ASSERT_TRUE(until(first + "?.dataset.id === 'menu:close_project'")) << text_of("#palette-list");
  EXPECT_EQ(page("return " + first + ".getAttribute('aria-disabled');"), json("true"));
  EXPECT_NE(text_of("#palette-list li").find("Open a project first."), std::string::npos) << text_of("#palette-list");
  key("Return");
  EXPECT_TRUE(until("document.querySelector('.palette-note')?.textContent.includes('Open a project first.')"));
  key("Escape");
  ASSERT_TRUE(until("document.querySelector('#palette').hidden")) << "Escape left the palette open";
  EXPECT_TRUE(until("document.activeElement?.id === 'project-path'"))
      << "the keyboard did not come back: " << focused();

  // Three letters find Split Right, shown with where it lives; Enter runs it.
  open_project();
  open_file("notes.txt", "first line");
  open_palette();
  ASSERT_TRUE(typed(".palette-field", "spl"));
  ASSERT_TRUE(until(first + "?.dataset.id === 'menu:split_right'")) << text_of("#palette-list");
  EXPECT_EQ(text_of("#palette-list li .palette-title mark"), "Spl");
  EXPECT_EQ(text_of("#palette-list li .palette-where"), "Stage");
  key("Return");
  ASSERT_TRUE(until("document.querySelector('#stage')?.dataset.panes === '2'"))
      << "Split Right did not run: " << toasts();
  EXPECT_TRUE(until("document.querySelector('#palette').hidden"));
  // The commands run last come first next time, from the window's store.
  EXPECT_TRUE(until("(await window.__q7.invoke('kv_load', {key: 'palette-recent'}))?.[0] === 'menu:split_right'"))
      << page("return await window.__q7.invoke('kv_load', {key: 'palette-recent'});").dump();

  // The Menu offers the palette too, with its key; an editor command of the palette acts on the text.
  ASSERT_TRUE(click("#app-menu-button"));
  ASSERT_TRUE(until("document.querySelector('.q7-menu [data-id=commandPalette]')"));
  EXPECT_NE(text_of(".q7-menu [data-id=commandPalette]").find("Ctrl+Shift+P"), std::string::npos);
  ASSERT_TRUE(click(".q7-menu [data-id=commandPalette]"));
  ASSERT_TRUE(until("document.activeElement?.classList.contains('palette-field')")) << focused();
  ASSERT_TRUE(typed(".palette-field", "show all"));
  ASSERT_TRUE(until(first + "?.dataset.id === 'commandPalette'")) << text_of("#palette-list");
  EXPECT_NE(text_of("#palette-list li").find("Ctrl+Shift+P"), std::string::npos);
  key("Escape");
  ASSERT_TRUE(until("document.querySelector('#palette').hidden"));
}

// "commit" in the palette finds git's Commit, which shows the git view with the keyboard in the message. Git's
// commands act on the repository of the file in front, not on the active project (here a folder without git).
TEST_F(EverydayKeysE2E, ThePaletteHasGitsCommands) {
  const fs::path plain = dir_ / "plain";
  fs::create_directories(plain);
  test::write_text(plain / "readme.txt", "no git here\n");
  const fs::path origin = dir_ / "origin.git";
  git({"init", "-q", "--bare", origin.string()});
  git({"remote", "add", "origin", origin.string()});
  git({"push", "-q", "origin", "main"});
  open_project();
  open_file("notes.txt", "first line");
  // The folder opened last is the active project.
  ASSERT_TRUE(click("#project-path"));
  ASSERT_TRUE(typed("#project-path", plain.string()));
  key("Return");
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='readme.txt']\")")) << toasts();
  open_palette();
  ASSERT_TRUE(typed(".palette-field", "commit"));
  ASSERT_TRUE(until("document.querySelector('#palette-list li')?.dataset.id === 'gitCommit'"))
      << text_of("#palette-list");
  EXPECT_EQ(text_of("#palette-list li .palette-where"), "Git");
  key("Return");
  EXPECT_TRUE(until("document.activeElement?.getAttribute('aria-label') === 'Commit message'")) << focused();

  // Fetch: the same repository, the file still in front of its editor.
  open_palette();
  ASSERT_TRUE(typed(".palette-field", "fetch"));
  ASSERT_TRUE(until("document.querySelector('#palette-list li')?.dataset.id === 'gitFetch'"))
      << text_of("#palette-list");
  key("Return");
  EXPECT_TRUE(
      until("[...document.querySelectorAll('span.hint, span.error')]"
            ".some((n) => /^(Fetched\\.|Fetch finished)/.test(n.textContent))"))
      << toasts();
  EXPECT_EQ(toasts().find("not a git repository"), std::string::npos) << toasts();

  // Keys the views answer themselves are shown beside their commands; New Window is listed once.
  open_palette();
  ASSERT_TRUE(typed(".palette-field", "save"));
  ASSERT_TRUE(until("document.querySelector('#palette-list li')?.dataset.id === 'saveFile'"))
      << text_of("#palette-list");
  EXPECT_NE(text_of("#palette-list li").find("Ctrl+S"), std::string::npos) << text_of("#palette-list li");
  key("ctrl+a");
  ASSERT_TRUE(typed(".palette-field", "find in the file"));
  ASSERT_TRUE(until("document.querySelector('#palette-list li')?.dataset.id === 'findInFile'"))
      << text_of("#palette-list");
  EXPECT_NE(text_of("#palette-list li").find("Ctrl+F"), std::string::npos) << text_of("#palette-list li");
  key("ctrl+a");
  ASSERT_TRUE(typed(".palette-field", "new window"));
  ASSERT_TRUE(until("document.querySelector('#palette-list li')")) << text_of("#palette-list");
  EXPECT_EQ(page("return [...document.querySelectorAll('#palette-list li .palette-title')]"
                 ".filter((n) => n.textContent === 'New Window').length;"),
            json(1))
      << text_of("#palette-list");
  key("Escape");
}

// The question before closing a tab with unsaved changes belongs to that tab, and Escape answers it (Cancel).
TEST_F(EverydayKeysE2E, EscapeAnswersTheUnsavedQuestionWhichStaysWithItsTab) {
  open_project();
  open_file("notes.txt", "first line");
  open_file("other.txt", "another file");
  key("ctrl+Home");
  type("more ");
  const std::string question = "document.querySelector('.q7-editor .ed-question')";
  key("ctrl+w");
  ASSERT_TRUE(until(question + "?.hidden === false")) << "no question";
  EXPECT_NE(text_of(".q7-editor .ed-question").find("has changes that are not saved"), std::string::npos);
  key("Escape");
  EXPECT_TRUE(until(question + ".hidden")) << "Escape left the question open";
  EXPECT_TRUE(shows("more another file")) << editor_text();
  EXPECT_TRUE(until("document.activeElement?.classList.contains('cm-content')")) << focused();

  // Asked again, it is not shown over another tab, and comes back with its own.
  key("ctrl+w");
  ASSERT_TRUE(until(question + "?.hidden === false"));
  ASSERT_TRUE(click(".q7-editor .ed-tab-name[title^='notes.txt']"));
  EXPECT_TRUE(shows("first line")) << editor_text();
  EXPECT_TRUE(until(question + ".hidden")) << "the question stayed over notes.txt";
  ASSERT_TRUE(click(".q7-editor .ed-tab-name[title^='other.txt']"));
  EXPECT_TRUE(until(question + ".hidden === false")) << "the question did not come back with its tab";
  ASSERT_TRUE(click(".q7-editor .ed-question button[data-answer='cancel']"));
  EXPECT_TRUE(until(question + ".hidden"));
  EXPECT_TRUE(shows("more another file")) << editor_text();
}

// Ctrl+W in the editor closes the tab on view, the one beside it shown next.
TEST_F(EverydayKeysE2E, CtrlWClosesTheEditorsTab) {
  open_project();
  open_file("notes.txt", "first line");
  open_file("other.txt", "another file");
  const std::string tabs = "[...document.querySelectorAll('.q7-editor .ed-tab-name')].map((n) => n.textContent).join()";
  ASSERT_TRUE(until(tabs + ".startsWith('notes.txt') && " + tabs + ".includes('other.txt')"))
      << page("return " + tabs + ";").dump();
  key("ctrl+w");
  EXPECT_TRUE(until("!(" + tabs + ").includes('other.txt') && (" + tabs + ").startsWith('notes.txt')"))
      << page("return " + tabs + ";").dump();
  EXPECT_TRUE(shows("first line")) << editor_text();
}

TEST_F(EverydayKeysE2E, GoToLineAndSeveralCursors) {
  open_project();
  open_file("words.txt", "alpha one");
  key("ctrl+Home");
  key("ctrl+g");
  ASSERT_TRUE(until("document.activeElement?.name === 'line'")) << "no go-to-line field: " << focused();
  key("ctrl+a");
  type("3");
  key("Return");
  ASSERT_TRUE(until("document.querySelector('.q7-editor .cm-activeLine')?.textContent === 'gamma'"))
      << "the cursor is on " << cursor_line();
  EXPECT_TRUE(until("document.activeElement?.classList.contains('cm-content')")) << focused();

  // The word selected, then Ctrl+D twice: three occurrences, which one typing replaces together.
  key("ctrl+Home");
  key("shift+ctrl+Right");
  key("ctrl+d");
  key("ctrl+d");
  type("omega");
  ASSERT_TRUE(shows("omega one\nbeta omega\ngamma\nomega delta\nlast line")) << editor_text();

  // Escape leaves one cursor, the first.
  key("Escape");
  type("!");
  ASSERT_TRUE(shows("omega! one\nbeta omega\ngamma\nomega delta\nlast line")) << editor_text();

  // Ctrl+Shift+Down adds a cursor on the line below (Ctrl+Alt+Down is many window managers').
  key("ctrl+Home");
  key("ctrl+shift+Down");
  type("#");
  ASSERT_TRUE(shows("#omega! one\n#beta omega\ngamma\nomega delta\nlast line")) << editor_text();
  key("Escape");

  // Alt+click adds a cursor where it clicks.
  key("ctrl+End");
  auto spot = point(".q7-editor .cm-line", Spot::kEnd);
  ASSERT_TRUE(spot);
  xdotool({"keydown", "alt"});
  xdotool({"mousemove", "--window", window_, std::to_string(spot->first), std::to_string(spot->second), "click", "1"});
  xdotool({"keyup", "alt"});
  type("@");
  ASSERT_TRUE(shows("#omega! one@\n#beta omega\ngamma\nomega delta\nlast line\n@")) << editor_text();
}

TEST_F(EverydayKeysE2E, TheMarginShowsChangesAndStagesOrRevertsOneHunk) {
  open_project();
  open_file("margin.txt", "line 12");
  // Line 2 changed, a line added after line 10: the text is not saved.
  key("ctrl+Home");
  key("Down");
  key("End");
  type(" changed");
  key("ctrl+g");
  ASSERT_TRUE(until("document.activeElement?.name === 'line'")) << focused();
  key("ctrl+a");
  type("10");
  key("Return");
  ASSERT_TRUE(until("document.querySelector('.q7-editor .cm-activeLine')?.textContent === 'line 10'")) << cursor_line();
  key("End");
  key("Return");
  type("added line");
  ASSERT_TRUE(until("document.querySelector('.q7-editor .cm-content')?.innerText.includes('line 10\\nadded line')"))
      << editor_text();
  ASSERT_TRUE(
      until("document.querySelectorAll('.q7-editor .cm-changes .cm-change-changed').length === 1 && "
            "document.querySelectorAll('.q7-editor .cm-changes .cm-change-added').length === 1"))
      << page("return document.querySelector('.q7-editor .cm-changes')?.outerHTML.slice(0, 600);").dump();

  // The keyboard's way to the change under the cursor, and back into the text.
  key("ctrl+alt+m");
  ASSERT_TRUE(until("document.activeElement?.classList.contains('cm-change-stage')")) << focused();
  key("Escape");
  ASSERT_TRUE(
      until("!document.querySelector('.q7-editor .cm-change-peek') && "
            "document.activeElement?.classList.contains('cm-content')"))
      << focused();

  // A click on the added line's mark shows the hunk; Stage hunk puts it alone into the index.
  ASSERT_TRUE(click(".q7-editor .cm-changes .cm-change-added"));
  ASSERT_TRUE(until("document.querySelector('.q7-editor .cm-change-peek')?.textContent.includes('Added')"))
      << text_of(".q7-editor .cm-change-peek");
  EXPECT_EQ(text_of(".q7-editor .cm-change-peek .cm-change-new"), "added line\n");
  ASSERT_TRUE(click(".q7-editor .cm-change-peek .cm-change-stage"));
  ASSERT_TRUE(until("document.querySelector('#toasts')?.textContent.includes('Staged the hunk.')")) << toasts();
  const std::string cached = git({"diff", "--cached"});
  EXPECT_NE(cached.find("+added line\n"), std::string::npos) << cached;
  EXPECT_EQ(cached.find("changed"), std::string::npos) << "more than the hunk was staged: " << cached;
  EXPECT_EQ(test::read_text(project_ / "margin.txt").find("added"), std::string::npos) << "the file was saved";
  ASSERT_TRUE(
      until("!document.querySelector('.q7-editor .cm-changes .cm-change-added') && "
            "document.querySelector('.q7-editor .cm-changes .cm-change-changed')"))
      << "the margin did not follow the index";

  // Revert hunk puts the index's line back into the text.
  ASSERT_TRUE(click(".q7-editor .cm-changes .cm-change-changed"));
  ASSERT_TRUE(
      until("document.querySelector('.q7-editor .cm-change-peek .cm-change-index')?.textContent === 'line 2\\n'"))
      << text_of(".q7-editor .cm-change-peek");
  // The change itself, not the old lines alone: what stands in the file now as well.
  EXPECT_EQ(text_of(".q7-editor .cm-change-peek .cm-change-new"), "line 2 changed\n");
  ASSERT_TRUE(click(".q7-editor .cm-change-peek .cm-change-revert"));
  ASSERT_TRUE(until("!document.querySelector('.q7-editor .cm-content')?.innerText.includes('changed')"))
      << editor_text();
  EXPECT_TRUE(until("!document.querySelector('.q7-editor .cm-changes .cm-change-mark')"));
  EXPECT_EQ(git({"diff", "--cached", "--stat"}).find("margin.txt"), 1u);
}

// Two panes side by side, one holding several views: every view's title keeps a few letters (the strip scrolls
// past that) where they had been cut to one.
// A file whose name is not UTF-8 (Latin-1 "margé") gets its marks from git's copy of those bytes, and its hunk is
// staged into that file's index entry.
TEST_F(EverydayKeysE2E, TheMarginMarksAndStagesAChangeInANameThatIsNotUtf8) {
  const std::string name = "marg\xE9.txt";
  test::write_text(project_ / name, test::read_text(project_ / "margin.txt"));
  git({"add", "-A"});
  git({"commit", "-q", "-m", "Latin-1"});
  open_project();
  open_file("marg\uFFFD.txt", "line 12");
  key("ctrl+Home");
  key("Down");
  key("End");
  type(" changed");
  // Every key in first: the mark shows at the first of them, and the hunk staged is the text at the click.
  ASSERT_TRUE(until("document.querySelector('.q7-editor .cm-content')?.innerText.includes('line 2 changed')"))
      << editor_text();
  ASSERT_TRUE(until("document.querySelectorAll('.q7-editor .cm-changes .cm-change-changed').length === 1"))
      << page("return document.querySelector('.q7-editor .cm-changes')?.outerHTML.slice(0, 600);").dump();
  ASSERT_TRUE(click(".q7-editor .cm-changes .cm-change-changed"));
  ASSERT_TRUE(click(".q7-editor .cm-change-peek .cm-change-stage"));
  ASSERT_TRUE(until("document.querySelector('#toasts')?.textContent.includes('Staged the hunk.')")) << toasts();
  EXPECT_EQ(git({"diff", "--cached", "--name-only", "-z"}), name + '\0');
  EXPECT_NE(git({"diff", "--cached"}).find("+line 2 changed\n"), std::string::npos);
  EXPECT_TRUE(until("!document.querySelector('.q7-editor .cm-changes .cm-change-mark')"))
      << "the margin did not follow the index";
}

TEST_F(EverydayKeysE2E, TwoPanesSideBySideKeepAFewLettersOfEveryTitle) {
  open_project();
  open_file("notes.txt", "first line");
  ASSERT_TRUE(click("#stage .pane[data-pane=left] button.split"));
  ASSERT_TRUE(until("document.querySelector('#stage')?.dataset.panes === '2'"));
  const std::string left_views = "document.querySelectorAll('#stage .pane[data-pane=left] .view-tabs li').length";
  for (const char* app : {"terminal", "browser"}) {
    ASSERT_TRUE(click(std::string("#stage .pane[data-pane=left] button[data-open=") + app + "]"));
    ASSERT_TRUE(until(std::string("document.querySelector('#stage .pane[data-pane=left] .view-tabs li[data-app=") +
                      app + "]')"))
        << app << ": " << text_of("#stage");
  }
  const std::string widths =
      "[...document.querySelectorAll('#stage .view-tabs li > button.link')].map((b) => "
      "Math.round(b.getBoundingClientRect().width))";
  ASSERT_TRUE(click("#git .branch button"));  // the Git view, into the pane in use
  ASSERT_TRUE(until(left_views + " >= 3")) << text_of("#stage");
  EXPECT_TRUE(until(widths + ".every((w) => w >= 40)")) << page("return " + widths + ";").dump();

  // More views than the strip shows: it says so, and its "More views" button brings the last one in.
  const std::string strip = "document.querySelector('#stage .pane[data-pane=left] .view-tabs')";
  const std::string more = "#stage .pane[data-pane=left] .view-tabs-more";
  for (int i = 0; i < 6 && page("return " + strip + ".scrollWidth <= " + strip + ".clientWidth;") == json(true); ++i) {
    ASSERT_TRUE(click("#stage .pane[data-pane=left] button[data-open=browser]"));
  }
  ASSERT_TRUE(until("!document.querySelector('" + more + "').hidden && " + strip + ".classList.contains('cut-end')"))
      << page("return [" + strip + ".scrollWidth, " + strip + ".clientWidth, " + strip + ".className];").dump();
  const std::string last_shown =
      "(() => { const s = " + strip + ".getBoundingClientRect(); const b = " + strip +
      ".lastElementChild.getBoundingClientRect(); return b.right <= s.right + 1 && b.left >= s.left - 1; })()";
  EXPECT_EQ(page("return " + last_shown + ";"), json(false));
  for (int i = 0; i < 8 && page("return " + last_shown + ";") != json(true); ++i) {
    ASSERT_TRUE(click(more));
    ASSERT_TRUE(until(strip + ".classList.contains('cut-start')"));
  }
  EXPECT_TRUE(until(last_shown)) << page("return " + strip + ".scrollLeft;").dump();
  EXPECT_TRUE(until("!" + strip + ".classList.contains('cut-end')"));
}

TEST_F(EverydayKeysE2E, ADragMovesAFileIntoAFolderAndItsTabFollows) {
  open_project();
  open_file("notes.txt", "first line");
  drag("#tree button.file[title='notes.txt']", "#tree button.dir[title='docs']", "#tree li[data-dir='docs']");
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='docs/notes.txt']\")"))
      << text_of("#tree") << " | " << toasts();
  EXPECT_TRUE(fs::exists(project_ / "docs/notes.txt"));
  EXPECT_FALSE(fs::exists(project_ / "notes.txt"));
  const std::string tab = "document.querySelector('.q7-editor .ed-tab.active button')?.title";
  EXPECT_TRUE(until(tab + ".startsWith('docs/notes.txt')")) << "the tab stayed: " << text_of(".q7-editor .ed-tabs");
  EXPECT_NE(toasts().find("Moved notes.txt to docs/notes.txt."), std::string::npos) << toasts();

  // Undo puts it back, and the tab goes along.
  const std::string undo =
      "const t = [...document.querySelectorAll('#toasts .toast')].find((n) => n.textContent.includes('Moved "
      "notes.txt')); const b = t?.querySelector('button'); if (!b) return null; const r = b.getBoundingClientRect();"
      " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];";
  ASSERT_TRUE(test::click_found(*app_, x_env_, window_, undo, 10s)) << toasts();
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='notes.txt']\")")) << toasts();
  EXPECT_TRUE(fs::exists(project_ / "notes.txt"));
  EXPECT_TRUE(until(tab + ".startsWith('notes.txt')")) << text_of(".q7-editor .ed-tabs");

  // A folder dropped into a folder inside it is refused, and nothing moves.
  ASSERT_TRUE(click("#tree button.dir[title='docs/inner']"));
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='docs/inner/keep.txt']\")"));
  drag("#tree button.dir[title='docs']", "#tree button.dir[title='docs/inner']", "#tree li[data-dir='docs/inner']");
  EXPECT_TRUE(
      until("document.querySelector('#toasts')?.textContent.includes('docs cannot go into a folder inside it.')"))
      << toasts();
  EXPECT_TRUE(fs::exists(project_ / "docs/inner/keep.txt"));

  // With Ctrl held the file is copied, the original stays.
  drag("#tree button.file[title='other.txt']", "#tree button.dir[title='docs/inner']",
       "#tree li[data-dir='docs/inner']", true);
  ASSERT_TRUE(until("document.querySelector(\"#tree button.file[title='docs/inner/other.txt']\")"))
      << text_of("#tree") << " | " << toasts();
  EXPECT_EQ(test::read_text(project_ / "docs/inner/other.txt"), "another file\n");
  EXPECT_TRUE(fs::exists(project_ / "other.txt"));
}

// Names that are not UTF-8 (Latin-1 "café" and "naïve"), shown with U+FFFD, are renamed, moved, copied and trashed
// from the tree by their own bytes: the old bytes go, and no file named with U+FFFD appears.
TEST_F(EverydayKeysE2E, TheTreeRenamesMovesAndTrashesANameThatIsNotUtf8ByItsBytes) {
  const std::string cafe = "caf\xE9.txt", naive = "na\xEFve.txt";
  test::write_text(project_ / cafe, "latin one\n");
  test::write_text(project_ / naive, "latin two\n");
  auto names = [](const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto row = [](const std::string& shown) { return "#tree button.file[title=" + json(shown).dump() + "]"; };
  open_project();

  // Renamed to exactly the name typed, in the same folder; its open tab follows.
  open_file("caf\uFFFD.txt", "latin one");
  ASSERT_TRUE(click(row("caf\uFFFD.txt")));
  ASSERT_TRUE(click("#tree [data-action=rename]"));
  ASSERT_TRUE(until("document.activeElement?.matches('#tree .tree-name input')")) << focused();
  key("ctrl+a");
  type("cafe.txt");
  key("Return");
  ASSERT_TRUE(until("document.querySelector(" + json(row("cafe.txt")).dump() + ")")) << text_of("#tree") << toasts();
  EXPECT_EQ(test::read_text(project_ / "cafe.txt"), "latin one\n");
  EXPECT_EQ(names(project_), (std::vector<std::string>{".git", "cafe.txt", "docs", "margin.txt", naive, "notes.txt",
                                                       "other.txt", "words.txt"}));
  const std::string tab = "document.querySelector('.q7-editor .ed-tab.active button')?.title";
  EXPECT_TRUE(until(tab + ".startsWith('cafe.txt')")) << text_of(".q7-editor .ed-tabs");

  // Dragged into a folder: the same bytes land there.
  drag(row("na\uFFFDve.txt"), "#tree button.dir[title='docs']", "#tree li[data-dir='docs']");
  ASSERT_TRUE(until("document.querySelector(" + json(row("docs/na\uFFFDve.txt")).dump() + ")"))
      << text_of("#tree") << " | " << toasts();
  EXPECT_EQ(test::read_text(project_ / "docs" / naive), "latin two\n");
  EXPECT_FALSE(fs::exists(project_ / naive));
  EXPECT_EQ(names(project_ / "docs"), (std::vector<std::string>{"inner", naive}));

  // Copied with Ctrl held into a folder whose name is not UTF-8 either: the same bytes land there.
  fs::create_directories(project_ / "docs/sub\xE9");
  const std::string sub = "#tree button.dir[title=" + json("docs/sub\uFFFD").dump() + "]";
  ASSERT_TRUE(until("document.querySelector(" + json(sub).dump() + ")")) << text_of("#tree");
  drag(row("docs/na\uFFFDve.txt"), sub, "#tree li[data-dir=" + json("docs/sub\uFFFD").dump() + "]", true);
  ASSERT_TRUE(until("document.querySelector(" + json(row("docs/sub\uFFFD/na\uFFFDve.txt")).dump() + ")"))
      << text_of("#tree") << " | " << toasts();
  EXPECT_EQ(test::read_text(project_ / "docs/sub\xE9" / naive), "latin two\n");
  EXPECT_EQ(test::read_text(project_ / "docs" / naive), "latin two\n");
  EXPECT_EQ(names(project_ / "docs"), (std::vector<std::string>{"inner", naive, "sub\xE9"})) << "a U+FFFD folder";

  // Moved to the trash: gone from its folder.
  ASSERT_TRUE(click(row("docs/na\uFFFDve.txt")));
  ASSERT_TRUE(click("#tree [data-action=trash]"));
  ASSERT_TRUE(until("!document.querySelector(" + json(row("docs/na\uFFFDve.txt")).dump() + ")"))
      << text_of("#tree") << " | " << toasts();
  EXPECT_EQ(names(project_ / "docs"), (std::vector<std::string>{"inner", "sub\xE9"})) << toasts();
}

TEST_F(EverydayKeysE2E, TheKeysATerminalProgramKeepsAndAKeyChangedInSettings) {
  open_project();
  // In a terminal, Ctrl with a letter is the program's (Quick Open's Ctrl+P reaches it as ^P); Ctrl+Shift+P is
  // the window's.
  ASSERT_TRUE(click(".new-terminal"));
  ASSERT_TRUE(click(".terminal:not([hidden]) .xterm-screen"));
  type("cat -v");
  key("Return");
  key("ctrl+p");
  key("Return");
  const std::string rows = "document.querySelector('.terminal:not([hidden]) .xterm-rows')";
  ASSERT_TRUE(until(rows + "?.textContent.includes('^P')")) << text_of(".terminal:not([hidden]) .xterm-rows");
  EXPECT_TRUE(page("return document.querySelector('#palette')?.hidden ?? true;") == json(true));
  open_palette();
  key("Escape");
  EXPECT_TRUE(until("document.activeElement?.closest('.terminal')")) << focused();
  key("ctrl+c");

  // Settings › Shortcuts gives the palette another key; a taken one is refused with why.
  ASSERT_TRUE(click("#open-settings"));
  ASSERT_TRUE(until("!document.querySelector('#settings-page').hidden"));
  ASSERT_TRUE(click(".settings-nav button[data-section=shortcuts]"));
  ASSERT_TRUE(until("document.querySelector('tr[data-shortcut=commandPalette]')?.textContent.includes('Ctrl+Shift+P')"))
      << text_of(".settings-section[data-section=shortcuts]");
  ASSERT_TRUE(click("button[data-change=commandPalette]"));
  ASSERT_TRUE(until("document.querySelector('tr[data-shortcut=commandPalette] .recording')"));
  key("ctrl+f");  // taken: the editor's Find
  ASSERT_TRUE(
      until("document.querySelector('tr[data-shortcut=commandPalette] .problem')?.textContent.includes('Find')"))
      << text_of("tr[data-shortcut=commandPalette]");
  key("ctrl+shift+k");
  ASSERT_TRUE(until("document.querySelector('tr[data-shortcut=commandPalette]')?.textContent.includes('Ctrl+Shift+K')"))
      << text_of("tr[data-shortcut=commandPalette]");
  EXPECT_NE(text_of("tr[data-shortcut=commandPalette]").find("changed"), std::string::npos);
  auto stored = page("return (await window.__q7.invoke('settings_load', {})).shortcuts;");
  EXPECT_EQ(stored["commandPalette"], json("Ctrl+Shift+K")) << stored.dump();
  key("Escape");
  ASSERT_TRUE(until("document.querySelector('#settings-page').hidden")) << "Escape did not close Settings";

  // The new key opens the palette; the old one no longer does (a key typed after it shows its turn has passed).
  ASSERT_TRUE(click("#project-path"));
  ASSERT_TRUE(until("document.activeElement?.id === 'project-path'"));
  key("End");
  key("ctrl+shift+p");
  type("z");
  ASSERT_TRUE(until("document.querySelector('#project-path').value.endsWith('z')")) << focused();
  EXPECT_TRUE(page("return document.querySelector('#palette')?.hidden ?? true;") == json(true));
  open_palette("ctrl+shift+k");
  key("Escape");
  ASSERT_TRUE(until("document.activeElement?.id === 'project-path'")) << focused();
}

// With the keyboard on a file's tab, Go to Line is the editor's as in its text: the line typed moves the cursor
// there, and the text stays as it was (Ctrl+A selects in the line field, not the file).
TEST_F(EverydayKeysE2E, GoToLineFromAFilesTabMovesTheCursorAndLeavesTheText) {
  open_project();
  open_file("words.txt", "alpha one");
  ASSERT_TRUE(click(".q7-editor .ed-tab.active .ed-tab-name"));
  ASSERT_TRUE(until("document.activeElement?.classList.contains('ed-tab-name')")) << focused();
  key("ctrl+g");
  ASSERT_TRUE(until("document.activeElement?.name === 'line'")) << "no go-to-line field: " << focused();
  key("ctrl+a");
  type("4");
  key("Return");
  ASSERT_TRUE(until("document.querySelector('.q7-editor .cm-activeLine')?.textContent === 'alpha delta'"))
      << "the cursor is on " << cursor_line();
  EXPECT_TRUE(shows("alpha one\nbeta alpha\ngamma\nalpha delta\nlast line")) << editor_text();
}

}  // namespace
}  // namespace q7
