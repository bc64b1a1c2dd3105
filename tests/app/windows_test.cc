// Windows as the interface sees them: labels, new windows, the window commands and the application menu, over
// the recording shell.
#include "app/windows.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <regex>
#include <set>

#include "app/desktop_app.h"
#include "app/ui_snapshot.h"
#include "config/config.h"
#include "shell/fake_shell.h"

namespace q7 {
namespace {

using WindowNames = std::vector<std::string>;

// 64 characters is the longest label and 65 is refused. Only the exact word "_closed" is reserved:
// "_close" and "closed_" pass. Letters are ASCII only, and an empty label is refused.
TEST(WindowLabels, TheRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"main", true},   {"_close", true},   {"closed_", true},    {std::string(64, 'a'), true},
      {"A-z_09", true}, {"_closed", false}, {"", false},          {std::string(65, 'a'), false},
      {"a b", false},   {"a.b", false},     {"caf\u00e9", false},
  };
  for (const auto& [label, valid] : cases) EXPECT_EQ(is_valid_window_label(label), valid) << label;
  // The label is "w", then the first number in hexadecimal (1700000000000 is 18bcfe56800), then
  // the second number, here 0.
  EXPECT_EQ(generated_window_label(1'700'000'000'000, 0), "w18bcfe568000");
}

TEST(WindowPlacement, OnScreenUnlessOutsideEveryMonitor) {
  // This monitor spans x 100 to 1100 and y 100 to 900. A corner may lie up to 16 above or left of
  // it, but must be more than 64 away from the right and bottom edges: 1100 - 1035 = 65 passes,
  // 1100 - 1036 = 64 does not.
  const std::vector<Monitor> one = {{100, 100, 1000, 800}};
  struct Case {
    int32_t x, y;
    bool on;
  };
  const std::vector<Case> cases = {
      {84, 84, true},      // 16 above and left of the monitor
      {83, 100, false},    // 17 left
      {1036, 100, false},  // 64 left of the right edge
      {1035, 100, true},   // 65 left of it
      {100, 836, false},   // 64 above the bottom edge
      {100, 835, true},
  };
  for (const auto& c : cases) EXPECT_EQ(position_on_some_monitor(c.x, c.y, one), c.on) << c.x << "," << c.y;
  // A monitor left of the primary has negative coordinates, so x = -1000 is on screen here. A
  // check that merely refused negative positions would fail this case.
  const std::vector<Monitor> left_of_primary = {{-1920, 0, 1920, 1080}, {0, 0, 1920, 1080}};
  EXPECT_TRUE(position_on_some_monitor(-1000, 10, left_of_primary));
  EXPECT_FALSE(position_on_some_monitor(10000, 10000, left_of_primary));
  // With no monitor known, no position counts as on screen.
  EXPECT_FALSE(position_on_some_monitor(0, 0, {}));
}

TEST(WindowAt, TheMostRecentlyFocusedHitOtherThanTheCaller) {
  // "b" and "a" share one rectangle, from 50 to 150 both ways, and "b" comes first in the list, so
  // the cases show that focus order and then the label decide, not the list order. "c" spans x 200
  // to 210, which makes x = 210 its outside edge.
  const std::vector<WindowRect> rects = {
      {"main", 0, 0, 100, 100}, {"b", 50, 50, 100, 100}, {"a", 50, 50, 100, 100}, {"c", 200, 0, 10, 10}};
  struct Case {
    WindowNames focus;
    std::string caller;
    double x, y;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"b", "a"}, "main", 60, 60, "b"},
      {{"a", "b"}, "main", 60, 60, "a"},
      {{}, "main", 60, 60, "a"},                 // neither ever focused: the smaller label
      {{"main"}, "main", 10, 10, std::nullopt},  // never the caller itself
      {{}, "x", 0, 0, "main"},                   // left and top edges are inside
      {{}, "x", 100, 10, std::nullopt},          // the right edge is outside
      {{}, "x", 210, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_window_at(rects, c.focus, c.caller, c.x, c.y), c.expected) << c.x << "," << c.y;
  }
}

TEST(NewWindowOptions, ObjectOrArray) {
  // In the array form the position gives the meaning: label first, x and y third and fourth, focus
  // fifth. A null leaves that option unset, just as if it were missing.
  auto from_array = read_new_window_options(Json::parse(R"([null, null, 100, 50, null])"));
  ASSERT_TRUE(from_array);
  EXPECT_FALSE(from_array->label);
  EXPECT_EQ(from_array->x, 100.0);
  EXPECT_EQ(from_array->y, 50.0);
  EXPECT_FALSE(from_array->focus);
  // A short array is allowed; the options after its end stay unset.
  auto short_array = read_new_window_options(Json::parse(R"(["w9"])"));
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->label, "w9");
  EXPECT_FALSE(short_array->x);
  // A sixth element makes the whole array invalid instead of being ignored.
  EXPECT_FALSE(read_new_window_options(Json::parse(R"([null, null, 1, 2, true, 6])")));
  // In the object form unknown keys are ignored, and a null init is the same as none. A focus of
  // false must stay distinct from an unset one, since only an explicit false keeps a new window
  // from taking the focus.
  auto object = read_new_window_options(Json::parse(R"({"init": null, "focus": false, "other": 1})"));
  ASSERT_TRUE(object);
  EXPECT_FALSE(object->init);
  EXPECT_EQ(object->focus, false);
  // Numbers are not read out of strings: "1" for x refuses the options.
  EXPECT_FALSE(read_new_window_options(Json::parse(R"({"x": "1"})")));
}

// The desktop application over the recording shell, called the way a page calls it.
class WindowCommands : public ::testing::Test {
 protected:
  // The shell is declared before the app that is built on it, so it is constructed first and
  // destroyed last.
  FakeShell shell;
  DesktopApp app{shell, build_app_config()};

  // The tests rely on the window "main" being there after setup. A failed assertion here keeps the
  // test body from running.
  void SetUp() override { ASSERT_TRUE(app.setup()); }

  // Makes a page call and waits for its answer, pumping the shell meanwhile, because an answer may
  // depend on work that runs only when the shell is pumped. The promise is held by a shared
  // pointer since it cannot be copied itself, which would make the callback impossible to copy
  // too.
  CommandResult call(const std::string& name, Json args = Json::object(), std::string window = "main") {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    app.on_page_call(PageCall{window, std::string(kInterfaceOrigin), name, std::move(args), nullptr},
                     [answer](CommandResult r) { answer->set_value(std::move(r)); });
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell.pump();
    return future.get();
  }
  // Turns both outcomes into one string, so that a test can compare answers and refusals alike:
  // JSON text on success, "err: " and the message on failure.
  std::string text(const CommandResult& result) { return result ? answer_to_text(*result) : "err: " + result.error(); }
  // Picks the recorded lines of the form "emit window event payload". The spaces around the name
  // keep "menu" from matching a longer event name. The record is not cleared between calls, so
  // counts taken from it grow over the whole test.
  WindowNames emitted(std::string_view event) {
    WindowNames found;
    for (const auto& c : shell.calls()) {
      if (c.starts_with("emit ") && c.find(std::string(" ") + std::string(event) + " ") != std::string::npos)
        found.push_back(c);
    }
    return found;
  }
};

TEST_F(WindowCommands, NewWindowLabelsAndStartUpData) {
  const std::string long_label(65, 'a');
  for (const std::string& bad : {std::string("_closed"), std::string("a.b"), long_label}) {
    EXPECT_EQ(text(call("window_new", {{"options", {{"label", bad}}}})), "err: invalid window label: " + bad);
  }
  // The refused call brings init data for a window that does exist. The window_init below shows
  // that this data was not handed to "main".
  EXPECT_EQ(text(call("window_new", {{"options", {{"label", "main"}, {"init", 1}}}})),
            "err: window main already exists");
  EXPECT_EQ(text(call("window_init")), "null") << "a refused window stores nothing";

  auto generated = call("window_new", {{"options", nullptr}});
  ASSERT_TRUE(generated);
  // The label ends in the counter, which is still 0: the four refused calls before it did not use
  // up a number.
  EXPECT_TRUE(std::regex_match(generated->get<std::string>(), std::regex("w[0-9a-f]+0"))) << *generated;
  auto next = call("window_new");
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::regex_match(next->get<std::string>(), std::regex("w[0-9a-f]+1"))) << *next;

  // A window that the shell cannot open must leave no trace: the label "w2" is free for the next
  // try, and the window then finds the data of that second call, not the 1 of the failed one.
  shell.set_open_failure("no display");
  EXPECT_EQ(text(call("window_new", {{"options", {{"label", "w2"}, {"init", 1}}}})),
            "err: cannot create window: no display");
  shell.set_open_failure(std::nullopt);
  EXPECT_EQ(text(call("window_new", {{"options", {{"label", "w2"}, {"init", {{"tab", 3}}}}}})), "\"w2\"");
  EXPECT_EQ(text(call("window_init", {}, "w2")), R"({"tab":3})");
  // Start-up data is handed out once; a second request gets null.
  EXPECT_EQ(text(call("window_init", {}, "w2")), "null");
}

TEST_F(WindowCommands, NewWindowsGoBesideTheFocusedOneOrWhereAsked) {
  WindowFacts main = *shell.window_facts("main");
  main.x = 300;
  main.y = 150;
  main.scale = 1.5;
  shell.TEST_set_facts("main", main);
  shell.TEST_focus("main");
  // Only x is given. A position needs both coordinates, so the 5 is dropped and the window is
  // placed beside the focused one.
  ASSERT_TRUE(call("window_new", {{"options", {{"label", "beside"}, {"x", 5}}}}));
  auto beside = shell.window_facts("beside");
  // The focused window's position is divided by its scale and moved by 28 each way: 300 / 1.5 + 28
  // = 228 and 150 / 1.5 + 28 = 128.
  EXPECT_EQ(beside->x, 228);
  EXPECT_EQ(beside->y, 128);
  EXPECT_EQ(beside->width, 1280u);
  EXPECT_EQ(beside->title, "q7");
  EXPECT_EQ(shell.focused_window(), "beside");

  ASSERT_TRUE(call("window_new", {{"options", Json::parse(R"(["at", null, 100, 50, false])")}}));
  EXPECT_EQ(shell.window_facts("at")->x, 100);
  EXPECT_EQ(shell.focused_window(), "beside") << "focus false leaves the focus where it is";
  // A window placed at a position on some monitor is not centred afterwards.
  EXPECT_EQ(std::ranges::count(shell.calls(), std::string("center at")), 0);

  // Both coordinates are given, but the point is on no monitor, so the window is centred after it
  // has been opened.
  ASSERT_TRUE(call("window_new", {{"options", {{"label", "far"}, {"x", 10000}, {"y", 10000}}}}));
  EXPECT_EQ(shell.calls().back(), "center far");
}

TEST_F(WindowCommands, ListFocusFullScreenSendAndClose) {
  // Opened in the order b, a2, a, so that the sorted list below cannot come from the order of
  // opening. "a" was opened last and holds the focus.
  ASSERT_TRUE(shell.open_window(WindowOptions{.label = "b", .title = "B"}));
  ASSERT_TRUE(shell.open_window(WindowOptions{.label = "a2"}));
  ASSERT_TRUE(shell.open_window(WindowOptions{.label = "a"}));
  EXPECT_EQ(text(call("window_list")),
            R"([{"label":"a","title":"q7","focused":true},{"label":"a2","title":"q7","focused":false},)"
            R"({"label":"b","title":"B","focused":false},{"label":"main","title":"q7","focused":false}])");
  // Only a label is passed, yet window_send complains about the window and not about its missing
  // payload: the unknown window is what gets reported.
  for (const auto* name : {"window_focus", "window_close", "window_send", "window_fullscreen"}) {
    EXPECT_EQ(text(call(name, {{"label", "nope"}})), "err: no window nope") << name;
  }
  EXPECT_EQ(text(call("window_focus", {{"label", "b"}})), "null");
  EXPECT_EQ(shell.focused_window(), "b");
  // Without "on" the command only reports the state; with it, the command sets the state and
  // answers with the new one.
  EXPECT_EQ(text(call("window_fullscreen", {{"label", "b"}})), "false");
  EXPECT_EQ(text(call("window_fullscreen", {{"label", "b"}, {"on", true}})), "true");
  EXPECT_EQ(text(call("window_fullscreen", {{"label", "b"}})), "true");
  EXPECT_EQ(std::ranges::count(shell.calls(), std::string("fullscreen b on")), 1);
  EXPECT_EQ(text(call("window_fullscreen", {{"label", "b"}, {"on", true}})), "true");
  EXPECT_EQ(std::ranges::count(shell.calls(), std::string("fullscreen b on")), 1) << "no change asked twice";

  // A window may send to itself. The payload arrives unchanged as the data of a window:message
  // event.
  EXPECT_EQ(text(call("window_send", {{"label", "main"}, {"payload", {{"k", 1}}}}, "main")), "null");
  EXPECT_EQ(emitted("window:message"), (WindowNames{R"(emit main window:message {"k":1})"}));
  EXPECT_EQ(text(call("window_close", {{"label", "b"}})), "null");
  EXPECT_FALSE(shell.has_window("b"));
  // The mode ids elsewhere are in lower case; "FIT" is nevertheless answered with null and not
  // with an error.
  EXPECT_EQ(text(call("window_stage_mode", {{"mode", "FIT"}})), "null");
  EXPECT_EQ(text(call("window_at", {{"x", 1}})),
            "err: invalid args `y` for command `window_at`: command window_at missing required key y");
}

TEST_F(WindowCommands, SnapshotsPickTheWindowAndTheAreaAndPackThePicture) {
  // The fake hands back the same 1 by 1 picture whatever is asked, so the answers to the three
  // calls are equal, and the differences between them show only in the recorded snapshot_area
  // lines.
  const std::string picture =
      R"({"data":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAA=","height":1,"mimeType":"image/png","width":1})";
  EXPECT_EQ(text(call("window_snapshot")), picture);
  EXPECT_EQ(text(call("window_snapshot", {{"label", "main"}, {"width", nullptr}, {"rect", {10, 20, 300, 200}}})),
            picture);
  // The unknown key z in the rectangle is ignored.
  EXPECT_EQ(text(call("window_snapshot",
                      {{"width", 120}, {"rect", {{"x", 10}, {"y", 20}, {"w", 300}, {"h", 200}, {"z", 0}}}})),
            picture);
  // In the record "-" stands for an option that was not given. A null width, as in the second
  // call, is recorded the same way.
  EXPECT_EQ(std::ranges::count(shell.calls(), std::string("snapshot_area main rect - width -")), 1);
  EXPECT_EQ(std::ranges::count(shell.calls(), std::string("snapshot_area main rect 10,20,300,200 width -")), 1)
      << "the calling window's own label is the same as none";
  EXPECT_EQ(std::ranges::count(shell.calls(), std::string("snapshot_area main rect 10,20,300,200 width 120")), 1)
      << "an object rectangle equals the array form";

  // The snapshot command has its own wording for an unknown window, unlike the "no window nope" of
  // the other window commands.
  EXPECT_EQ(text(call("window_snapshot", {{"label", "nope"}})), "err: no q7 window `nope` (app.windows lists them)");
  // An array rectangle must have exactly four numbers. Too few and too many are both refused, with
  // different messages.
  EXPECT_EQ(
      text(call("window_snapshot", {{"rect", {10, 20, 300}}})),
      "err: invalid args `rect` for command `window_snapshot`: invalid length 3, expected struct Rect with 4 elements");
  EXPECT_TRUE(text(call("window_snapshot", {{"rect", {1, 2, 3, 4, 5}}})).find("fewer elements in array") !=
              std::string::npos);
  // The three are the successful calls at the top of the test; the three refused ones added none.
  EXPECT_EQ(std::ranges::count_if(shell.calls(), [](const std::string& c) { return c.starts_with("snapshot_area"); }),
            3)
      << "refused calls never reach the shell";
}

// An agent's picture of its own window paints over what the page names; one of another window, whose page names
// nothing, is refused where it would show a page the user does not share.
TEST_F(WindowCommands, AnAgentsPictureCarriesItsVeil) {
  ASSERT_TRUE(call("window_new", {{"options", {{"label", "w2"}}}}));
  const Json veil = Json::array({{{"x", 0}, {"y", 40}, {"w", 600}, {"h", 400}}});
  // The same veil goes into three calls that differ only in the agent flag and the window. For the
  // caller's own window the rectangle is passed on. For w2 it is dropped, as it describes the
  // caller's page, and the shell is told to refuse instead. Without the agent flag it has no
  // effect.
  ASSERT_TRUE(call("window_snapshot", {{"agent", true}, {"veil", veil}}));
  ASSERT_TRUE(call("window_snapshot", {{"label", "w2"}, {"agent", true}, {"veil", veil}}));
  ASSERT_TRUE(call("window_snapshot", {{"veil", veil}}));
  // The record gives the number of veil rectangles, then the tabs. There are none here, which
  // explains the two spaces before "refuse".
  EXPECT_EQ(
      std::ranges::count(shell.calls(), std::string("snapshot_area main rect - width - veil rects 1 tabs  refuse no")),
      1);
  EXPECT_EQ(
      std::ranges::count(shell.calls(), std::string("snapshot_area w2 rect - width - veil rects 0 tabs  refuse yes")),
      1);
  EXPECT_EQ(std::ranges::count(shell.calls(), std::string("snapshot_area main rect - width -")), 1)
      << "the user's own picture is not veiled";
  // Each veil rectangle must be complete. With only x given, the first missing field, y, is named.
  EXPECT_EQ(text(call("window_snapshot", {{"agent", true}, {"veil", {{{"x", 1}}}}})),
            "err: invalid args `veil` for command `window_snapshot`: missing field `y`");
  // The flag must be a real boolean; the string "yes" is refused. Only the start of the message is
  // compared.
  EXPECT_EQ(text(call("window_snapshot", {{"agent", "yes"}})).rfind("err: invalid args `agent`", 0), 0u);
}

TEST(UiSnapshot, PngSizeReadsTheHeaderAndRefusesOtherBytes) {
  // The length is passed because the text contains zero bytes, at which a plain C string would
  // end. After the 8-byte signature come the chunk length and the name IHDR, then width and height
  // with the high byte first: 00 00 05 00 is 1280 and 00 00 02 d0 is 720.
  std::string header("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x05\0\0\0\x02\xd0", 24);
  EXPECT_EQ(png_size(header), (std::pair<uint32_t, uint32_t>{1280, 720}));
  // One byte short, the height is incomplete, so no size is given.
  EXPECT_FALSE(png_size(header.substr(0, 23)));
  // Still 24 bytes with the same numbers in place; only the changed signature can cause the
  // refusal.
  EXPECT_FALSE(png_size("GIF89a" + header.substr(6)));
}

TEST_F(WindowCommands, MenuItemsInMenuOrder) {
  auto items = call("app_menu_items");
  ASSERT_TRUE(items);
  auto list = Json::parse(answer_to_text(*items));
  ASSERT_EQ(list.size(), 22u);
  EXPECT_TRUE(
      answer_to_text(*items).starts_with(R"([{"section":"q7","id":"settings","label":"Settings…","checked":null},)"));
  WindowNames ids;
  std::set<std::string> sections;
  for (const auto& item : list) {
    ids.push_back(item["id"]);
    sections.insert(item["section"]);
    // Agents are not paused at the start. The mark is false and not null, which tells an item that
    // can be checked from one that cannot.
    if (item["id"] == "agents_pause") {
      EXPECT_EQ(item["checked"], false);
    }
    if (item["id"] == "stage_mode_fit") {
      EXPECT_EQ(item["checked"], true);
    }
  }
  EXPECT_EQ(sections, (std::set<std::string>{"q7", "File", "View", "Stage", "Window", "Help"}));
  // No item that this build can never carry out (boards, detached views, the stage's rows, zoom and overview,
  // the feedback form): those are left out.
  const WindowNames expected = {
      "settings",          "quit",         "new_file",    "new_file_in_project", "new_window",       "open_folder",
      "close_project",     "app_files",    "app_git",     "app_pulls",           "app_terminal",     "app_browser",
      "app_activity",      "agents_pause", "split_right", "stage_close",         "stage_swap_panel", "stage_focus_left",
      "stage_focus_right", "new_window_2", "shortcuts",   "check_updates"};
  EXPECT_EQ(ids, expected);
  // Every item is either forwarded or handled in the core.
  for (const auto& id : ids) {
    // These four are carried out by the app itself. For every id in the menu exactly one of the
    // two must hold, so a new item that is neither forwarded nor added here fails the test.
    bool core = id == "quit" || id == "new_window" || id == "new_window_2" || id == "agents_pause";
    EXPECT_NE(is_forwarded_menu_id(id), core) << id;
  }
}

TEST_F(WindowCommands, PicksMoveCheckMarksAndGoToTheTargetWindow) {
  // Asks for the menu afresh on each use and keeps only items that have a check mark, on or off.
  // An item with a null mark, or one that is not in the menu, is absent from the map.
  auto checks = [&] {
    std::map<std::string, Json> marks;
    for (const auto& item : Json::parse(answer_to_text(*call("app_menu_items")))) {
      if (!item["checked"].is_null()) marks[item["id"]] = item["checked"];
    }
    return marks;
  };
  // A forwarded pick reaches the page as a "menu" event whose payload is the id as a JSON string.
  EXPECT_EQ(text(call("app_menu_pick", {{"id", "split_right"}})), "null");
  EXPECT_EQ(emitted("menu"), (WindowNames{R"(emit main menu "split_right")"}));

  // Items left out of the menu (the stage's modes among them) are no picks, as are ids of no item.
  for (const auto* ignored :
       {"Split_right", "stage_mode_", "undo", "nope", "stage_zoom", "feedback", "stage_mode_fit", "stage_mode_canvas"})
    call("app_menu_pick", {{"id", ignored}});
  // Still the one event from split_right: ids are compared exactly, upper and lower case included,
  // and unknown ones are dropped without an event.
  EXPECT_EQ(emitted("menu").size(), 1u);

  // The interface may still report its stage's mode; the menu has no mark of it.
  EXPECT_EQ(text(call("window_stage_mode", {{"mode", "scroll"}})), "null");
  EXPECT_FALSE(checks().contains("stage_mode_scroll"));
  EXPECT_EQ(emitted("menu").size(), 1u) << "the interface reported its mode: nothing to forward";

  // new_window_2 is handled in the core: a window is added and no "menu" event goes to a page.
  auto before = shell.window_labels().size();
  call("app_menu_pick", {{"id", "new_window_2"}});
  EXPECT_EQ(shell.window_labels().size(), before + 1);
  EXPECT_EQ(emitted("menu").size(), 1u);

  // Each pick turns the pause over, so the second one brings the mark back to false.
  call("app_menu_pick", {{"id", "agents_pause"}});
  EXPECT_EQ(checks()["agents_pause"], true) << "the pause reaches the menu through the control area";
  call("app_menu_pick", {{"id", "agents_pause"}});
  EXPECT_EQ(checks()["agents_pause"], false);
  EXPECT_EQ(text(call("app_menu_pick")),
            "err: invalid args `id` for command `app_menu_pick`: command app_menu_pick missing required key id");
}

TEST_F(WindowCommands, MenuTargetWithoutFocus) {
  ASSERT_TRUE(shell.open_window(WindowOptions{.label = "w2", .focus = false}));
  ASSERT_TRUE(shell.open_window(WindowOptions{.label = "b", .focus = false}));
  // Builds the focus history: w2 first, then main, and b never. The picks below follow it
  // backwards as windows go away.
  shell.TEST_focus("w2");
  shell.TEST_focus("main");
  shell.park_window("main");  // the fake's way to leave no window focused
  call("app_menu_pick", {{"id", "settings"}});
  // With nothing focused, the pick goes to the window that had the focus last, even though that
  // window is parked.
  EXPECT_EQ(emitted("menu").back(), R"(emit main menu "settings")");
  shell.close_window("main");
  call("app_menu_pick", {{"id", "settings"}});
  EXPECT_EQ(emitted("menu").back(), R"(emit w2 menu "settings")");
  // Only b is left now. It has never had the focus, but an open window is still preferred to
  // dropping the pick.
  shell.close_window("w2");
  call("app_menu_pick", {{"id", "check_updates"}});
  EXPECT_EQ(emitted("menu").back(), R"(emit b menu "check_updates")");
  shell.close_window("b");
  call("app_menu_pick", {{"id", "split_right"}});
  EXPECT_EQ(emitted("menu").size(), 3u) << "with no window open, a pick goes nowhere";
}

TEST(WindowCommandsHeadless, WindowsStayOffScreenUnfocusedAndNeverFullScreen) {
  ::setenv("Q7_HEADLESS", "1", 1);  // each test runs in a process of its own
  FakeShell shell;
  DesktopApp app{shell, build_app_config()};
  ASSERT_TRUE(app.setup());
  auto call = [&](const std::string& name, Json args) {
    std::optional<CommandResult> answer;
    app.on_page_call(PageCall{"main", std::string(kInterfaceOrigin), name, std::move(args), nullptr},
                     [&answer](CommandResult r) { answer = std::move(r); });
    return *answer;  // these commands answer at once
  };
  // The focus is asked for explicitly here; background mode overrides it.
  auto opened = call("window_new", {{"options", {{"label", "w2"}, {"focus", true}}}});
  ASSERT_TRUE(opened) << opened.error();
  // Kept in a variable so that the results of find and end() belong to the same vector.
  auto calls = shell.calls();
  EXPECT_NE(std::ranges::find(calls, "open_window w2 index.html 1280x820 hidden"), calls.end());
  EXPECT_NE(std::ranges::find(calls, "park w2"), calls.end());
  EXPECT_NE(shell.focused_window(), "w2");
  // Answers null like a successful focus, so the page sees no difference; only the recorded calls
  // show that the window was not focused.
  EXPECT_EQ(call("window_focus", {{"label", "w2"}}), Json(nullptr));
  EXPECT_EQ(shell.calls().back(), "unminimize w2") << "unminimized, never focused";
  EXPECT_EQ(call("window_fullscreen", {{"label", "w2"}, {"on", true}}).error(),
            "full screen is not available in background mode");
  // Only switching to full screen is refused. Asking for the state still works and gives false.
  EXPECT_EQ(call("window_fullscreen", {{"label", "w2"}}), Json(false));
}

}  // namespace
}  // namespace q7
