// The "ws_" commands through q7-harness: the router, the real state registry and the recording shell.
#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "support/harness_client.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;

// One request as a single line of JSON; dump() without an indent adds no line breaks. The id is
// what the answer is found by later, so it must be unique within a run.
std::string call(int id, const std::string& win, const std::string& cmd, const json& args = json::object()) {
  return json{{"id", id}, {"win", win}, {"cmd", cmd}, {"args", args}}.dump();
}
// Control lines work the harness itself, such as opening or closing a window. They carry "ctl" and
// "label" where a command has "cmd" and "win", and share the same run of ids.
std::string ctl(int id, const std::string& op, const std::string& label) {
  return json{{"id", id}, {"ctl", op}, {"label", label}}.dump();
}
// The expectation does not stop the test, so the return value guards against a missing answer on
// its own. The caller then compares against null and the failure message shows the whole answer.
json ok(const test::HarnessRun& run, int id) {
  auto answer = test::answer_of(run, id);
  EXPECT_TRUE(answer && answer->contains("ok")) << id << ": " << (answer ? answer->dump() : "no answer");
  return answer && answer->contains("ok") ? (*answer)["ok"] : json();
}
// Counterpart of ok() for refusals; a missing or successful answer fails the expectation and
// yields an empty text.
std::string err(const test::HarnessRun& run, int id) {
  auto answer = test::answer_of(run, id);
  EXPECT_TRUE(answer && answer->contains("err")) << id << ": " << (answer ? answer->dump() : "no answer");
  return answer && answer->contains("err") ? (*answer)["err"].get<std::string>() : "";
}
// The catalogue has no order on purpose: ws_init has to supply it, which the tests check through
// the returned "order". Its revision starts at 3, so the first change gives 4.
json catalog_of(std::initializer_list<const char*> ids) {
  json catalog{{"items", json::object()}, {"rev", 3}};
  for (const char* id : ids) catalog["items"][id] = {{"name", id}};
  return catalog;
}

TEST(WsHarness, StartUpCreateAndRefusals) {
  auto store = *app_data_dir() / "store";
  // Both stores are spoilt before the harness starts. "[]" is valid JSON, but a session must be an
  // object, so it counts as unreadable just like the broken catalogue.
  test::write_text(store / "workspaces.json", "{corrupt");
  test::write_text(store / "workspace-session.json", "[]");
  // The calls depend on their order. The first two must meet a store without a usable catalogue,
  // the third creates it, and the later ones work on what the third left.
  auto run = test::run_harness({
      call(1, "main", "ws_catalog_create", {{"entry", {{"id", "w1"}, {"name", "Work"}}}}),
      call(2, "main", "ws_catalog_load"),
      call(3, "main", "ws_init", {{"catalog", catalog_of({"w0"})}, {"session", json::object()}}),
      call(4, "main", "ws_init", {{"catalog", catalog_of({"other"})}, {"session", json::object()}}),
      call(5, "main", "ws_catalog_create", {{"entry", {{"id", "w1"}, {"name", " Work  "}}}}),
      call(6, "main", "ws_catalog_create", {{"entry", {{"id", "w2"}, {"name", std::string(81, 'n')}}}}),
      call(7, "main", "ws_catalog_create", {{"entry", {{"id", "w2"}, {"name", "x"}, {"color", "#00ff0"}}}}),
  });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(err(run, 1), "workspaces are not initialized");
  EXPECT_EQ(ok(run, 2), json(nullptr));

  json first = ok(run, 3);
  EXPECT_EQ(first["created"], true);
  EXPECT_EQ(first["catalogUnreadable"], true);
  // No ws_load came first, so ws_init sets both files aside itself and lists the catalogue before
  // the session.
  ASSERT_EQ(first["keptAside"].size(), 2u);
  EXPECT_TRUE(first["keptAside"][0].get<std::string>().starts_with("workspaces.corrupt-"));
  EXPECT_TRUE(first["keptAside"][1].get<std::string>().starts_with("workspace-session.corrupt-"));
  // The reported names are relative to the store directory, and the files must really be there,
  // since they hold the user's old data.
  for (const auto& name : first["keptAside"]) EXPECT_TRUE(std::filesystem::exists(store / name.get<std::string>()));
  // The catalogue offered by the second ws_init is ignored; the answer has w0 from the first one
  // and not "other".
  json second = ok(run, 4);
  EXPECT_EQ(second["created"], false);
  EXPECT_EQ(second["catalog"]["order"], json::array({"w0"}));

  json created = ok(run, 5);
  EXPECT_EQ(created["items"]["w1"]["name"], "Work");
  EXPECT_EQ(created["rev"], 4);
  // The full list is compared, so extra events would fail the test too. The first ws_init sends
  // revision 3 and the create sends 4; the second ws_init and the two refusals send nothing.
  EXPECT_EQ(test::events_named(run, "workspaces:changed"),
            (std::vector<json>{
                {{"event", "workspaces:changed"}, {"win", "main"}, {"payload", {{"origin", "main"}, {"rev", 3}}}},
                {{"event", "workspaces:changed"}, {"win", "main"}, {"payload", {{"origin", "main"}, {"rev", 4}}}},
            }));
  EXPECT_EQ(err(run, 6), "workspace name is too long");
  EXPECT_EQ(err(run, 7), "invalid workspace color: #00ff0");
}

TEST(WsHarness, WindowsArrangementsAndDelete) {
  const json layout_main = {{"columns", 1}};
  const json layout_w2 = {{"columns", 2}};
  auto run = test::run_harness({
      call(1, "main", "ws_init", {{"catalog", catalog_of({"w1", "A", "B"})}, {"session", json::object()}}),
      ctl(2, "open_window", "a"),
      ctl(3, "open_window", "w2"),
      call(4, "a", "ws_show", {{"id", "w1"}}),
      call(5, "main", "ws_catalog_delete", {{"id", "w1"}}),
      // "main" alone holds A; "w2" alone holds B.
      call(6, "main", "ws_arrangement_put", {{"id", "A"}, {"entry", layout_main}}),
      call(7, "w2", "ws_arrangement_put", {{"id", "B"}, {"entry", layout_w2}}),
      call(8, "main", "ws_window_close"),
      call(9, "w2", "ws_window_close"),
      call(10, "main", "ws_load"),
      ctl(11, "close_window", "a"),
      call(12, "main", "ws_catalog_delete", {{"id", "w1"}}),
      call(13, "main", "ws_catalog_delete", {{"id", "A"}}),
      call(14, "main", "ws_catalog_delete", {{"id", "B"}}),
      call(15, "main", "ws_presence"),
  });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(err(run, 5), "workspace_shown_elsewhere: w1 is shown in window a");
  // A was held by main alone, so its layout is parked under "_closed". B was held by w2 alone and
  // passes to main, although main had closed its session one call earlier.
  json session = ok(run, 10)["session"];
  EXPECT_EQ(session["arrangements"]["A"], json({{"_closed", layout_main}}));
  EXPECT_EQ(session["arrangements"]["B"], json({{"main", layout_w2}}));
  // Deleting w1, then A, leaves B as the last workspace, which may not go.
  EXPECT_EQ(ok(run, 12)["order"], json::array({"A", "B"}));
  EXPECT_EQ(ok(run, 13)["order"], json::array({"B"}));
  EXPECT_EQ(err(run, 14), "the last workspace cannot be deleted");
  // The closed window's presence went with it, announced once.
  EXPECT_EQ(ok(run, 15), json::object());
  int presence_events = 0;
  // An event is delivered once to each open window, so the total depends on how many are open.
  // Counting just the copies for main gives one for each event.
  for (const auto& event : test::events_named(run, "workspaces:changed")) {
    bool seen_by_main = event["win"] == "main";
    if (seen_by_main && event["payload"] == json({{"origin", "a"}, {"presence", true}})) ++presence_events;
  }
  EXPECT_EQ(presence_events, 2);  // the show, then the close (each line is one window's copy)
}

// The calls are sent with empty arguments, so many of them may be refused. That does not matter
// here: what counts is that a refusal does not end in " not found", the ending used for names the
// router does not know.
TEST(WsHarness, EveryCommandIsRoutedAndUnknownNamesAreNot) {
  const char* names[] = {"ws_load",
                         "ws_init",
                         "ws_show",
                         "ws_report",
                         "ws_presence",
                         "ws_window_put",
                         "ws_catalog_load",
                         "ws_window_close",
                         "ws_catalog_patch",
                         "ws_catalog_order",
                         "ws_session_prune",
                         "ws_legacy_session",
                         "ws_catalog_create",
                         "ws_catalog_delete",
                         "ws_arrangement_put",
                         "ws_catalog_member_op",
                         "ws_catalog_last_used",
                         "ws_catalog_backfill_web_apps"};
  std::vector<std::string> input;
  int id = 0;
  // The ids follow the input: 1 to 18 are the known names and 19 to 22 the four that must fail.
  // Adding a name shifts the ids checked further down.
  for (const char* name : names) input.push_back(call(++id, "main", name));
  // These come close to real names: the bare prefix, and two spellings that differ from ws_load in
  // case. Matching must be exact.
  for (const char* name : {"ws_nonexistent", "ws_", "WS_LOAD", "ws_Load"}) input.push_back(call(++id, "main", name));
  auto run = test::run_harness(input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (int i = 1; i <= 18; ++i) {
    auto answer = test::answer_of(run, i);
    ASSERT_TRUE(answer) << names[i - 1];
    // value() falls back to an empty text when the answer has no "err", so a successful command
    // passes as well.
    EXPECT_FALSE(answer->value("err", "").ends_with(" not found")) << names[i - 1] << ": " << answer->dump();
  }
  EXPECT_EQ(err(run, 19), "Command ws_nonexistent not found");
  EXPECT_EQ(err(run, 20), "Command ws_ not found");
  EXPECT_EQ(err(run, 21), "Command WS_LOAD not found");
  EXPECT_EQ(err(run, 22), "Command ws_Load not found");
}

}  // namespace
}  // namespace q7
