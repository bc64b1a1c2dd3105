// Downloads: pages starting them, the keep question, cancelling, and what agents see.
#include <fmt/format.h>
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
#include "util/files.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DownloadsTest : public BrowserEngineTest {
 protected:
  std::optional<DownloadTarget> start(const std::string& tab, const std::string& name,
                                      std::optional<std::string> again = std::nullopt) {
    return loop_.sync([&] { return area_.engine->download_starting(tab, "http://127.0.0.1:9/dl", name, again); });
  }
  void end(const std::string& tab, const DownloadTarget& target, bool ok, bool broken_off = false) {
    loop_.sync([&] {
      area_.engine->download_ended(
          {.tab = tab, .id = target.id, .url = "http://127.0.0.1:9/dl", .ok = ok, .broken_off = broken_off});
    });
  }
  // The engine writes into the file it was given.
  static void write(const DownloadTarget& target, std::string_view bytes) {
    std::ofstream out(target.path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  Json record(const std::string& id) {
    auto list = Json::parse(answer_to_text(call("browser_downloads", Json::object()).value()));
    for (const auto& r : list) {
      // g++ 12 reports an access past a temporary once it inlines this JSON comparison: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
      if (r["id"] == id) return r;
#pragma GCC diagnostic pop
    }
    return nullptr;
  }
  fs::path downloads() const { return base_.path() / "browser/downloads"; }
  // The page's report of a click or key of someone's in the tab.
  void post_gesture(const std::string& tab) {
    auto nonce = *area_.engine->TEST_nonce(tab);
    loop_.sync([&] { host_.TEST_post_message(tab, R"({"t":"gesture","n":")" + nonce + R"("})", false); });
  }
};

// A load that turns into a download ends with it: its waiters are released and the agent learns of the download
// by the load number it read before; a download in an idle tab ends nothing, and a later page clears it.
TEST_F(DownloadsTest, ALoadThatTurnsIntoADownloadEndsWithIt) {
  auto& engine = *area_.engine;
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  ASSERT_TRUE(start(tab.id, "idle.bin"));
  auto mark = engine.load_seq(tab.id);
  EXPECT_EQ(engine.downloads().tab_download_since(tab.id, 0), std::nullopt);

  loop_.sync([&] { host_.TEST_hold_loads(true); });
  ASSERT_TRUE(call("browser_navigate", {{"id", tab.id}, {"input", "http://127.0.0.1:9/file.zip"}}));
  // Once the view names the page, its load has started there.
  for (int i = 0; i < 500 && engine.tab_info(tab.id)->title != "file"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(engine.tab_info(tab.id)->loading);
  auto waited = std::async(std::launch::async, [&] { return engine.wait_for_load(tab.id, mark, 30s); });
  auto file = start(tab.id, "file.zip");
  ASSERT_TRUE(file);
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(engine.load_seq(tab.id), mark + 1);
  // The address the user typed sent the tab there: its one download goes straight through.
  EXPECT_EQ(engine.downloads().tab_download_since(tab.id, mark),
            (Json{{"id", file->id}, {"name", "file.zip"}, {"state", record(file->id)["state"]}}));
  EXPECT_EQ(record(file->id)["state"], "downloading");
  EXPECT_EQ(engine.downloads().tab_download_since(tab.id, mark + 1), std::nullopt);  // until the sequence moves on
  EXPECT_EQ(engine.downloads().tab_download_since("bt-none", 0), std::nullopt);

  loop_.sync([&] { host_.TEST_hold_loads(false); });
  ASSERT_TRUE(call("browser_navigate", {{"id", tab.id}, {"input", "http://127.0.0.1:9/b.html"}}));
  for (int i = 0; i < 500 && engine.load_seq(tab.id) < mark + 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine.downloads().tab_download_since(tab.id, mark), std::nullopt);
}

// An agent's navigation is not the user's: the download it brings waits for the user's answer like every download
// an agent starts, also right after the user typed an address or clicked in the tab (or the agent's own click
// did); the user's next click counts again.
TEST_F(DownloadsTest, AnAgentsNavigationAsksBeforeItsDownload) {
  auto& engine = *area_.engine;
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto gesture = [&] { post_gesture(tab.id); };
  auto typed = [&] {
    auto mark = engine.load_seq(tab.id);
    ASSERT_TRUE(call("browser_navigate", {{"id", tab.id}, {"input", "http://127.0.0.1:9/b.html"}}));
    ASSERT_TRUE(engine.wait_for_load(tab.id, mark, 10s));
  };
  struct Case {
    const char* before_name;
    std::function<void()> before;
  } cases[] = {{"nothing", [] {}}, {"an address typed", typed}, {"a click", gesture}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before_name);
    c.before();
    const std::string address = "http://127.0.0.1:9/f" + std::to_string(&c - cases) + ".zip";
    loop_.sync([&] { host_.TEST_hold_loads(true); });
    auto navigated = std::async(std::launch::async, [&] {
      return run_agent_action(area_, {{"action", "navigate"}, {"tab", tab.id}, {"url", address}}, std::nullopt);
    });
    // The page's load has started (the view names the page; the address alone is set before the view loads).
    const std::string title = fmt::format("f{}", &c - cases);
    for (int i = 0; i < 500 && engine.tab_info(tab.id)->title != title; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(engine.tab_info(tab.id)->loading);
    auto file = start(tab.id, "f.zip");  // the download that load turned into
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path.parent_path().parent_path().filename(), "downloads-pending");
    EXPECT_EQ(record(file->id)["state"], "confirm");
    auto answer = navigated.get();
    ASSERT_TRUE(answer) << answer.error();
    const Json& result = answer->contains("result") ? (*answer)["result"] : *answer;
    ASSERT_TRUE(result.contains("download")) << answer->dump();
    EXPECT_EQ(result["download"]["state"], "confirm") << answer->dump();
    loop_.sync([&] { host_.TEST_hold_loads(false); });
  }
  EXPECT_FALSE(fs::exists(downloads()));
  // The user's own click after the agent's load goes straight to the download folder.
  gesture();
  auto clicked = start(tab.id, "mine.zip");
  ASSERT_TRUE(clicked);
  EXPECT_EQ(clicked->path, downloads() / "mine.zip");
}

// An agent's trusted click reaches the page as a real one, and the page reports it as a gesture: the download it
// starts is still the agent's and waits for the user. Once that input is well past, a click is the user's again.
TEST_F(DownloadsTest, AnAgentsTrustedClickAsksBeforeItsDownload) {
  TEST_ClockRestore clock;
  auto& engine = *area_.engine;
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto gesture = [&] { post_gesture(tab.id); };
  loop_.sync([&] { host_.TEST_set_capabilities({.native_input = true}); });
  ASSERT_TRUE(engine.input().native_input(tab.id, {}));  // a trusted click, as far as the engine is concerned
  gesture();
  auto agents = start(tab.id, "agents.zip");
  ASSERT_TRUE(agents);
  EXPECT_EQ(record(agents->id)["state"], "confirm");
  EXPECT_FALSE(fs::exists(downloads() / "agents.zip"));

  TEST_advance_clock(std::chrono::seconds(6));
  gesture();
  auto users = start(tab.id, "users.zip");
  ASSERT_TRUE(users);
  EXPECT_EQ(users->path, downloads() / "users.zip");
}

TEST_F(DownloadsTest, PageStartedDownloadsWaitForKeepAndLandUnderFreeCleanNames) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  EXPECT_EQ(answer_to_text(call("browser_downloads", Json::object()).value()), "[]");

  auto first = start(tab.id, "../../x.sh");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, base_.path() / "browser/downloads-pending" / first->id / "x.sh");
  EXPECT_EQ(fs::status(first->path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::file_size(first->path), 0u);  // claimed before the engine writes
  EXPECT_EQ(record(first->id)["state"], "confirm");
  EXPECT_EQ(record(first->id)["path"], nullptr);
  EXPECT_TRUE(events_->wait_for("browser:download", [&](const std::string& p) {
    return p == R"({"id":")" + first->id + R"(","name":"x.sh","path":null,"state":"confirm","tab":")" + tab.id +
                    R"(","url":"http://127.0.0.1:9/dl"})";
  }));

  // Kept while still written: "downloading", then moved into place at its end.
  ASSERT_TRUE(call("browser_download_keep", {{"id", first->id}}));
  EXPECT_EQ(record(first->id)["state"], "downloading");
  write(*first, "echo one\n");
  end(tab.id, *first, true);
  EXPECT_EQ(record(first->id)["state"], "done");
  EXPECT_EQ(record(first->id)["path"], (downloads() / "x.sh").string());
  EXPECT_EQ(record(first->id)["total"], 9);
  EXPECT_FALSE(fs::exists(first->path.parent_path()));
  EXPECT_EQ(fs::status(downloads() / "x.sh").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Finished before the decision: keeps "confirm" with its size, and the keep moves it at once.
  auto second = start(tab.id, "x.sh");
  write(*second, "echo two\n");
  end(tab.id, *second, true);
  EXPECT_EQ(record(second->id)["state"], "confirm");
  EXPECT_EQ(record(second->id)["received"], 9);
  ASSERT_TRUE(call("browser_download_keep", {{"id", second->id}}));
  EXPECT_EQ(record(second->id)["name"], "x 2.sh");
  EXPECT_EQ(read_file(downloads() / "x 2.sh").value(), "echo two\n");
  EXPECT_EQ(call("browser_download_keep", {{"id", second->id}}).error(), "this download is gone");

  auto hidden = start(tab.id, ".bashrc");
  EXPECT_EQ(hidden->path.filename(), "bashrc");
}

TEST_F(DownloadsTest, AFourthUndecidedDownloadIsRefusedAndAGestureGoesStraightThrough) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  std::vector<DownloadTarget> staged;
  for (int i = 0; i < 3; ++i) staged.push_back(start(tab.id, "f.txt").value());
  EXPECT_EQ(staged[1].path.filename(), "f.txt");  // each in its own folder
  EXPECT_FALSE(start(tab.id, "f.txt"));
  auto list = Json::parse(answer_to_text(call("browser_downloads", Json::object()).value()));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["state"], "refused");
  EXPECT_EQ(list[0]["path"], nullptr);
  EXPECT_FALSE(list[0].contains("resumable"));

  // The user sent the tab somewhere: one download goes to the download folder, the next waits again.
  ASSERT_TRUE(call("browser_navigate", {{"id", tab.id}, {"input", "http://127.0.0.1:9/b.html"}}));
  auto direct = start(tab.id, "report.pdf");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->path, downloads() / "report.pdf");
  EXPECT_EQ(record(direct->id)["state"], "downloading");
  EXPECT_TRUE(events_->wait_for("browser:download", [&](const std::string& p) {
    return has(p, R"("path":")" + direct->path.string() + R"(","state":"started")");
  }));
  EXPECT_FALSE(start(tab.id, "other.pdf"));  // no grant left, and three still wait
  write(*direct, "%PDF");
  end(tab.id, *direct, true);
  EXPECT_EQ(record(direct->id)["state"], "done");
  EXPECT_EQ(record(direct->id)["received"], 4);

  // A gesture in the page counts for ten seconds.
  auto nonce = *area_.engine->TEST_nonce(tab.id);
  loop_.sync([&] { host_.TEST_post_message(tab.id, R"({"t":"gesture","n":")" + nonce + R"("})", false); });
  auto clicked = start(tab.id, "report.pdf");
  ASSERT_TRUE(clicked);
  EXPECT_EQ(clicked->path, downloads() / "report 2.pdf");

  // A tab the user's click opened from a page: its first download goes straight too; a script's window does not.
  loop_.sync([&] { area_.engine->new_window_requested(tab.id, "http://127.0.0.1:9/file.html", true); });
  auto opened = events_->wait_for("browser:open", [](const std::string& p) { return has(p, "file.html"); });
  ASSERT_TRUE(opened);
  auto child = Json::parse(*opened)["tab"]["id"].get<std::string>();
  auto straight = start(child, "child.pdf");
  ASSERT_TRUE(straight);
  EXPECT_EQ(straight->path, downloads() / "child.pdf");
}

TEST_F(DownloadsTest, CancelDiscardCloseAndClear) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  // A finished staged download discarded: file and folder go at once.
  auto done = start(tab.id, "a.bin").value();
  write(done, "a");
  end(tab.id, done, true);
  ASSERT_TRUE(call("browser_download_discard", {{"id", done.id}}));
  EXPECT_EQ(record(done.id)["state"], "canceled");
  EXPECT_FALSE(fs::exists(done.path.parent_path()));

  // One still written: the transfer is stopped, and its end deletes the file without a failure.
  auto running = start(tab.id, "b.bin").value();
  ASSERT_TRUE(call("browser_download_cancel", {{"id", running.id}}));
  EXPECT_EQ(record(running.id)["state"], "canceled");
  for (int i = 0; i < 500 && !std::ranges::count(host_.calls(), "cancel_download " + running.id); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(std::ranges::count(host_.calls(), "cancel_download " + running.id), 1);
  end(tab.id, running, false);
  EXPECT_EQ(record(running.id)["state"], "canceled");
  EXPECT_FALSE(fs::exists(running.path));

  // A direct download that broke off can be fetched again; ended ones cannot.
  ASSERT_TRUE(call("browser_navigate", {{"id", tab.id}, {"input", "http://127.0.0.1:9/b.html"}}));
  auto direct = start(tab.id, "c.bin").value();
  write(direct, "partial");
  end(tab.id, direct, false, true);
  EXPECT_EQ(record(direct.id)["resumable"], true);
  EXPECT_EQ(call("browser_download_resume", {{"id", done.id}}).error(),
            "download " + done.id + " is canceled: only a failed download can be resumed");
  EXPECT_EQ(call("browser_download_resume", {{"id", "nope"}}).error(), "this download is gone");
  ASSERT_TRUE(call("browser_download_resume", {{"id", direct.id}}));
  EXPECT_EQ(std::ranges::count(host_.calls(), "download_again " + tab.id + " http://127.0.0.1:9/dl " + direct.id), 1);
  auto again = start(tab.id, "c.bin", direct.id).value();
  EXPECT_EQ(again.id, direct.id);
  EXPECT_EQ(again.path, direct.path);  // the partial file made room
  EXPECT_EQ(record(direct.id)["state"], "downloading");
  EXPECT_EQ(call("browser_download_cancel", {{"id", "nope"}}).error(), "this download is gone");

  // Closing the tab withdraws its undecided downloads; clearing keeps only running and waiting ones.
  auto waiting = start(tab.id, "d.bin").value();
  ASSERT_TRUE(call("browser_tab_close", {{"id", tab.id}}));
  EXPECT_EQ(record(waiting.id)["state"], "canceled");
  ASSERT_TRUE(call("browser_downloads_clear", Json::object()));
  auto left = Json::parse(answer_to_text(call("browser_downloads", Json::object()).value()));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], direct.id);
  EXPECT_TRUE(events_->wait_for("browser:downloads-cleared", [](const std::string& p) { return p == "{}"; }));
}

// A transfer's progress reaches its record at once; the interface hears of it at most every 250 ms, and not at all
// once the download has ended.
TEST_F(DownloadsTest, ProgressFollowsTheRecordAndIsToldAtAMeasuredPace) {
  TEST_ClockRestore restore;
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto staged = start(tab.id, "big.bin").value();
  auto progress = [&](uint64_t received, std::optional<uint64_t> total) {
    loop_.sync([&] { area_.engine->download_progress(staged.id, received, total); });
  };
  auto items = [&] { return events_->count("browser:download-item"); };
  auto before = items();
  progress(100, 1000);
  EXPECT_EQ(record(staged.id)["received"], 100);
  EXPECT_EQ(record(staged.id)["total"], 1000);
  EXPECT_EQ(items(), before + 1);
  progress(200, 1000);
  EXPECT_EQ(record(staged.id)["received"], 200);
  EXPECT_EQ(items(), before + 1);  // too soon to tell again
  TEST_advance_clock(std::chrono::milliseconds(300));
  progress(300, std::nullopt);
  EXPECT_EQ(record(staged.id)["total"], nullptr);
  EXPECT_EQ(items(), before + 2);

  write(staged, "whole");
  end(tab.id, staged, true);
  auto ended = items();
  TEST_advance_clock(std::chrono::milliseconds(300));
  progress(400, 1000);
  EXPECT_EQ(record(staged.id)["received"], 5);  // the finished file's size stays
  EXPECT_EQ(items(), ended);
}

// ---- Site permissions ----

TEST_F(DownloadsTest, AgentsListKeepCancelAndWaitWithTheStateRules) {
  auto tab = open("http://127.0.0.1:9/a.html");
  ASSERT_TRUE(loaded(tab.id));
  auto agent = [&](Json request) { return run_agent_action(area_, request, std::nullopt); };
  auto staged = start(tab.id, "a.txt").value();
  auto listed = agent({{"action", "downloads"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["downloads"][0]["id"], staged.id);
  EXPECT_EQ((*listed)["downloads"][0]["name"], "a.txt");

  // A staged download is answered at once by a wait; only a running one is waited for.
  auto waited = agent({{"action", "downloadWait"}, {"id", staged.id}});
  ASSERT_TRUE(waited);
  EXPECT_EQ((*waited)["download"]["state"], "confirm");
  auto kept = agent({{"action", "downloadKeep"}, {"id", staged.id}});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["download"]["state"], "downloading");
  EXPECT_EQ(
      agent({{"action", "downloadKeep"}, {"id", staged.id}}).error(),
      "download " + staged.id + " is downloading: only a download waiting for “Download” (state confirm) can be kept");
  auto slow = agent({{"action", "downloadWait"}, {"id", staged.id}, {"timeoutMs", 300u}});
  EXPECT_EQ(slow.error(),
            "download " + staged.id +
                " is still downloading after 300 ms — wait again, or cancel it with browser.downloadCancel");
  ASSERT_TRUE(agent({{"action", "downloadCancel"}, {"id", staged.id}}));
  EXPECT_EQ(agent({{"action", "downloadCancel"}, {"id", staged.id}}).error(),
            "download " + staged.id + " is canceled: only a running or staged download can be canceled");
  EXPECT_EQ(agent({{"action", "downloadResume"}, {"id", staged.id}}).error(),
            "download " + staged.id + " is canceled: only a failed download can be resumed");
  EXPECT_EQ(agent({{"action", "downloadKeep"}, {"id", "nope"}}).error(),
            "no download nope — list them with browser.downloads");
  auto cleared = agent({{"action", "downloadsClear"}});
  ASSERT_TRUE(cleared);
  EXPECT_TRUE((*cleared)["downloads"].empty());
}

}  // namespace
}  // namespace q7::browser
