// Permission requests, profiles and clearing a session's data.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "browser/address/address.h"
#include "browser/agent/agent.h"
#include "browser/data/tab_files.h"
#include "browser/engine/frame_table.h"
#include "browser/engine_fixture.h"
#include "core/clock.h"
#include "util/files.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each request kind here walks one path: the host asks, the engine answers at once from what is
// stored, and an undecided request is denied while a question goes out as an event. A later
// browser_permission_answer changes what the next request gets, so the order of the steps below
// matters.
TEST_F(BrowserEngineTest, PermissionRequestsAskOnceAndAnswersDecideTheNextOnes) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // The request runs on the loop, as a call from the host would, and sync hands its return value
  // back to the test thread.
  auto ask = [&](const char* kind) {
    return loop_.sync([&] { return area_.engine->permission_requested(tab.id, kind); });
  };
  // Reads the state an origin has within this tab without making a request. The origin is passed
  // in, so a frame's origin can be queried while the tab shows another page.
  auto look = [&](const char* origin, const char* kind) {
    return loop_.sync([&] { return area_.engine->permission_state(tab.id, origin, kind); });
  };
  // Compared as text, so the expectations below fix the order of the rows and of the keys in each
  // row.
  auto listing = [&] {
    return answer_to_text(call("browser_permissions", {{"session", {{"kind", "profile"}, {"id", "default"}}}}).value());
  };
  const std::string top = "http://127.0.0.1:9";

  // Nothing is decided yet, so both requests are refused immediately instead of waiting for the
  // user. The second one must not raise a second question, which the event count below confirms.
  EXPECT_EQ(ask("notifications"), PermissionAnswer::kDeny);
  EXPECT_EQ(ask("notifications"), PermissionAnswer::kDeny);
  auto question = events_->wait_for("browser:permission", [](const std::string&) { return true; });
  ASSERT_TRUE(question);
  // The page itself asked, so top is null; it carries an origin only when a sub-frame of another
  // origin asks.
  EXPECT_EQ(
      *question,
      R"({"tab":")" + tab.id +
          R"(","origin":"http://127.0.0.1:9","top":null,"kind":"notifications","session":{"kind":"profile","id":"default"}})");
  EXPECT_EQ(events_->count("browser:permission"), 1u);
  EXPECT_EQ(ask("pointer-lock"), PermissionAnswer::kEngineDefault);
  EXPECT_EQ(ask("other"), PermissionAnswer::kDeny);
  // The refusals above were provisional: with no answer stored, the state is still prompt rather
  // than denied.
  EXPECT_EQ(look(top.c_str(), "notifications"), PermissionState::kPrompt);

  // With remember left out the answer is kept: it serves later requests, shows in the state and is
  // written to permissions.json.
  ASSERT_TRUE(call("browser_permission_answer",
                   {{"tab", tab.id}, {"origin", top}, {"kind", "notifications"}, {"allow", true}}));
  EXPECT_EQ(ask("notifications"), PermissionAnswer::kAllow);
  EXPECT_EQ(look(top.c_str(), "notifications"), PermissionState::kGranted);
  EXPECT_TRUE(has(read_file(base_.path() / "browser/permissions.json").value_or(""), "notifications"));
  // The page had already been refused when the allow came, and the tab's reload gives it a new
  // start with the permission.
  EXPECT_GE(std::ranges::count(host_.calls(), "go " + tab.id + " reload"), 1);

  // An allow not to remember serves the next request only and is never written.
  ASSERT_TRUE(call("browser_permission_answer",
                   {{"tab", tab.id}, {"origin", top}, {"kind", "geolocation"}, {"allow", true}, {"remember", false}}));
  // The first request uses the one-time allow up; the second finds nothing stored and falls back
  // to the refusal.
  EXPECT_EQ(ask("geolocation"), PermissionAnswer::kAllow);
  EXPECT_EQ(ask("geolocation"), PermissionAnswer::kDeny);
  EXPECT_FALSE(has(read_file(base_.path() / "browser/permissions.json").value_or(""), "geolocation"));
  ASSERT_TRUE(call("browser_permission_answer",
                   {{"tab", tab.id}, {"origin", top}, {"kind", "midi"}, {"allow", false}, {"remember", false}}));
  // Neither the one-time geolocation allow nor the unremembered midi refusal appears, so the
  // remembered notifications row stands alone.
  EXPECT_EQ(listing(), R"([{"origin":"http://127.0.0.1:9","kind":"notifications","allow":true}])");

  // A sub-frame's hint keys its request apart; the top page's own origin in a hint changes nothing.
  auto nonce = *area_.engine->TEST_nonce(tab.id);
  // Posts what a sub-frame's helper sends before a capture request. It is signed with a secret
  // derived from the tab's nonce, not with the nonce itself. Video without audio matches the
  // camera requests that follow. The empty sync afterwards lets work already queued on the loop
  // finish before the test asks.
  auto hint = [&](const std::string& origin) {
    Json message = {
        {"t", "permHint"}, {"n", frame_helper_secret(nonce)}, {"origin", origin}, {"audio", false}, {"video", true}};
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(message), false); });
    loop_.sync([] {});
  };
  // Port 8 against the page's port 9 is enough to make this another origin.
  hint("http://127.0.0.1:8");
  // The frame's first request can come seconds later (the engine lists the capture devices first): still the frame's.
  TEST_advance_clock(std::chrono::seconds(5));
  EXPECT_EQ(ask("camera"), PermissionAnswer::kDeny);
  EXPECT_TRUE(events_->wait_for("browser:permission", [](const std::string& p) {
    return has(p, R"("origin":"http://127.0.0.1:8","top":"http://127.0.0.1:9","kind":"camera")");
  }));
  // This hint replaces the frame's: the next camera request belongs to the page again, so its
  // question has a null top.
  hint(top);
  EXPECT_EQ(ask("camera"), PermissionAnswer::kDeny);
  EXPECT_TRUE(events_->wait_for("browser:permission", [](const std::string& p) {
    return has(p, R"("origin":"http://127.0.0.1:9","top":null,"kind":"camera")");
  }));
  // Both origin and top are needed to name a frame's decision; the origin alone would mean the
  // page at that address.
  ASSERT_TRUE(
      call("browser_permission_answer",
           {{"tab", tab.id}, {"origin", "http://127.0.0.1:8"}, {"top", top}, {"kind", "camera"}, {"allow", true}}));
  // One answer yields two camera rows: the frame's, keyed as "frame in top", and one for the top
  // page, which was never answered separately. Rows are ordered by origin and then by kind.
  EXPECT_EQ(listing(), R"([{"origin":"http://127.0.0.1:8 in http://127.0.0.1:9","kind":"camera","allow":true},)"
                       R"({"origin":"http://127.0.0.1:9","kind":"camera","allow":true},)"
                       R"({"origin":"http://127.0.0.1:9","kind":"notifications","allow":true}])");
  EXPECT_EQ(look("http://127.0.0.1:8", "camera"), PermissionState::kGranted);
  // The allow covers the frame's origin and its top page, not another frame origin inside the same
  // page.
  EXPECT_EQ(look("http://127.0.0.1:7", "camera"), PermissionState::kPrompt);

  // The tab and origin are valid here, so the kind alone causes the refusal; the next call swaps
  // that round with a good kind and an unknown tab.
  EXPECT_EQ(call("browser_permission_answer", {{"tab", tab.id}, {"origin", top}, {"kind", "autoplay"}, {"allow", true}})
                .error(),
            "unknown permission autoplay");
  EXPECT_EQ(
      call("browser_permission_answer", {{"tab", "bt0"}, {"origin", top}, {"kind", "camera"}, {"allow", true}}).error(),
      "no tab bt0");
  // The reset takes the whole session, so frame and page decisions go together and the listing is
  // empty.
  ASSERT_TRUE(call("browser_permissions_reset", {{"session", {{"kind", "profile"}, {"id", "default"}}}}));
  EXPECT_EQ(listing(), "[]");
  EXPECT_EQ(call("browser_permissions", Json::object()).error(),
            "invalid args `session` for command `browser_permissions`: command browser_permissions missing required "
            "key session");
}

// ---- Profiles and session data ----

TEST_F(BrowserEngineTest, ProfilesChangeAndARemovalTakesTabsHistoryAndDataAlong) {
  // The default profile is the only one at this point, and one must remain.
  EXPECT_EQ(call("browser_profile_remove", {{"id", "default"}}).error(), "the last profile cannot be deleted");
  // The name is trimmed and, as no color is passed, the engine picks one.
  auto added = call("browser_profile_add", {{"name", "  Work  "}});
  ASSERT_TRUE(added);
  auto work = Json::parse(answer_to_text(*added));
  EXPECT_EQ(work["name"], "Work");
  EXPECT_EQ(work["color"], "#2fb67c");
  std::string id = work["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("p[0-9a-f]{16}")));
  // The short three-digit form is refused, although it is valid in CSS.
  EXPECT_EQ(call("browser_profile_add", {{"name", "X"}, {"color", "#abc"}}).error(), "a profile color is #rrggbb");
  EXPECT_EQ(call("browser_profile_rename", {{"id", "nope"}, {"name", "Y"}}).error(), "no such profile");
  ASSERT_TRUE(call("browser_profile_rename", {{"id", id}, {"name", "Job"}}));
  // The new profile becomes the default on purpose: its removal later has to pass that role to a
  // profile that remains.
  ASSERT_TRUE(call("browser_profile_default", {{"id", id}}));
  EXPECT_TRUE(has(read_file(base_.path() / "browser/profiles.json").value_or(""), R"("defaultProfile": ")" + id));

  // The kept tab lives in the default profile and is the control: the removal must leave it open.
  auto kept = open("http://127.0.0.1:9/kept.html", {{"session", {{"kind", "profile"}, {"id", "default"}}}});
  auto tab = open("http://127.0.0.1:9/a.html", {{"session", {{"kind", "profile"}, {"id", id}}}});
  ASSERT_TRUE(loaded(tab.id));
  ASSERT_TRUE(loaded(kept.id));
  // Both paths come from the spec the host received for the tab's view. They are copied now,
  // because the removal closes the tab.
  auto folder = loop_.sync([&] { return host_.TEST_spec(tab.id); })->data_folder;
  auto cache = loop_.sync([&] { return host_.TEST_spec(tab.id); })->cache_folder;
  // The test puts the data folder and a cache file on disk itself, so their absence afterwards
  // proves a deletion.
  ASSERT_TRUE(make_directories(folder));
  ASSERT_TRUE(atomic_write_file(cache / "cached-address", "https://private.test/report"));
  auto history = base_.path() / "browser/history" / (id + ".json");
  // History is written some time after the page loads, so this polls for up to five seconds (500
  // times 10 ms).
  for (int i = 0; i < 500 && !fs::exists(history); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(history));
  // A closed tab of the profile keeps its address on disk for reopening, until the profile goes.
  auto closed = open("http://127.0.0.1:9/closed.html", {{"session", {{"kind", "profile"}, {"id", id}}}});
  ASSERT_TRUE(loaded(closed.id));
  ASSERT_TRUE(call("browser_tab_close", {{"id", closed.id}}));
  auto tabstate = base_.path() / "browser/tabstate";
  ASSERT_TRUE(fs::exists(tabstate / (closed.id + ".json")));
  ASSERT_TRUE(fs::exists(tabstate / (closed.id + ".state")));
  // A second control, this time for files: a closed tab of the default profile, whose record must
  // survive the removal.
  auto kept_closed =
      open("http://127.0.0.1:9/kept-closed.html", {{"session", {{"kind", "profile"}, {"id", "default"}}}});
  ASSERT_TRUE(loaded(kept_closed.id));
  ASSERT_TRUE(call("browser_tab_close", {{"id", kept_closed.id}}));

  // A refused removal closes nothing.
  EXPECT_EQ(call("browser_profile_remove", {{"id", "nope"}}).error(), "no such profile");
  EXPECT_TRUE(area_.engine->tab_info(tab.id));
  // One call has to close the profile's open tab and delete its history, data folder, cache and
  // closed-tab records.
  ASSERT_TRUE(call("browser_profile_remove", {{"id", id}}));
  EXPECT_FALSE(area_.engine->tab_info(tab.id));
  EXPECT_TRUE(area_.engine->tab_info(kept.id));
  EXPECT_FALSE(fs::exists(history));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(cache)) << "the web cache goes with the profile";
  // The tab that was open is checked as well: being closed by the removal must not leave a record
  // for reopening, as an ordinary close does.
  for (const auto& gone : {closed.id, tab.id}) {
    EXPECT_FALSE(fs::exists(tabstate / (gone + ".json"))) << gone;
    EXPECT_FALSE(fs::exists(tabstate / (gone + ".state"))) << gone;
  }
  EXPECT_TRUE(fs::exists(tabstate / (kept_closed.id + ".json"))) << "other profiles' closed tabs stay";
  EXPECT_TRUE(has(read_file(base_.path() / "browser/profiles.json").value_or(""), R"("defaultProfile": "default")"));
  // Four changes succeeded: add, rename, default and remove. Each announces the profiles at least
  // once.
  EXPECT_GE(events_->count("browser:profiles"), 4u);
}

// What a removed web app leaves: the closed pages of its session go, its store only once no tab uses it.
TEST_F(BrowserEngineTest, ASessionsStoreDropsOnlyWithoutTabsAndItsClosedPagesGo) {
  auto added = call("browser_profile_add", {{"name", "Work"}});
  ASSERT_TRUE(added);
  std::string id = Json::parse(answer_to_text(*added))["id"];
  Json args = {{"session", {{"kind", "profile"}, {"id", id}}}};
  auto open_tab = open("http://127.0.0.1:9/open.html", args);
  auto closed = open("http://127.0.0.1:9/closed.html", args);
  ASSERT_TRUE(loaded(open_tab.id));
  ASSERT_TRUE(loaded(closed.id));
  ASSERT_TRUE(call("browser_tab_close", {{"id", closed.id}}));
  auto closed_record = base_.path() / "browser/tabstate" / (closed.id + ".json");
  ASSERT_TRUE(fs::exists(closed_record));

  auto& profiles = area_.engine->profiles();
  auto session = SessionSpec::profile(id);
  // Forgetting the closed pages works while another tab of the session is open; dropping the store
  // right after is refused for that very tab.
  profiles.forget_session_pages(session);
  EXPECT_FALSE(fs::exists(closed_record));
  EXPECT_EQ(profiles.drop_session_store(session).error(), "the session is still in use");
  // Taken while the tab is open, since the key comes from the spec of its view and later
  // identifies the drop in the host's calls.
  auto key = loop_.sync([&] { return host_.TEST_spec(open_tab.id); })->store.key;
  ASSERT_TRUE(call("browser_tab_close", {{"id", open_tab.id}}));
  // Counted after the close, so the difference of one below belongs to the explicit drop.
  auto drops = std::ranges::count(host_.calls(), "drop_store " + key);
  ASSERT_TRUE(profiles.drop_session_store(session));
  EXPECT_EQ(std::ranges::count(host_.calls(), "drop_store " + key), drops + 1);
}

TEST_F(BrowserEngineTest, ATabOpenedWithoutASessionTakesItsWindowsWorkspaceProfile) {
  auto added = call("browser_profile_add", {{"name", "Work"}});
  ASSERT_TRUE(added);
  std::string work = Json::parse(answer_to_text(*added))["id"];
  {
    // The mutex guards the fixture's window-to-profile map; the braces release it before any tab
    // is opened.
    std::lock_guard lock(figures_mutex_);
    window_profiles_ = {{"w2", work}, {"main", "gone"}};
  }
  // Takes args by value because it adds the url. A failed open returns a null Json, so the
  // comparison fails instead of parsing an answer that is not there.
  auto session_of = [&](const std::string& window, Json args) {
    args["url"] = "http://127.0.0.1:9/p.html";
    auto answer = call("browser_tab_open", {{"args", args}}, window);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? Json::parse(answer_to_text(*answer))["session"] : Json();
  };
  EXPECT_EQ(session_of("w2", Json::object()), Json({{"kind", "profile"}, {"id", work}}));
  // A workspace profile that no longer exists leaves the default one; a session asked for comes first.
  EXPECT_EQ(session_of("main", Json::object()), Json({{"kind", "profile"}, {"id", "default"}}));
  EXPECT_EQ(session_of("w2", {{"session", {{"kind", "profile"}, {"id", "default"}}}}),
            Json({{"kind", "profile"}, {"id", "default"}}));
}

TEST_F(BrowserEngineTest, ClearingASessionForgetsItsDecisionsAndReloadsItsTabs) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // A remembered refusal counts as a decision too, and gives the clear something to forget.
  ASSERT_TRUE(call("browser_permission_answer",
                   {{"tab", tab.id}, {"origin", "http://127.0.0.1:9"}, {"kind", "camera"}, {"allow", false}}));
  Json profile = {{"kind", "profile"}, {"id", "default"}};
  // Taken between the answer and the clear, so the extra reload can only be the clear's.
  auto reloads = std::ranges::count(host_.calls(), "go " + tab.id + " reload");
  // The answer matches the tabs reloaded: 1 with this tab open, and 0 further down once it is
  // closed.
  EXPECT_EQ(answer_to_text(call("browser_clear", {{"session", profile}}).value()), "1");
  EXPECT_EQ(std::ranges::count(host_.calls(), "go " + tab.id + " reload"), reloads + 1);
  EXPECT_EQ(answer_to_text(call("browser_permissions", {{"session", profile}}).value()), "[]");

  auto folder = loop_.sync([&] { return host_.TEST_spec(tab.id); })->data_folder;
  auto cache = loop_.sync([&] { return host_.TEST_spec(tab.id); })->cache_folder;
  ASSERT_TRUE(make_directories(folder));
  ASSERT_TRUE(atomic_write_file(cache / "cached-address", "https://private.test/report"));
  ASSERT_TRUE(call("browser_tab_close", {{"id", tab.id}}));
  // With no tab left in the session there is nothing to reload, and the data and cache folders are
  // removed from disk.
  EXPECT_EQ(answer_to_text(call("browser_clear", {{"session", profile}}).value()), "0");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_EQ(answer_to_text(call("browser_clear", {{"session", {{"kind", "clean"}}}}).value()), "0");
}

// ---- Links and new windows ----

}  // namespace
}  // namespace q7::browser
