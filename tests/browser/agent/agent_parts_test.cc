// Agent waits for addresses and quiet networks, the frame table, the tabs listing, hand-off messages and the files
// an agent hands to a page.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "browser/agent/agent.h"
#include "browser/data/download_table.h"
#include "browser/devtools/devtools_checks.h"
#include "browser/devtools/emulation.h"
#include "browser/engine/dialogs.h"
#include "browser/engine/frame_table.h"
#include "browser/engine/upload_files.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"

namespace q7::browser {
namespace {

bool tab_frame_known(const TabFrames& frames, uint32_t number) {
  return std::ranges::any_of(frames.frames, [&](const FrameEntry& e) { return e.number == number; });
}

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AgentWait, AddressAndQuietNetworkPolls) {
  using namespace std::chrono_literals;
  int polls = 0;
  auto quiet = [&]() -> std::optional<TabWaitGlance> {
    ++polls;
    return TabWaitGlance{"http://h/checkout", 0};
  };
  // A quiet window of 0 counts as 100 ms: never met in the first poll.
  EXPECT_TRUE(agent_wait_url_or_quiet({.network_idle_ms = 0, .timeout = 5s}, quiet, 20ms));
  EXPECT_GE(polls, 2);
  polls = 0;
  EXPECT_TRUE(agent_wait_url_or_quiet({.url = "checkout", .timeout = 0ms}, quiet, 20ms));
  EXPECT_EQ(polls, 1);
  auto busy = [&]() -> std::optional<TabWaitGlance> { return TabWaitGlance{"http://h/checkout", 2}; };
  EXPECT_EQ(agent_wait_url_or_quiet({.url = "checkout", .network_idle_ms = 500, .timeout = 50ms}, busy, 20ms).error(),
            "timed out waiting for the network to go quiet (2 requests in flight)");
  EXPECT_EQ(agent_wait_url_or_quiet({.network_idle_ms = 60000, .timeout = 50ms}, quiet, 20ms).error(),
            "timed out waiting for the network to go quiet (0 requests in flight)");
  int left = 2;
  auto closing = [&]() -> std::optional<TabWaitGlance> {
    if (left-- == 0) return std::nullopt;
    return TabWaitGlance{"http://h/", 0};
  };
  EXPECT_EQ(agent_wait_url_or_quiet({.url = "x", .timeout = 5s}, closing, 10ms).error(), "tab gone");
}

// A page-condition wait names what it waited for, and carries on through a navigation that cut a check short.

TEST(AgentFrameTable, NumbersStayWithTheirFramesAndDocuments) {
  TabFrames frames;
  auto answer = [](std::string doc, std::vector<std::string> refs) {
    Json list = Json::array();
    for (const auto& ref : refs) list.push_back({{"ref", ref}, {"probe", "p" + ref}, {"src", "https://ad/" + ref}});
    list.push_back({{"ref", "e99"}});              // no probe: not a frame the page can name
    list.push_back({{"probe", "x"}, {"ref", 7}});  // no text ref
    return Json{{"doc", std::move(doc)}, {"frames", std::move(list)}};
  };
  auto first = record_frames_of_answer(frames, std::nullopt, answer("d1", {"e4", "e9"}));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].number, 1u);
  EXPECT_EQ(first[1].number, 2u);
  EXPECT_EQ(first[1].probe, "pe9");
  // The same document again: the same numbers; a frame seen first now takes the next one.
  auto again = record_frames_of_answer(frames, std::nullopt, answer("d1", {"e9", "e12"}));
  EXPECT_EQ(again[0].number, 2u);
  EXPECT_EQ(again[1].number, 3u);
  EXPECT_TRUE(tab_frame_known(frames, 1));
  // A frame inside frame 3 is told apart from the page's own e4 by its parent.
  EXPECT_EQ(upsert_tab_frame(frames, 3u, "e4", "q", ""), 4u);
  // A new document forgets the frames, not the counter.
  auto next = record_frames_of_answer(frames, std::nullopt, answer("d2", {"e4"}));
  EXPECT_EQ(next[0].number, 5u);
  EXPECT_FALSE(tab_frame_known(frames, 1));
  // At most 64 frames: the oldest goes.
  for (int i = 0; i < 64; ++i) upsert_tab_frame(frames, std::nullopt, fmt::format("e{}", 100 + i), "p", "");
  EXPECT_EQ(frames.frames.size(), kMaxTabFrames);
  EXPECT_FALSE(tab_frame_known(frames, 5));
  EXPECT_TRUE(tab_frame_known(frames, 69));
}

// The tab listing's details, for a tab of a shared profile and of one the user keeps from agents.
TEST(AgentTabsListing, PrivateDetailsFollowSharing) {
  TabInfo tab{
      .id = "bt00000000000001",
      .window = "main",
      .session = SessionSpec::profile("work"),
      .url = "https://bank/",
      .title = "Bank",
      .zoom = 1.256,
      .load_error = "net::ERR_TIMED_OUT",
      .dialog = PageDialog{.id = 1, .kind = PageDialogKind::kPrompt, .message = "PIN?", .origin = "https://bank"},
      .emulation = Emulation{.offline = true},
      .passkey = PasskeyNotice{.origin = "https://bank", .op = "create"}};
  TabInfo asleep{.id = "bt00000000000002",
                 .window = "main",
                 .session = SessionSpec::clean(),
                 .asleep = true,
                 .emulation = Emulation{},
                 .passkey = PasskeyNotice{.origin = "https://x", .op = "get"}};
  MemoryReport memory{.tabs = {{.id = tab.id, .footprint = 3 * 1048576 + 524288, .why = "playing audio"},
                               {.id = asleep.id, .footprint = 1048576, .why = "pinned"}}};
  std::string note =
      "the page asked to add a passkey; this q7 build cannot use passkeys or security keys (the Linux web "
      "engine offers none to pages). Choose another sign-in method on the page, or hand the step to the "
      "user (browser.handoff)";
  struct Case {
    Json settings;
    bool shared;
  };
  for (const auto& c : {Case{Json::object(), true}, Case{{{"browser", {{"notSharedWithAgents", {"work"}}}}}, false}}) {
    auto listed = tabs_to_agent_values({tab, asleep}, c.settings, memory);
    const auto& v = listed[0];
    EXPECT_EQ(v["zoomPercent"].dump(), "126.0");
    EXPECT_EQ(v["emulation"], describe_emulation(*tab.emulation));
    EXPECT_EQ(v["memoryMb"], 4);
    EXPECT_EQ(v["keptAwake"], "playing audio");
    if (c.shared) {
      EXPECT_EQ(v["loadError"], "net::ERR_TIMED_OUT");
      EXPECT_EQ(v["dialog"], describe_page_dialog(*tab.dialog));
      EXPECT_EQ(v["passkey"], (Json{{"op", "create"}, {"note", note}, {"origin", "https://bank"}}));
    } else {
      EXPECT_EQ(v["url"], kHiddenSessionText);
      EXPECT_FALSE(v.contains("loadError")) << v.dump();
      EXPECT_EQ(v["dialog"], (Json{{"kind", "prompt"}}));
      EXPECT_EQ(v["passkey"], (Json{{"op", "create"}, {"note", note}}));
    }
    // An empty emulation is not shown; a sleeping tab has no memory figures.
    const auto& s = listed[1];
    EXPECT_FALSE(s.contains("emulation") || s.contains("memoryMb") || s.contains("keptAwake")) << s.dump();
    EXPECT_TRUE(s["passkey"]["note"].get<std::string>().starts_with(
        "the page asked to sign in with a passkey or security key; "));
  }
}

TEST(AgentHandoff, MessagesAreNormalizedAndCut) {
  EXPECT_EQ(normalize_handoff_message("  Sign\n in \t then   press Done \n").value(), "Sign in then press Done");
  EXPECT_EQ(normalize_handoff_message(" \n\u00a0 ").error(),
            "message: say what the user should do (e.g. “Sign in with your security key, then press Done”)");
  std::string exact(300, 'a'), over(301, 'a');
  EXPECT_EQ(normalize_handoff_message(exact).value(), exact);
  EXPECT_EQ(normalize_handoff_message(over).value(), exact + "…");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "é";
  EXPECT_EQ(normalize_handoff_message(wide).value(), wide);
  EXPECT_EQ(normalize_handoff_message(wide + " x").value(), wide + "…");
}

// Upload and drop hand a page plain files only: the kernel's files (which report no size), devices and pipes are
// refused by every road, and a plain file arrives whole.
TEST(AgentFiles, OnlyPlainFilesReachAPage) {
  test::TempDir dir;
  test::write_text(dir / "notes.txt", "hello");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (std::string path : {std::string("/proc/self/environ"), std::string("/proc/self/maps"), std::string("/dev/null"),
                           (dir / "pipe").string()}) {
    auto checked = check_upload_paths({path});
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error(), path + " is not a regular file");
    auto read = upload_file_records({(dir / "notes.txt").string(), path});
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error(), path + " is not a regular file");
  }
  EXPECT_TRUE(check_upload_paths({(dir / "notes.txt").string(), dir.path().string()}));
  auto folder = upload_file_records({dir.path().string()});
  ASSERT_FALSE(folder);
  EXPECT_TRUE(
      folder.error().ends_with(" is a folder: only a file chooser takes folders — click the control that opens it"));
  auto read = upload_file_records({(dir / "notes.txt").string()});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->at(0).at("name"), "notes.txt");
  EXPECT_EQ(read->at(0).at("type"), "text/plain");
  EXPECT_EQ(read->at(0).at("b64"), "aGVsbG8=");
}

}  // namespace
}  // namespace q7::browser
