// Agent action records: strict reading, action classes, step notes, modes and refs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "browser/agent/action_table.h"
#include "browser/agent/agent.h"
#include "browser/data/download_table.h"
#include "browser/devtools/devtools_checks.h"
#include "browser/devtools/emulation.h"
#include "browser/engine/dialogs.h"
#include "browser/engine/frame_table.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Turns both outcomes into a string so that they fit one table: empty when the record reads,
// otherwise the error. The text must be valid JSON, as a parse failure throws instead of
// returning.
std::string read_error(std::string_view text) {
  auto action = action_from_value(Json::parse(text));
  return action ? "" : action.error();
}

// A record is either an object with an action member, or an array with the action first and its
// members by position. The action itself may be a name or an index into the table. The exact error
// texts are part of what is checked.
TEST(AgentActions, RecordsReadStrictly) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Unknown keys are ignored and keys are case-sensitive, so "Tab":5 passes. Null counts as absent
  // for an optional member such as tab, but not for url or on. Array lengths leave out the action:
  // ["navigate"] has length 0, and ["close","t1"] passes without its last member while ["close"]
  // does not. Numbers must fit their type: 300 is beyond a u8, which ends at 255.
  const Case cases[] = {
      {R"({"action":"select"})", ""},
      {R"({"action":"select","tab":null,"Tab":5})", ""},
      {R"({"action":"select","tab":7})", "invalid type: integer `7`, expected a string"},
      {R"({"action":"select","tab":{}})", "invalid type: map, expected a string"},
      {R"({"action":"navigate","x":1})", "missing field `url`"},
      {R"(["navigate"])", "invalid length 0, expected struct variant Action::Navigate with 2 elements"},
      {R"(["navigate","t1"])", "invalid length 1, expected struct variant Action::Navigate with 2 elements"},
      {R"(["select","t1","t2"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["tabs",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"action":"tabs","anything":1})", ""},
      {R"(["close","t1"])", ""},
      {R"(["close"])", "invalid length 0, expected struct variant Action::Close with 2 elements"},
      {R"({"action":"close","place":{"index":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"action":"close","place":{"pinned":null}})", "invalid type: unit value, expected a boolean"},
      {R"({"action":"close","place":[false,null,null,null,null,1]})",
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"action":"close","place":{}})", ""},
      {R"({"action":"reload","hard":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"action":"keepAwake","on":null})", "invalid type: unit value, expected a boolean"},
      {R"({"action":"open","url":null})", "invalid type: unit value, expected a string"},
      {R"({"action":"open","url":"x","session":"clean"})",
       "invalid type: string \"clean\", expected internally tagged enum SessionSpec"},
      {R"({"action":"open","url":"x","session":{"kind":2,"label":"main"}})", ""},
      {R"({"action":"click","clickCount":300})", "invalid value: integer `300`, expected u8"},
      {R"({"action":"click","clickCount":1.5})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"action":"type","ref":"e1","value":3})", "invalid type: integer `3`, expected a string"},
      {R"({"action":"type","value":"","submit":{"x":1}})", ""},
      {R"({"action":"check","ref":"e1"})", "missing field `checked`"},
      // Two bad members: the one whose key sorts first.
      {R"({"action":"click","double":1,"button":2})", "invalid type: integer `2`, expected a string"},
      {R"({"nope":1})", "missing field `action`"},
      {R"("tabs")", "invalid type: string \"tabs\", expected internally tagged enum Action"},
      {R"({"action":75})", "invalid value: integer `75`, expected variant index 0 <= i < 75"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
  // Only the start and the end of the list are compared, which fixes the order of the first and
  // last actions but leaves the middle open.
  EXPECT_TRUE(read_error(R"({"action":"clik"})")
                  .starts_with("unknown variant `clik`, expected one of `tabs`, `memory`, `profiles`, `open`, "));
  EXPECT_TRUE(read_error(R"({"action":"clik"})").ends_with("`blocking`, `blockingSite`"));
  // The number of rows is also the bound in the index errors: valid indices run from 0 to 74, so
  // 75 is the first refused. Adding an action means changing this count and those messages
  // together.
  EXPECT_EQ(action_rows().size(), 75u);
  // Index 15 stands for click, so a row inserted before it would change what numbered records
  // mean.
  auto click = action_from_value(Json::parse(R"({"action":15,"ref":"e3","double":true})")).value();
  EXPECT_EQ(click.name, "click");
  EXPECT_EQ(click.text("ref"), "e3");
  // A member that was not given reads as null, so callers can ask for it without checking first.
  EXPECT_TRUE(click.value("button").is_null());

  // Numbers built in code are signed even when not negative: they read as the same unsigned numbers.
  auto wait = action_from_value(Json{{"action", "wait"}, {"timeoutMs", int64_t{1000}}, {"networkIdle", 0}});
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(wait) << wait.error();
  EXPECT_EQ(wait->unsigned_number("timeoutMs"), 1000u);
  EXPECT_EQ(wait->unsigned_number("networkIdle"), 0u);
  // A negative number is refused rather than wrapped round to a huge time-out.
  EXPECT_EQ(action_from_value(Json{{"action", "wait"}, {"timeoutMs", int64_t{-1}}}).error(),
            "invalid value: integer `-1`, expected u64");
  // 256 is the first value past the u8 range, and is caught for numbers built in code just as for
  // parsed ones.
  EXPECT_EQ(action_from_value(Json{{"action", "click"}, {"clickCount", 256}}).error(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(action_from_value(Json{{"action", int64_t{15}}, {"ref", "e3"}})->name, "click");
  EXPECT_EQ(action_from_value(Json{{"action", int64_t{-1}}}).error(),
            "invalid value: integer `-1`, expected variant index 0 <= i < 75");
}

// These helpers work on records and plain JSON alone, so no browser or tab is set up.
TEST(AgentActions, ClassesStepsModesAndRefs) {
  // Throws if a record does not read, so a mistyped example fails the test instead of being
  // classified.
  auto read = [](const char* text) { return action_from_value(Json::parse(text)).value(); };
  // The same action falls into two classes: without a query it concerns the find bar, with one it
  // does not. The step notes below follow this, with "Clear find" for the first and no note for
  // the second.
  EXPECT_TRUE(is_find_bar(read(R"({"action":"find"})")));
  EXPECT_FALSE(is_find_bar(read(R"({"action":"find","query":"Send"})")));
  // The members decide, not just the action: waiting for an element is allowed on a pop-up,
  // waiting for an address is not.
  EXPECT_TRUE(action_allowed_on_popup(read(R"({"action":"wait","selector":"p"})")));
  EXPECT_FALSE(action_allowed_on_popup(read(R"({"action":"wait","url":"x"})")));
  EXPECT_FALSE(action_allowed_on_popup(read(R"({"action":"navigate","url":"x"})")));
  EXPECT_FALSE(action_is_acting(read(R"({"action":"snapshot"})")));
  // Reading storage is not acting, but writing it is. Likewise an emulate without members changes
  // nothing and so does not count as acting.
  EXPECT_FALSE(action_is_acting(read(R"({"action":"storage","op":"get"})")));
  EXPECT_TRUE(action_is_acting(read(R"({"action":"storage","op":"set"})")));
  EXPECT_FALSE(action_is_acting(read(R"({"action":"emulate"})")));
  EXPECT_TRUE(action_is_acting(read(R"({"action":"emulate","offline":true})")));
  EXPECT_TRUE(action_blocked_by_dialog(read(R"({"action":"savePage","format":"html"})")));
  // A wait that includes the dialog must get through while one is open, even if it also names a
  // selector, or it could never see what it waits for.
  EXPECT_FALSE(action_blocked_by_dialog(read(R"({"action":"wait","selector":"p","dialog":true})")));

  // The note gives the length, not the typed text. It counts characters: héllo is six bytes in
  // UTF-8 but five characters.
  EXPECT_EQ(describe_agent_step(read(R"({"action":"type","ref":"e4","value":"héllo"})")), "Type 5 characters into e4");
  // When several ways to name the target are given, one is chosen: visible text comes before role
  // with name, and that pair before a selector. A role alone is the weaker hint and gives way to
  // the selector, as the #b case shows.
  EXPECT_EQ(describe_agent_step(read(R"({"action":"click","role":"button","name":"Send","selector":"b"})")),
            "Click “Send” (button)");
  EXPECT_EQ(describe_agent_step(read(R"({"action":"click","role":"button"})")), "Click the button");
  EXPECT_EQ(describe_agent_step(read(R"({"action":"click","role":"button","selector":"#b"})")), "Click #b");
  EXPECT_EQ(describe_agent_step(read(R"({"action":"hover","text":"Sign in","ref":"e2"})")), "Hover “Sign in”");
  EXPECT_EQ(describe_agent_step(read(R"({"action":"wait","networkIdle":500})")), "Wait for the network to go quiet");
  // With no condition given, the note names the default, which is waiting for load.
  EXPECT_EQ(describe_agent_step(read(R"({"action":"wait"})")), "Wait for load");
  // No value means that the action leaves no step note, which differs from an empty note.
  EXPECT_EQ(describe_agent_step(read(R"({"action":"tabs"})")), std::nullopt);
  // Numbers are rounded for reading: 10.6 becomes 11 and 124.6 becomes 125%. Only a count of one
  // is singular, so an empty list gives "0 fields". A ref wins over a point, and an address over a
  // request. For a pop-up wait the member's presence counts, even when it is false, whereas for
  // mute false means unmute. A pixel ratio of 0 stands for the screen's own.
  const std::pair<const char*, const char*> labels[] = {
      {R"({"action":"check","checked":false})", "Uncheck"},
      {R"({"action":"fill","fields":[{"ref":"e1"}]})", "Fill 1 field"},
      {R"({"action":"fill","fields":[]})", "Fill 0 fields"},
      {R"({"action":"click","at":{"x":10.6,"y":20}})", "Click at (11, 20)"},
      {R"({"action":"click","at":{"x":10.6,"y":20},"ref":"e5"})", "Click e5"},
      {R"({"action":"click","role":"button","name":"Sign in","text":"Go"})", "Click “Go”"},
      {R"({"action":"type","role":"textbox","name":"Name","value":"ab"})", "Type 2 characters into "},
      {R"({"action":"mute","camera":false,"microphone":true})", "Unmute the camera, Mute the microphone"},
      {R"({"action":"emulate","deviceScaleFactor":0})", "Emulate the screen's pixel ratio"},
      {R"({"action":"emulate","offline":false,"deviceScaleFactor":1.5})", "Emulate online, pixel ratio 1.5"},
      {R"({"action":"viewport","zoomPercent":124.6})", "Zoom to 125%"},
      {R"({"action":"reload","hard":true})", "Hard reload"},
      {R"({"action":"find"})", "Clear find"},
      {R"({"action":"press","keys":["ArrowDown","Enter"]})", "Press ArrowDown, Enter"},
      {R"({"action":"upload","files":["/a"]})", "Give the page 1 file"},
      {R"({"action":"wait","url":"x","request":"y"})", "Wait for URL x"},
      {R"({"action":"wait","popup":false})", "Wait for a pop-up"},
      {R"({"action":"handoff","message":"  Sign\n in  please "})", "Asks you: Sign in please"},
      {R"({"action":"cookies","op":"delete","httpOnly":true,"name":"sid"})", "Cookies: delete HttpOnly sid"},
      {R"({"action":"dialog","accept":true,"files":["/a","/b"]})", "Choose 2 files for the page"},
      {R"({"action":"dialog","accept":true,"username":"u"})", "Sign in to the page's site"},
      {R"({"action":"screenshot","selector":"#x"})", "Take a screenshot of #x"},
      {R"({"action":"close"})", "Close tab"},
  };
  for (const auto& [json, label] : labels) EXPECT_EQ(describe_agent_step(read(json)), label) << json;
  // With no members set, mute, emulate and viewport have nothing to describe, so they give no note
  // rather than a vague one.
  for (const char* none : {R"({"action":"mute"})", R"({"action":"emulate"})", R"({"action":"viewport"})",
                           R"({"action":"find","query":"Go"})", R"({"action":"state"})"}) {
    EXPECT_EQ(describe_agent_step(read(none)), std::nullopt) << none;
  }

  EXPECT_TRUE(parse_input_mode(std::nullopt));
  EXPECT_TRUE(parse_input_mode("dom"));
  // Native is a known mode that is refused with its own explanation, while an unknown word gets
  // the list of choices. Paste is treated the same way among the type modes.
  EXPECT_EQ(parse_input_mode("native").error(), native_input_refusal());
  EXPECT_EQ(parse_input_mode("mouse").error(), "input must be auto, native or dom (got “mouse”)");
  EXPECT_EQ(parse_type_mode("paste").error(), native_input_refusal());
  // Modes are matched exactly, so a capital letter is enough to make the word unknown.
  EXPECT_EQ(parse_type_mode("Auto").error(), "mode must be auto, keys, insert, paste or dom (got “Auto”)");

  // A ref has an optional frame part and an optional element part: f2e3 is element 3 in frame 2,
  // and f2 names the frame alone. At least one part must be there.
  EXPECT_EQ(parse_agent_ref("e12"), (AgentRef{std::nullopt, 12}));
  EXPECT_EQ(parse_agent_ref("f2e3"), (AgentRef{2, 3}));
  EXPECT_EQ(parse_agent_ref("f2"), (AgentRef{2, std::nullopt}));
  // Each letter needs digits after it and nothing may follow them. The ten digits of e1234567890
  // are too many.
  for (const char* bad : {"e", "e1234567890", "x1", "e1x", "f", ""}) EXPECT_FALSE(parse_agent_ref(bad)) << bad;
  Json args = {{"ref", "f2e3"}};
  // Returns the frame and also rewrites the arguments in place: f2e3 gives frame 2 and leaves e3.
  // Code that still needs the full ref must keep it before this call.
  EXPECT_EQ(frame_of_action_args(args).value(), 2u);
  EXPECT_EQ(args["ref"], "e3");
  Json mixed = {{"ref", "e1"}, {"from", {{"ref", "f2e3"}}}};
  // A ref without a frame part belongs to the page itself, so e1 conflicts with f2e3. Nested
  // members such as from are searched as well.
  EXPECT_EQ(frame_of_action_args(mixed).error(), "these refs are in different frames — one call acts in one frame");
  Json bad = {{"scope", "main"}};
  EXPECT_EQ(frame_of_action_args(bad).error(),
            "main is not a ref (refs look like e12, or f2e3 inside frame f2) — take one from browser.snapshot or "
            "browser.find");
  // The reverse of the stripping above: refs in a frame's answer get the frame's prefix back, so
  // that the agent can use them as they are. They are found inside longer text, with or without
  // brackets, while an e without digits, as in "near" or "type", is left alone.
  EXPECT_EQ(prefix_frame_refs_in_value(Json{{"a", "button [e7] near e12"}, {"b", {"type"}}}, 2),
            (Json{{"a", "button [f2e7] near f2e12"}, {"b", {"type"}}}));

  // A name is not enough to look for an element, so this counts as no target at all.
  EXPECT_EQ(parse_element_target(Json{{"name", "x"}}), std::nullopt);
  // Keeps only the members that describe a target: x is dropped as unknown, and a null ref as not
  // given.
  EXPECT_EQ(parse_element_target(Json{{"role", "button"}, {"name", "Go"}, {"x", 1}, {"ref", nullptr}}),
            (Json{{"role", "button"}, {"name", "Go"}}));
  EXPECT_EQ(value_as_text(Json(42)), "42");
  EXPECT_EQ(value_as_text(Json()), "");
  // A field is filled by another action, returned as its name and arguments. For a checkbox the
  // word "Yes" becomes checked true, and value does not appear in the result.
  EXPECT_EQ(fill_step_for_field("checkbox", Json{{"ref", "e1"}, {"value", "Yes"}}).value(),
            (std::pair<std::string, Json>{"check", {{"ref", "e1"}, {"checked", true}}}));
  // The number 3 is turned into text before it goes under values.
  EXPECT_EQ(fill_step_for_field("select", Json{{"ref", "e1"}, {"value", 3}}).value().second["values"], Json({"3"}));
  // The kind of field is judged before its members, so even an empty object gets the advice to use
  // upload, and an unsupported kind is named in the error below.
  EXPECT_EQ(fill_step_for_field("file", Json::object()).error(),
            "a file field takes files: browser.upload {ref, files: [absolute paths]}");
  EXPECT_EQ(fill_step_for_field("date", Json::object()).error(), "cannot fill a field of kind date");
}

}  // namespace
}  // namespace q7::browser
