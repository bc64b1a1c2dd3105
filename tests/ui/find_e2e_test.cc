// Quick open and find in files in the real window: q7-desktop under xvfb-run, driven by real X input (xdotool
// on the desktop's own display). Ctrl+P finds a file by a few letters and opens it, also at a line; Ctrl+Shift+F
// finds a word in the project's files (not in an ignored one), and a replace in every file, undone, leaves the
// files exactly as they were.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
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

class FindE2E : public test::WindowCase {
 protected:
  void prepare() override {
    project_ = dir_ / "proj";
    test::write_text(project_ / ".gitignore", "ignored.txt\n");
    test::write_text(project_ / "README.md", "# Project\n\nthird line\nfourth line\n");
    test::write_text(project_ / "src/util.py", "def helper():\n    return 'needle'\n");
    test::write_text(project_ / "src/utils/python/notes.txt", "nothing to find\n");
    test::write_text(project_ / "src/main.c", "int main() { /* needle */ return 0; }\n");
    test::write_text(project_ / "docs/guide.md", "A needle in the guide.\nAnd a Needle again.\n");
    test::write_text(project_ / "ignored.txt", "a needle nobody should see\n");
  }

  bool click(const std::string& selector) { return click_with(selector, {}); }
  // Types into the element that has the focus once it is `selector`, and waits until its value holds the text.
  ::testing::AssertionResult typed(const std::string& selector, const std::string& text) {
    (void)until("document.activeElement?.matches(" + json(selector).dump() + ")", 10s);
    xdotool({"type", "--delay", "30", text});
    if (until("document.querySelector(" + json(selector).dump() + ")?.value === " + json(text).dump())) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << selector << " holds "
           << page("return document.querySelector(" + json(selector).dump() + ")?.value ?? null;").dump();
  }

  // Ctrl+P, and whether quick open's field then takes the typing.
  bool quick_open_shown() {
    key("ctrl+p");
    return until("document.querySelector('#quick-open .qo-input') === document.activeElement");
  }

  // Opens the project by its path in the Projects form.
  void open_project() {
    ASSERT_TRUE(click("#project-path"));
    ASSERT_TRUE(typed("#project-path", project_.string()));
    key("Return");
    ASSERT_TRUE(until("document.querySelector('#tree button.file')")) << "the project did not open";
  }

  // The file on view in the editor and the line of its cursor: "path:line".
  std::string editor_place() {
    auto place = page(
        "const node = document.querySelector('.q7-editor .cm-editor'); if (!node) return null;"
        " const cm = await (await import('./view/codemirror.js')).loadCodeMirror();"
        " const view = cm.EditorView.findFromDOM(node); if (!view) return null;"
        " const tab = document.querySelector('.q7-editor .ed-tab-name[aria-selected=true]')?.title ?? '';"
        " const line = view.state.doc.lineAt(view.state.selection.main.head).number;"
        " return tab.split(' in ')[0] + ':' + line;");
    return place.is_string() ? place.get<std::string>() : "";
  }
  // The whole text of the file on view in the editor, as its buffer holds it.
  std::string editor_doc() {
    auto text = page(
        "const node = document.querySelector('.q7-editor .cm-editor'); if (!node) return null;"
        " const cm = await (await import('./view/codemirror.js')).loadCodeMirror();"
        " return cm.EditorView.findFromDOM(node)?.state.doc.toString() ?? null;");
    return text.is_string() ? text.get<std::string>() : "";
  }
  bool editor_holds(const std::string& text) {
    return test::poll_until([&] { return editor_doc() == text; }, 30s);
  }
  // Types a search for "needle" and its replacement "pin", and waits for the results to offer Replace All.
  void ask_to_replace_needle(const std::string& previews) {
    key("ctrl+shift+f");
    ASSERT_TRUE(until("document.activeElement?.matches('.q7-search input[name=query]')"))
        << "Ctrl+Shift+F did not show the search";
    ASSERT_TRUE(typed(".q7-search input[name=query]", "needle"));
    ASSERT_TRUE(click(".q7-search button[name=replaceMode]"));
    ASSERT_TRUE(typed(".q7-search input[name=replace]", "pin"));
    ASSERT_TRUE(until("[...document.querySelectorAll('.q7-search ins.sp-new')].map((n) => n.textContent).join() === " +
                      json(previews).dump() + " && !document.querySelector('.q7-search .sp-replace-all').disabled"))
        << page("return document.querySelector('.q7-search .sp-results')?.innerText;").dump();
  }
  bool editor_at(const std::string& place) {
    return test::poll_until([&] { return editor_place() == place; }, 30s);
  }
};

TEST_F(FindE2E, QuickOpenFindsAFileByItsLettersAndOpensItAtALine) {
  open_project();
  key("ctrl+p");
  ASSERT_TRUE(until("document.querySelector('#quick-open:not([hidden]) .qo-input') === document.activeElement"))
      << "Ctrl+P did not open quick open";
  ASSERT_TRUE(typed("#quick-open .qo-input", "utpy"));
  ASSERT_TRUE(until("document.querySelector('#quick-open .qo-item')?.dataset.path === 'src/util.py'"))
      << page("return [...document.querySelectorAll('#quick-open .qo-item')].map((n) => n.dataset.path);").dump();
  // The letters that matched are marked.
  EXPECT_EQ(page("return [...document.querySelectorAll('#quick-open .qo-item')[0].querySelectorAll('mark')]"
                 ".map((m) => m.textContent).join('|');"),
            "ut|py");
  key("Return");
  EXPECT_TRUE(until("document.querySelector('#quick-open').hidden"));
  ASSERT_TRUE(editor_at("src/util.py:1")) << editor_place();

  // "name:line" opens the best match there; ":line" moves in the file on view.
  ASSERT_TRUE(quick_open_shown());
  ASSERT_TRUE(typed("#quick-open .qo-input", "README.md:3"));
  ASSERT_TRUE(until("document.querySelector('#quick-open .qo-item')?.dataset.path === 'README.md'"));
  key("Return");
  ASSERT_TRUE(editor_at("README.md:3")) << editor_place();
  ASSERT_TRUE(quick_open_shown());
  ASSERT_TRUE(typed("#quick-open .qo-input", ":4"));
  key("Return");
  ASSERT_TRUE(editor_at("README.md:4")) << editor_place();

  // Ctrl+Enter opens beside: a second editor in the other pane.
  ASSERT_TRUE(quick_open_shown());
  ASSERT_TRUE(typed("#quick-open .qo-input", "guide"));
  ASSERT_TRUE(until("document.querySelector('#quick-open .qo-item')?.dataset.path === 'docs/guide.md'"));
  key("ctrl+Return");
  EXPECT_TRUE(
      until("document.querySelector('#stage .pane[data-pane=right] .q7-editor .ed-tab-name[aria-selected=true]')"
            "?.title.startsWith('docs/guide.md')"))
      << page("return document.querySelector('#stage')?.innerText;").dump();

  // A file made on disk meanwhile is found the next time.
  test::write_text(project_ / "src/fresh_module.py", "x = 1\n");
  ASSERT_TRUE(quick_open_shown());
  ASSERT_TRUE(typed("#quick-open .qo-input", "frmod"));
  EXPECT_TRUE(until("document.querySelector('#quick-open .qo-item')?.dataset.path === 'src/fresh_module.py'"))
      << page("return [...document.querySelectorAll('#quick-open .qo-item')].map((n) => n.dataset.path);").dump();
  key("Escape");
  EXPECT_TRUE(until("document.querySelector('#quick-open').hidden"));

  // Escape closes it and gives the keyboard back to the editor, also when nothing had it as the box opened (the
  // editor opened beside was still taking it).
  for (bool from_nowhere : {false, true}) {
    SCOPED_TRACE(from_nowhere ? "opened with nothing focused" : "opened from the editor");
    ASSERT_TRUE(until("document.activeElement?.closest('.q7-editor') !== null"));
    if (from_nowhere) page("document.activeElement.blur(); return document.activeElement === document.body;");
    ASSERT_TRUE(quick_open_shown());
    key("Escape");
    EXPECT_TRUE(
        until("document.querySelector('#quick-open').hidden && "
              "document.activeElement?.closest('.q7-editor') !== null"))
        << page("const a = document.activeElement; return [a?.tagName, a?.className];").dump();
  }
}

TEST_F(FindE2E, FindInFilesSkipsIgnoredFilesAndAReplaceIsUndoneAsOneStep) {
  open_project();
  const std::string readme = test::read_text(project_ / "README.md"), util = test::read_text(project_ / "src/util.py"),
                    main = test::read_text(project_ / "src/main.c"),
                    guide = test::read_text(project_ / "docs/guide.md");
  key("ctrl+shift+f");
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-search input[name=query]')"))
      << "Ctrl+Shift+F did not show the search";
  ASSERT_TRUE(typed(".q7-search input[name=query]", "needle"));
  const std::string files = "[...document.querySelectorAll('.q7-search .sp-file')].map((n) => n.dataset.path).sort()";
  ASSERT_TRUE(until(files + ".join() === 'docs/guide.md,src/main.c,src/util.py'"))
      << page("return " + files + ";").dump();
  ASSERT_TRUE(until("document.querySelector('.q7-search .sp-status').textContent === '4 results in 3 files'"))
      << page("return document.querySelector('.q7-search .sp-status').textContent;").dump();
  EXPECT_EQ(page("return document.querySelector('.q7-search [data-path=\"docs/guide.md\"] mark')?.textContent;"),
            "needle");

  // The files are listed by path, whatever order the search found them in.
  EXPECT_EQ(page("return [...document.querySelectorAll('.q7-search .sp-file')].map((n) => n.dataset.path).join();"),
            "docs/guide.md,src/main.c,src/util.py");

  // A click on a match opens its file there, the match selected.
  ASSERT_TRUE(click(".q7-search [data-path='docs/guide.md'] .sp-match[data-line='2'] .sp-text"));
  ASSERT_TRUE(editor_at("docs/guide.md:2")) << editor_place();
  EXPECT_TRUE(test::poll_until(
      [&] {
        return page(
                   "const node = document.querySelector('.q7-editor .cm-editor');"
                   " const cm = await (await import('./view/codemirror.js')).loadCodeMirror();"
                   " const state = cm.EditorView.findFromDOM(node)?.state;"
                   " return state ? state.sliceDoc(state.selection.main.from, state.selection.main.to) : null;") ==
               "Needle";
      },
      30s));

  // Replace shows what each match becomes, then changes every file after the question.
  key("ctrl+shift+f");
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-search input[name=query]')"));
  ASSERT_TRUE(click(".q7-search button[name=replaceMode]"));
  ASSERT_TRUE(typed(".q7-search input[name=replace]", "pin"));
  ASSERT_TRUE(
      until("[...document.querySelectorAll('.q7-search ins.sp-new')].map((n) => n.textContent).join() === "
            "'pin,pin,pin,pin' && !document.querySelector('.q7-search .sp-replace-all').disabled"));
  ASSERT_TRUE(click(".q7-search .sp-replace-all"));
  ASSERT_TRUE(click("#replace-question button[data-answer=replace]"));
  // The files are written one after another: wait for the last of them.
  ASSERT_TRUE(test::poll_until(
      [&] {
        return test::read_text(project_ / "src/util.py").find("'pin'") != std::string::npos &&
               test::read_text(project_ / "src/main.c").find("pin") != std::string::npos &&
               test::read_text(project_ / "docs/guide.md").find("Needle") == std::string::npos;
      },
      30s))
      << page("return [...document.querySelectorAll('.toast')].map((n) => n.textContent);").dump();
  EXPECT_EQ(test::read_text(project_ / "docs/guide.md"), "A pin in the guide.\nAnd a pin again.\n");
  EXPECT_EQ(test::read_text(project_ / "ignored.txt"), "a needle nobody should see\n");
  // The editor's tab follows the file on disk.
  EXPECT_TRUE(until("document.querySelector('.q7-editor .cm-content')?.textContent.includes('A pin in the guide.')"));

  // The toast's Undo puts every file back as it was.
  ASSERT_TRUE(click(".toast button"));
  ASSERT_TRUE(
      until("[...document.querySelectorAll('.toast')].some((n) => n.textContent === "
            "'Put back 3 files as they were.')"))
      << page("return [...document.querySelectorAll('.toast')].map((n) => n.textContent);").dump();
  EXPECT_EQ(test::read_text(project_ / "docs/guide.md"), guide);
  EXPECT_EQ(test::read_text(project_ / "src/util.py"), util);
  EXPECT_EQ(test::read_text(project_ / "src/main.c"), main);
  EXPECT_EQ(test::read_text(project_ / "README.md"), readme);
}

// Quick open offers the files of every open project (a tab of the other one too), and Enter pressed right after
// fast typing opens the file typed, not the first of a list that had not caught up.
TEST_F(FindE2E, QuickOpenOffersEveryOpenProjectAndEnterOpensWhatWasTyped) {
  const fs::path other = dir_ / "other";
  test::write_text(other / "beta/only_in_other.txt", "other\n");
  for (int i = 0; i < 30000; ++i) {
    test::write_text(other / ("many" + std::to_string(i / 1000)) / ("file" + std::to_string(i) + ".txt"), "");
  }
  open_project();
  ASSERT_TRUE(click("#project-path"));
  page("document.querySelector('#project-path').value = ''; return true;");
  ASSERT_TRUE(typed("#project-path", other.string()));
  key("Return");
  ASSERT_TRUE(
      until("document.querySelector('#projects li.active button.link')?.title === " + json(other.string()).dump()))
      << page("return document.querySelector('#projects')?.innerText;").dump();

  // Typed at once and Enter straight after, while the 30,000 files are still being read and ranked.
  key("ctrl+p");
  ASSERT_TRUE(until("document.querySelector('#quick-open .qo-input') === document.activeElement"));
  xdotool({"type", "--delay", "5", "onlyinother"});
  key("Return");
  ASSERT_TRUE(editor_at("beta/only_in_other.txt:1")) << editor_place();

  // With the first project active again, the other one's files (and its open tab) are still offered.
  ASSERT_TRUE(click("#projects button.link[title=" + json(project_.string()).dump() + "]"));
  ASSERT_TRUE(
      until("document.querySelector('#projects li.active button.link')?.title === " + json(project_.string()).dump()));
  ASSERT_TRUE(quick_open_shown());
  ASSERT_TRUE(typed("#quick-open .qo-input", "guide"));
  ASSERT_TRUE(until("document.querySelector('#quick-open .qo-item')?.dataset.path === 'docs/guide.md'"));
  key("Return");
  ASSERT_TRUE(editor_at("docs/guide.md:1")) << editor_place();
  ASSERT_TRUE(quick_open_shown());
  ASSERT_TRUE(typed("#quick-open .qo-input", "onlyinother"));
  ASSERT_TRUE(until("document.querySelector('#quick-open .qo-item')?.dataset.root === " + json(other.string()).dump()))
      << page("return [...document.querySelectorAll('#quick-open .qo-item')].map((n) => n.textContent);").dump();
  EXPECT_EQ(page("return document.querySelector('#quick-open .qo-item')?.textContent;"), "only_in_other.txtother/beta");
  key("Return");
  ASSERT_TRUE(editor_at("beta/only_in_other.txt:1")) << editor_place();
}

// A project past the list's cap (250,000 files) is searched whole: the file that sorts last is found and opened.
TEST_F(FindE2E, QuickOpenFindsAFilePastTheListOfAHugeProject) {
  const fs::path huge = dir_ / "huge";
  for (int d = 0; d < 250; ++d) {
    const fs::path folder = huge / fmt::format("d{}", d);
    fs::create_directories(folder);
    for (int f = 0; f < 1000; ++f) {
      const std::string name = (folder / ("file" + std::to_string(f) + ".txt")).string();
      ::close(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
  }
  test::write_text(huge / "zzz/omega_last.txt", "the last one\n");
  open_project();
  ASSERT_TRUE(click("#project-path"));
  page("document.querySelector('#project-path').value = ''; return true;");
  ASSERT_TRUE(typed("#project-path", huge.string()));
  key("Return");
  ASSERT_TRUE(
      until("document.querySelector('#projects li.active button.link')?.title === " + json(huge.string()).dump()));
  ASSERT_TRUE(quick_open_shown());
  // Every file is counted, not the list's 200,000.
  EXPECT_TRUE(until(
      "Number(document.querySelector('#quick-open .qo-note')?.textContent.replace(/[^0-9]/g, '')) > 250000", 120s))
      << page("return document.querySelector('#quick-open .qo-note')?.textContent;").dump();
  ASSERT_TRUE(typed("#quick-open .qo-input", "omegalast"));
  ASSERT_TRUE(until("document.querySelector('#quick-open .qo-item')?.dataset.path === 'zzz/omega_last.txt'", 60s))
      << page("return document.querySelector('#quick-open .qo-note')?.textContent;").dump();
  key("Return");
  ASSERT_TRUE(editor_at("zzz/omega_last.txt:1")) << editor_place();
}

// Many thousands of results: every one is counted, only those in sight are drawn, and the last is reached by
// scrolling.
TEST_F(FindE2E, ManyResultsAreCountedAndOnlyThoseInSightDrawn) {
  for (int i = 0; i < 3000; ++i) test::write_text(project_ / "many" / fmt::format("f{}.txt", 10000 + i), "a pebble\n");
  open_project();
  key("ctrl+shift+f");
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-search input[name=query]')"));
  ASSERT_TRUE(typed(".q7-search input[name=query]", "pebble"));
  ASSERT_TRUE(until(
      "document.querySelector('.q7-search .sp-status').textContent.replace(/,/g, '') === '3000 results in 3000 files'"))
      << page("return document.querySelector('.q7-search .sp-status').textContent;").dump();
  const std::string drawn = "document.querySelectorAll('.q7-search .sp-file').length";
  EXPECT_TRUE(until(drawn + " > 0 && " + drawn + " < 300")) << page("return " + drawn + ";").dump();
  page(
      "const list = document.querySelector('.q7-search .sp-results'); list.scrollTop = list.scrollHeight; return "
      "true;");
  EXPECT_TRUE(until("[...document.querySelectorAll('.q7-search .sp-file')].at(-1)?.dataset.path === 'many/f12999.txt'"))
      << page("return [...document.querySelectorAll('.q7-search .sp-file')].map((n) => n.dataset.path).slice(-3);")
             .dump();
}

// A 22 MB log whose one error line is its last and a binary file holding the same words: the panel says what it
// did not search, and its button searches the log too; an agent's files.search names both in `skipped`.
TEST_F(FindE2E, FilesNotSearchedAreNamedAndTheLargeOneIsSearchedWhenAsked) {
  std::string log;
  for (int i = 0; log.size() < 22 * 1048576; ++i) log += fmt::format("2026-12-31 INFO request {} served\n", i);
  log += "2026-12-31 ERROR ZEBRA-4711 lost\n";
  test::write_text(project_ / "server.log", log);
  test::write_text(project_ / "core.bin", std::string("\0\x02ZEBRA-4711\n", 13));
  open_project();
  key("ctrl+shift+f");
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-search input[name=query]')"));
  ASSERT_TRUE(typed(".q7-search input[name=query]", "ZEBRA-4711"));
  const std::string words = "document.querySelector('.q7-search .sp-skipped').textContent";
  ASSERT_TRUE(until(words + " === '1 file over 20 MB and 1 binary file were not searched.'"))
      << page("return [" + words + ", document.querySelector('.q7-search .sp-status').textContent];").dump();
  EXPECT_EQ(page("return document.querySelector('.q7-search .sp-status').textContent;"), "No results");
  // What the agents' files.search is answered from.
  auto skipped = page(
      "const c = new window.__q7.Channel(() => {}); try { return (await window.__q7.invoke("
      "'fs_search', {root: " +
      json(project_.string()).dump() + ", query: 'ZEBRA-4711', onResult: c})).skipped; } finally { c.close(); }");
  EXPECT_EQ(skipped, json::parse(R"([{"path":"core.bin","reason":"binary"},{"path":"server.log","reason":"large"}])"));
  ASSERT_TRUE(click(".q7-search .sp-large"));
  ASSERT_TRUE(until("document.querySelector('.q7-search .sp-status').textContent === '1 result in 1 file'"))
      << page("return document.querySelector('.q7-search .sp-status').textContent;").dump();
  EXPECT_TRUE(until(words + " === '1 binary file was not searched.'"));
  EXPECT_EQ(page("return document.querySelector('.q7-search .sp-file')?.dataset.path;"), "server.log");
}

// A build folder's files that git tracks are the project's: find in files and quick open offer them, and not
// the build's own output beside them.
TEST_F(FindE2E, TrackedFilesInABuildFolderAreFoundAndOffered) {
  test::write_text(project_ / "build/x.txt", "a committed needle\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"}, {"add", "-A"}}) {
    args.insert(args.begin(), {"git", "-C", project_.string()});
    ASSERT_TRUE(run_process({.argv = args}));
  }
  test::write_text(project_ / "build/out.txt", "a needle the build made\n");
  open_project();
  ASSERT_TRUE(quick_open_shown());
  ASSERT_TRUE(typed("#quick-open .qo-input", "buildx"));
  ASSERT_TRUE(until("document.querySelector('#quick-open .qo-item')?.dataset.path === 'build/x.txt'"))
      << page("return [...document.querySelectorAll('#quick-open .qo-item')].map((n) => n.dataset.path);").dump();
  key("Return");
  ASSERT_TRUE(editor_at("build/x.txt:1")) << editor_place();

  key("ctrl+shift+f");
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-search input[name=query]')"));
  ASSERT_TRUE(typed(".q7-search input[name=query]", "needle"));
  const std::string files = "[...document.querySelectorAll('.q7-search .sp-file')].map((n) => n.dataset.path).sort()";
  ASSERT_TRUE(until(files + ".join() === 'build/x.txt,docs/guide.md,src/main.c,src/util.py'"))
      << page("return " + files + ";").dump();
}

// A file open with an unsaved edit is searched in its buffer and replaced there: the edit and the replacements
// are both kept (unsaved, undone in the editor), and the file on disk is not written under the tab.
TEST_F(FindE2E, ReplaceInFilesKeepsAnUnsavedEditAndReplacesInTheBuffer) {
  open_project();
  const std::string guide = test::read_text(project_ / "docs/guide.md");
  ASSERT_TRUE(quick_open_shown());
  ASSERT_TRUE(typed("#quick-open .qo-input", "guide"));
  ASSERT_TRUE(until("document.querySelector('#quick-open .qo-item')?.dataset.path === 'docs/guide.md'"));
  key("Return");
  ASSERT_TRUE(editor_at("docs/guide.md:1")) << editor_place();
  ASSERT_TRUE(until("document.activeElement?.classList.contains('cm-content')"));
  key("ctrl+End");
  xdotool({"type", "--delay", "30", "A needle typed."});
  const std::string edited = guide + "A needle typed.";
  ASSERT_TRUE(editor_holds(edited)) << editor_doc();
  ASSERT_TRUE(until("document.querySelector('.q7-editor .ed-dirty')"));

  // The unsaved needle is found too, and the file is marked as searched in the editor's text.
  ask_to_replace_needle("pin,pin,pin,pin,pin");
  EXPECT_TRUE(until("document.querySelector('.q7-search [data-path=\"docs/guide.md\"] .sp-unsaved-mark')"));
  ASSERT_TRUE(click(".q7-search .sp-replace-all"));
  ASSERT_TRUE(click("#replace-question button[data-answer=replace]"));
  ASSERT_TRUE(
      until("[...document.querySelectorAll('.toast')].some((n) => n.textContent.startsWith("
            "'Replaced 5 in 3 files (1 file with unsaved changes'))"))
      << page("return [...document.querySelectorAll('.toast')].map((n) => n.textContent);").dump();
  const std::string replaced = "A pin in the guide.\nAnd a pin again.\nA pin typed.";
  ASSERT_TRUE(editor_holds(replaced)) << editor_doc();
  EXPECT_EQ(test::read_text(project_ / "docs/guide.md"), guide);
  EXPECT_EQ(test::read_text(project_ / "src/util.py"), "def helper():\n    return 'pin'\n");
  EXPECT_TRUE(
      until("document.querySelector('.q7-editor .ed-dirty') && "
            "document.querySelector('.q7-editor .ed-question').hidden"));

  // Undo in the editor takes the replace back and leaves the typed edit; Redo and Save keep both on disk.
  ASSERT_TRUE(quick_open_shown());
  ASSERT_TRUE(typed("#quick-open .qo-input", "guide"));
  ASSERT_TRUE(until("document.querySelector('#quick-open .qo-item')?.dataset.path === 'docs/guide.md'"));
  key("Return");
  ASSERT_TRUE(until("document.activeElement?.classList.contains('cm-content')"));
  key("ctrl+z");
  ASSERT_TRUE(editor_holds(edited)) << editor_doc();
  key("ctrl+shift+z");
  ASSERT_TRUE(editor_holds(replaced)) << editor_doc();
  key("ctrl+s");
  EXPECT_TRUE(test::poll_until([&] { return test::read_text(project_ / "docs/guide.md") == replaced; }, 30s))
      << test::read_text(project_ / "docs/guide.md");
  EXPECT_TRUE(until("!document.querySelector('.q7-editor .ed-dirty')"));
}

// A file open with an unsaved edit in a second window (Ctrl+Shift+N) is searched in that window's text by find in
// files in the first, and a replace there changes the second window's buffer (left unsaved): the file on disk
// is never written under the unsaved tab.
TEST_F(FindE2E, ReplaceInFilesInOneWindowKeepsAnUnsavedEditOfAnother) {
  open_project();
  const std::string guide = test::read_text(project_ / "docs/guide.md");
  key("ctrl+shift+n");
  std::string other;
  ASSERT_TRUE(test::poll_until(
      [&] {
        auto labels = app_->request({{"ctl", "labels"}});
        for (const auto& label : labels ? labels->value("ok", json::array()) : json::array()) {
          if (label != "main") other = label.get<std::string>();
        }
        return !other.empty();
      },
      60s));
  auto there = [&](const std::string& body) {
    auto answer = app_->eval(body, other);
    return answer ? answer->value("ok", json(nullptr)) : json(nullptr);
  };
  auto until_there = [&](const std::string& expression) {
    return test::poll_until([&] { return there("return Boolean(" + expression + ");") == json(true); }, 60s);
  };
  ASSERT_TRUE(until_there("document.getElementById('project-path')")) << "the second window's page never came";
  // The second window's own X window, given the keys from here on.
  std::string second;
  ASSERT_TRUE(test::poll_until(
      [&] {
        std::istringstream ids(xdotool({"search", "--onlyvisible", "--name", "^q7"}, false));
        for (std::string id; std::getline(ids, id);) {
          if (!id.empty() && id != window_) second = id;
        }
        if (second.empty()) return false;
        xdotool({"windowfocus", "--sync", second}, false);
        std::string focus = xdotool({"getwindowfocus"}, false);
        return focus.starts_with(second);
      },
      30s));
  ASSERT_EQ(there("document.getElementById('project-path').focus(); return true;"), json(true));
  type(project_.string());
  ASSERT_TRUE(until_there("document.getElementById('project-path').value === " + json(project_.string()).dump()));
  key("Return");
  ASSERT_TRUE(until_there("document.querySelector('#tree button.file')")) << "the project did not open there";
  key("ctrl+p");
  ASSERT_TRUE(until_there("document.querySelector('#quick-open .qo-input') === document.activeElement"));
  type("guide");
  ASSERT_TRUE(until_there("document.querySelector('#quick-open .qo-item')?.dataset.path === 'docs/guide.md'"));
  key("Return");
  ASSERT_TRUE(until_there("document.activeElement?.classList.contains('cm-content')"));
  key("ctrl+End");
  type("A needle typed there.");
  const std::string buffer_there =
      "(await (async () => { const node = document.querySelector('.q7-editor .cm-editor');"
      " const cm = await (await import('./view/codemirror.js')).loadCodeMirror();"
      " return cm.EditorView.findFromDOM(node)?.state.doc.toString(); })())";
  ASSERT_TRUE(until_there(buffer_there + " === " + json(guide + "A needle typed there.").dump()))
      << there("return " + buffer_there + ";").dump();
  ASSERT_TRUE(until_there("document.querySelector('.q7-editor .ed-dirty')"));

  // Back in the first window, which has no tab of the file: the search finds the needle typed there. (The
  // second window may lie over the first: it is raised, so that clicks reach it.)
  ASSERT_TRUE(test::poll_until(
      [&] {
        xdotool({"windowraise", window_}, false);
        xdotool({"windowfocus", "--sync", window_}, false);
        return xdotool({"getwindowfocus"}, false).starts_with(window_);
      },
      30s));
  // The first window shows the file too, as saved.
  ASSERT_TRUE(quick_open_shown());
  ASSERT_TRUE(typed("#quick-open .qo-input", "guide"));
  ASSERT_TRUE(until("document.querySelector('#quick-open .qo-item')?.dataset.path === 'docs/guide.md'"));
  key("Return");
  ASSERT_TRUE(editor_at("docs/guide.md:1")) << editor_place();
  ask_to_replace_needle("pin,pin,pin,pin,pin");
  EXPECT_TRUE(until("document.querySelector('.q7-search [data-path=\"docs/guide.md\"] .sp-unsaved-mark')"));
  ASSERT_TRUE(click(".q7-search .sp-replace-all"));
  // The question says beforehand which file changes only in its tab.
  ASSERT_TRUE(until("document.querySelector('#replace-question')"));
  EXPECT_NE(text_of("#replace-question").find("1 of the files has unsaved changes: it changes only in its tab"),
            std::string::npos)
      << text_of("#replace-question");
  ASSERT_TRUE(click("#replace-question button[data-answer=replace]"));
  ASSERT_TRUE(
      until("[...document.querySelectorAll('.toast')].some((n) => n.textContent.startsWith("
            "'Replaced 5 in 3 files (1 file with unsaved changes: changed in the editor, not saved, 1 of them in "
            "another window)'))"))
      << page("return [...document.querySelectorAll('.toast')].map((n) => n.textContent);").dump();
  // The list, searched again, shows no needle left: not the other window's line as it was before.
  EXPECT_TRUE(
      until("!document.querySelector('.q7-search [data-path]') && "
            "!document.querySelector('.q7-search .sp-results')?.textContent.includes('needle')"))
      << page("return document.querySelector('.q7-search .sp-results')?.innerText;").dump();
  const std::string replaced = "A pin in the guide.\nAnd a pin again.\nA pin typed there.";
  EXPECT_TRUE(until_there(buffer_there + " === " + json(replaced).dump()))
      << there("return " + buffer_there + ";").dump();
  EXPECT_TRUE(
      until_there("document.querySelector('.q7-editor .ed-dirty') && "
                  "[...document.querySelectorAll('.toast')].some((n) => n.textContent === "
                  "'Replace in files changed docs/guide.md here: 3 replacements, not saved.')"));
  EXPECT_EQ(test::read_text(project_ / "docs/guide.md"), guide);
  EXPECT_EQ(test::read_text(project_ / "src/util.py"), "def helper():\n    return 'pin'\n");
  // The first window's tab still holds the file as it is on disk, saved, with nothing to ask.
  EXPECT_EQ(editor_doc(), guide);
  EXPECT_TRUE(
      until("!document.querySelector('.q7-editor .ed-dirty') && "
            "document.querySelector('.q7-editor .ed-question').hidden"));
}

// A regular expression that matches empty text everywhere, each match looking to the end of one minified line of
// 1.2 MB: the search would take the line's whole time budget (about two seconds), and Stop pressed while it is
// inside the line ends it there (the answer says stopped, not a line too costly). The time from the press to the
// answer is recorded (`stop_ms`: 100 ms is the goal); the bound checked leaves room for a loaded machine and still
// tells a stop inside the line from one at its end.
TEST_F(FindE2E, StopInsideALongLineOfEmptyMatchesIsHeardAtOnce) {
  test::write_text(project_ / "app.min.js", std::string(1200 * 1024, 'x'));
  open_project();
  key("ctrl+shift+f");
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-search input[name=query]')"));
  ASSERT_TRUE(typed(".q7-search input[name=query]", "\\s*(?=x*$)"));
  ASSERT_TRUE(until("document.querySelector('.q7-search .sp-stop').hidden"));  // the plain text's search is over
  // The moments of the press and of the answer, as the page sees them.
  ASSERT_EQ(page("const stop = document.querySelector('.q7-search .sp-stop');"
                 " const status = document.querySelector('.q7-search .sp-status');"
                 " window.__stopTiming = { pressed: null, answered: null, text: '' };"
                 " stop.addEventListener('click', () => { window.__stopTiming.pressed = performance.now(); },"
                 " { capture: true });"
                 " new MutationObserver(() => { if (/stopped|too costly|results|No results/.test(status.textContent)"
                 " && stop.hidden && window.__stopTiming.pressed !== null && window.__stopTiming.answered === null) {"
                 " window.__stopTiming.answered = performance.now(); window.__stopTiming.text = status.textContent; }"
                 " }).observe(status, { childList: true, characterData: true, subtree: true });"
                 " return true;"),
            json(true));
  ASSERT_TRUE(click(".q7-search button[name=regex]"));
  ASSERT_TRUE(until("!document.querySelector('.q7-search .sp-stop').hidden")) << "the search never ran";
  // Well inside the line (its search takes two seconds unless stopped), then Stop.
  ASSERT_TRUE(until("performance.now() - (window.__stopTiming.started ||= performance.now()) > 300"));
  ASSERT_TRUE(click(".q7-search .sp-stop"));
  ASSERT_TRUE(until("window.__stopTiming.answered !== null", 10s));
  const json timing = page("return window.__stopTiming;");
  EXPECT_NE(timing["text"].get<std::string>().find("stopped"), std::string::npos) << timing;
  EXPECT_EQ(timing["text"].get<std::string>().find("too costly"), std::string::npos) << timing;
  ASSERT_TRUE(timing["pressed"].is_number()) << timing;
  const double stop_ms = timing["answered"].get<double>() - timing["pressed"].get<double>();
  RecordProperty("stop_ms", std::to_string(stop_ms));
  EXPECT_LT(stop_ms, 500.0) << timing;
}

// The list puts in the rows the box shows first and the rest of its 50 after: the keys still reach every row, a
// list made again keeps the row they reached, and a box emptied with the keys takes the next letters as typed.
TEST_F(FindE2E, QuickOpenKeysReachEveryRowAndABoxEmptiedByKeysTakesTheNext) {
  for (int i = 0; i < 60; ++i) test::write_text(project_ / fmt::format("items/item{:02}.txt", i), "");
  open_project();
  ASSERT_TRUE(quick_open_shown());
  ASSERT_TRUE(typed("#quick-open .qo-input", "item"));
  ASSERT_TRUE(until("document.querySelectorAll('#quick-open .qo-item').length === 50"))
      << page("return document.querySelectorAll('#quick-open .qo-item').length;").dump();
  for (int i = 0; i < 3; ++i) key("Next");  // PageDown
  ASSERT_TRUE(until("document.querySelector('#quick-open .qo-item[aria-selected=true]')?.dataset.index === '30'"))
      << page("return document.querySelector('#quick-open .qo-item[aria-selected=true]')?.dataset.index;").dump();
  EXPECT_EQ(page("const list = document.querySelector('#quick-open .qo-list'), row = list.querySelector("
                 "'[aria-selected=true]').getBoundingClientRect(), box = list.getBoundingClientRect();"
                 "return row.top >= box.top && row.bottom <= box.bottom;"),
            true);
  std::string chosen = page("return document.querySelector('#quick-open .qo-item[aria-selected=true]').dataset.path;");
  // A file that comes meanwhile has the list made again for the same text: the row the keys reached stays marked.
  const json renders = page("return document.querySelector('#quick-open').dataset.shown;");
  test::write_text(project_ / "other.md", "");
  ASSERT_TRUE(until("document.querySelector('#quick-open').dataset.shown !== " + renders.dump()))
      << "the list was not made again";
  EXPECT_EQ(page("return document.querySelector('#quick-open .qo-item[aria-selected=true]')?.dataset.path;"), chosen);
  key("Return");
  ASSERT_TRUE(editor_at(chosen + ":1")) << editor_place();

  ASSERT_TRUE(quick_open_shown());
  ASSERT_TRUE(typed("#quick-open .qo-input", "item4"));
  xdotool({"key", "--delay", "30", "BackSpace", "BackSpace", "BackSpace", "BackSpace", "BackSpace"});
  ASSERT_TRUE(until("document.querySelector('#quick-open .qo-input').value === ''"));
  ASSERT_TRUE(typed("#quick-open .qo-input", "item07"));
  EXPECT_TRUE(until("document.querySelector('#quick-open .qo-item')?.dataset.path === 'items/item07.txt'"))
      << page("return [...document.querySelectorAll('#quick-open .qo-item')].map((n) => n.dataset.path);").dump();
}

// Of names shown alike (Latin-1 "café" and "cafè", and a name really holding U+FFFD) quick open offers each:
// the name that is UTF-8 by its text, the others by their exact forms, and each opens its own file.
TEST_F(FindE2E, QuickOpenOffersEachOfNamesShownAlikeAndOpensItsOwnFile) {
  const std::string shown = "caf\uFFFD.txt";
  test::write_text(project_ / "caf\xE9.txt", "e9 latin\n");
  test::write_text(project_ / "caf\xE8.txt", "e8 latin\n");
  test::write_text(project_ / shown, "a real U+FFFD\n");
  open_project();
  const std::string listed =
      "[...document.querySelectorAll('#quick-open .qo-item')].map((n) => `${n.textContent}=${n.dataset.raw ?? ''}`)"
      ".sort().join('|')";
  const std::string offered = "caf%E8.txt=caf%E8.txt|caf%E9.txt=caf%E9.txt|" + shown + "=";
  const std::vector<std::pair<std::string, std::string>> picks = {{"[data-raw='caf%E9.txt']", "e9 latin\n"},
                                                                  {"[data-raw='caf%E8.txt']", "e8 latin\n"},
                                                                  {":not([data-raw])", "a real U+FFFD\n"}};
  for (const auto& [which, holds] : picks) {
    ASSERT_TRUE(quick_open_shown());
    ASSERT_TRUE(typed("#quick-open .qo-input", "caf"));
    ASSERT_TRUE(until(listed + " === " + json(offered).dump())) << page("return " + listed + ";").dump();
    ASSERT_TRUE(click("#quick-open .qo-item" + which));
    ASSERT_TRUE(editor_holds(holds)) << which << ": " << editor_doc();
  }
  EXPECT_EQ(page("return document.querySelectorAll('.q7-editor .ed-tab').length;"), 3);
}

// A file whose name is not UTF-8 (Latin-1 "café") is opened from quick open, from its search result and from the
// tree, replaced in, saved and diffed by its own bytes: the text form with U+FFFD only shows it, and no second
// file of that name appears.
TEST_F(FindE2E, ANameThatIsNotUtf8IsFoundOpenedReplacedSavedAndDiffed) {
  const std::string name = "caf\xE9.txt", shown = "caf\uFFFD.txt";
  test::write_text(project_ / name, "a needle in a Latin-1 name\n");
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(),
                {"git", "-C", project_.string(), "-c", "user.name=Tester", "-c", "user.email=t@example.com"});
    auto ran = run_process({.argv = args});
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error().message);
    return ran ? ran->out : std::string();
  };
  git({"init", "-q", "-b", "main"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "Start"});
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(project_)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto names_before = names();
  open_project();

  // Opened from quick open.
  ASSERT_TRUE(quick_open_shown());
  ASSERT_TRUE(typed("#quick-open .qo-input", "caf"));
  ASSERT_TRUE(until("document.querySelector('#quick-open .qo-item')?.dataset.path === " + json(shown).dump()));
  key("Return");
  ASSERT_TRUE(editor_holds("a needle in a Latin-1 name\n")) << editor_doc();

  // Found, and opened from its result (the same tab).
  key("ctrl+shift+f");
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-search input[name=query]')"));
  ASSERT_TRUE(typed(".q7-search input[name=query]", "needle"));
  const std::string result = ".q7-search [data-path=" + json(shown).dump() + "]";
  ASSERT_TRUE(until("document.querySelector(" + json(result + " .sp-match .sp-text").dump() + ")"))
      << page("return document.querySelector('.q7-search .sp-results')?.innerText;").dump();
  ASSERT_TRUE(click(result + " .sp-match .sp-text"));
  ASSERT_TRUE(editor_holds("a needle in a Latin-1 name\n")) << editor_doc();
  EXPECT_EQ(page("return document.querySelector('.q7-editor .ed-path')?.textContent;"), shown);
  EXPECT_EQ(page("return document.querySelectorAll('.q7-editor .ed-tab').length;"), 1);

  // Replaced in the real file; the open tab follows it.
  key("ctrl+shift+f");
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-search input[name=query]')"));
  ASSERT_TRUE(click(".q7-search button[name=replaceMode]"));
  ASSERT_TRUE(typed(".q7-search input[name=replace]", "pin"));
  ASSERT_TRUE(until("document.querySelector(" + json(result + " ins.sp-new").dump() +
                    ") && !document.querySelector('.q7-search .sp-replace-all').disabled"));
  ASSERT_TRUE(click(".q7-search .sp-replace-all"));
  ASSERT_TRUE(click("#replace-question button[data-answer=replace]"));
  ASSERT_TRUE(test::poll_until([&] { return test::read_text(project_ / name) == "a pin in a Latin-1 name\n"; }, 30s))
      << page("return [...document.querySelectorAll('.toast')].map((n) => n.textContent);").dump();
  ASSERT_TRUE(editor_holds("a pin in a Latin-1 name\n")) << editor_doc();

  // Found again by what it holds now, and saved from the editor into the same file.
  key("ctrl+shift+f");
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-search input[name=query]')"));
  key("ctrl+a");
  ASSERT_TRUE(typed(".q7-search input[name=query]", "Latin"));
  ASSERT_TRUE(until("document.querySelector(" + json(result + " .sp-match .sp-text").dump() + ")"));
  ASSERT_TRUE(click(result + " .sp-match .sp-text"));
  ASSERT_TRUE(until("document.activeElement?.classList.contains('cm-content')"));
  key("ctrl+End");
  xdotool({"type", "--delay", "30", "typed"});
  ASSERT_TRUE(editor_holds("a pin in a Latin-1 name\ntyped")) << editor_doc();
  key("ctrl+s");
  EXPECT_TRUE(
      test::poll_until([&] { return test::read_text(project_ / name) == "a pin in a Latin-1 name\ntyped"; }, 30s))
      << test::read_text(project_ / name);
  EXPECT_TRUE(until("!document.querySelector('.q7-editor .ed-dirty')"));
  EXPECT_EQ(names(), names_before) << "a file named with U+FFFD appeared";

  // The file tree names it the same way: its row shows the tab already open, not one of the text form.
  ASSERT_TRUE(click("#tree button.file[data-path=" + json(shown).dump() + "]"));
  EXPECT_TRUE(until("document.querySelectorAll('.q7-editor .ed-tab').length === 1"))
      << page("return [...document.querySelectorAll('.q7-editor .ed-tab')].map((n) => n.textContent);").dump();
  EXPECT_TRUE(editor_holds("a pin in a Latin-1 name\ntyped")) << editor_doc();

  // A save the file refuses says so, naming the file as it is shown.
  fs::permissions(project_ / name, fs::perms::owner_read);
  ASSERT_TRUE(click(".q7-editor .cm-content"));
  ASSERT_TRUE(until("document.activeElement?.classList.contains('cm-content')"));
  xdotool({"type", "--delay", "30", "!"});
  key("ctrl+s");
  EXPECT_TRUE(until("[...document.querySelectorAll('.toast')].some((n) => n.textContent.includes(" +
                    json("cannot write " + shown + ": the file is read-only").dump() + "))"))
      << page("return [...document.querySelectorAll('.toast')].map((n) => n.textContent);").dump();
  fs::permissions(project_ / name, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(test::read_text(project_ / name), "a pin in a Latin-1 name\ntyped");

  // Diffed in the git view by the same bytes.
  EXPECT_EQ(git({"diff", "--name-only", "-z", "--", name}), name + '\0');
  ASSERT_TRUE(click("#git .branch button"));
  const std::string change = ".q7-git [data-change=" + json("unstaged:" + shown).dump() + "]";
  ASSERT_TRUE(until("document.querySelector(" + json(change).dump() + ")"))
      << page("return document.querySelector('.q7-git')?.innerText;").dump();
  ASSERT_TRUE(click(change));
  ASSERT_TRUE(until("document.querySelector('.q7-git .git-diff')?.textContent.includes('a pin in a Latin-1 name')"))
      << page("return document.querySelector('.q7-git .git-diff')?.textContent;").dump();
}

// Twenty thousand results, the search's limit, in long lines (a page process once ended under such a list): the
// page draws only the rows in sight, however far the list is scrolled, and the end of the list is reachable.
TEST_F(FindE2E, TwentyThousandResultsAreDrawnOnlyWhereTheyAreSeen) {
  const std::string filler(400, 'x');
  for (int f = 0; f < 2500; ++f) {
    std::string text;
    for (int l = 0; l < 10; ++l) text += filler + " needle " + std::to_string(l) + " " + filler + "\n";
    test::write_text(project_ / "many" / fmt::format("f{:04}.txt", f), text);
  }
  open_project();
  key("ctrl+shift+f");
  ASSERT_TRUE(until("document.activeElement?.matches('.q7-search input[name=query]')"));
  ASSERT_TRUE(typed(".q7-search input[name=query]", "needle"));
  ASSERT_TRUE(until("document.querySelector('.q7-search .sp-status')?.textContent.includes('narrow the search')", 120s))
      << page("return document.querySelector('.q7-search .sp-status')?.textContent;").dump();
  for (const char* at : {"0.25", "0.5", "0.75", "1"}) {
    SCOPED_TRACE(at);
    page(std::string("const list = document.querySelector('.q7-search .sp-results');"
                     " list.scrollTop = list.scrollHeight * ") +
         at + "; return null;");
    ASSERT_TRUE(until("document.querySelectorAll('.q7-search .sp-line').length > 0"));
    EXPECT_LE(page("return document.querySelectorAll('.q7-search .sp-line').length;").get<int>(), 400);
    EXPECT_LE(page("return document.getElementsByTagName('*').length;").get<int>(), 4000);
  }
  // Scrolled to the end, again as drawn rows take their heights: the last file's rows are drawn (src/util.py
  // sorts after many/).
  EXPECT_TRUE(
      until("((list) => { list.scrollTop = list.scrollHeight; return true; })("
            "document.querySelector('.q7-search .sp-results')) && [...document.querySelectorAll("
            "'.q7-search .sp-match .sp-text')].at(-1)?.title === 'src/util.py:2'"))
      << page("return [...document.querySelectorAll('.q7-search .sp-match')].at(-1)?.outerHTML;");
}

}  // namespace
}  // namespace q7
