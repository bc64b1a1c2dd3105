// The real q7-desktop under xvfb-run: the application menu as a (hidden) GTK menu bar, key presses through the window
// system reaching its items, check marks following the interface, and a page's own menu bar.
#include <gtest/gtest.h>

#include "desktop_process.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using test::DesktopProcess;

const json* find_entry(const json& menu, std::string_view id) {
  for (const auto& entry : menu) {
    if (entry.value("id", "") == id) return &entry;
    if (entry.contains("entries")) {
      if (const auto* found = find_entry(entry["entries"], id)) return found;
    }
  }
  return nullptr;
}

TEST(MenusE2E, TheMenuBarShowsTheApplicationMenuAndItsAcceleratorsWork) {
  if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  DesktopProcess app({}, test::private_desktop_env());
  ASSERT_TRUE(app.wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app.stderr_text();
  auto shown_of = [&](const std::string& win) {
    return app.request({{"ctl", "menu"}, {"win", win}})->value("ok", json());
  };
  auto menu_of = [&](const std::string& win) { return shown_of(win).value("entries", json()); };
  auto settle = [&] { app.request({{"ctl", "wait"}, {"ms", 300}}); };

  EXPECT_EQ(shown_of("main").value("shown", true), false) << "the interface shows the menu itself";
  json bar = menu_of("main");
  ASSERT_TRUE(bar.is_array()) << bar;
  std::vector<std::string> titles;
  for (const auto& submenu : bar) titles.push_back(submenu.value("label", ""));
  EXPECT_EQ(titles, (std::vector<std::string>{"q7", "File", "Edit", "View", "Window", "Help"}));
  EXPECT_EQ(find_entry(bar, "services"), nullptr) << "no services menu on this desktop";
  ASSERT_NE(find_entry(bar, "agents_pause"), nullptr) << bar;
  EXPECT_EQ(find_entry(bar, "agents_pause")->value("checked", true), false);
  EXPECT_EQ(find_entry(bar, "stage_mode_fit"), nullptr) << "the stage has one mode: none to choose";
  EXPECT_EQ(find_entry(bar, "settings")->value("accelerator", ""), "CmdOrCtrl+,");

  // A key press reaches the item through the window's accelerators, the bar hidden as it is.
  ASSERT_EQ(app.request({{"ctl", "keys"}, {"win", "main"}, {"keys", "CmdOrCtrl+,"}})->value("ok", json("failed")),
            json());
  EXPECT_TRUE(app.wait_event("menu", json("settings"), std::chrono::seconds(10))) << app.stderr_text();
  // Settings keep the keyboard while open: Escape closes them before the keys below.
  const auto settings_open = [&] {
    auto open = app.eval("return document.getElementById('settings-page')?.hidden === false;");
    return open && open->value("ok", json(false)) == json(true);
  };
  for (int i = 0; i < 50 && !settings_open(); ++i) settle();
  app.request({{"ctl", "keys"}, {"win", "main"}, {"keys", "Escape"}});
  for (int i = 0; i < 50 && settings_open(); ++i) settle();
  app.request({{"ctl", "keys"}, {"win", "main"}, {"keys", "CmdOrCtrl+Shift+N"}});
  json labels;
  for (int i = 0; i < 30 && labels.size() < 2; ++i) {
    settle();
    labels = app.request({{"ctl", "labels"}})->value("ok", json::array());
  }
  ASSERT_EQ(labels.size(), 2u) << "New Window opened one: " << labels;
  EXPECT_TRUE(menu_of(labels[1]).is_array()) << "the new window has the bar too";

  // Agents paused from the menu: every bar's mark follows.
  app.request({{"win", "main"}, {"cmd", "app_menu_pick"}, {"args", {{"id", "agents_pause"}}}});
  for (const std::string& win : {std::string("main"), labels[1].get<std::string>()}) {
    bool marked = false;
    for (int i = 0; i < 50 && !marked; ++i) {
      const json shown = menu_of(win);
      marked =
          find_entry(shown, "agents_pause") != nullptr && find_entry(shown, "agents_pause")->value("checked", false);
      if (!marked) settle();
    }
    EXPECT_TRUE(marked) << win << ": " << menu_of(win);
  }
  app.request({{"win", "main"}, {"cmd", "app_menu_pick"}, {"args", {{"id", "agents_pause"}}}});

  // A page's own menu bar, its accelerator answered to the page.
  auto made = app.eval(R"(
    const [item] = await window.__q7.invoke('plugin:menu|new',
        {kind: 'MenuItem', options: {id: 'rename', text: 'Rename', accelerator: 'CmdOrCtrl+R'}});
    const [sub] = await window.__q7.invoke('plugin:menu|new', {kind: 'Submenu', options: {text: 'Edit', items: [[item, 'MenuItem']]}});
    const [menu] = await window.__q7.invoke('plugin:menu|new', {kind: 'Menu', options: {items: [[sub, 'Submenu']]}});
    return await window.__q7.invoke('plugin:menu|set_as_window_menu', {rid: menu, kind: 'Menu'});)");
  ASSERT_TRUE(made && made->contains("ok")) << (made ? made->dump() : "no answer");
  EXPECT_EQ(shown_of("main").value("shown", false), true) << "a page's menu bar is shown";
  json own = menu_of("main");
  ASSERT_EQ(own.size(), 1u) << own;
  EXPECT_EQ(own[0]["entries"][0].value("label", ""), "Rename");
  // The page sees keys first: one it keeps for itself (a terminal's Ctrl+R) never reaches the menu.
  app.eval(R"(
    window.__keys = [];
    window.__keep = true;
    addEventListener('keydown', e => { window.__keys.push(e.key); if (window.__keep) e.preventDefault(); });
    return null;)");
  app.request({{"ctl", "keys"}, {"win", "main"}, {"keys", "Ctrl+R"}});
  app.request({{"ctl", "wait"}, {"ms", 500}});
  auto seen = app.eval("return window.__keys;");
  ASSERT_TRUE(seen && seen->contains("ok")) << (seen ? seen->dump() : "no answer");
  EXPECT_EQ(seen->at("ok"), json({"r"})) << "the page saw the key";
  EXPECT_FALSE(app.wait_event("menu:activated", json("rename"), std::chrono::milliseconds(0))) << "and kept it";
  app.eval("window.__keep = false; return null;");
  app.request({{"ctl", "keys"}, {"win", "main"}, {"keys", "Ctrl+R"}});
  EXPECT_TRUE(app.wait_event("menu:activated", json("rename"), std::chrono::seconds(10))) << app.stderr_text();
  EXPECT_EQ(app.eval("return window.__keys;")->value("ok", json()), json({"r", "r"}));

  // The same menu as a context menu at a point of the page; the app goes on answering while it is open.
  auto popped = app.eval(R"(
    const items = await window.__q7.invoke('plugin:menu|items', {rid: 3, kind: 'Menu'});
    return [items, await window.__q7.invoke('plugin:menu|popup', {rid: 3, kind: 'Menu', at: {Logical: {x: 20, y: 30}}})];)");
  ASSERT_TRUE(popped && popped->contains("ok")) << (popped ? popped->dump() : "no answer");
  EXPECT_EQ(popped->at("ok"), json({json::array({json::array({2, "Submenu"})}), nullptr}));
  EXPECT_TRUE(app.request({{"ctl", "labels"}})->contains("ok"));
}

}  // namespace
}  // namespace q7
