// The trusted route of the agent's input: its modes, key chords, the steps each action sends and what the
// page answered, over a scripted page and over the recording tab host with the capability on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>

#include "browser/address/address.h"
#include "browser/agent/agent.h"
#include "browser/agent/agent_native.h"
#include "browser/agent_fixture.h"
#include "browser/engine/dialogs.h"
#include "core/clock.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = NativeInputStep::Kind;

TEST(NativeInputModes, TheCapabilityDecides) {
  EXPECT_EQ(parse_input_mode("native").error(), native_input_refusal());
  EXPECT_EQ(parse_input_mode("native", true).value(), InputMode::kNative);
  EXPECT_EQ(parse_input_mode(std::nullopt, true).value(), InputMode::kDom);
  EXPECT_EQ(parse_input_mode("auto", true).value(), InputMode::kDom);
  EXPECT_EQ(parse_input_mode("Native", true).error(), "input must be auto, native or dom (got “Native”)");
  EXPECT_EQ(parse_type_mode("keys", true).value(), TypeMode::kKeys);
  EXPECT_EQ(parse_type_mode("insert", true).value(), TypeMode::kInsert);
  EXPECT_EQ(parse_type_mode("paste", true).value(), TypeMode::kPaste);
  EXPECT_EQ(parse_type_mode("insert").error(), native_input_refusal());
  EXPECT_EQ(parse_type_mode("dom", true).value(), TypeMode::kDom);
  EXPECT_EQ(parse_type_mode("Keys", true).error(), "mode must be auto, keys, insert, paste or dom (got “Keys”)");
}

TEST(NativeInputModes, ChordsReadTheirModifiers) {
  struct Case {
    const char* chord;
    const char* key;
    uint32_t mods;
  };
  const Case cases[] = {{"Enter", "Enter", 0},
                        {"Meta+Enter", "Enter", NativeInputStep::kMeta},
                        {"control+Shift+a", "a", NativeInputStep::kControl | NativeInputStep::kShift},
                        {"Ctrl+Alt+Delete", "Delete", NativeInputStep::kControl | NativeInputStep::kAlt},
                        {"Cmd+v", "v", NativeInputStep::kMeta},
                        {"+", "+", 0},
                        {"Control++", "+", NativeInputStep::kControl}};
  for (const auto& c : cases) {
    auto step = native_chord(c.chord);
    ASSERT_TRUE(step) << c.chord;
    EXPECT_EQ(step->kind, Kind::kKey);
    EXPECT_EQ(step->key, c.key) << c.chord;
    EXPECT_EQ(step->modifiers, c.mods) << c.chord;
  }
  EXPECT_EQ(native_chord("Hyper+x").error(), "unknown modifier “hyper” in “Hyper+x”");
  EXPECT_EQ(native_chord("Shift+").error(), "no key in “Shift+”");
}

// A page that answers each op from a table (a list of answers is used up in order, its last one kept) and a
// view that records what it was sent.
struct ScriptedPage {
  std::map<std::string, std::deque<Json>> answers;
  std::vector<std::pair<std::string, Json>> calls;
  std::vector<std::vector<NativeInputStep>> sent;
  std::optional<std::string> send_error;

  NativeRoute route() {
    return NativeRoute{
        .page_op = [this](std::string_view op, Json args, std::chrono::seconds) -> std::expected<Json, std::string> {
          calls.emplace_back(std::string(op), args);
          auto it = answers.find(std::string(op));
          if (it == answers.end() || it->second.empty()) return Json::object();
          Json answer = it->second.front();
          if (it->second.size() > 1) it->second.pop_front();
          if (answer.is_string()) return std::unexpected(answer.get<std::string>());
          return answer;
        },
        .send = [this](std::vector<NativeInputStep> steps) -> std::expected<void, std::string> {
          sent.push_back(steps);
          if (send_error && steps.front().kind != Kind::kRestore) return std::unexpected(*send_error);
          return {};
        },
        .pause = [](std::chrono::milliseconds) {}};
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& [op, args] : calls) out.push_back(op);
    return out;
  }
};

TEST(NativeRoute, AClickPressesWhereThePageSaysAndCountsWhatItSaw) {
  ScriptedPage page;
  page.answers["point"] = {Json{{"x", 40}, {"y", 25.5}, {"target", "button “Go” [e1]"}}};
  page.answers["pressedState"] = {Json{{"pressed", {{"up", 1}}}}, Json{{"pressed", {{"up", 2}}}}};
  page.answers["ripple"] = {Json{{"ok", true}, {"pressed", {{"down", 2}, {"up", 2}, {"click", 2}, {"same", true}}}}};
  auto answer = native_click(
      page.route(), Json{{"ref", "e1"}, {"double", true}, {"button", "right"}, {"modifiers", {"Shift", "Hyper"}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"clicked", "button “Go” [e1]"},
                           {"pressed", {{"down", 2}, {"up", 2}, {"click", 2}, {"same", true}}},
                           {"input", "native"}}));
  EXPECT_EQ(page.calls[0].second["button"], "right");
  EXPECT_EQ(page.ops(), (std::vector<std::string>{"point", "pressedState", "pressedState", "ripple"}));
  // The second press goes out a moment after the first, as a person's does.
  ASSERT_EQ(page.sent.size(), 2u);
  EXPECT_EQ(page.sent[1].size(), 2u);
  std::vector<NativeInputStep> steps = page.sent[0];
  steps.insert(steps.end(), page.sent[1].begin(), page.sent[1].end());
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].kind, Kind::kMove);
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(steps[i].kind, i % 2 ? Kind::kDown : Kind::kUp);
    EXPECT_EQ(steps[i].button, 3);
    EXPECT_EQ(steps[i].count, int(i + 1) / 2);
    EXPECT_EQ(steps[i].modifiers, NativeInputStep::kShift);
    EXPECT_EQ(steps[i].y, 25.5);
  }

  // Nothing is sent when the page refuses the element, and a link out of the app goes back to the dispatcher.
  ScriptedPage covered;
  covered.answers["point"] = {
      Json("button “Go” [e1] is covered by dialog [e9] at that point — close or move it first, or pass force: true")};
  EXPECT_TRUE(native_click(covered.route(), Json{{"ref", "e1"}}).error().starts_with("button “Go” [e1] is covered by"));
  EXPECT_TRUE(covered.sent.empty());
  ScriptedPage out;
  out.answers["point"] = {
      Json{{"x", 1}, {"y", 1}, {"target", "link “Out” [e2]"}, {"outLink", "https://other.example/"}}};
  EXPECT_EQ(native_click(out.route(), Json{{"ref", "e2"}}).value(),
            (Json{{"clicked", "link “Out” [e2]"}, {"outLink", "https://other.example/"}}));
  EXPECT_TRUE(out.sent.empty());
}

// Typing that reached its field leaves the focus there; anything else gives it back.
TEST(NativeRoute, TypingKeepsTheFocusInItsFieldOrGivesItBack) {
  ScriptedPage page;
  page.answers["typeStart"] = {Json{{"typed", "textbox “Name” [e2]"}}};
  page.answers["typeEnd"] = {Json{{"matched", false}, {"value", "h"}}, Json{{"matched", true}, {"value", "hé"}}};
  page.answers["pressedState"] = {Json{{"pressed", {{"keys", 2}}}}, Json{{"pressed", {{"keys", 3}}}}};
  auto typed =
      native_type(page.route(), Json{{"ref", "e2"}, {"value", "hé"}, {"submit", "Control+Enter"}}, TypeMode::kKeys);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(*typed, (Json{{"typed", "textbox “Name” [e2]"},
                          {"chars", 2},
                          {"mode", "keys"},
                          {"matched", true},
                          {"submitted", "Control+Enter"},
                          {"value", "hé"},
                          {"input", "native"}}));
  ASSERT_EQ(page.sent.size(), 4u);  // a key per character, each seen (or waited for) before the next
  EXPECT_EQ(page.sent[0][0].kind, Kind::kText);
  EXPECT_EQ(page.sent[0][0].text, "h");
  EXPECT_EQ(page.sent[1][0].text, "é");
  EXPECT_EQ(page.sent[2][0].key, "Enter");
  EXPECT_EQ(page.sent[2][0].modifiers, NativeInputStep::kControl);
  EXPECT_EQ(page.sent[3][0].kind, Kind::kKeepFocus);

  // A field that keeps something else: no submit, the hint, and the focus back.
  ScriptedPage masked;
  masked.answers["typeEnd"] = {Json{{"matched", false}, {"value", "12"}}};
  auto refused = native_type(masked.route(), Json{{"value", "1a2"}, {"submit", true}}, TypeMode::kPaste);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["submitted"], false);
  EXPECT_TRUE((*refused)["hint"].get<std::string>().starts_with("not submitted: "));
  ASSERT_EQ(masked.sent.size(), 2u);
  EXPECT_EQ(masked.sent[0][0].kind, Kind::kPaste);
  EXPECT_EQ(masked.sent[1][0].kind, Kind::kRestore);

  // The view could not take the keys: the error, and still the restore.
  ScriptedPage hidden;
  hidden.send_error = "tab t1 is not shown";
  EXPECT_EQ(native_type(hidden.route(), Json{{"value", "x"}}, TypeMode::kInsert).error(), "tab t1 is not shown");
  ASSERT_EQ(hidden.sent.size(), 2u);
  EXPECT_EQ(hidden.sent[1][0].kind, Kind::kRestore);
  // A field the page refuses (a password outside a clean session) is never focused: nothing is sent.
  ScriptedPage password;
  password.answers["typeStart"] = {Json("textbox “Password” [e3] is a password field: …")};
  EXPECT_FALSE(native_type(password.route(), Json{{"value", "x"}}, TypeMode::kKeys));
  EXPECT_TRUE(password.sent.empty());
}

TEST(NativeRoute, PressScrollAndDrag) {
  ScriptedPage keys;
  keys.answers["keyState"] = {Json{{"seen", true}}};
  keys.answers["pressedState"] = {Json{{"pressed", {{"keys", 8}}}, {"focused", "textbox “Name” [e2]"}}};
  auto pressed = native_press(keys.route(), Json{{"keys", {"ArrowDown", "Shift+Tab"}}, {"repeat", 2}});
  ASSERT_TRUE(pressed) << pressed.error();
  EXPECT_EQ(*pressed,
            (Json{{"pressed", {"ArrowDown", "Shift+Tab"}}, {"focused", "textbox “Name” [e2]"}, {"input", "native"}}));
  ASSERT_EQ(keys.sent.size(), 5u);  // one key at a time, then the focus back
  EXPECT_EQ(keys.sent[3][0].key, "Tab");
  EXPECT_EQ(keys.sent[3][0].modifiers, NativeInputStep::kShift);
  EXPECT_EQ(keys.sent[4][0].kind, Kind::kRestore);
  EXPECT_EQ(native_press(keys.route(), Json{{"key", "Hyper+x"}}).error(), "unknown modifier “hyper” in “Hyper+x”");

  ScriptedPage wheel;
  Json before = {{"x", 0}, {"y", 0}, {"atEnd", false}, {"atStart", true}};
  wheel.answers["scrollStart"] = {Json{{"x", 400}, {"y", 300}, {"before", before}, {"scroller", "e7"}}};
  Json after = {{"x", 0}, {"y", 300}, {"atEnd", false}, {"atStart", false}};
  wheel.answers["scrollEnd"] = {Json{{"x", 0}, {"y", 120}, {"atEnd", false}, {"atStart", false}}, after};
  auto scrolled = native_scroll(wheel.route(), Json{{"dy", 300}});
  ASSERT_TRUE(scrolled) << scrolled.error();
  EXPECT_EQ((*scrolled)["scrolled"], 300);
  EXPECT_EQ((*scrolled)["container"], "e7");
  EXPECT_FALSE(scrolled->contains("hint"));
  EXPECT_EQ(wheel.sent[0][0].kind, Kind::kScroll);
  EXPECT_EQ(wheel.sent[0][0].dy, 300);
  EXPECT_EQ(wheel.sent[0][0].x, 400);
  ScriptedPage stuck;
  stuck.answers["scrollStart"] = {Json{{"x", 1}, {"y", 1}, {"before", before}, {"scroller", nullptr}}};
  Json seen_unmoved = before;
  seen_unmoved["wheels"] = 1;
  seen_unmoved["wheelFrames"] = 6;
  stuck.answers["scrollEnd"] = {seen_unmoved};
  EXPECT_TRUE(
      native_scroll(stuck.route(), Json{{"dy", 50}}).value()["hint"].get<std::string>().starts_with("nothing moved"));
  // A busy machine draws late: an unmoved pane is read on until the page has seen the wheel and drawn frames since.
  ScriptedPage late;
  late.answers["scrollStart"] = wheel.answers["scrollStart"];
  late.answers["scrollEnd"] = std::deque<Json>(20, before);
  Json seen_undrawn = before;
  seen_undrawn["wheels"] = 1;
  seen_undrawn["wheelFrames"] = 2;
  for (int i = 0; i < 20; ++i) late.answers["scrollEnd"].push_back(seen_undrawn);
  Json late_after = after;
  late_after["wheels"] = 1;
  late.answers["scrollEnd"].push_back(late_after);
  auto late_scroll = native_scroll(late.route(), Json{{"dy", 300}});
  ASSERT_TRUE(late_scroll) << late_scroll.error();
  EXPECT_EQ((*late_scroll)["scrolled"], 300);
  EXPECT_FALSE(late_scroll->contains("hint"));
  // A wheel the page never sees (it went to a frame) ends the wait at its limit, unmoved.
  ScriptedPage unseen;
  unseen.answers["scrollStart"] = stuck.answers["scrollStart"];
  unseen.answers["scrollEnd"] = {before};
  EXPECT_TRUE(native_scroll(unseen.route(), Json{{"dy", 50}}).value().contains("hint"));

  ScriptedPage drag;
  drag.answers["point"] = {Json{{"x", 10}, {"y", 10}, {"target", "Card"}},
                           Json{{"x", 110}, {"y", 60}, {"target", "Bin"}}};
  auto dragged = native_drag(drag.route(), Json{{"from", {{"ref", "e1"}}}, {"to", {{"ref", "e2"}}}, {"steps", 4}});
  ASSERT_TRUE(dragged) << dragged.error();
  EXPECT_EQ((*dragged)["from"], "Card");
  EXPECT_EQ((*dragged)["to"], "Bin");
  EXPECT_EQ(drag.calls[1].second["show"], false);
  // Move and press, then each of the four moves on its own once the page has seen the one before, then release.
  ASSERT_EQ(drag.sent.size(), 6u);
  ASSERT_EQ(drag.sent[0].size(), 2u);
  EXPECT_EQ(drag.sent[0][1].kind, Kind::kDown);
  EXPECT_EQ(drag.sent[2][0].kind, Kind::kMove);
  EXPECT_EQ(drag.sent[2][0].x, 60);
  EXPECT_EQ(drag.sent[5][0].kind, Kind::kUp);
  EXPECT_EQ(drag.sent[5][0].y, 60);
  EXPECT_EQ(native_drag(drag.route(), Json{{"from", {{"ref", "e1"}}}}).error(),
            "pass to (an element) or x and y (a point of the page) to drag to");
}

TEST(NativeHelpers, MouseButtonsAndFieldStates) {
  EXPECT_EQ(parse_mouse_button(std::nullopt).value(), MouseButton::kLeft);
  EXPECT_EQ(parse_mouse_button("left").value(), MouseButton::kLeft);
  EXPECT_EQ(parse_mouse_button("right").value(), MouseButton::kRight);
  EXPECT_EQ(parse_mouse_button("middle").value(), MouseButton::kMiddle);
  EXPECT_EQ(parse_mouse_button("Left").error(), "button must be left, right or middle (got “Left”)");
  EXPECT_EQ(parse_mouse_button("").error(), "button must be left, right or middle (got “”)");
  // A bad button is refused before the page is asked anything.
  ScriptedPage page;
  EXPECT_EQ(native_click(page.route(), Json{{"ref", "e1"}, {"button", "back"}}).error(),
            "button must be left, right or middle (got “back”)");
  EXPECT_TRUE(page.calls.empty());

  auto flags = [](const FieldInputState& s) { return std::vector<bool>{s.seen, s.taken, s.edited, s.single_line}; };
  EXPECT_EQ(flags(read_field_input_state(Json::array({true}))), (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(flags(read_field_input_state(Json("seen"))), (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(flags(read_field_input_state(Json{{"seen", "true"}, {"taken", 1}, {"edited", true}})),
            (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(
      flags(read_field_input_state(Json{{"seen", true}, {"taken", true}, {"edited", false}, {"singleLine", true}})),
      (std::vector<bool>{true, true, false, true}));
}

TEST(NativeRoute, EachKeyWaitsForThePageAndEditsOnce) {
  // "a" is seen on the second look and edited by the engine; "😀" is seen but nothing typed it, so the editing
  // command puts it in; "b" the page takes for itself.
  ScriptedPage page;
  page.answers["typeStart"] = {Json{{"typed", "textbox “Name” [e2]"}}};
  page.answers["focusInfo"] = {Json{{"field", "input"}}};
  // "😀" is asked again three times (the engine may not have put the text in yet) before it is inserted.
  Json untouched = {{"seen", true}, {"edited", false}};
  page.answers["keyState"] = {Json{{"seen", false}},
                              Json{{"seen", true}, {"edited", true}},
                              untouched,
                              untouched,
                              untouched,
                              untouched,
                              Json{{"seen", true}, {"taken", true}}};
  page.answers["typeEnd"] = {Json{{"matched", true}, {"value", "a😀"}}};
  ASSERT_TRUE(native_type(page.route(), Json{{"ref", "e2"}, {"value", "a😀b"}}, TypeMode::kKeys));
  std::vector<std::string> sent;
  for (const auto& steps : page.sent) {
    for (const auto& s : steps)
      sent.push_back(s.kind == Kind::kText ? "key " + s.text : s.kind == Kind::kInsert ? "insert " + s.text : "other");
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"key a", "key 😀", "insert 😀", "key b", "other"}));
  std::vector<Json> asked;
  for (const auto& [op, args] : page.calls) {
    if (op == "keyState") asked.push_back(args);
  }
  ASSERT_EQ(asked.size(), 7u);
  EXPECT_EQ(asked[0], (Json{{"key", "a"}}));
  EXPECT_EQ(asked[2], Json::object());  // no key value is sure for a character beyond the keyboard's plane
  EXPECT_EQ(asked[5], (Json{{"again", true}}));
  EXPECT_EQ(asked[6], (Json{{"key", "b"}}));

  // A key whose text the engine put in only after the page first answered is not inserted again.
  ScriptedPage late;
  late.answers["keyState"] = {untouched, Json{{"seen", true}, {"edited", true}}};
  late.answers["typeEnd"] = {Json{{"matched", true}, {"value", "e"}}};
  ASSERT_TRUE(native_type(late.route(), Json{{"ref", "e2"}, {"value", "e"}}, TypeMode::kKeys));
  ASSERT_EQ(late.sent.size(), 2u);
  EXPECT_EQ(late.sent[0][0].kind, Kind::kText);
  EXPECT_EQ(late.sent[1][0].kind, Kind::kKeepFocus);

  // A line break in a rich editor is announced, sent as Shift+Enter and, when the page held its paragraph
  // back and nothing edited, made a line break by the editing command.
  ScriptedPage rich;
  rich.answers["focusInfo"] = {Json{{"field", "editable"}}};
  rich.answers["keyState"] = {Json{{"seen", true}, {"edited", false}}};
  rich.answers["typeEnd"] = {Json{{"matched", true}, {"value", "\n"}}};
  ASSERT_TRUE(native_type(rich.route(), Json{{"value", "\n"}}, TypeMode::kKeys));
  EXPECT_EQ(rich.ops(), (std::vector<std::string>{"typeStart", "focusInfo", "expectLineBreak", "keyState", "keyState",
                                                  "keyState", "keyState", "typeEnd", "typeEnd"}));
  ASSERT_EQ(rich.sent.size(), 3u);
  EXPECT_EQ(rich.sent[0][0].key, "Enter");
  EXPECT_EQ(rich.sent[0][0].modifiers, NativeInputStep::kShift);
  EXPECT_EQ(rich.sent[1][0].kind, Kind::kInsert);
  EXPECT_EQ(rich.sent[1][0].text, "\n");
}

TEST(NativeRoute, APasteCountsOnlyWhenThePageSawIt) {
  ScriptedPage landed;
  landed.answers["pastes"] = {Json{{"n", 3}}, Json{{"n", 3}}, Json{{"n", 4}}};
  landed.answers["typeEnd"] = {Json{{"matched", true}, {"value", "pasted"}}};
  landed.answers["readBack"] = {Json{{"field", "editable"}, {"value", "pasted"}, {"stray", true}}};
  auto answer = native_type(landed.route(), Json{{"ref", "e4"}, {"value", "pasted"}}, TypeMode::kPaste);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["pasted"], true);
  EXPECT_TRUE((*answer)["hint"].get<std::string>().starts_with("the text landed outside the editor's paragraphs"));
  EXPECT_EQ(landed.calls.back(), (std::pair<std::string, Json>{"readBack", Json{{"ref", "e4"}}}));

  ScriptedPage lost;
  lost.answers["pastes"] = {Json{{"n", 0}}};
  lost.answers["typeEnd"] = {Json{{"matched", false}, {"value", ""}}};
  auto missed = native_type(lost.route(), Json{{"value", "x"}}, TypeMode::kPaste);
  ASSERT_TRUE(missed);
  EXPECT_EQ((*missed)["pasted"], false);
}

TEST(NativeRoute, PressLooksWhereEachTextKeyLands) {
  // Tab moves the focus into a password field: the character after it is refused and the message names Tab.
  ScriptedPage page;
  page.answers["focusInfo"] = {Json{{"password", true}, {"target", "textbox “Password” [e3]"}}};
  page.answers["keyState"] = {Json{{"seen", true}}};
  auto refused = native_press(page.route(), Json{{"keys", {"Tab", "x"}}, {"passwordOk", false}});
  EXPECT_EQ(refused.error(),
            "textbox “Password” [e3]" + std::string(kPasswordFieldRefusal) + " (pressed Tab before it)");
  ASSERT_EQ(page.sent.size(), 2u);
  EXPECT_EQ(page.sent[0][0].key, "Tab");
  EXPECT_EQ(page.sent[1][0].kind, Kind::kRestore);
  // Keys that type nothing are never refused; in a clean session nothing is looked at.
  ScriptedPage clean;
  clean.answers["keyState"] = {Json{{"seen", true}}};
  clean.answers["focusInfo"] = {Json{{"password", true}, {"target", "textbox “Password” [e3]"}}};
  ASSERT_TRUE(native_press(clean.route(), Json{{"keys", {"Tab", "x", "Control+a"}}, {"passwordOk", true}}));
  EXPECT_EQ(std::ranges::count(clean.ops(), std::string("focusInfo")), 0);
  EXPECT_EQ(std::ranges::count(clean.ops(), std::string("keyState")), 3);
  ScriptedPage chords;
  chords.answers["keyState"] = {Json{{"seen", true}}};
  chords.answers["focusInfo"] = {Json{{"password", true}, {"target", "textbox “Password” [e3]"}}};
  ASSERT_TRUE(native_press(chords.route(), Json{{"keys", {"Control+a", "Backspace"}}, {"passwordOk", false}}));
  EXPECT_EQ(std::ranges::count(chords.ops(), std::string("focusInfo")), 0);
}

TEST(NativeRoute, ASelectChoosesThroughItsMenu) {
  ScriptedPage page;
  page.answers["chooseFind"] = {
      Json{{"list", "combobox “City” [e1]"},
           {"found", {{{"value", "oslo"}, {"name", "Oslo"}, {"nth", 1}, {"selected", false}}}},
           {"menu", true}}};
  page.answers["point"] = {Json{{"x", 20}, {"y", 30}, {"target", "combobox “City” [e1]"}}};
  page.answers["chooseState"] = {Json{{"matched", false}}, Json{{"matched", true}, {"selected", {"Oslo"}}}};
  auto chosen = native_select(page.route(), Json{{"ref", "e1"}}, {"oslo"});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, (Json{{"chosen", {"Oslo"}}, {"matched", true}, {"selected", {"Oslo"}}, {"input", "native"}}));
  ASSERT_GE(page.sent.size(), 3u);
  EXPECT_EQ(page.sent[0][0].kind, Kind::kChoose);  // armed before the click opens the menu
  EXPECT_EQ(page.sent[0][0].text, "Oslo");
  EXPECT_EQ(page.sent[0][0].count, 1);
  EXPECT_EQ(page.sent[1][1].kind, Kind::kDown);
  EXPECT_EQ(page.sent.back()[0].kind, Kind::kRestore);

  ScriptedPage missing;
  missing.answers["chooseFind"] = {
      Json{{"list", "combobox “City” [e1]"}, {"found", Json::array()}, {"available", {"Paris", "Oslo"}}}};
  EXPECT_EQ(native_select(missing.route(), Json{{"ref", "e1"}}, {"Rome"}).error(),
            "no option “Rome” in combobox “City” [e1] (options: “Paris”, “Oslo”)");
  EXPECT_TRUE(missing.sent.empty());
}

// A select shown as a list: a plain click on the first wanted row, Control held for the others of a multiple
// one (a row named twice is clicked once); a single-choice list takes the first value only.
TEST(NativeRoute, AListSelectClicksEachRow) {
  Json rows = {{{"value", "Rome"}, {"name", "Rome"}, {"row", 4}, {"selected", false}},
               {{"value", "Oslo"}, {"name", "Oslo"}, {"row", 1}, {"selected", true}},
               {{"value", "rome"}, {"name", "Rome"}, {"row", 4}, {"selected", false}}};
  ScriptedPage page;
  page.answers["chooseFind"] = {
      Json{{"list", "listbox “Cities” [e2]"}, {"found", rows}, {"menu", false}, {"multiple", true}}};
  page.answers["listPoint"] = {Json{{"x", 10}, {"y", 50}}, Json{{"x", 10}, {"y", 20}}};
  page.answers["pressedState"] = {Json{{"pressed", {{"up", 1}}}}};
  page.answers["chooseState"] = {Json{{"matched", true}, {"selected", {"Oslo", "Rome"}}}};
  auto chosen = native_select(page.route(), Json{{"ref", "e2"}}, {"Rome", "Oslo", "rome"});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(
      *chosen,
      (Json{{"chosen", {"Rome", "Oslo"}}, {"matched", true}, {"selected", {"Oslo", "Rome"}}, {"input", "native"}}));
  std::vector<Json> asked;
  for (const auto& [op, args] : page.calls) {
    if (op == "listPoint") asked.push_back(args);
  }
  EXPECT_EQ(asked, (std::vector<Json>{Json{{"ref", "e2"}, {"row", 4}}, Json{{"ref", "e2"}, {"row", 1}}}));
  ASSERT_EQ(page.sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(page.sent[i].size(), 3u);
    EXPECT_EQ(page.sent[i][1].kind, Kind::kDown);
    EXPECT_EQ(page.sent[i][2].kind, Kind::kUp);
    for (const auto& step : page.sent[i]) EXPECT_EQ(step.modifiers, i == 0 ? 0u : NativeInputStep::kControl) << i;
  }
  EXPECT_EQ(page.sent[0][1].y, 50);
  EXPECT_EQ(page.calls.back().second["values"], Json::array({"Rome", "Oslo"}));

  // A single-choice list: the first value, clicked unless it is chosen already; a disabled row is refused.
  ScriptedPage single;
  single.answers["chooseFind"] = {
      Json{{"list", "listbox “Cities” [e2]"}, {"found", {rows[1], rows[0]}}, {"menu", false}}};
  single.answers["chooseState"] = {Json{{"matched", true}, {"selected", {"Oslo"}}}};
  auto kept = native_select(single.route(), Json{{"ref", "e2"}}, {"Oslo", "Rome"});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["chosen"], Json::array({"Oslo"}));
  EXPECT_EQ((*kept)["note"], "a single-choice list: only the first value was chosen");
  EXPECT_TRUE(single.sent.empty());
  ScriptedPage disabled;
  Json off = rows[0];
  off["disabled"] = true;
  disabled.answers["chooseFind"] = {
      Json{{"list", "listbox “Cities” [e2]"}, {"found", {off}}, {"menu", false}, {"multiple", true}}};
  EXPECT_EQ(native_select(disabled.route(), Json{{"ref", "e2"}}, {"Rome"}).error(),
            "option “Rome” of listbox “Cities” [e2] is disabled");
  ScriptedPage lacking;
  lacking.answers["chooseFind"] = {Json{{"list", "listbox “Cities” [e2]"},
                                        {"found", {rows[0]}},
                                        {"missing", {"Lima"}},
                                        {"available", {"Oslo", "Rome"}},
                                        {"menu", false},
                                        {"multiple", true}}};
  EXPECT_EQ(native_select(lacking.route(), Json{{"ref", "e2"}}, {"Rome", "Lima"}).error(),
            "no option “Lima” in listbox “Cities” [e2] (options: “Oslo”, “Rome”)");
  EXPECT_TRUE(disabled.sent.empty() && lacking.sent.empty());
}

TEST(NativeRoute, UploadChecksEveryPathBeforeTheChooser) {
  test::TempDir dir;
  auto key = dir.path() / ".ssh" / "id_ed25519";
  fs::create_directories(key.parent_path());
  std::ofstream(key) << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  auto file = dir.path() / "report.txt";
  std::ofstream(file) << "report";
  std::vector<std::vector<std::string>> answered;
  ScriptedPage page;
  page.answers["point"] = {Json{{"x", 5}, {"y", 5}, {"target", "button “Attach” [e5]"}}};
  auto route = page.route();
  route.answer_chooser = [&](const std::vector<std::string>& files) -> std::expected<void, std::string> {
    answered.push_back(files);
    return {};
  };
  auto refused = native_upload(route, Json{{"ref", "e5"}}, {file.string(), key.string()});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("an SSH private key"), std::string::npos) << refused.error();
  EXPECT_EQ(native_upload(route, Json{{"ref", "e5"}}, {}).error(), "pass files: [absolute paths]");
  EXPECT_TRUE(page.sent.empty() && answered.empty());

  auto uploaded = native_upload(route, Json{{"ref", "e5"}}, {file.string()});
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(
      *uploaded,
      (Json{{"files", {"report.txt"}}, {"target", "button “Attach” [e5]"}, {"via", "chooser"}, {"input", "native"}}));
  EXPECT_EQ(answered, (std::vector<std::vector<std::string>>{{file.string()}}));
  // A host that holds no page dialogs cannot answer a chooser.
  ScriptedPage bare;
  EXPECT_EQ(native_upload(bare.route(), Json{{"ref", "e5"}}, {file.string()}).error(), kFileChooserRefusal);
  EXPECT_TRUE(bare.sent.empty());
}

class QuietEvents final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
};

// The dispatcher over the recording host: the capability picks the route.
class NativeDispatcher : public ::testing::TestWithParam<bool> {
 protected:
  explicit NativeDispatcher(bool frames = false)
      : host_([this](std::function<void()> task) { loop_.post(std::move(task)); },
              [](std::string_view w) { return w == "main"; }) {
    host_.TEST_set_capabilities({.native_input = GetParam(), .frames = frames});
    area_ = make_recording_area(host_, loop_, base_, std::make_shared<QuietEvents>(), [] { return Json::object(); });
  }
  ~NativeDispatcher() override {
    loop_.sync([this] { host_.set_sink(nullptr); });
  }
  std::expected<Json, std::string> run(const Json& request) { return run_agent_action(area_, request, std::nullopt); }
  std::vector<std::string> native_calls() {
    std::vector<std::string> out;
    for (auto& call : host_.calls()) {
      if (call.starts_with("native_input ")) out.push_back(call);
    }
    return out;
  }

  test::TempDir base_;
  test::MainLoop loop_;
  FakeTabHost host_;
  BrowserArea area_;
};

TEST_P(NativeDispatcher, NativeInputNeedsTheCapability) {
  auto opened = run({{"action", "open"}, {"url", "http://127.0.0.1:9/a.html"}});
  ASSERT_TRUE(opened) << opened.error();
  std::string tab = (*opened)["tab"];
  host_.TEST_answer_op("point", Json{{"x", 5}, {"y", 6}, {"target", "button “Go” [e1]"}});
  host_.TEST_answer_op("pressedState", Json{{"pressed", {{"up", 1}, {"keys", 9}}}});
  host_.TEST_answer_op("ripple",
                       Json{{"ok", true}, {"pressed", {{"down", 1}, {"up", 1}, {"click", 1}, {"same", true}}}});
  host_.TEST_answer_op("typeStart", Json{{"typed", "textbox “Name” [e2]"}});
  host_.TEST_answer_op("typeEnd", Json{{"typed", "textbox “Name” [e2]"}, {"matched", true}, {"value", "hi"}});
  host_.TEST_answer_op("keyState", Json{{"seen", true}, {"edited", true}});

  auto clicked = run({{"action", "click"}, {"ref", "e1"}, {"input", "native"}});
  auto typed = run({{"action", "type"}, {"ref", "e2"}, {"value", "hi"}, {"mode", "keys"}});
  EXPECT_EQ(run({{"action", "click"}, {"ref", "e1"}, {"clickCount", 0}}).error(), "clickCount is 1, 2 or 3");
  EXPECT_EQ(run({{"action", "click"}, {"ref", "e1"}, {"clickCount", 200}}).error(), "clickCount is 1, 2 or 3");
  EXPECT_EQ(run({{"action", "click"}, {"tab", tab + ".popup1"}, {"input", "native"}}).error(),
            GetParam() ? "pop-up " + tab + ".popup1 is closed — browser.tabs lists each tab's open pop-ups"
                       : native_input_refusal());
  if (!GetParam()) {
    EXPECT_EQ(clicked.error(), native_input_refusal());
    EXPECT_EQ(typed.error(), native_input_refusal());
    EXPECT_TRUE(native_calls().empty());
    return;
  }
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ((*clicked)["result"]["input"], "native");
  EXPECT_EQ((*clicked)["result"]["clicked"], "button “Go” [e1]");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ((*typed)["result"]["value"], "hi");
  EXPECT_EQ(native_calls(),
            (std::vector<std::string>{"native_input " + tab + " move@5,6 down1#1@5,6 up1#1@5,6",
                                      "native_input " + tab + " keys:h", "native_input " + tab + " keys:i",
                                      "native_input " + tab + " keep-focus"}));
}

// A pop-up's page answers on its tab's channel; the trusted steps go to the pop-up's own view, never the tab's.
TEST_P(NativeDispatcher, APopUpsTrustedInputGoesToItsOwnView) {
  auto opened = run({{"action", "open"}, {"url", "http://127.0.0.1:9/a.html"}});
  ASSERT_TRUE(opened) << opened.error();
  std::string tab = (*opened)["tab"];
  loop_.sync([this] {
    area_.engine->set_app_hooks(
        {.run_popup_script = [this](const std::string& opener, uint64_t, const std::string& script, ScriptDone done) {
          host_.run_script(opener, script, std::move(done));
        }});
  });
  area_.engine->popups().note(TabPopup{.opener = tab, .number = 1, .url = "http://127.0.0.1:9/p.html", .title = "P"});
  host_.TEST_answer_op("point", Json{{"x", 5}, {"y", 6}, {"target", "button “Go” [e1]"}});
  host_.TEST_answer_op("pressedState", Json{{"pressed", {{"up", 1}, {"keys", 9}}}});
  host_.TEST_answer_op("ripple",
                       Json{{"ok", true}, {"pressed", {{"down", 1}, {"up", 1}, {"click", 1}, {"same", true}}}});

  auto clicked = run({{"action", "click"}, {"tab", tab + ".popup1"}, {"ref", "e1"}, {"input", "native"}});
  if (!GetParam()) {
    EXPECT_EQ(clicked.error(), native_input_refusal());
    EXPECT_TRUE(native_calls().empty());
    return;
  }
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ((*clicked)["result"]["clicked"], "button “Go” [e1]");
  EXPECT_EQ(native_calls(), std::vector<std::string>{"native_input " + tab + ".popup1 move@5,6 down1#1@5,6 up1#1@5,6"});
}

// A select chooses through its own menu with trusted input; without the capability the old refusal stands.
TEST_P(NativeDispatcher, SelectOptionGoesThroughTheMenu) {
  auto opened = run({{"action", "open"}, {"url", "http://127.0.0.1:9/a.html"}});
  ASSERT_TRUE(opened) << opened.error();
  std::string tab = (*opened)["tab"];
  host_.TEST_answer_op("choosePlan", Json{{"kind", "native"}, {"target", "combobox “City” [e1]"}});
  host_.TEST_answer_op(
      "chooseFind",
      Json{{"list", "combobox “City” [e1]"}, {"found", {{{"name", "Oslo"}, {"nth", 0}}}}, {"menu", true}});
  host_.TEST_answer_op("chooseState", Json{{"matched", true}, {"selected", {"Oslo"}}});
  host_.TEST_answer_op("point", Json{{"x", 5}, {"y", 6}, {"target", "combobox “City” [e1]"}});
  host_.TEST_answer_op("pressedState", Json{{"pressed", {{"up", 1}}}});
  host_.TEST_answer_op("ripple", Json{{"ok", true}, {"pressed", {{"down", 1}, {"up", 1}}}});
  auto chosen = run({{"action", "selectOption"}, {"ref", "e1"}, {"values", {"Oslo"}}, {"input", "native"}});
  auto upload = run({{"action", "upload"}, {"ref", "e1"}, {"files", {"relative.txt"}}, {"input", "native"}});
  if (!GetParam()) {
    EXPECT_EQ(chosen.error(), native_input_refusal());
    EXPECT_EQ(upload.error(), native_input_refusal());
    EXPECT_TRUE(native_calls().empty());
    return;
  }
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ((*chosen)["result"]["input"], "native");
  EXPECT_EQ((*chosen)["result"]["selected"], Json::array({"Oslo"}));
  EXPECT_EQ(upload.error(), "relative.txt is not an absolute path");
  EXPECT_EQ(native_calls(), (std::vector<std::string>{"native_input " + tab + " choose:Oslo#0",
                                                      "native_input " + tab + " move@5,6 down1#1@5,6 up1#1@5,6",
                                                      "native_input " + tab + " restore"}));
}

// A finished dictation goes into the focused field with the editing command, only where the page says a field
// has the focus.
TEST_P(NativeDispatcher, DictationInsertsWithTheEditingCommand) {
  auto opened = run({{"action", "open"}, {"url", "http://127.0.0.1:9/a.html"}});
  ASSERT_TRUE(opened) << opened.error();
  std::string tab = (*opened)["tab"];
  auto later = uint64_t(unix_millis_now()) + 60000;
  host_.TEST_answer_op("dictationTarget", Json{{"editable", false}});
  EXPECT_EQ(area_.engine->dictation_insert_check(tab, later, "hello").value(), false);
  host_.TEST_answer_op("dictationTarget", Json{{"editable", true}, {"prev", "a"}});
  EXPECT_EQ(area_.engine->dictation_insert_check(tab, later, "hello").value(), GetParam());
  EXPECT_EQ(area_.engine->dictation_insert_check(tab, 0, "hello").value(), false);  // navigated since
  EXPECT_EQ(area_.engine->dictation_insert_check("bt-none", later, "hello").error(), "the tab is gone");
  auto expected = GetParam() ? std::vector<std::string>{"native_input " + tab + " insert:hello restore"}
                             : std::vector<std::string>{};
  EXPECT_EQ(native_calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(Capability, NativeDispatcher, ::testing::Bool());

// A host that reaches frames of another site: keys that name no element go where the page says the focus is,
// into the frame it names, whose own page model then answers for them; the password check asks it too.
class NativeFrames : public NativeDispatcher {
 protected:
  NativeFrames() : NativeDispatcher(true) {}
  std::vector<std::string> frame_ops() {
    std::vector<std::string> out;
    for (auto& call : host_.calls()) {
      if (!call.starts_with("frame ")) continue;
      auto parsed = parse_json(call.substr(call.find('{')));
      out.push_back(parsed ? (*parsed)["args"].value("op", "?") : "?");
    }
    return out;
  }
};

TEST_P(NativeFrames, KeysFollowTheFocusIntoTheFrame) {
  auto opened = run({{"action", "open"}, {"url", "http://127.0.0.1:9/a.html"}});
  ASSERT_TRUE(opened) << opened.error();
  std::string tab = (*opened)["tab"];
  host_.TEST_answer_op("focusInfo", Json{{"frame", true}, {"into", "e5"}});
  host_.TEST_answer_op("probe", Json{{"probe", "p1"}, {"src", "http://127.0.0.2:9/f.html"}});
  host_.TEST_answer_frame_op("focusInfo", Json{{"field", "input"}});
  host_.TEST_answer_frame_op("typeStart", Json{{"typed", "textbox “Word” [e3]"}, {"focused", true}});
  host_.TEST_answer_frame_op("keyState", Json{{"seen", true}, {"edited", true}});
  host_.TEST_answer_frame_op("typeEnd", Json{{"typed", "textbox “Word” [e3]"}, {"matched", true}, {"value", "hi"}});
  auto typed = run({{"action", "type"}, {"value", "hi"}, {"mode", "keys"}});
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ((*typed)["result"]["typed"], "textbox “Word” [f1e3]");  // written for the frame
  EXPECT_EQ((*typed)["result"]["value"], "hi");
  EXPECT_EQ(frame_ops(), (std::vector<std::string>{"focusInfo", "typeStart", "focusInfo", "keyState", "keyState",
                                                   "typeEnd", "typeEnd"}));
  EXPECT_EQ(native_calls(),
            (std::vector<std::string>{"native_input " + tab + " keys:h", "native_input " + tab + " keys:i",
                                      "native_input " + tab + " keep-focus"}));

  // Typing at an iframe's own ref follows into its frame, whose focused element takes the keys.
  host_.TEST_answer_op("typeStart", Json{{"inFrame", "e5"}});
  auto followed = run({{"action", "type"}, {"ref", "e5"}, {"value", "hi"}, {"mode", "keys"}});
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ((*followed)["result"]["typed"], "textbox “Word” [f1e3]");
  EXPECT_EQ(native_calls().size(), 6u);

  // A field of the frame that did not take the focus gets it from a trusted click at its place in the view
  // (the frame's point carried up through its iframe), with the view's focus lent before the click.
  host_.TEST_answer_frame_op("typeStart", Json{{"typed", "textbox “Word” [e3]"}, {"focused", false}});
  host_.TEST_answer_frame_op("point", Json{{"x", 5}, {"y", 6}, {"target", "textbox “Word” [e3]"}});
  host_.TEST_answer_frame_op("pressedState", Json{{"pressed", {{"up", 1}}}});
  host_.TEST_answer_frame_op("ripple", Json{{"ok", true}, {"pressed", {{"down", 1}, {"up", 1}}}});
  host_.TEST_answer_op("framePoint", Json{{"x", 105}, {"y", 206}});
  auto clicked = run({{"action", "type"}, {"ref", "f1e3"}, {"value", "a"}, {"mode", "keys"}});
  ASSERT_TRUE(clicked) << clicked.error();
  auto sent = native_calls();
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 6, sent.end()),
            (std::vector<std::string>{"native_input " + tab + " lend",
                                      "native_input " + tab + " move@105,206 down1#1@105,206 up1#1@105,206",
                                      "native_input " + tab + " keys:a", "native_input " + tab + " keep-focus"}));

  // A text key where the frame's focus is on a password field is refused before it goes out.
  host_.TEST_answer_frame_op("pressStart", Json{{"ok", true}});
  host_.TEST_answer_frame_op("focusInfo",
                             Json{{"field", "input"}, {"password", true}, {"target", "textbox “Pin” [e4]"}});
  auto refused = run({{"action", "press"}, {"keys", {"Tab", "x"}}, {"input", "native"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "textbox “Pin” [f1e4]" + std::string(kPasswordFieldRefusal) + " (pressed Tab before it)");
  EXPECT_EQ(native_calls().size(), 12u);  // Tab, then the focus back
}

INSTANTIATE_TEST_SUITE_P(Capability, NativeFrames, ::testing::Values(true));

}  // namespace
}  // namespace q7::browser
