// The "ws_" commands as the interface calls them, with the events they send.
#include <gtest/gtest.h>

#include "workspaces/catalog.h"
#include "ws_fixture.h"

namespace q7::ws {
namespace {

using namespace q7::ws::test;
namespace fs = std::filesystem;

// Payload of a catalogue change: the label of the window whose command caused it, and the revision
// after the change. The origin is empty when no window asked for it, as when a browser profile is
// forgotten.
Json changed_event(const char* origin, uint64_t rev) { return {{"origin", origin}, {"rev", rev}}; }
// Presence changes carry a flag in place of a revision. They leave the stored catalogue alone, so
// there is no new revision to report.
Json presence_event(const char* origin) { return {{"origin", origin}, {"presence", true}}; }

// The names are compared as a vector, so their order in the table counts as well as the set. They
// run from shortest to longest; a new command has to be added here at the same position as in the
// table.
TEST(WsCommands, TableHoldsExactlyTheEighteenNames) {
  WsHarness ws;
  std::vector<std::string> names;
  for (const auto& command : ws.table()) names.push_back(command.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "ws_load", "ws_init", "ws_show", "ws_report", "ws_presence", "ws_window_put", "ws_catalog_load",
                       "ws_window_close", "ws_catalog_patch", "ws_catalog_order", "ws_session_prune",
                       "ws_legacy_session", "ws_catalog_create", "ws_catalog_delete", "ws_arrangement_put",
                       "ws_catalog_member_op", "ws_catalog_last_used", "ws_catalog_backfill_web_apps"}));
  EXPECT_EQ(ws.err("main", "ws_nonexistent"), "Command ws_nonexistent not found");
}

TEST(WsCommands, CreateAnnouncesTheNewRevision) {
  WsHarness ws;
  // Before a catalogue exists, create is refused, while ws_catalog_load answers null without an
  // error.
  EXPECT_EQ(ws.err("main", "ws_catalog_create", {{"entry", {{"id", "w1"}, {"name", "Work"}}}}),
            "workspaces are not initialized");
  EXPECT_EQ(ws.ok("main", "ws_catalog_load"), Json(nullptr));

  // The catalogue given to ws_init brings its own revision: it starts at 6, the event reports 6,
  // and the create below makes it 7.
  Json init = ws.ok("main", "ws_init", {{"catalog", catalog_of({"w0"}, 6)}, {"session", Json::object()}});
  EXPECT_EQ(init["created"], true);
  // ws.events() hands over what was sent since the previous call, so each count in these tests
  // covers just the steps after the last one.
  auto events = ws.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, changed_event("main", 6));

  // Create trims the name, fills in empty projects and webApps, and drops the browserProfile given
  // with the entry. A profile is set by a later patch instead.
  Json catalog =
      ws.ok("w2", "ws_catalog_create", {{"entry", {{"id", "w1"}, {"name", " Work  "}, {"browserProfile", "p"}}}});
  EXPECT_EQ(catalog["items"]["w1"], Json::parse(R"({"name":"Work","projects":[],"webApps":[]})"));
  EXPECT_EQ(catalog["order"], Json::array({"w0", "w1"}));
  EXPECT_EQ(catalog["rev"], 7);
  // The answer is the whole catalogue as it was written, so the caller needs no second read to
  // catch up.
  EXPECT_EQ(stored("workspaces"), catalog);
  events = ws.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "workspaces:changed");
  EXPECT_EQ(events[0].payload, changed_event("w2", 7));

  struct Refusal {
    Json entry;
    std::string want;
  };
  // Several entries have two faults, which fixes the order of the checks. The taken id w1 is
  // reported before its numeric name, and the bad projects list before the bad webApps. A non-text
  // id counts as missing, whereas an empty text counts as an invalid id.
  const Refusal refusals[] = {
      {{{"id", "w9"}, {"name", std::string(81, 'n')}}, "workspace name is too long"},
      {{{"id", "w9"}, {"name", "x"}, {"color", "#00ff0"}}, "invalid workspace color: #00ff0"},
      {{{"id", "w1"}, {"name", 5}}, "workspace exists: w1"},
      {{{"id", 7}, {"name", "x"}}, "workspace id missing"},
      {{{"id", ""}, {"name", "x"}}, "invalid workspace id: "},
      {{{"id", "w9"}, {"name", "x"}, {"projects", {"a", 1}}, {"webApps", 3}}, "projects must be a list of strings"},
      {"text", "workspace entry must be an object"},
  };
  for (const auto& r : refusals) EXPECT_EQ(ws.err("main", "ws_catalog_create", {{"entry", r.entry}}), r.want);
  // A refused create must leave no trace: no event goes out and the stored revision is still 7.
  EXPECT_TRUE(ws.events().empty());
  EXPECT_EQ(stored("workspaces")["rev"], 7);
  // An absent `entry` gets a different message from an entry of the wrong type, which is refused
  // above with "workspace entry must be an object".
  EXPECT_EQ(ws.err("main", "ws_catalog_create"),
            "invalid args `entry` for command `ws_catalog_create`: command ws_catalog_create missing required key "
            "entry");
}

TEST(WsCommands, EditsWithoutCatalogueAreRefused) {
  WsHarness ws;
  // The empty patch and the empty op show that the catalogue is looked for first. With a catalogue
  // present, the patch would succeed without a change and the op would be refused for its kind.
  const std::pair<const char*, Json> calls[] = {
      {"ws_catalog_patch", {{"id", "a"}, {"patch", Json::object()}}},
      {"ws_catalog_last_used", {{"id", "a"}}},
      {"ws_catalog_delete", {{"id", "a"}}},
      {"ws_catalog_order", {{"ids", Json::array()}}},
      {"ws_catalog_member_op", {{"id", "a"}, {"op", Json::object()}}},
      {"ws_catalog_backfill_web_apps", {{"installed", Json::array()}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(ws.err("main", name, args), "workspaces are not initialized");
  // The failed delete gave the id back: showing it is refused only because the catalogue lacks it.
  EXPECT_TRUE(ws.state().removed_ids.empty());
}

TEST(WsCommands, PatchAndLastUsed) {
  WsHarness ws;
  store("workspaces", catalog_of({"a", "b"}, 1));
  // An empty patch succeeds but is no change, so the revision stays at 1.
  EXPECT_EQ(ws.ok("main", "ws_catalog_patch", {{"id", "a"}, {"patch", Json::object()}})["rev"], 1);
  // Neither foo nor bar may be patched, and the message names one of them: bar, the first in
  // alphabetical order, though foo is written first. The valid name beside them is not applied
  // either.
  EXPECT_EQ(ws.err("main", "ws_catalog_patch", {{"id", "a"}, {"patch", {{"name", "x"}, {"foo", 1}, {"bar", 2}}}}),
            "workspace patch may not change bar");
  // The patch is checked before the workspace is looked up: zz does not exist, yet the empty name
  // is what gets reported. The form of the id comes earlier still, so "a b" below wins over a
  // patch that is not an object.
  EXPECT_EQ(ws.err("main", "ws_catalog_patch", {{"id", "zz"}, {"patch", {{"name", ""}}}}),
            "workspace name must not be empty");
  EXPECT_EQ(ws.err("main", "ws_catalog_patch", {{"id", "a b"}, {"patch", "x"}}), "invalid workspace id: a b");
  // All four values share one message. The text of 41 characters fails here and one of 40 is
  // accepted below, so 40 is the longest allowed.
  for (const Json& bad : {Json(""), Json(std::string(41, 'p')), Json("p q"), Json(3)}) {
    EXPECT_EQ(ws.err("main", "ws_catalog_patch", {{"id", "a"}, {"patch", {{"browserProfile", bad}}}}),
              "invalid browser profile id");
  }
  // Three fields in one patch cost one revision, from 1 to 2. The name is trimmed, while the
  // colour keeps its mix of upper and lower case.
  Json patched = ws.ok(
      "main", "ws_catalog_patch",
      {{"id", "a"}, {"patch", {{"name", " A "}, {"color", "#A1b2C3"}, {"browserProfile", std::string(40, 'p')}}}});
  EXPECT_EQ(patched["items"]["a"]["name"], "A");
  EXPECT_EQ(patched["items"]["a"]["color"], "#A1b2C3");
  EXPECT_EQ(patched["rev"], 2);
  // Null clears the profile. Workspace b has none to clear, so this is no change and the revision
  // stays at 2.
  EXPECT_EQ(ws.ok("main", "ws_catalog_patch", {{"id", "b"}, {"patch", {{"browserProfile", nullptr}}}})["rev"], 2);

  // The first call records b and raises the revision to 3. Repeating it changes nothing, so the
  // second answer still says 3.
  EXPECT_EQ(ws.ok("main", "ws_catalog_last_used", {{"id", "b"}})["lastUsed"], "b");
  EXPECT_EQ(ws.ok("main", "ws_catalog_last_used", {{"id", "b"}})["rev"], 3);
  EXPECT_EQ(ws.err("main", "ws_catalog_last_used", {{"id", "c"}}), "unknown workspace: c");
  // The two events belong to the patch that changed a and the first lastUsed call. Calls without
  // an effect and refused calls send nothing.
  EXPECT_EQ(ws.events().size(), 2u);
}

TEST(WsCommands, DeleteRespectsOtherWindows) {
  WsHarness ws;
  Json catalog = catalog_of({"a", "b", "c"});
  catalog["lastUsed"] = "a";
  store("workspaces", catalog);
  store("workspace-session",
        {{"arrangements", {{"a", {{"main", Json::object()}}}, {"b", {{"main", Json::object()}}}}}});
  // Four windows show a. The asking window does not block its own delete, so "main" is missing
  // from the refusals below.
  ws.ok("main", "ws_show", {{"id", "a"}});
  ws.ok("sat", "ws_show", {{"id", "a"}, {"satellite", true}});
  ws.ok("z", "ws_show", {{"id", "a"}});
  ws.ok("y", "ws_show", {{"id", "a"}});
  // Discards the events of the setup so that the count after the delete starts from here.
  ws.events();

  // One blocking window is reported at a time. y comes before z although z showed a earlier, and
  // the satellite comes last and without its label, although "sat" sorts before both.
  EXPECT_EQ(ws.err("main", "ws_catalog_delete", {{"id", "a"}}), "workspace_shown_elsewhere: a is shown in window y");
  ws.close("y");
  EXPECT_EQ(ws.err("main", "ws_catalog_delete", {{"id", "a"}}), "workspace_shown_elsewhere: a is shown in window z");
  ws.close("z");
  EXPECT_EQ(ws.err("main", "ws_catalog_delete", {{"id", "a"}}),
            "workspace_shown_elsewhere: a is shown in a separate window");
  // Each refused delete has to take its mark on the id back; otherwise a could no longer be shown
  // although it still exists.
  EXPECT_TRUE(ws.state().removed_ids.empty());
  ws.ok("sat", "ws_show", {{"id", "b"}, {"satellite", true}});  // still mounts a, which does not block

  // Deleting also clears what pointed at a: the lastUsed entry and its arrangement in the session.
  // The arrangement of b must survive.
  Json after = ws.ok("main", "ws_catalog_delete", {{"id", "a"}});
  EXPECT_EQ(after["order"], Json::array({"b", "c"}));
  EXPECT_FALSE(after.contains("lastUsed"));
  EXPECT_EQ(stored("workspace-session")["arrangements"], Json({{"b", {{"main", Json::object()}}}}));
  auto events = ws.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload, changed_event("main", 2));
  // A window that has shown nothing so far cannot bring the deleted workspace back by asking for
  // it.
  EXPECT_EQ(ws.err("q", "ws_show", {{"id", "a"}}), "unknown workspace: a");

  // sat was showing b, so it has to close before b can be deleted.
  ws.close("sat");
  ws.ok("main", "ws_catalog_delete", {{"id", "b"}});
  EXPECT_EQ(ws.err("main", "ws_catalog_delete", {{"id", "c"}}), "the last workspace cannot be deleted");
  // The refusal for the last workspace must release c as well, which the successful show on the
  // next line confirms.
  EXPECT_FALSE(ws.state().removed_ids.contains("c"));
  EXPECT_EQ(ws.ok("main", "ws_show", {{"id", "c"}}), Json(nullptr));
}

TEST(WsCommands, DeleteWhoseSessionStepFailsStillAnnouncesTheChange) {
  WsHarness ws;
  store("workspaces", catalog_of({"a", "b"}));
  // A directory at the path of the file makes the read itself fail. Text that does not parse would
  // not do: a corrupt session is set aside and replaced by an empty one, so the delete would go
  // on.
  fs::create_directories(store_file("workspace-session"));  // unreadable session
  std::string error = ws.err("main", "ws_catalog_delete", {{"id", "a"}});
  EXPECT_TRUE(error.starts_with("cannot read workspace-session: ")) << error;
  // The catalogue is written before the session is touched, so the workspace is gone even though
  // the command answers with an error. Other windows must still hear of it, and the id stays
  // marked as removed, unlike after a refused delete.
  EXPECT_EQ(stored("workspaces")["order"], Json::array({"b"}));
  auto events = ws.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, changed_event("main", 2));
  EXPECT_TRUE(ws.state().removed_ids.contains("a"));
}

TEST(WsCommands, PresenceShowReportAndRollBack) {
  WsHarness ws;
  store("workspaces", catalog_of({"a", "b", "z"}));
  // Asking for presence does not register the asking window, so x gets an empty object.
  EXPECT_EQ(ws.ok("x", "ws_presence"), Json::object());

  // Each switch to a different workspace sends an event, three in all. Showing b again while it is
  // already shown sends none.
  ws.ok("main", "ws_show", {{"id", "b"}});
  ws.ok("main", "ws_show", {{"id", "a"}});
  ws.ok("main", "ws_show", {{"id", "b"}});
  EXPECT_EQ(ws.events().size(), 3u);
  ws.ok("main", "ws_show", {{"id", "b"}});
  EXPECT_TRUE(ws.events().empty());
  // mounted lists a workspace once, however often it was shown: b was shown three times and
  // appears a single time.
  EXPECT_EQ(ws.ok("x", "ws_presence")["main"]["mounted"], Json::array({"a", "b"}));

  // The snapshot is compared after three refused shows. It must match exactly, so a failed first
  // show may not leave an entry for "fresh" either.
  const Json before = ws.ok("x", "ws_presence");
  EXPECT_EQ(ws.err("main", "ws_show", {{"id", "nope"}}), "unknown workspace: nope");
  EXPECT_EQ(ws.err("fresh", "ws_show", {{"id", "nope"}}), "unknown workspace: nope");
  EXPECT_EQ(ws.err("main", "ws_show", {{"id", "a.b"}}), "invalid workspace id: a.b");
  EXPECT_EQ(ws.ok("x", "ws_presence"), before);
  EXPECT_TRUE(ws.events().empty());

  // The mounted list keeps the order of first appearance and drops the repeated b, the empty text
  // and the malformed id, giving b, a. From the activity, b is dropped because 3 is not an object,
  // and z because this window does not mount it.
  ws.ok("main", "ws_report",
        {{"mounted", {"b", "a", "b", "", "a b"}}, {"activity", {{"a", {{"n", 1}}}, {"z", {{"n", 2}}}, {"b", 3}}}});
  Json entry = ws.ok("x", "ws_presence")["main"];
  EXPECT_EQ(entry,
            Json({{"show", "b"}, {"mounted", {"b", "a"}}, {"activity", {{"a", {{"n", 1}}}}}, {"satellite", false}}));
  ws.ok("sat", "ws_show", {{"id", "a"}, {"satellite", true}});
  // A satellite keeps activity for a workspace it does not mount: z is stored here, while the same
  // entry was dropped for "main" above.
  ws.ok("sat", "ws_report", {{"mounted", {"a"}}, {"activity", {{"z", {{"n", 2}}}}}});
  EXPECT_EQ(ws.ok("x", "ws_presence")["sat"]["activity"], Json({{"z", {{"n", 2}}}}));
  // An unknown label and a null state both answer false, so a caller needs no check of its own
  // first.
  EXPECT_TRUE(ws_is_satellite_window(&ws.state(), "sat"));
  EXPECT_FALSE(ws_is_satellite_window(&ws.state(), "unknown"));
  EXPECT_FALSE(ws_is_satellite_window(nullptr, "sat"));
  ws.events();

  // A window may report before it has shown anything; its entry then has a null show. Null
  // activity is accepted too.
  ws.ok("r", "ws_report", {{"mounted", Json::array()}, {"activity", nullptr}});
  EXPECT_EQ(ws.ok("x", "ws_presence")["r"]["show"], Json(nullptr));
  // A report can arrive after its window has closed. It is answered without an error but must not
  // create the entry again, or presence would list a window that no longer exists.
  ws.close("gone");
  EXPECT_EQ(ws.ok("gone", "ws_report", {{"mounted", {"a"}}, {"activity", nullptr}}), Json(nullptr));
  EXPECT_FALSE(ws.ok("x", "ws_presence").contains("gone"));

  RecordingSink sink;
  // "never" has no presence entry, so its destruction is silent. Removing r changes what the other
  // windows see and sends one event, with the closed window's own label as origin.
  ws_window_destroyed(ws.state(), sink, "never");
  ws_window_destroyed(ws.state(), sink, "r");
  auto destroyed = sink.take();
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0].payload, presence_event("r"));
}

TEST(WsCommands, WindowsArrangementsAndPrune) {
  WsHarness ws;
  store("workspaces", catalog_of({"A"}));
  EXPECT_EQ(ws.ok("main", "ws_window_put", {{"entry", {{"workspace", "A"}}}}), Json(nullptr));
  EXPECT_EQ(ws.ok("w2", "ws_window_put", {{"entry", {{"workspace", "A"}}}}), Json(nullptr));
  // The adopted argument may be left out, as here, or be null, as in the next call.
  ws.ok("main", "ws_arrangement_put", {{"id", "A"}, {"entry", {{"m", 1}}}});
  ws.ok("w2", "ws_arrangement_put", {{"id", "A"}, {"entry", {{"w", 1}}}, {"adopted", nullptr}});
  EXPECT_EQ(ws.err("main", "ws_arrangement_put", {{"id", "A"}, {"entry", nullptr}}), "arrangement must be an object");

  // "main" closes while w2 still holds a layout: main's is dropped. Then w2 closes as the only holder.
  ws.ok("main", "ws_window_close");
  EXPECT_EQ(stored("workspace-session")["arrangements"]["A"], Json({{"w2", {{"w", 1}}}}));
  // main has already closed, yet w2's layout is handed to it. The next close of main then finds
  // main as the sole holder and parks the same layout under "_closed", so it outlives both
  // windows.
  ws.ok("w2", "ws_window_close");
  EXPECT_EQ(stored("workspace-session")["arrangements"]["A"], Json({{"main", {{"w", 1}}}}));
  ws.ok("main", "ws_window_close");
  EXPECT_EQ(stored("workspace-session")["arrangements"]["A"], Json({{"_closed", {{"w", 1}}}}));
  // Prune answers whether it removed something. The parked layout belongs to a workspace that
  // exists, so it is kept and the answer is false.
  EXPECT_EQ(ws.ok("main", "ws_session_prune"), false);
  // Window entries, arrangements and closing are written to the session without an event; no call
  // in this test so far has announced anything.
  EXPECT_TRUE(ws.events().empty());

  // The older session store is passed on in whatever shape it has, here an array of mixed values.
  // Text that does not parse is answered with null, not with an error.
  store("session", Json::array({1, "two"}));
  EXPECT_EQ(ws.ok("main", "ws_legacy_session"), Json::array({1, "two"}));
  store_text("session", "not json");
  EXPECT_EQ(ws.ok("main", "ws_legacy_session"), Json(nullptr));
}

TEST(WsCommands, InitAfterCorruptStart) {
  WsHarness ws;
  store_text("workspaces", "{broken");
  store_text("workspace-session", "{broken");
  Json loaded = ws.ok("main", "ws_load");
  EXPECT_EQ(loaded["catalog"], Json(nullptr));
  // The session is set aside by the first read; the catalogue waits for start-up.
  EXPECT_EQ(loaded["sessionUnreadable"], true);
  EXPECT_TRUE(loaded["keptAside"][0].get<std::string>().starts_with("workspace-session.corrupt-"));
  const Json args = {{"catalog", catalog_of({"w1"})}, {"session", Json::object()}};
  // Start-up moves the broken catalogue aside and creates a new one. It does not report the
  // session as unreadable, because ws_load has already moved that file away.
  Json first = ws.ok("main", "ws_init", args);
  EXPECT_EQ(first["created"], true);
  EXPECT_EQ(first["catalogUnreadable"], true);
  EXPECT_FALSE(first.contains("sessionUnreadable"));
  ASSERT_EQ(first["keptAside"].size(), 1u);
  EXPECT_TRUE(first["keptAside"][0].get<std::string>().starts_with("workspaces.corrupt-"));
  // A second window starting with the same arguments gets the existing catalogue. Files set aside
  // earlier are not reported again, and a single event covers both calls.
  Json second = ws.ok("w2", "ws_init", args);
  EXPECT_EQ(second["created"], false);
  EXPECT_FALSE(second.contains("keptAside"));
  EXPECT_EQ(ws.events().size(), 1u);
}

TEST(WsCommands, BrowserProfileLink) {
  WsHarness ws;
  Json catalog = catalog_of({"w1", "w2", "w3"}, 4);
  catalog["items"]["w1"]["browserProfile"] = "p2";
  catalog["items"]["w2"]["browserProfile"] = "p1";
  catalog["items"]["w3"]["browserProfile"] = "p2";
  store("workspaces", catalog);
  // A window that shows nothing has no workspace to take a profile from.
  EXPECT_EQ(workspace_browser_profile(&ws.state(), "main"), std::nullopt);
  ws.ok("main", "ws_show", {{"id", "w1"}});
  EXPECT_EQ(workspace_browser_profile(&ws.state(), "main"), "p2");
  EXPECT_EQ(workspace_browser_profile(nullptr, "main"), std::nullopt);

  RecordingSink sink;
  // Both workspaces linked to p2 are cleared in one write: the revision goes from 4 to 5 and one
  // event is sent, not one for each workspace. The link of w2 to p1 stays.
  forget_browser_profile(sink, "p2");
  Json after = stored("workspaces");
  EXPECT_FALSE(after["items"]["w1"].contains("browserProfile"));
  EXPECT_FALSE(after["items"]["w3"].contains("browserProfile"));
  EXPECT_EQ(after["items"]["w2"]["browserProfile"], "p1");
  auto events = sink.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, changed_event("", 5));
  // main still shows w1, so the lookup must follow the stored catalogue and not a profile
  // remembered at the time of the show.
  EXPECT_EQ(workspace_browser_profile(&ws.state(), "main"), std::nullopt);
  // Nothing links to p2 any more, so the second call sends no event.
  forget_browser_profile(sink, "p2");
  EXPECT_TRUE(sink.take().empty());
}

}  // namespace
}  // namespace q7::ws
