// The application menu as the windows' native (hidden) menu bar, over the recording shell: what it holds, picks
// by click and by accelerator, check marks in step, and menus that pages build and show.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/desktop_app.h"
#include "app/startup.h"
#include "shell/fake_shell.h"

namespace q7 {
namespace {

struct Emitted {
  std::string window, event;
  Json payload;
};

// A set-up application over the recording shell, with the events the windows got.
struct MenuApp {
  FakeShell shell;
  DesktopApp app{shell, build_app_config()};
  std::shared_ptr<std::vector<Emitted>> events = std::make_shared<std::vector<Emitted>>();

  MenuApp() {
    shell.set_event_observer([events = events](std::string_view w, std::string_view e, const Json& p) {
      events->push_back({std::string(w), std::string(e), p});
    });
    EXPECT_TRUE(app.setup());
  }
  std::vector<std::string> menu_events() const {
    std::vector<std::string> out;
    for (const auto& e : *events) {
      if (e.event == "menu" || e.event == "menu:activated")
        out.push_back(e.window + " " + e.event + " " + e.payload.dump());
    }
    return out;
  }
  Json page(const std::string& op, Json args, const std::string& window = "main") {
    Json answer;
    app.on_page_call(
        PageCall{window, "q7app://app", "plugin:" + op, std::move(args), {}},
        [&answer](CommandResult result) { answer = result ? Json(*result) : Json("err " + result.error()); });
    return answer;
  }
};

// The entries of the menu bar a window has; none without one.
std::optional<Json> bar_of(FakeShell& shell, std::string_view window) {
  auto menu = shell.shown_menu(window);
  if (!menu) return std::nullopt;
  return (*menu)["entries"];
}

const Json* find_entry(const Json& menu, std::string_view id) {
  for (const auto& entry : menu) {
    if (entry.value("id", "") == id) return &entry;
    if (entry.contains("entries")) {
      if (const auto* found = find_entry(entry["entries"], id)) return found;
    }
  }
  return nullptr;
}

TEST(AppMenuBar, EveryWindowShowsTheSixSubmenusWithTheirAccelerators) {
  MenuApp m;
  EXPECT_EQ(m.shell.shown_menu("main")->value("shown", true), false) << "the interface shows it itself";
  auto bar = bar_of(m.shell, "main");
  ASSERT_TRUE(bar);
  std::vector<std::string> titles;
  for (const auto& submenu : *bar) titles.push_back(submenu["label"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"q7", "File", "Edit", "View", "Window", "Help"}));
  const auto* file_menu = &(*bar)[1]["entries"];
  EXPECT_EQ((*file_menu)[1], Json({{"kind", "item"},
                                   {"id", "new_file_in_project"},
                                   {"label", "New File in Project\u2026"},
                                   {"enabled", true},
                                   {"accelerator", "Alt+CmdOrCtrl+N"}}));
  EXPECT_EQ(find_entry(*bar, "agents_pause")->value("checked", true), false);
  EXPECT_EQ(find_entry(*bar, "stage_mode_fit"), nullptr) << "the stage has one mode: none to choose";
  EXPECT_EQ(find_entry(*bar, "undo")->value("kind", ""), "standard");

  ASSERT_TRUE(m.app.open_window(WindowOptions{.label = "w2"}));
  EXPECT_EQ(bar_of(m.shell, "w2"), bar) << "windows opened later show it too";
}

TEST(AppMenuBar, PicksAndAcceleratorsRunTheItemAndMarksFollow) {
  MenuApp m;
  // A forwarded item goes to the target window as "menu"; Pause All Agents also moves the mark of the bar.
  ASSERT_TRUE(m.shell.TEST_pick_menu("main", "split_right"));
  ASSERT_TRUE(m.shell.TEST_pick_menu("main", "agents_pause"));
  m.shell.pump();
  EXPECT_EQ(find_entry(*bar_of(m.shell, "main"), "agents_pause")->value("checked", false), true);
  // Accelerators: "CmdOrCtrl+," is settings; "Ctrl+Shift+N" is the same key press as new_window's.
  ASSERT_TRUE(m.shell.press_keys("main", "Ctrl+,"));
  EXPECT_EQ(m.menu_events(), (std::vector<std::string>{R"(main menu "split_right")", R"(main menu "settings")"}));
  ASSERT_TRUE(m.shell.press_keys("main", "Shift+Control+n"));
  EXPECT_EQ(m.shell.window_labels().size(), 2u) << "New Window opened one";
  EXPECT_EQ(m.menu_events().size(), 2u) << "new_window is not forwarded";
  // A key press no item carries does nothing; an unreadable one is refused.
  ASSERT_TRUE(m.shell.press_keys("main", "Ctrl+F5"));
  EXPECT_FALSE(m.shell.press_keys("main", "Ctrl+Wibble"));
  EXPECT_EQ(m.menu_events().size(), 2u);
  // Standard entries stay the shell's own.
  ASSERT_TRUE(m.shell.TEST_pick_menu("main", "copy"));
  EXPECT_EQ(m.menu_events().size(), 2u);
}

TEST(AppMenuBar, HeadlessWindowsShowNoMenuBar) {
  ::setenv("Q7_HEADLESS", "1", 1);  // each test runs in a process of its own
  MenuApp m;
  EXPECT_FALSE(m.shell.shown_menu("main"));
}

TEST(PageMenus, PopupAndWindowMenusAnswerPicksToTheWindow) {
  MenuApp m;
  ASSERT_EQ(m.page("menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "rename"}, {"text", "Rename"}}}}),
            Json::array({1, "rename"}));
  ASSERT_EQ(m.page("menu|new", {{"kind", "Check"}, {"options", {{"id", "wrap"}, {"text", "Wrap"}}}}),
            Json::array({2, "wrap"}));
  ASSERT_EQ(m.page("menu|new", {{"kind", "Predefined"}, {"options", {{"item", "SelectAll"}}}}), Json::array({3, "3"}));
  ASSERT_EQ(m.page("menu|new",
                   {{"kind", "Menu"}, {"options", {{"items", {{1, "MenuItem"}, {2, "Check"}, {3, "Predefined"}}}}}}),
            Json::array({4, "4"}));

  EXPECT_EQ(m.page("menu|popup", {{"rid", 4}, {"kind", "Menu"}, {"at", {{"Logical", {{"x", 10}, {"y", 20}}}}}}),
            Json());
  EXPECT_EQ(m.page("menu|popup", {{"rid", 1}, {"kind", "MenuItem"}}), "err a MenuItem cannot be shown as a menu");
  EXPECT_EQ(m.page("menu|popup", {{"rid", 4}, {"kind", "Menu"}, {"at", "here"}}),
            "err invalid args `at` for command `plugin:menu|popup`: a position is {x, y}");
  EXPECT_EQ(m.page("menu|popup", {{"rid", 4}, {"kind", "Menu"}, {"window", "nope"}}), "err no window nope");
  ASSERT_TRUE(m.shell.TEST_pick_popup("rename"));
  EXPECT_EQ(m.menu_events(), (std::vector<std::string>{R"(main menu:activated "rename")"}));

  // As a window's own menu bar: it replaces the application menu there only, and a page id equal to an
  // application item's id runs nothing of the application.
  ASSERT_TRUE(m.app.open_window(WindowOptions{.label = "w2"}));
  EXPECT_EQ(m.page("menu|set_as_window_menu", {{"rid", 4}, {"kind", "Menu"}}, "w2"), Json());
  EXPECT_EQ(m.shell.shown_menu("w2")->value("shown", false), true);
  auto own = *bar_of(m.shell, "w2");
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[2], Json({{"kind", "standard"}, {"id", "select_all"}, {"label", "Select All"}, {"enabled", true}}));
  EXPECT_EQ(bar_of(m.shell, "main")->size(), 6u);
  EXPECT_EQ(m.page("menu|set_checked", {{"rid", 2}, {"kind", "Check"}, {"checked", true}}, "w2"), Json());
  EXPECT_EQ((*bar_of(m.shell, "w2"))[1].value("checked", false), true) << "the shown mark moved at once";
  ASSERT_TRUE(m.shell.TEST_pick_menu("w2", "wrap"));
  EXPECT_EQ(m.menu_events().back(), R"(w2 menu:activated "wrap")");
}

}  // namespace
}  // namespace q7
