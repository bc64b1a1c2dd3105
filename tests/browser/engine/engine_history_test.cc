// Page calls in frames and worlds, history records, and the network log agents read.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "browser/address/address.h"
#include "browser/agent/agent.h"
#include "browser/data/tab_files.h"
#include "browser/engine_fixture.h"
#include "core/clock.h"
#include "support/held_file.h"
#include "util/files.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(BrowserEngineTest, PageCallsInFramesAndWorlds) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // One request is changed step by step and keeps its earlier settings, so the errors below also
  // show which check comes first.
  PageCallRequest request{.tab = tab.id,
                          .timeout = 5s,
                          .kind = {.kind = PageCallKind::Kind::kAgentOp, .op = "snapshot", .args = {{"max", 3}}}};
  auto agent = area_.engine->calls().page_call_in_frame(request);
  ASSERT_TRUE(agent) << agent.error();
  // An agent operation travels as the page call agent, with its own name and arguments packed one
  // level deeper.
  EXPECT_EQ(*agent, Json::parse(R"({"op":"agent","args":{"args":{"max":3},"op":"snapshot"}})"));

  request.kind.kind = PageCallKind::Kind::kEval;
  EXPECT_EQ(area_.engine->calls().page_call_in_frame(request).error(),
            "eval in a frame: frames are not available in this version of q7");
  request.kind.kind = PageCallKind::Kind::kContentWorld;
  EXPECT_EQ(area_.engine->calls().page_call_in_frame(request).error(),
            "this is not available in this version of q7 (it runs in q7's own content world)");
  // The kind is still the one refused above, yet the error is now about the frame: a named frame
  // is looked up before the kind is judged.
  request.frame.frame = 2;
  EXPECT_EQ(area_.engine->calls().page_call_in_frame(request).error(), "frame f2 is gone — take a new snapshot");
  // A frame the page reported is another site's: known, and refused as such.
  Json frames = Json::array();
  for (const char* ref : {"e3", "e5"}) frames.push_back({{"ref", ref}, {"probe", "p"}, {"src", "https://ad.example/"}});
  EXPECT_EQ(area_.engine->frames()
                .record_reported_frames(tab.id, std::nullopt, Json{{"doc", "d"}, {"frames", frames}})
                .size(),
            2u);
  // The two reported frames make f2 known while f3 stays unknown, so the same request now gets a
  // different refusal.
  EXPECT_EQ(area_.engine->calls().page_call_in_frame(request).error(),
            "frames other than the page's own are not available in this version of q7");
  request.frame.frame = 3;
  EXPECT_EQ(area_.engine->calls().page_call_in_frame(request).error(), "frame f3 is gone — take a new snapshot");
  // Frame 3 is still set and still unknown; the pop-up error wins because the pop-up is looked up
  // first.
  request.popup = 1;
  EXPECT_EQ(area_.engine->calls().page_call_in_frame(request).error(),
            "pop-up " + tab.id + ".popup1 is closed — browser.tabs lists each tab's open pop-ups");

  // The thunk goes into the call line as a script object, not as JSON.
  (void)area_.engine->calls().page_eval_thunk(tab.id, "document.title", true, 1s);
  EXPECT_TRUE(std::ranges::any_of(host_.calls(), [](const std::string& c) {
    return has(c, R"("evalThunk", {thunk:function(){return (document.title)") && has(c, "guard:true}");
  }));
}

TEST_F(BrowserEngineTest, HistoryRecordsVisitsSavesAndUndoesDeletion) {
  auto a = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(a.id));
  auto b = open("http://127.0.0.1:9/b.html");
  ASSERT_TRUE(loaded(b.id));
  // An agent's own tab leaves no trace; typing the shown address again is a typed visit.
  auto agent = open("http://127.0.0.1:9/agent.html", {{"openedBy", "agent"}});
  ASSERT_TRUE(loaded(agent.id));
  ASSERT_TRUE(call("browser_navigate", {{"id", b.id}, {"input", "http://127.0.0.1:9/b.html"}}));
  auto list = [&] { return call("browser_history", {{"query", Json::object()}}).value(); };
  // Visits may reach the list after the commands return, so it is polled for about 1 s. It has a
  // row for each visit: one for a and two for b.
  for (int i = 0; i < 100 && list()["visits"].size() < 3; ++i) std::this_thread::sleep_for(10ms);
  auto before = list();
  ASSERT_EQ(before["visits"].size(), 3u) << answer_to_text(before);
  EXPECT_EQ(before["profile"].get<std::string>(), "default");
  EXPECT_EQ(before["visits"][0]["url"], "http://127.0.0.1:9/b.html");
  EXPECT_EQ(before["visits"][0]["title"], "b");
  // These counts belong to the address, not to the row: b was visited twice, and once by typing.
  EXPECT_EQ(before["visits"][0]["visits"], 2);
  EXPECT_EQ(before["visits"][0]["typed"], 1);
  // The two first visits may share a millisecond, so their order is not fixed.
  auto visit_of_a =
      std::ranges::find_if(before["visits"], [](const Json& v) { return v["url"] == "http://127.0.0.1:9/a.html"; });
  ASSERT_NE(visit_of_a, before["visits"].end());
  EXPECT_EQ((*visit_of_a)["title"], "a");

  // The capital B still finds b.html. The inline text leaves out the scheme, and only the start of
  // the answer is compared, so further items are free to differ.
  auto suggest = call("browser_history_suggest", {{"input", "127.0.0.1:9/B"}});
  ASSERT_TRUE(suggest);
  EXPECT_TRUE(answer_to_text(*suggest).starts_with(
      R"({"inline":{"text":"127.0.0.1:9/b.html","url":"http://127.0.0.1:9/b.html"},"items":[{"url":"http://127.0.0.1:9/b.html")"))
      << answer_to_text(*suggest);

  auto file = base_.path() / "browser/history/default.json";
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An empty removal is refused, not read as a wish to delete everything.
  EXPECT_EQ(call("browser_history_delete", {{"removal", Json::object()}}).error(),
            "say what to delete: urls, site, from / to, or all: true");
  EXPECT_EQ(call("browser_history", {{"profile", "nope"}, {"query", Json::object()}}).error(),
            "no browser profile nope — list them with browser.profiles");
  auto removed = call("browser_history_delete", {{"removal", {{"site", "127.0.0.1"}}}});
  ASSERT_TRUE(removed);
  auto removed_json = Json::parse(answer_to_text(*removed));
  // The site matches without its port, and the count is of addresses: three listed visits make two
  // removed entries.
  EXPECT_EQ(removed_json["removed"], 2);
  EXPECT_TRUE(list()["visits"].empty());
  EXPECT_TRUE(
      events_->wait_for("browser:history", [](const std::string& p) { return p == R"({"profile":"default"})"; }));
  ASSERT_TRUE(call("browser_history_restore", {{"profile", ""}, {"entries", removed_json["entries"]}}));
  // The whole answer must match, so the restore has to bring back titles, visit counts and typed
  // counts as well as addresses.
  EXPECT_EQ(list(), before);
  // One event for the deletion and one for the restore; recording visits sends none under this
  // name.
  EXPECT_EQ(events_->count("browser:history"), 2u);
  // The restored history reaches the file at the next save.
  for (int i = 0; i < 500 && !has(read_file(file).value_or(""), "b.html"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_history_text(read_file(file).value(), 0).value().size(), 2u);
}

TEST_F(BrowserEngineTest, DelayedHistoryWriteOutlivesTheAreasHoldOnTheState) {
  auto a = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(a.id));
  auto file = base_.path() / "browser/history/default.json";
  for (int i = 0; i < 500 && !has(read_file(file).value_or(""), "a.html"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(has(read_file(file).value_or(""), "a.html"));
  // The deletion schedules a write; the area lets go of its state before it runs and the engine carries on.
  ASSERT_TRUE(call("browser_history_delete", {{"removal", {{"all", true}}}}));
  // A weak pointer watches the state without keeping it alive, so it can tell when the last owner
  // lets go.
  std::weak_ptr<BrowserState> state = area_.state;
  area_.state.reset();
  EXPECT_FALSE(state.expired());
  for (int i = 0; i < 500 && has(read_file(file).value_or(""), "a.html"); ++i) std::this_thread::sleep_for(10ms);
  // A missing file would also end the poll above; parsing the text shows that an empty history was
  // really written.
  EXPECT_TRUE(read_history_text(read_file(file).value(), 0).value().empty());
  // The state goes with the engine's last holder.
  table_.clear();
  loop_.sync([this] { host_.set_sink(nullptr); });
  area_.engine.reset();
  // Work still queued may hold the state a little longer, so its end is polled for and not
  // expected at once.
  for (int i = 0; i < 1000 && !state.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(state.expired());
}

// ---- Downloads ----

// The history file is held back, so that its read waits until the test lets it go.
TEST_F(BrowserEngineTest, TypingAndVisitsWhileTheHistoryIsReadDoNotWaitForIt) {
  auto file = base_.path() / "browser/history/default.json";
  // The file is held before the first tab opens, since a history read that started earlier would
  // not be caught by it.
  test::HeldFile held(file);
  ASSERT_TRUE(held.made());
  // This history exists only in memory until the release writes it to the file, so old.html can be
  // known only after that.
  ProfileHistory on_disk;
  add_history_visit(on_disk, "http://127.0.0.1:9/old.html", "Old", false, static_cast<uint64_t>(unix_millis_now()));
  auto a = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(a.id));
  auto typed = std::async(std::launch::async, [&] {
    return call("browser_history_suggest", {{"input", "127.0.0.1"}});
  });
  // The results of both waits are kept and checked after the release. A failed ASSERT here would
  // return early, and the future from std::async would block in its destructor until the call
  // ends.
  bool answered = typed.wait_for(20s) == std::future_status::ready;
  // The promise is shared with the posted task, because the task may run after a timed-out wait
  // has ended and must still find it alive.
  auto main_free = std::make_shared<std::promise<void>>();
  loop_.post([main_free] { main_free->set_value(); });
  bool main_answered = main_free->get_future().wait_for(20s) == std::future_status::ready;
  ASSERT_TRUE(held.release(history_file_bytes(on_disk)));
  EXPECT_TRUE(answered) << "the key waited for the history file";
  EXPECT_TRUE(main_answered) << "the visit held the main thread";
  auto early = typed.get();
  ASSERT_TRUE(early) << early.error();
  // The answer came while the file was held, so it can show what was visited in this run but not
  // old.html.
  EXPECT_FALSE(has(answer_to_text(*early), "old.html")) << answer_to_text(*early);

  // The visit made during the read is in the history read, and in the file at the next save.
  auto listed = [&] { return answer_to_text(call("browser_history", {{"query", Json::object()}}).value()); };
  EXPECT_TRUE(has(listed(), "old.html") && has(listed(), "a.html")) << listed();
  // The file type is checked before reading, so a path that is not yet a plain file counts as not
  // saved.
  auto saved = [&] {
    auto text = fs::is_regular_file(file) ? read_file(file).value_or("") : "";
    return has(text, "old.html") && has(text, "a.html");
  };
  for (int i = 0; i < 500 && !saved(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(saved());
  auto later = call("browser_history_suggest", {{"input", "127.0.0.1:9/o"}});
  ASSERT_TRUE(later);
  EXPECT_TRUE(has(answer_to_text(*later), "old.html")) << answer_to_text(*later);
}

TEST_F(BrowserEngineTest, PageNetMessagesFillTheRedactedLogThatAgentsRead) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // Network and console messages are posted as the page's own world and without a nonce; both
  // kinds are taken from there.
  auto post = [&](Json message) {
    loop_.sync([&] { host_.TEST_post_message(tab.id, to_compact(message), true); });
    loop_.sync([] {});
  };
  auto agent = [&](Json request) {
    request["tab"] = tab.id;
    return run_agent_action(area_, request, std::nullopt);
  };
  // The secrets sit in three places: the address query, a header and a JSON body. Each is masked
  // by itself, and the rest, such as q, stays readable.
  post({{"t", "net"},
        {"rid", "d1-1"},
        {"phase", "start"},
        {"kind", "fetch"},
        {"method", "post"},
        {"url", "http://127.0.0.1:9/api?token=abc"},
        {"reqHeaders", {{"Authorization", "Bearer abc"}}},
        {"reqBody", R"j({"password":"x","q":1})j"}});
  // The shared rid joins this end to its start. Status 200 then lets the request through the ok
  // filter below.
  post({{"t", "net"}, {"rid", "d1-1"}, {"phase", "end"}, {"status", 200}, {"resBody", "{}"}});
  post({{"t", "console"}, {"level", "log"}, {"text", "key ghp_" + std::string(36, 'a')}});
  post({{"t", "console"}, {"level", "log"}, {"text", "fetching /api?token=abc&page=2"}});

  auto listed = agent({{"action", "network"}, {"status", "ok"}});
  ASSERT_TRUE(listed) << listed.error();
  auto requests = (*listed)["result"]["requests"];
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["url"], "http://127.0.0.1:9/api?token=(redacted)");
  EXPECT_EQ(requests[0]["bodies"], true);
  // The list only says that bodies exist; headers and bodies are read one request at a time, by
  // the id from the list.
  auto one = agent({{"action", "network"}, {"id", requests[0]["id"]}});
  EXPECT_EQ((*one)["result"]["reqHeaders"]["Authorization"], "(redacted)");
  EXPECT_EQ((*one)["result"]["reqBody"], R"j({"password":"(redacted)","q":1})j");
  EXPECT_EQ(agent({{"action", "network"}, {"id", uint64_t(99)}}).error(),
            "no request 99 in this tab (kept: the last 500)");
  auto har = agent({{"action", "har"}});
  EXPECT_EQ((*har)["result"]["log"]["entries"][0]["request"]["postData"]["text"],
            R"j({"password":"(redacted)","q":1})j");
  auto waited = agent({{"action", "wait"}, {"request", "/API"}, {"timeoutMs", 200}});
  EXPECT_FALSE(waited) << "the request ended before the wait and no acting step marked it";
  auto console = agent({{"action", "console"}, {"level", "log"}});
  ASSERT_TRUE(console) << console.error();
  EXPECT_EQ((*console)["result"]["lines"][0]["text"], "key (redacted)");
  // Only the value of token is replaced inside the text; page=2 after it survives. The key-like
  // word in the first line is replaced whole.
  EXPECT_EQ((*console)["result"]["lines"][1]["text"], "fetching /api?token=(redacted)&page=2");
  EXPECT_EQ(agent({{"action", "network"}, {"clear", true}}).has_value(), true);
  EXPECT_TRUE((*agent({{"action", "network"}}))["result"]["requests"].empty());

  // Refusals that need no page.
  EXPECT_TRUE(agent({{"action", "screenshot"}}).error().starts_with("page screenshots are not available"));
  EXPECT_TRUE(agent({{"action", "storageState"}, {"op", "save"}}).error().starts_with("storageState save is refused"));
  EXPECT_TRUE(
      agent({{"action", "route"}, {"url", "/api/"}}).error().starts_with("browser.route works in clean tabs only"));
  EXPECT_EQ(agent({{"action", "pdf"}, {"landscape", true}}).error(),
            "paper, landscape and margin are for paginated: true");
  EXPECT_EQ(agent({{"action", "pdf"}, {"paginated", true}, {"margin", 200}}).error(),
            "margin is 0–144 points (got 200)");
  EXPECT_EQ(agent({{"action", "savePage"}}).error(), "saving a web archive is not available in this version of q7");
  // Choices are matched by exact case: Page is refused although page is listed, and so is Dark
  // below.
  EXPECT_EQ(agent({{"action", "eval"}, {"expression", "1"}, {"world", "Page"}}).error(),
            "browser.eval: `world` must be one of page, isolated");
  EXPECT_EQ(agent({{"action", "cookies"}, {"op", "rename"}}).error(),
            "browser.cookies: `op` must be one of list, set, delete, clear");
  EXPECT_EQ(agent({{"action", "emulate"}, {"colorScheme", "Dark"}}).error(),
            "browser.emulate: `colorScheme` must be one of light, dark, system");
  // Without a setting the action only reads. The answer is still system, so the refused Dark
  // changed nothing.
  auto read = agent({{"action", "emulate"}});
  EXPECT_EQ((*read)["result"]["emulation"]["colorScheme"], "system");
}

}  // namespace
}  // namespace q7::browser
