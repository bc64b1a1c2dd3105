// The window's session in the real desktop: q7-desktop under xvfb-run, driven by real X input (xdotool and
// XTEST): projects opened through the folder chooser and a typed path, views and terminals that come back after a
// page reload and after a restart, and the question before the last window closes on a running program.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

std::string env_of(const std::vector<std::pair<std::string, std::string>>& env, const std::string& key) {
  for (const auto& [k, v] : env) {
    if (k == key) return v;
  }
  return {};
}

class SessionE2E : public test::WindowCase {
 protected:
  void prepare() override {
    env_ = test::private_desktop_env();
    project_ = dir_ / "repo";
    fs::create_directories(project_);
    test::write_text(project_ / "notes.txt", "first line\n");
    second_ = dir_ / "second";
    fs::create_directories(second_);
    test::write_text(second_ / "todo.txt", "second project\n");
    start();
  }

  void start() { test::start_shown_desktop(env_, app_, display_, x_env_, window_); }

  // Waits until the page's expression, awaited, is true.
  bool until(const std::string& expression, std::chrono::milliseconds limit = 30s) {
    return test::poll_until([&] { return page("return Boolean(await (" + expression + "));") == json(true); }, limit);
  }

  bool click(const std::string& selector, int button = 1) {
    return click_with(selector, {.spot = Spot::kStart, .button = std::to_string(button)});
  }

  ::testing::AssertionResult path_typed(const fs::path& path) { return field_typed("#project-path", path.string()); }

  // Types a command line into the shown terminal and waits for `expect` in its screen.
  ::testing::AssertionResult in_terminal(const std::string& line, const std::string& expect) {
    if (!click(".terminal:not([hidden]) .xterm-screen"))
      return ::testing::AssertionFailure() << "no terminal on the stage";
    type(line);
    key("Return");
    if (until("document.querySelector('.terminal:not([hidden]) .xterm-rows')?.textContent.includes(" +
              json(expect).dump() + ")")) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the terminal shows "
           << page("return document.querySelector('.terminal:not([hidden]) .xterm-rows')?.textContent;");
  }

  // Whether the shown terminal shows its shell's prompt (its first text), no key having been pressed.
  ::testing::AssertionResult prompt_shown() {
    if (until("document.querySelector('.terminal:not([hidden]) .xterm-rows')?.textContent.trim().length > 0", 60s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the terminal shows no prompt: " << terminals();
  }

  json terminals() {
    return page(
        "return (await window.__q7.invoke('pty_list', {})).map((t) => ({id: t.id, root: t.root, busy: t.busy}));");
  }

  // Waits until the kept workspace session holds every text given (it is written a moment after each change).
  ::testing::AssertionResult session_holds(const std::vector<std::string>& texts) {
    const fs::path file =
        fs::path(env_of(env_, "XDG_DATA_HOME")) / "com.vellumcore.q7" / "store" / "workspace-session.json";
    std::string text;
    for (int i = 0; i < 300; ++i) {
      text = test::read_text(file);
      bool all = true;
      for (const auto& t : texts) all = all && text.find(t) != std::string::npos;
      if (all) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << file << " holds " << text;
  }

  // Waits until the kept workspace session holds `text` (or, with `present` false, no longer holds it).
  ::testing::AssertionResult session_has(const std::string& text, bool present) {
    const fs::path file =
        fs::path(env_of(env_, "XDG_DATA_HOME")) / "com.vellumcore.q7" / "store" / "workspace-session.json";
    for (int i = 0; i < 300; ++i) {
      if ((test::read_text(file).find(text) != std::string::npos) == present) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << file << " holds " << test::read_text(file);
  }

  // The projects listed, and the toasts, which say why one did not open.
  std::string projects_text() {
    auto text = page(
        "return (document.querySelector('#projects')?.textContent ?? '') + ' | ' + "
        "[...document.querySelectorAll('.toast')].map((t) => t.textContent).join(' | ');");
    return text.is_string() ? text.get<std::string>() : "";
  }

  std::vector<std::pair<std::string, std::string>> env_;
  fs::path second_;
  std::optional<test::XDisplay> display_;
};

TEST_F(SessionE2E, ProjectsViewsAndTerminalsComeBackAfterAReloadAndARestart) {
  // An empty window says what to do first.
  ASSERT_TRUE(until("!document.querySelector('#welcome').hidden"));
  EXPECT_TRUE(until("document.querySelector('#welcome').textContent.includes('Open Folder')"));

  // A folder through the system's folder chooser: its location field takes a whole path.
  ASSERT_TRUE(click("#welcome-open"));
  auto chooser = focused_window("^Open Folder$");
  ASSERT_FALSE(chooser.empty()) << "no folder chooser";
  key("ctrl+l");
  type(project_.string() + "/");
  key("Return");
  ASSERT_TRUE(until("document.querySelector('#projects')?.textContent.includes('repo')")) << projects_text();
  EXPECT_TRUE(until("document.querySelector('#welcome').hidden"));

  // A second one by its typed path.
  ASSERT_TRUE(path_typed(second_));
  key("Return");
  ASSERT_TRUE(until("document.querySelector('#projects')?.textContent.includes('second')")) << projects_text();

  // q7's own menu on a file of the tree, never the engine's.
  ASSERT_TRUE(click("#tree button.file[title='todo.txt']", 3));
  ASSERT_TRUE(until("document.querySelector('.q7-menu')?.textContent.includes('Show in File Manager')"));
  key("Escape");
  ASSERT_TRUE(until("!document.querySelector('.q7-menu')"));

  ASSERT_TRUE(click("#tree button.file[title='todo.txt']"));
  ASSERT_TRUE(until("document.querySelector('.q7-editor .cm-content')?.textContent.includes('second project')"));
  ASSERT_TRUE(click(".view-tabs li[data-app='terminal'] button.link"));
  ASSERT_TRUE(click(".new-terminal"));
  EXPECT_TRUE(prompt_shown());
  ASSERT_TRUE(in_terminal("echo first-$((6*7))", "first-42"));
  auto before = terminals();
  ASSERT_EQ(before.size(), 1u) << before;
  const std::string second = second_.string();
  ASSERT_TRUE(session_holds({"\"terminals\":[{", "\"editor\"", "todo.txt"}));

  // A reload of the page: the same projects, views and the very terminal, still running.
  page("window.__beforeReload = true; setTimeout(() => location.reload(), 50); return null;");
  ASSERT_TRUE(until("!window.__beforeReload && document.documentElement.dataset.ready === '1'", 60s));
  EXPECT_TRUE(until("document.querySelector('#projects')?.textContent.includes('repo')")) << projects_text();
  EXPECT_NE(projects_text().find("second"), std::string::npos) << projects_text();
  EXPECT_TRUE(until("document.querySelector('.q7-editor .cm-content')?.textContent.includes('second project')"));
  EXPECT_EQ(terminals(), before);
  // The views come back under the titles they were opened with.
  EXPECT_TRUE(
      until("document.querySelector(\".view-tabs li[data-app='terminal'] button.link\")?.textContent === 'Terminals'"))
      << page("return document.querySelector('.view-tabs')?.textContent;").dump();
  ASSERT_TRUE(until("document.querySelector('.term-tabs li')")) << "the terminal's tab did not come back";
  // The terminal taken back shows its screen as it was, the prompt and the command's answer, no key pressed.
  EXPECT_TRUE(
      until("document.querySelector('.terminal:not([hidden]) .xterm-rows')?.textContent.includes('first-42')", 60s))
      << page("return document.querySelector('.terminal:not([hidden]) .xterm-rows')?.textContent;");
  ASSERT_TRUE(click(".term-tabs li button"));
  EXPECT_TRUE(in_terminal("echo again-$((2+3))", "again-5"));

  // A restart: the projects and views again, and a terminal started anew in its folder.
  ASSERT_TRUE(session_holds({"\"terminals\":[{", "todo.txt"}));
  display_.reset();  // before its X server goes
  app_.reset();
  start();
  EXPECT_TRUE(until("document.querySelector('#projects')?.textContent.includes('repo')")) << projects_text();
  EXPECT_NE(projects_text().find("second"), std::string::npos) << projects_text();
  EXPECT_TRUE(until("document.querySelector('.q7-editor .cm-content')?.textContent.includes('second project')"));
  ASSERT_TRUE(until("document.querySelector('.term-tabs li button')")) << "no terminal after the restart";
  auto after = terminals();
  ASSERT_EQ(after.size(), 1u) << after;
  EXPECT_EQ(after[0]["root"], second);
  ASSERT_TRUE(click(".term-tabs li button"));
  EXPECT_TRUE(prompt_shown()) << "the terminal started anew";
  EXPECT_TRUE(in_terminal("echo back-$((3+4))", "back-7"));
  EXPECT_TRUE(until("document.querySelector('#welcome').hidden"));
}

TEST_F(SessionE2E, TheMenuButtonTheFieldsMenuAndWorkspacesWithTheRecentProjects) {
  ASSERT_TRUE(path_typed(project_));
  key("Return");
  ASSERT_TRUE(until("document.querySelector('#projects')?.textContent.includes('repo')")) << projects_text();

  // The application menu's commands with their shortcuts, from the header's button; a pick runs it.
  ASSERT_TRUE(click("#app-menu-button"));
  ASSERT_TRUE(until("document.querySelector('.q7-menu')?.textContent.includes('Quit q7')"));
  EXPECT_TRUE(
      until("[...document.querySelectorAll('.q7-menu button')].some((b) => b.textContent === 'Quit q7Ctrl+Q')"));
  ASSERT_TRUE(click(".q7-menu button[data-id='open_folder']"));
  auto chooser = focused_window("^Open Folder$");
  ASSERT_FALSE(chooser.empty()) << "the menu's Open Folder… showed no folder chooser";
  key("Escape");
  ASSERT_TRUE(until("!document.querySelector('.q7-menu')"));
  ASSERT_TRUE(click("#app-menu-button"));
  ASSERT_TRUE(click(".q7-menu button[data-id='split_right']"));
  EXPECT_TRUE(until("document.querySelectorAll('#stage .pane').length === 2"));
  // The menu lists only what this window can carry out: no boards, stage modes or feedback form.
  ASSERT_TRUE(click("#app-menu-button"));
  ASSERT_TRUE(until("document.querySelector('.q7-menu')?.textContent.includes('Quit q7')"));
  EXPECT_EQ(page("return [...document.querySelectorAll('.q7-menu button')].map((b) => b.textContent)"
                 ".filter((t) => /Board|Zoom|Overview|Above|Below|Move View|Feedback|Equalize|Split Down|"
                 "Fit to Window|Scrollable|Free Layout/.test(t));"),
            json::array());
  // Each entry once (New Window is in two of the application menu's sections).
  EXPECT_EQ(
      page("const labels = [...document.querySelectorAll('.q7-menu button .menu-label')].map((n) => n.textContent);"
           " return labels.filter((l, i) => labels.indexOf(l) !== i);"),
      json::array());
  key("Escape");

  // A field's own menu copies and pastes.
  ASSERT_TRUE(field_typed("#workspace-name", "carried"));
  ASSERT_TRUE(click("#workspace-name", 3));
  ASSERT_TRUE(click(".q7-menu button[data-id='selectAll']"));
  ASSERT_TRUE(click("#workspace-name", 3));
  ASSERT_TRUE(click(".q7-menu button[data-id='cut']"));
  ASSERT_TRUE(until("document.querySelector('#workspace-name').value === ''"));
  ASSERT_TRUE(click("#workspace-name", 3));
  ASSERT_TRUE(click(".q7-menu button[data-id='paste']"));
  EXPECT_TRUE(until("document.querySelector('#workspace-name').value === 'carried'"))
      << page("return document.querySelector('#workspace-name').value;");

  // A new workspace starts empty; switching back brings the first one's project again.
  ASSERT_TRUE(field_typed("#workspace-name", "Side work"));
  page("window.__beforeSwitch = true; return null;");
  key("Return");
  ASSERT_TRUE(until("!window.__beforeSwitch && document.documentElement.dataset.ready === '1'", 60s));
  ASSERT_TRUE(until("document.querySelector('#workspace-select')?.selectedOptions[0]?.textContent === 'Side work'"));
  EXPECT_FALSE(until("document.querySelector('#projects li')", 1s)) << projects_text();
  EXPECT_TRUE(until("!document.querySelector('#welcome').hidden"));
  // The empty workspace's window offers the recent projects; one opens with a click.
  const std::string recent = "#welcome button.recent[title=" + json(project_.string()).dump() + "]";
  ASSERT_TRUE(click(recent)) << page("return document.querySelector('#welcome')?.textContent;");
  ASSERT_TRUE(until("document.querySelector('#projects')?.textContent.includes('repo')")) << projects_text();
  // The new workspace's terminal shows its prompt as it opens.
  ASSERT_TRUE(click(".view-tabs li[data-app='terminal'] button.link"))
      << page("return document.querySelector('.view-tabs')?.outerHTML;");
  ASSERT_TRUE(click(".new-terminal"));
  EXPECT_TRUE(prompt_shown());
  page(
      "window.__beforeSwitch = true; const s = document.querySelector('#workspace-select'); s.value = 'default';"
      " s.dispatchEvent(new Event('change')); return null;");
  ASSERT_TRUE(until("!window.__beforeSwitch && document.documentElement.dataset.ready === '1'", 60s));
  EXPECT_TRUE(until("document.querySelector('#projects')?.textContent.includes('repo')")) << projects_text();
}

TEST_F(SessionE2E, EachWorkspaceShowsOnlyItsOwnTerminalsAndTheOthersRunOn) {
  const std::string shown_rows = "(document.querySelector('.terminal:not([hidden]) .xterm-rows')?.textContent ?? '')";
  ASSERT_TRUE(path_typed(project_));
  key("Return");
  ASSERT_TRUE(until("document.querySelector('#projects')?.textContent.includes('repo')")) << projects_text();
  ASSERT_TRUE(click(".view-tabs li[data-app='terminal'] button.link"));
  ASSERT_TRUE(click(".new-terminal"));
  EXPECT_TRUE(prompt_shown());
  ASSERT_TRUE(in_terminal("echo first-$((6*7))", "first-42"));

  // A new workspace: empty, no terminal of the first one shown or taken over.
  ASSERT_TRUE(field_typed("#workspace-name", "Side"));
  page("window.__beforeSwitch = true; return null;");
  key("Return");
  ASSERT_TRUE(until("!window.__beforeSwitch && document.documentElement.dataset.ready === '1'", 60s));
  ASSERT_TRUE(until("document.querySelector('#workspace-select')?.selectedOptions[0]?.textContent === 'Side'"));
  EXPECT_EQ(page("return document.querySelectorAll('.term-tabs li button.link').length;"), json(0))
      << text_of(".term-tabs");
  EXPECT_EQ(page("return " + shown_rows + ";"), json("")) << "another workspace's terminal is shown";
  auto listed = page("return (await window.__q7.invoke('pty_list', {})).map((t) => t.workspace);");
  EXPECT_EQ(listed, json({"default"})) << listed;

  // Its own terminal runs in its own project.
  ASSERT_TRUE(path_typed(second_));
  key("Return");
  ASSERT_TRUE(until("document.querySelector('#projects')?.textContent.includes('second')")) << projects_text();
  ASSERT_TRUE(click(".view-tabs li[data-app='terminal'] button.link"))
      << page("return document.querySelector('.view-tabs')?.outerHTML;");
  ASSERT_TRUE(click(".new-terminal"));
  EXPECT_TRUE(prompt_shown());
  ASSERT_TRUE(in_terminal("echo side-$((2*3)) in $(pwd)", "side-6 in " + second_.string()));
  EXPECT_EQ(page("return document.querySelectorAll('.term-tabs li button.link').length;"), json(1));
  EXPECT_EQ(page("return " + shown_rows + ".includes('first-42');"), json(false));

  // Back in the first workspace: its terminal, with what it wrote, and only it.
  page(
      "window.__beforeSwitch = true; const s = document.querySelector('#workspace-select'); s.value = 'default';"
      " s.dispatchEvent(new Event('change')); return null;");
  ASSERT_TRUE(until("!window.__beforeSwitch && document.documentElement.dataset.ready === '1'", 60s));
  ASSERT_TRUE(until("document.querySelector('.term-tabs li button.link')")) << text_of(".term-tabs");
  EXPECT_TRUE(until(shown_rows + ".includes('first-42')", 60s)) << page("return " + shown_rows + ";");
  EXPECT_EQ(page("return document.querySelectorAll('.term-tabs li button.link').length;"), json(1));
  EXPECT_EQ(page("return " + shown_rows + ".includes('side-6');"), json(false));
  EXPECT_TRUE(in_terminal("echo home-$((4+5)) in $(pwd)", "home-9 in " + project_.string()));
  // Both still run, each tagged with its own workspace.
  auto tags =
      page("return (await window.__q7.invoke('pty_list', {})).filter((t) => t.alive).map((t) => t.workspace).sort();");
  ASSERT_EQ(tags.size(), 2u) << tags;
  EXPECT_EQ(tags[0], "default") << tags;
  EXPECT_NE(tags[1], "default") << tags;
}

// A terminal's view taken back after a reload or a switch to another workspace and back scrolls back as far as
// one shown throughout: every line of a short run, and of a long flood that ran while the window showed another
// workspace as much as the view keeps.
TEST_F(SessionE2E, ATerminalTakenBackKeepsItsScrollbackAfterAReloadAndASwitch) {
  const std::string view_lines = "document.querySelector('.terminal:not([hidden])')?.q7Lines() ?? []";
  // How many lines `prefix`0`suffix` … `prefix`<last>`suffix` the view holds in order, ending at the last one.
  auto run_to = [&](const std::string& prefix, int last, const std::string& suffix = "") {
    const std::string line = json(prefix).dump() + " + n + " + json(suffix).dump();
    auto count = page(
        "let n = " + std::to_string(last) + "; const lines = " + view_lines + "; let at = lines.lastIndexOf(" + line +
        "); let run = 0; while (at >= 0 && n >= 0 && lines[at] === " + line + ") { ++run; --at; --n; } return run;");
    return count.is_number() ? count.get<int>() : -1;
  };
  auto reloaded = [&](const std::string& how) {
    page("window.__beforeReload = true; " + how + " return null;");
    return until("!window.__beforeReload && document.documentElement.dataset.ready === '1'", 60s) &&
           until("document.querySelector('.term-tabs li')");
  };
  ASSERT_TRUE(path_typed(project_));
  key("Return");
  ASSERT_TRUE(until("document.querySelector('#projects')?.textContent.includes('repo')")) << projects_text();
  ASSERT_TRUE(click(".view-tabs li[data-app='terminal'] button.link"));
  ASSERT_TRUE(click(".new-terminal"));
  EXPECT_TRUE(prompt_shown());
  ASSERT_TRUE(in_terminal("seq -f n%g 0 599", "n599"));
  ASSERT_TRUE(until("(" + view_lines + ").includes('n0')"));

  ASSERT_TRUE(reloaded("setTimeout(() => location.reload(), 50);"));
  EXPECT_TRUE(test::poll_until([&] { return run_to("n", 599) == 600; }, 60s))
      << "after a reload the view holds " << run_to("n", 599) << " of the 600 lines";

  // A flood of long lines while the window shows another workspace, started once it does: more than the page
  // keeps of a terminal's output while no view shows it.
  const fs::path go = dir_ / "go", done = dir_ / "flood-done";
  const std::string pad = "." + std::string(70, 'p');
  ASSERT_TRUE(click(".terminal:not([hidden]) .xterm-screen"));
  type("while [ ! -e " + go.string() + " ]; do sleep 0.1; done; seq -f f%g" + pad + " 0 39999; touch " + done.string());
  key("Return");
  ASSERT_TRUE(field_typed("#workspace-name", "Away"));
  ASSERT_TRUE(reloaded("setTimeout(() => document.querySelector('#workspace-name').form.requestSubmit(), 50);"));
  ASSERT_TRUE(until("document.querySelector('#workspace-select')?.selectedOptions[0]?.textContent === 'Away'"));
  test::write_text(go, "");
  ASSERT_TRUE(test::poll_until([&] { return fs::exists(done); }, 60s)) << "the flood never ended";
  ASSERT_TRUE(
      reloaded("const s = document.querySelector('#workspace-select'); s.value = 'default';"
               " s.dispatchEvent(new Event('change'));"));
  // The view keeps 10,000 lines of scrollback beside its screen: the flood's last ones reach back that far.
  EXPECT_TRUE(test::poll_until([&] { return run_to("f", 39'999, pad) >= 10'000; }, 30s))
      << "after the switch back the view holds the flood's last " << run_to("f", 39'999, pad) << " lines";
}

TEST_F(SessionE2E, ClosingTheLastWindowWhileATerminalRunsAProgramAsksFirst) {
  ASSERT_TRUE(path_typed(project_));
  key("Return");
  ASSERT_TRUE(until("document.querySelector('#projects')?.textContent.includes('repo')")) << projects_text();
  ASSERT_TRUE(click(".new-terminal"));
  ASSERT_TRUE(in_terminal("echo ready", "ready"));
  // A right-click in the terminal shows q7's menu.
  ASSERT_TRUE(click(".terminal:not([hidden]) .xterm-screen", 3));
  ASSERT_TRUE(until("document.querySelector('.q7-menu')?.textContent.includes('New Terminal')"));
  key("Escape");
  ASSERT_TRUE(until("!document.querySelector('.q7-menu')"));
  ASSERT_TRUE(click(".terminal:not([hidden]) .xterm-screen"));
  type("sleep 300");
  key("Return");
  ASSERT_TRUE(until("window.__q7.invoke('pty_list', {}).then((list) => list.some((t) => t.busy))")) << terminals();

  // The window manager's close button: q7 asks, and Cancel keeps everything.
  display_->request_close(std::stoul(window_));
  auto question = focused_window("^Quit q7\\?$");
  ASSERT_FALSE(question.empty()) << "q7 did not ask before quitting: " << app_->stderr_text();
  key("Escape");
  ASSERT_TRUE(until("document.documentElement.dataset.ready === '1'"));
  EXPECT_TRUE(terminals()[0]["busy"].get<bool>());
  EXPECT_FALSE(app_->wait_exit(500ms).has_value()) << "q7 quit although the question was cancelled";

  // Asked again, Quit ends q7 and the program with it (the display goes with it, so the test lets go first).
  display_->request_close(std::stoul(window_));
  display_.reset();
  question = focused_window("^Quit q7\\?$");
  ASSERT_FALSE(question.empty()) << "no question the second time";
  key("Tab");
  key("Return");
  EXPECT_EQ(app_->wait_exit(60s), 0) << app_->stderr_text();
}

// Another window's close ends its own terminals after a question of its own; q7 and its first window go on.
TEST_F(SessionE2E, ClosingAnotherWindowAsksAboutItsBusyTerminalAndQ7GoesOn) {
  ASSERT_TRUE(path_typed(project_));
  key("Return");
  ASSERT_TRUE(until("document.querySelector('#projects')?.textContent.includes('repo')")) << projects_text();
  auto label = page("return await window.__q7.invoke('window_new', {});");
  ASSERT_TRUE(label.is_string()) << label;
  const std::string other = label.get<std::string>();
  auto in_other = [&](const std::string& body) {
    auto answer = app_->eval(body, other);
    return answer ? answer->value("ok", json(nullptr)) : json(nullptr);
  };
  // The new window shows the same workspace, with its project; a terminal of its own runs a program.
  json spawned;
  for (int i = 0; i < 300 && !spawned.is_string(); ++i) {
    spawned = in_other(
        "if (document.documentElement.dataset.ready !== '1' || !document.querySelector('#projects li')) return null;"
        " document.querySelector('.new-terminal').click();"
        " for (let i = 0; i < 100; i++) { const list = await window.__q7.invoke('pty_list', {});"
        "   const mine = list.find((t) => t.windowLabel === " +
        json(other).dump() +
        ");"
        "   if (mine) { await window.__q7.invoke('pty_write', {id: mine.id, data: 'sleep 300\\r'}); return mine.id; }"
        "   await new Promise((r) => setTimeout(r, 100)); } return null;");
    if (!spawned.is_string()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(spawned.is_string()) << "no terminal in the other window";
  ASSERT_TRUE(until("window.__q7.invoke('pty_list', {}).then((l) => l.some((t) => t.id === " + spawned.dump() +
                    " && t.busy))"));

  ASSERT_TRUE(session_has("\"" + other + "\"", true)) << "the other window's layout was never kept";
  std::string other_window;
  std::istringstream ids(xdotool({"search", "--onlyvisible", "--name", "^q7$"}));
  for (std::string id; std::getline(ids, id);) {
    if (id != window_) other_window = id;
  }
  ASSERT_FALSE(other_window.empty()) << "the other window is not on the display";
  display_->request_close(std::stoul(other_window));
  auto question = focused_window("^Close this window\\?$");
  ASSERT_FALSE(question.empty()) << "no question before the window's terminal ended: " << terminals();
  key("Tab");
  key("Return");
  EXPECT_TRUE(until("window.__q7.invoke('window_list', {}).then((l) => l.length === 1)"));
  EXPECT_TRUE(until("window.__q7.invoke('pty_list', {}).then((l) => !l.some((t) => t.id === " + spawned.dump() + "))"))
      << terminals();
  EXPECT_FALSE(app_->wait_exit(200ms).has_value()) << "q7 quit with a window left";
  // The closed window's layout left the workspace session; the first window's stays.
  EXPECT_TRUE(session_has("\"" + other + "\"", false));
  EXPECT_TRUE(session_has("\"main\"", true));
}

// The Workspace list renames and deletes with the mouse; a delete asks first and says what goes, and the core's
// refusals (a workspace another window shows, the last one) reach the person with their reasons.
TEST_F(SessionE2E, TheWorkspaceListRenamesAndDeletesAndSaysWhyItWillNot) {
  const auto options = "[...document.querySelectorAll('#workspace-select option')].map((o) => o.textContent)";
  const auto row = [](const std::string& id, const std::string& button) {
    return "#workspace-rows li[data-id='" + id + "'] ." + button;
  };
  ASSERT_TRUE(field_typed("#workspace-name", "Other"));
  page("window.__beforeSwitch = true; return null;");
  key("Return");
  ASSERT_TRUE(until("!window.__beforeSwitch && document.documentElement.dataset.ready === '1'", 60s));
  ASSERT_TRUE(session_has("\"default\":{", true)) << "the first workspace kept no arrangement";

  // Rename: the row turns into a field; Save keeps the new name, which the list shows.
  ASSERT_TRUE(click(row("default", "workspace-rename")));
  ASSERT_TRUE(until("document.activeElement?.matches('.workspace-rename-field')"));
  key("ctrl+a");
  type("Home");
  ASSERT_TRUE(click("#workspace-rows .workspace-rename-form button[type=submit]"));
  ASSERT_TRUE(until(std::string(options) + ".includes('Home')")) << projects_text();
  EXPECT_TRUE(until("document.activeElement?.matches(\"" + row("default", "workspace-rename") + "\")"));

  // Another window shows Home: its delete is refused, with the reason.
  auto label = page("return await window.__q7.invoke('window_new', {});");
  ASSERT_TRUE(label.is_string()) << label;
  const std::string other = label.get<std::string>();
  ASSERT_TRUE(test::poll_until(
      [&] {
        auto ready = app_->eval("return document.documentElement.dataset.ready === '1';", other);
        return ready && ready->value("ok", false);
      },
      60s));
  xdotool({"windowraise", window_});  // the new window lies over the first
  ASSERT_TRUE(click(row("default", "workspace-delete")));
  ASSERT_TRUE(
      until("document.querySelector('#workspace-delete-question:not([hidden])')?.textContent"
            ".includes('place in the workspace list and its arrangements')"));
  ASSERT_TRUE(click("#workspace-delete-question button[data-answer=delete]"));
  EXPECT_TRUE(until("document.querySelector('#toasts')?.textContent.includes('is shown in window " + other + "')"))
      << projects_text();
  EXPECT_EQ(page("return " + std::string(options) + ";"), json({"Home", "Other"}));

  // Once that window is gone the delete goes through, with its arrangement.
  ASSERT_TRUE(test::poll_until(
      [&] { return page("return (await window.__q7.invoke('window_list', {})).length;") == json(2); }, 30s));
  (void)app_->eval("await window.__q7.invoke('plugin:window|destroy', {}); return null;", other);
  ASSERT_TRUE(test::poll_until(
      [&] { return page("return (await window.__q7.invoke('window_list', {})).length;") == json(1); }, 30s));
  ASSERT_TRUE(click(row("default", "workspace-delete")));
  ASSERT_TRUE(click("#workspace-delete-question button[data-answer=delete]"));
  ASSERT_TRUE(until(std::string(options) + ".length === 1")) << projects_text();
  EXPECT_EQ(page("return " + std::string(options) + ";"), json({"Other"}));
  EXPECT_TRUE(session_has("\"default\":{", false));

  // Cancel on the question leaves everything as it was; the workspace this window shows goes too, and the window
  // then shows the one left.
  ASSERT_TRUE(field_typed("#workspace-name", "Third"));
  page("window.__beforeSwitch = true; return null;");
  key("Return");
  ASSERT_TRUE(until("!window.__beforeSwitch && document.documentElement.dataset.ready === '1'", 60s));
  const std::string third = page("return document.querySelector('#workspace-select').value;").get<std::string>();
  ASSERT_TRUE(click(row(third, "workspace-delete")));
  ASSERT_TRUE(click("#workspace-delete-question button[data-answer=cancel]"));
  EXPECT_TRUE(until("document.activeElement?.matches(" + json(row(third, "workspace-delete")).dump() + ")"))
      << focused();
  EXPECT_EQ(page("return " + std::string(options) + ";"), json({"Other", "Third"}));
  page("window.__beforeSwitch = true; return null;");
  ASSERT_TRUE(click(row(third, "workspace-delete")));
  ASSERT_TRUE(click("#workspace-delete-question button[data-answer=delete]"));
  ASSERT_TRUE(until("!window.__beforeSwitch && document.documentElement.dataset.ready === '1'", 60s));
  EXPECT_EQ(page("return document.querySelector('#workspace-select')?.selectedOptions[0]?.textContent;"),
            json("Other"));
  EXPECT_EQ(page("return " + std::string(options) + ";"), json({"Other"}));

  // The last one stays, and says so.
  ASSERT_TRUE(click(
      row(page("return document.querySelector('#workspace-select').value;").get<std::string>(), "workspace-delete")));
  ASSERT_TRUE(click("#workspace-delete-question button[data-answer=delete]"));
  EXPECT_TRUE(until("document.querySelector('#toasts')?.textContent.includes('the last workspace cannot be deleted')"))
      << projects_text();
  EXPECT_EQ(page("return " + std::string(options) + ";"), json({"Other"}));
}

// The menu's quit road: the page asks about its unsaved file first; what stays unsaved is the flush round's
// answer, and q7 asks about it.
TEST_F(SessionE2E, QuittingFromTheMenuWithUnsavedChangesAsksFirst) {
  ASSERT_TRUE(path_typed(second_));
  key("Return");
  ASSERT_TRUE(click("#tree button.file[title='todo.txt']"));
  ASSERT_TRUE(until("document.querySelector('.q7-editor .cm-content')?.textContent.includes('second project')"));
  ASSERT_TRUE(click(".q7-editor .cm-content"));
  key("ctrl+End");
  type("more");
  ASSERT_TRUE(until("document.querySelector('.q7-editor .ed-dirty')"));
  key("ctrl+q");
  ASSERT_TRUE(until("document.activeElement?.closest('#unsaved-question')"))
      << "q7 quit without asking about the unsaved file: " << app_->stderr_text();
  key("Escape");
  ASSERT_TRUE(until("document.querySelector('.q7-editor .ed-dirty')")) << "the unsaved text is gone";
  EXPECT_EQ(test::read_text(second_ / "todo.txt"), "second project\n") << "nothing is written without the user";

  // What Save all cannot save (a folder took the file's name) reaches the quit question, and Cancel keeps it.
  fs::remove(second_ / "todo.txt");
  fs::create_directory(second_ / "todo.txt");
  key("ctrl+q");
  ASSERT_TRUE(until("document.activeElement?.matches('#unsaved-question button[data-answer=save]')"));
  key("Return");
  auto question = focused_window("^Quit q7\\?$");
  ASSERT_FALSE(question.empty()) << "the file Save all could not save was not asked about: " << app_->stderr_text();
  key("Escape");
  ASSERT_TRUE(until("document.querySelector('.q7-editor .ed-dirty')")) << "the unsaved text is gone";
  EXPECT_FALSE(app_->wait_exit(300ms).has_value()) << "q7 quit although the question was cancelled";
}

}  // namespace
}  // namespace q7
