// Profiles in the real q7-desktop under xvfb-run: removing one closes its tabs and deletes its web data
// folder and its history file.
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <thread>

#include "desktop_process.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An unreadable or absent directory gives an empty set: both the constructor and increment report
// through ec instead of throwing, and the loop stops at the first error.
std::set<fs::path> folders(const fs::path& dir) {
  std::set<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path());
  return out;
}

TEST(ProfilesE2E, RemovingAProfileTakesItsTabsDataAndHistory) {
  if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  httplib::Server server;
  server.Get("/p.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>P</title><p>p", "text/html");
  });
  // Binding comes before the thread starts, so the port is known here and the kernel, not the
  // test, picks a free one.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(2ms);

  test::DesktopProcess app({}, test::private_desktop_env());
  ASSERT_TRUE(app.wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app.stderr_text();
  // An answer that does not come within 90 seconds becomes {"err":"none"}, so a later
  // contains("ok") is false and the dump shows why.
  auto command = [&](const std::string& cmd, json args) {
    return app.request({{"win", "main"}, {"cmd", cmd}, {"args", std::move(args)}}, 90s).value_or(json{{"err", "none"}});
  };
  auto browser = test::sandbox_dir() / "data/com.vellumcore.q7/browser";
  auto added = command("browser_profile_add", {{"name", "Work"}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  std::string id = added["ok"]["id"];
  // Taken after the profile is added but before its first tab opens, so the later comparison shows
  // only folders that came with the tab.
  auto before = folders(browser / "webkit");

  auto url = "http://127.0.0.1:" + std::to_string(port) + "/p.html";
  auto opened = command("browser_tab_open", {{"args", {{"url", url}, {"session", {{"kind", "profile"}, {"id", id}}}}}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  std::string tab = opened["ok"]["id"];
  ASSERT_TRUE(app.wait_event_if(
      "browser:tab", [&](const json& p) { return p["id"] == tab && p["loading"] == false && p["title"] == "P"; }, 20s))
      << app.stderr_text();
  // The file is named after the profile id and need not exist as soon as the page has loaded, so
  // the loop polls for up to 200 x 100 ms, or 20 seconds.
  auto history = browser / "history" / (id + ".json");
  for (int i = 0; i < 200 && !fs::exists(history); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(history));
  std::set<fs::path> made;
  for (const auto& dir : folders(browser / "webkit")) {
    if (!before.contains(dir)) made.insert(dir);
  }
  // Exactly one new folder is required before going on, because the removal check below
  // dereferences made.begin().
  ASSERT_EQ(made.size(), 1u);

  ASSERT_TRUE(command("browser_profile_remove", {{"id", id}}).contains("ok"));
  EXPECT_TRUE(app.wait_event_if(
      "browser:tab-closed", [&](const json& p) { return p["id"] == tab; }, 10s));
  EXPECT_TRUE(app.wait_event("browser:profiles", json(nullptr), 10s));
  // Unlike the web data folder, the history file gets no grace period: it must be gone once the
  // answer and both events have come.
  EXPECT_FALSE(fs::exists(history));
  // The engine may still write into the folder as it lets go of the profile: the folder goes for good a moment later.
  for (int i = 0; i < 100 && fs::exists(*made.begin()); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(*made.begin()));
  auto state = command("browser_state", json::object());
  EXPECT_EQ(state["ok"]["profiles"].size(), 1u) << state.dump();
  EXPECT_TRUE(state["ok"]["tabs"].empty());

  // Stopping makes listen_after_bind return; without it the join would wait forever.
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace q7
