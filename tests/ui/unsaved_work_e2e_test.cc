// Unsaved work in the real window (q7-desktop under xvfb-run, driven by xdotool's keys and clicks): every road
// that drops an Editor asks about its unsaved tabs first (a view closed by its button, Ctrl+Shift+W or Menu ›
// Close View, a project closed, a workspace switched or created), a closed project takes its tabs with it, a pane
// unsplit keeps them, and an agent's workspace.switch takes the Workspace list's road: it asks the same question,
// and the window shows what the agent was told.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/client_runner.h"
#include "support/test_env.h"
#include "window_case.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kEditorQuestion = ".q7-editor .ed-question:not([hidden])";
constexpr const char* kPageQuestion = "#unsaved-question:not([hidden])";

class UnsavedWorkE2E : public test::WindowCase {
 protected:
  void prepare() override {
    project_ = fs::canonical(dir_.path()) / "repo";
    test::write_text(project_ / "README.md", "from the disk\n");
    test::write_text(project_ / "notes.txt", "notes on disk\n");
    control_ = dir_ / "control";
    test::make_open_control_folder(control_);
  }

  test::DisplayEnv desktop_env() override {
    env_ = test::private_desktop_env();
    env_.emplace_back("Q7_CONTROL_DIR", control_.string());
    return env_;
  }

  // An agent's call through the real `q7` client: its answer, or what it printed when it failed.
  json agent(const std::vector<std::string>& words) {
    std::vector<std::string> all{"--json"};
    all.insert(all.end(), words.begin(), words.end());
    auto ran = cli::test::run_q7(all, env_);
    auto parsed = json::parse(ran.out, nullptr, false);
    if (ran.code != 0 || parsed.is_discarded()) return json{{"failed", ran.code}, {"out", ran.out}, {"err", ran.err}};
    return parsed;
  }

  // The project open, README.md in the editor with a line typed at its end.
  void edit_readme() {
    if (page("return !!document.querySelector('#projects li');") != json(true)) {
      open_project_until("document.querySelector('#projects')?.textContent.includes('repo')");
    }
    ASSERT_TRUE(click_with("#tree button.file[title='README.md']", {}));
    ASSERT_TRUE(until(shows("from the disk")));
    ASSERT_TRUE(click_with(".q7-editor .cm-content", {}));
    key("ctrl+End");
    type("typed here");
    ASSERT_TRUE(until(shows("typed here") + " && !!document.querySelector('.q7-editor .ed-dirty')")) << window_text();
  }

  static std::string shows(const std::string& text) {
    return "!!document.querySelector('.q7-editor .cm-content')?.textContent.includes(" + json(text).dump() + ")";
  }

  std::string workspace_shown() {
    auto value = page("return document.querySelector('#workspace-select')?.selectedOptions[0]?.textContent ?? '';");
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

  // Makes a workspace named `name` through the Workspace panel (the window switches to it).
  void create_workspace(const std::string& name) {
    ASSERT_TRUE(field_typed("#workspace-name", name));
    page("window.__beforeSwitch = true; return null;");
    key("Return");
    ASSERT_TRUE(until("!window.__beforeSwitch && document.documentElement.dataset.ready === '1'", 60s));
    ASSERT_EQ(workspace_shown(), name);
  }

  std::string window_text() {
    auto text = page(
        "const all = (s) => [...document.querySelectorAll(s)].map((n) => n.title || n.textContent).join(' | ');"
        "return `views: ${all('.view-tabs li button.link')}; tabs: ${all('.q7-editor .ed-tab-name')};"
        " focus: ${document.activeElement?.outerHTML.slice(0, 120)}; toasts: ${all('.toast')}`;");
    return text.is_string() ? text.get<std::string>() : text.dump();
  }

  fs::path control_;
  test::DisplayEnv env_;
};

TEST_F(UnsavedWorkE2E, EveryRoadThatDropsAnEditorAsksAboutItsUnsavedTabsFirst) {
  struct Road {
    const char* name;
    std::function<void()> take;
    const char* question;     // what asks: the editor's own question, or the window's over every file
    const char* focus_after;  // where the keyboard is once the question was cancelled
  };
  auto menu_pick = [this](const std::string& id) {
    ASSERT_TRUE(click_with("#app-menu-button", {}));
    ASSERT_TRUE(click_with(".q7-menu button[data-id='" + id + "']", {})) << window_text();
  };
  const std::vector<Road> roads = {
      {"the view's close button", [&] { ASSERT_TRUE(click_with(".view-tabs li[data-app='editor'] button.close", {})); },
       kEditorQuestion, ".q7-editor .cm-content"},
      {"Ctrl+Shift+W", [&] { key("ctrl+shift+w"); }, kEditorQuestion, ".q7-editor .cm-content"},
      {"Menu › Close View", [&] { menu_pick("stage_close"); }, kEditorQuestion, ".q7-editor .cm-content"},
      {"closing the project", [&] { ASSERT_TRUE(click_with("#projects li button.close", {})); }, kEditorQuestion,
       ".q7-editor .cm-content"},
      {"the Workspace list",
       [&] {
         page(
             "const s = document.querySelector('#workspace-select'); s.focus(); s.value = [...s.options].find((o) => "
             "!o.selected).value; s.dispatchEvent(new Event('change')); return null;");
       },
       kPageQuestion, "#workspace-select"},
      {"a new workspace",
       [&] {
         ASSERT_TRUE(field_typed("#workspace-name", "Never made"));
         key("Return");
       },
       kPageQuestion, "#workspace-name"},
  };
  create_workspace("Other");
  page(
      "window.__beforeSwitch = true; const s = document.querySelector('#workspace-select'); s.value = 'default';"
      " s.dispatchEvent(new Event('change')); return null;");
  ASSERT_TRUE(until("!window.__beforeSwitch && document.documentElement.dataset.ready === '1'", 60s));
  ASSERT_EQ(workspace_shown(), "Default");

  edit_readme();
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    ASSERT_TRUE(click_with(".q7-editor .cm-content", {}));  // the editor is the focused view
    road.take();
    ASSERT_TRUE(until(std::string("!!document.querySelector('") + road.question + "')", 15s))
        << road.name << " asked nothing: " << window_text();
    EXPECT_TRUE(until(std::string("document.querySelector('") + road.question + "').textContent.includes('README.md')"))
        << window_text();
    key("Escape");  // Cancel
    ASSERT_TRUE(until(std::string("!document.querySelector('") + road.question + "')")) << window_text();
    EXPECT_TRUE(until("document.activeElement?.matches(" + json(road.focus_after).dump() + ")"))
        << road.name << " left the keyboard on " << focused();
    EXPECT_TRUE(until(shows("typed here") + " && !!document.querySelector('.q7-editor .ed-dirty')"))
        << road.name << " dropped the unsaved text: " << window_text();
    EXPECT_EQ(workspace_shown(), "Default");
    EXPECT_EQ(page("return document.querySelectorAll('#projects li').length;"), json(1));
  }
  EXPECT_EQ(page("return [...document.querySelectorAll('#workspace-select option')].map((o) => o.textContent);"),
            json({"Default", "Other"}))
      << "a cancelled Create left a workspace behind";
  // The person's own Cancel is no refusal to report.
  auto shown = agent({"app.toasts"});
  EXPECT_TRUE(shown.is_array() || shown.is_object()) << shown;
  EXPECT_EQ(shown.dump().find("failed"), std::string::npos) << shown;
  EXPECT_EQ(shown.dump().find("the user kept"), std::string::npos) << shown;

  // Cancel pressed with the mouse on the editor's question gives the keyboard back to the text.
  ASSERT_TRUE(click_with(".view-tabs li[data-app='editor'] button.close", {}));
  ASSERT_TRUE(click_with(std::string(kEditorQuestion) + " button[data-answer=cancel]", {}));
  ASSERT_TRUE(until(std::string("!document.querySelector('") + kEditorQuestion + "')")) << window_text();
  EXPECT_TRUE(until("document.activeElement?.matches('.q7-editor .cm-content')")) << focused();

  // Unsplit drops no view: the editor moved to the right pane comes back to the left one with its text.
  ASSERT_TRUE(click_with(".q7-editor .cm-content", {}));
  menu_pick("split_right");
  ASSERT_TRUE(until("document.querySelector('#stage .pane[data-pane=right] .view-editor')")) << window_text();
  ASSERT_TRUE(click_with("#stage .pane[data-pane=left] button.split", {}));
  ASSERT_TRUE(until("document.querySelectorAll('#stage .pane').length === 1"));
  EXPECT_TRUE(until(shows("typed here") + " && !!document.querySelector('.q7-editor .ed-dirty')")) << window_text();

  // Close without saving closes the view, and the disk keeps its text.
  ASSERT_TRUE(click_with(".view-tabs li[data-app='editor'] button.link", {}));
  ASSERT_TRUE(click_with(".q7-editor .cm-content", {}));
  key("ctrl+shift+w");
  ASSERT_TRUE(until(std::string("!!document.querySelector('") + kEditorQuestion + "')")) << window_text();
  ASSERT_TRUE(click_with(std::string(kEditorQuestion) + " button[data-answer=discard]", {}));
  EXPECT_TRUE(until("!document.querySelector('.view-editor')")) << window_text();
  EXPECT_EQ(test::read_text(project_ / "README.md"), "from the disk\n");
}

TEST_F(UnsavedWorkE2E, AClosedProjectTakesItsTabsAndCancelKeepsTheProjectWithThemAll) {
  const std::string tabs =
      "[...document.querySelectorAll('.q7-editor .ed-tab-name')].map((n) => n.firstChild.textContent)";
  const std::string projects = "document.querySelectorAll('#projects li').length";
  auto open_both = [&] {
    open_project_until("document.querySelector('#projects')?.textContent.includes('repo')");
    ASSERT_TRUE(click_with("#tree button.file[title='README.md']", {}));
    ASSERT_TRUE(until(shows("from the disk")));
    ASSERT_TRUE(click_with("#tree button.file[title='notes.txt']", {}));
    ASSERT_TRUE(until(shows("notes on disk") + " && " + tabs + ".length === 2")) << window_text();
  };

  // Saved tabs alone: nothing to ask, and they go with the project.
  open_both();
  ASSERT_TRUE(click_with("#projects li button.close", {}));
  EXPECT_TRUE(until(projects + " === 0 && " + tabs + ".length === 0")) << window_text();
  EXPECT_EQ(page("return !!document.querySelector('" + std::string(kEditorQuestion) + "');"), json(false));

  // One of them changed: asked about it; Cancel keeps the project and both tabs, the change in its own.
  open_both();
  ASSERT_TRUE(click_with(".q7-editor .cm-content", {}));
  key("ctrl+End");
  type("typed here");
  ASSERT_TRUE(until(shows("typed here") + " && !!document.querySelector('.q7-editor .ed-dirty')")) << window_text();
  ASSERT_TRUE(click_with("#projects li button.close", {}));
  ASSERT_TRUE(
      until(std::string("document.querySelector('") + kEditorQuestion + "')?.textContent.includes('notes.txt')"))
      << window_text();
  key("Escape");
  ASSERT_TRUE(until(std::string("!document.querySelector('") + kEditorQuestion + "')")) << window_text();
  EXPECT_EQ(page("return " + projects + ";"), json(1));
  EXPECT_EQ(page("return " + tabs + ";"), json({"README.md", "notes.txt"})) << window_text();
  EXPECT_TRUE(until(shows("typed here") + " && !!document.querySelector('.q7-editor .ed-dirty')")) << window_text();

  // Closed without saving: the project and both tabs go, and the disk keeps its text.
  ASSERT_TRUE(click_with("#projects li button.close", {}));
  ASSERT_TRUE(click_with(std::string(kEditorQuestion) + " button[data-answer=discard]", {}));
  EXPECT_TRUE(until(projects + " === 0 && " + tabs + ".length === 0")) << window_text();
  EXPECT_EQ(test::read_text(project_ / "notes.txt"), "notes on disk\n");
}

TEST_F(UnsavedWorkE2E, NamedAndUntitledTabsAreNeverGoneAcrossAWorkspaceSwitch) {
  edit_readme();
  key("ctrl+n");
  ASSERT_TRUE(
      until("[...document.querySelectorAll('.q7-editor .ed-tab-name')].some((t) => "
            "t.textContent.startsWith('Untitled'))"))
      << window_text();
  ASSERT_TRUE(click_with(".q7-editor .cm-content", {}));
  type("an untitled note");
  ASSERT_TRUE(until(shows("an untitled note")));

  // Create asks about both first; Cancel keeps both, and the window where it was.
  ASSERT_TRUE(field_typed("#workspace-name", "Away"));
  key("Return");
  ASSERT_TRUE(until(std::string("document.querySelector('") + kPageQuestion +
                    "')?.textContent.includes('2 files have changes that are not saved')"))
      << window_text();
  key("Escape");
  ASSERT_TRUE(until(std::string("!document.querySelector('") + kPageQuestion + "')"));
  EXPECT_EQ(page("return document.querySelectorAll('.q7-editor .ed-dirty').length;"), json(2)) << window_text();
  EXPECT_EQ(workspace_shown(), "Default");
  // Quitting still asks about them, by its key and from the Menu; Escape gives the focus back where it was.
  ASSERT_TRUE(click_with(".q7-editor .cm-content", {}));
  key("ctrl+q");
  ASSERT_TRUE(until(std::string("!!document.querySelector('") + kPageQuestion + "')")) << "q7 quit without asking";
  key("Escape");
  ASSERT_TRUE(until(std::string("!document.querySelector('") + kPageQuestion + "')"));
  EXPECT_TRUE(until("document.activeElement?.matches('.q7-editor .cm-content')")) << focused();
  ASSERT_TRUE(click_with("#app-menu-button", {}));
  ASSERT_TRUE(click_with(".q7-menu button[data-id='quit']", {})) << window_text();
  ASSERT_TRUE(until(std::string("!!document.querySelector('") + kPageQuestion + "')")) << "q7 quit without asking";
  key("Escape");
  ASSERT_TRUE(until(std::string("!document.querySelector('") + kPageQuestion + "')"));
  EXPECT_TRUE(until("document.activeElement?.id === 'app-menu-button'")) << focused();

  // Don't save is the user's own answer: the switch goes on, and the way back shows the disk's text.
  ASSERT_TRUE(field_typed("#workspace-name", "Away"));
  page("window.__beforeSwitch = true; return null;");
  key("Return");
  ASSERT_TRUE(until(std::string("!!document.querySelector('") + kPageQuestion + "')"));
  ASSERT_TRUE(click_with(std::string(kPageQuestion) + " button[data-answer=discard]", {}));
  ASSERT_TRUE(until("!window.__beforeSwitch && document.documentElement.dataset.ready === '1'", 60s));
  EXPECT_EQ(workspace_shown(), "Away");
  EXPECT_EQ(test::read_text(project_ / "README.md"), "from the disk\n");
}

TEST_F(UnsavedWorkE2E, AnAgentsWorkspaceSwitchShowsItInTheWindowOrIsRefusedWithTheReason) {
  create_workspace("Other");
  auto listed = agent({"workspace.list"});
  ASSERT_TRUE(listed.is_array()) << listed;
  std::string other, first;
  for (const auto& w : listed) (w.value("name", "") == "Other" ? other : first) = w.value("id", "");
  ASSERT_FALSE(other.empty()) << listed;
  ASSERT_FALSE(first.empty()) << listed;

  // The window shows the workspace the agent switched to, and the list marks that one current.
  page("window.__beforeSwitch = true; return null;");
  auto answer = agent({"workspace.switch", "id=" + first});
  ASSERT_EQ(answer.value("id", ""), first) << answer;
  ASSERT_TRUE(until("!window.__beforeSwitch && document.documentElement.dataset.ready === '1'", 60s));
  EXPECT_EQ(workspace_shown(), "Default");
  for (const auto& w : agent({"workspace.list"})) EXPECT_EQ(w.value("current", false), w.value("id", "") == first);

  // With an unsaved tab the user is asked as the Workspace list asks; Cancel refuses the agent with the reason,
  // and nothing says the other workspace is shown.
  edit_readme();
  auto refused = std::async(std::launch::async, [&] { return agent({"workspace.switch", "id=" + other}); });
  ASSERT_TRUE(until(std::string("!!document.querySelector('") + kPageQuestion + "')", 30s)) << window_text();
  key("Escape");
  auto said = refused.get();
  EXPECT_NE(said.dump().find("the user kept this window's unsaved files"), std::string::npos) << said;
  EXPECT_EQ(workspace_shown(), "Default");
  EXPECT_TRUE(until(shows("typed here") + " && !!document.querySelector('.q7-editor .ed-dirty')")) << window_text();
  for (const auto& w : agent({"workspace.list"})) EXPECT_EQ(w.value("current", false), w.value("id", "") == first);

  // No layout of this window is kept under the other workspace's id: its arrangement stays its own.
  auto data_home = std::find_if(env_.begin(), env_.end(), [](const auto& kv) { return kv.first == "XDG_DATA_HOME"; });
  ASSERT_NE(data_home, env_.end());
  const fs::path file = fs::path(data_home->second) / "com.vellumcore.q7" / "store" / "workspace-session.json";
  auto session = json::parse(test::read_text(file), nullptr, false);
  ASSERT_TRUE(session.is_object()) << test::read_text(file);
  EXPECT_EQ(session.value("arrangements", json::object()).value(other, json::object()).dump().find("README.md"),
            std::string::npos)
      << session.dump();
  // An unknown workspace is the agent's to mend.
  auto unknown = agent({"workspace.switch", "id=nowhere"});
  EXPECT_NE(unknown.dump().find("unknown workspace nowhere"), std::string::npos) << unknown;
}

}  // namespace
}  // namespace q7
