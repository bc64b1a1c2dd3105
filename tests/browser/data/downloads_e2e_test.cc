// Downloads in the real q7-desktop under xvfb-run: page-started downloads wait in the staging folder for a
// keep under cleaned, free names; a fourth undecided one is refused; a click downloads straight away.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kBigSize = 2 * 1024 * 1024;

class DownloadSite {
 public:
  std::string url(const std::string& path) const { return site_.url(path); }
  int attachment_requests() const { return attachment_requests_; }

 private:
  std::atomic<int> attachment_requests_{0};
  test::LoopbackSite site_{[this](httplib::Server& server) {
    server.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>D</title><body style='margin:0'>"
          "<a href='/file.bin' style='display:block;width:400px;height:300px'>get it</a>"
          "<a href='data:text/plain,saved%20here' download='note.txt'>save note</a>"
          "<button type='button'>nothing</button>",
          "text/html");
    });
    // Whatever name the caller asks for, as the server's suggested file name.
    server.Get("/dl", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"" + req.get_param_value("n") + "\"");
      res.set_content("echo hi\n", "application/octet-stream");
    });
    server.Get("/attach", [this](const httplib::Request&, httplib::Response& res) {
      ++attachment_requests_;
      res.set_header("Content-Disposition", "attachment; filename=\"report.txt\"");
      res.set_content("a report\n", "application/octet-stream");
    });
    // A large body with its size announced, sent a piece at a time.
    server.Get("/big.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"big.bin\"");
      res.set_content_provider(kBigSize, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 std::string piece(std::min<size_t>(64 * 1024, kBigSize - offset), 'b');
                                 std::this_thread::sleep_for(std::chrono::milliseconds(40));
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    // A file and a page whose server takes its time to answer, and the page that links to both.
    server.Get("/late.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>Late</title><a href='/late.txt'>late file</a> <a href='/later.html'>"
          "late page</a>",
          "text/html");
    });
    server.Get("/late.txt", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(700ms);
      res.set_header("Content-Disposition", "attachment; filename=\"late.txt\"");
      res.set_content("late\n", "application/octet-stream");
    });
    server.Get("/later.html", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(700ms);
      res.set_content("<!doctype html><title>Later</title>", "text/html");
    });
    server.Get("/file.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"file.bin\"");
      res.set_content(std::string(1000, 'x'), "application/octet-stream");
    });
  }};
};

class DownloadsE2E : public test::DesktopTest {
 protected:
  // The page itself starts a download of `name` (no gesture); the staged event's payload.
  json page_download(const std::string& name, const std::string& state) {
    auto target = site_.url("/dl?n=" + httplib::detail::encode_query_param(name));
    auto sent = command("browser_test_page_script",
                        {{"id", tab_}, {"script", "location.href = " + json(target).dump() + "; return 1;"}});
    EXPECT_TRUE(sent.contains("ok")) << sent.dump();
    auto started = app_->wait_event_if(
        "browser:download",
        [&](const json& p) { return p["url"] == target && p["state"] == state && !seen_.contains(p["id"].dump()); },
        20s);
    EXPECT_TRUE(started) << app_->stderr_text();
    if (!started) return json::object();
    seen_.insert((*started)["payload"]["id"].dump());
    return (*started)["payload"];
  }
  // Waits until WebKit has written the staged file whole, then keeps it; the final path.
  std::string keep(const std::string& id) {
    EXPECT_TRUE(app_->wait_event_if(
        "browser:download-item", [&](const json& p) { return p["id"] == id && p["total"] == 8; }, 20s))
        << app_->stderr_text();
    EXPECT_TRUE(command("browser_download_keep", {{"id", id}}).contains("ok"));
    auto done = app_->wait_event_if(
        "browser:download", [&](const json& p) { return p["id"] == id && p["state"] == "done"; }, 20s);
    EXPECT_TRUE(done);
    return done ? (*done)["payload"]["path"].get<std::string>() : "";
  }

  DownloadSite site_;
  std::string tab_;
  std::set<std::string> seen_;
};

TEST_F(DownloadsE2E, StagedKeptRefusedAndClicked) {
  auto home = test::sandbox_dir() / "home";
  auto pending = test::sandbox_dir() / "data/com.vellumcore.q7/browser/downloads-pending";
  auto opened = command("browser_tab_open", {{"args", {{"url", site_.url("/page.html")}}}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  tab_ = opened["ok"]["id"];
  ASSERT_TRUE(app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p["id"] == tab_ && p["loading"] == false && p["title"] == "D"; }, 20s))
      << app_->stderr_text();

  auto first = page_download("../../x.sh", "confirm");
  std::string id = first.value("id", "");
  EXPECT_EQ(first["name"], "x.sh");
  EXPECT_EQ(first["path"], nullptr);
  EXPECT_TRUE(fs::exists(pending / id / "x.sh")) << app_->stderr_text();
  auto kept = keep(id);
  EXPECT_EQ(kept, (home / "Downloads/x.sh").string());
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(test::read_text(kept), "echo hi\n");
  EXPECT_FALSE(fs::exists(pending / id));

  EXPECT_EQ(keep(page_download("x.sh", "confirm").value("id", "")), (home / "Downloads/x 2.sh").string());
  EXPECT_EQ(keep(page_download(".bashrc", "confirm").value("id", "")), (home / "Downloads/bashrc").string());

  for (const char* name : {"u1", "u2", "u3"}) page_download(name, "confirm");
  auto refused = page_download("u4", "refused");
  EXPECT_EQ(refused["path"], nullptr);
  auto list = command("browser_downloads", json::object());
  ASSERT_TRUE(list["ok"].is_array()) << list.dump();
  EXPECT_EQ(list["ok"][0]["state"], "refused");
  EXPECT_EQ(list["ok"][0]["path"], nullptr);
  EXPECT_EQ(list["ok"].size(), 7u);

  // A click of the user's on a download link goes straight to the download folder.
  ASSERT_TRUE(
      command(
          "browser_tab_show",
          {{"args", {{"id", tab_}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}, {"focus", true}}}})
          .contains("ok"));
  std::optional<json> started;
  for (int i = 0; i < 40 && !started; ++i) {
    auto clicked = command("browser_test_click", {{"id", tab_}, {"x", 100}, {"y", 100}});
    ASSERT_TRUE(clicked.contains("ok")) << clicked.dump();
    started = app_->wait_event_if(
        "browser:download", [&](const json& p) { return p["state"] == "started"; }, 1s);
  }
  ASSERT_TRUE(started) << app_->stderr_text();
  auto direct = (*started)["payload"];
  EXPECT_EQ(direct["path"], (home / "Downloads/file.bin").string());
  EXPECT_TRUE(app_->wait_event_if(
      "browser:download-item", [&](const json& p) { return p["id"] == direct["id"] && p["state"] == "downloading"; },
      20s));
  EXPECT_TRUE(app_->wait_event_if(
      "browser:download-item",
      [&](const json& p) { return p["id"] == direct["id"] && p["state"] == "done" && p["total"] == 1000; }, 20s))
      << app_->stderr_text();
}

// A restart is not the user's action: a tab left on an attachment's address shows no page, comes back without
// fetching the file again, and nothing lands in the download folder.
class DownloadsRestartE2E : public DownloadsE2E {
 protected:
  // Cases run in one process share its folders: the next case starts without this one's Browser view and tab.
  void TearDown() override {
    DownloadsE2E::TearDown();
    fs::remove(session_file());
  }
  static fs::path session_file() { return test::sandbox_dir() / "data/com.vellumcore.q7/store/workspace-session.json"; }
};

TEST_F(DownloadsRestartE2E, ARestartFetchesNoDownloadAgain) {
  auto opened = agent({{"action", "open"}, {"url", site_.url("/attach")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  std::string tab = opened["ok"]["tab"];
  ASSERT_TRUE(app_->wait_event_if(
      "browser:download", [&](const json& p) { return p["tab"] == tab && p["state"] == "confirm"; }, 20s))
      << app_->stderr_text();
  ASSERT_TRUE(app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p.value("id", "") == tab && p["url"] == "about:blank"; }, 20s))
      << "the tab kept the file's address";
  // Shown in a Browser view, whose tabs the window keeps for the next start.
  ASSERT_TRUE(agent({{"action", "select"}, {"tab", tab}}).contains("ok"));
  auto session = session_file();
  for (int i = 0; i < 300 && test::read_text(session).find(tab) == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(test::read_text(session).find(tab), std::string::npos) << test::read_text(session);
  ASSERT_EQ(site_.attachment_requests(), 1);

  ASSERT_TRUE(restart()) << app_->stderr_text();
  ASSERT_TRUE(app_->wait_event_if(
      "browser:tab", [&](const json& p) { return p.value("id", "") == tab; }, 60s))
      << "the tab did not come back";
  // Its view shows it, as the Browser view does on screen; the wake settles with nothing fetched.
  ASSERT_TRUE(
      command("browser_tab_show",
              {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}, {"focus", true}}}})
          .contains("ok"));
  ASSERT_TRUE(app_->wait_event_if(
      "browser:tab",
      [&](const json& p) {
        return p.value("id", "") == tab && !p.value("asleep", false) && !p.value("waking", false) &&
               !p.value("loading", true);
      },
      60s))
      << app_->stderr_text();
  EXPECT_EQ(site_.attachment_requests(), 1);
  EXPECT_EQ(command("browser_downloads", json::object())["ok"], json::array());
  EXPECT_FALSE(fs::exists(test::sandbox_dir() / "home/Downloads/report.txt"));
}

// The agent learns of the downloads it started: `open` and `navigate` of a file's address answer with it, and a
// click's answer lists the one the click started.
TEST_F(DownloadsE2E, AgentAnswersCarryTheDownloadsTheyStarted) {
  auto opened = agent({{"action", "open"}, {"url", site_.url("/attach")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  auto download = opened["ok"].value("download", json::object());
  EXPECT_EQ(download.value("name", ""), "report.txt") << opened.dump();
  EXPECT_EQ(download.value("state", ""), "confirm") << opened.dump();
  std::string tab = opened["ok"]["tab"];

  ASSERT_TRUE(agent({{"action", "navigate"}, {"tab", tab}, {"url", site_.url("/page.html")}}).contains("ok"));
  auto file = agent({{"action", "navigate"}, {"tab", tab}, {"url", site_.url("/dl?n=notes.txt")}});
  ASSERT_TRUE(file.contains("ok")) << file.dump();
  EXPECT_EQ(file["ok"]["result"].value("download", json::object()).value("name", ""), "notes.txt") << file.dump();

  // A link that downloads what it holds: no server to wait for, so its start falls within the click's wait.
  auto clicked = agent({{"action", "click"}, {"tab", tab}, {"text", "save note"}});
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump();
  auto rows = clicked["ok"]["result"].value("downloads", json::array());
  ASSERT_EQ(rows.size(), 1u) << clicked.dump();
  EXPECT_EQ(rows[0].value("name", ""), "note.txt") << clicked.dump();
}

// An agent's navigation to a file's address asks the user first, as its `open` does, also right after its own
// click in the page: nothing reaches the download folder until the user keeps it.
TEST_F(DownloadsE2E, AnAgentsNavigationToAFileWaitsForTheUser) {
  auto opened = agent({{"action", "open"}, {"url", site_.url("/page.html")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  std::string tab = opened["ok"]["tab"];
  ASSERT_TRUE(agent({{"action", "click"}, {"tab", tab}, {"text", "nothing"}}).contains("ok"));
  auto file = agent({{"action", "navigate"}, {"tab", tab}, {"url", site_.url("/attach")}});
  ASSERT_TRUE(file.contains("ok")) << file.dump();
  ASSERT_TRUE(file["ok"]["result"].is_object()) << file.dump();
  auto download = file["ok"]["result"].value("download", json::object());
  EXPECT_EQ(download.value("name", ""), "report.txt") << file.dump();
  EXPECT_EQ(download.value("state", ""), "confirm") << file.dump();
  auto listed = command("browser_downloads", json::object());
  json row = json::object();
  for (const auto& r : listed["ok"])
    if (r["id"] == download.value("id", "")) row = r;
  EXPECT_FALSE(row.empty()) << listed.dump() << file.dump();
  EXPECT_EQ(row.value("state", ""), "confirm") << row.dump();
  EXPECT_EQ(row.value("path", json("none")), nullptr) << row.dump();
  EXPECT_FALSE(fs::exists(test::sandbox_dir() / "home/Downloads/report.txt"));
}

// A click waits for the navigation it started to settle: the file of a server that answers late is in its answer,
// and a page that comes late has begun to show when it answers.
TEST_F(DownloadsE2E, AClickWaitsForItsNavigationToSettle) {
  auto opened = agent({{"action", "open"}, {"url", site_.url("/late.html")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  auto clicked = agent({{"action", "click"}, {"text", "late file"}});
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump();
  auto rows = clicked["ok"]["result"].value("downloads", json::array());
  ASSERT_EQ(rows.size(), 1u) << clicked.dump();
  EXPECT_EQ(rows[0].value("name", ""), "late.txt") << clicked.dump();
  auto paged = agent({{"action", "click"}, {"text", "late page"}});
  ASSERT_TRUE(paged.contains("ok")) << paged.dump();
  EXPECT_FALSE(paged["ok"]["result"].contains("downloads")) << paged.dump();
  EXPECT_EQ(agent({{"action", "state"}})["ok"]["result"]["url"], site_.url("/later.html"));
}

// A large transfer tells how far it got as it goes, against the size the server announced.
TEST_F(DownloadsE2E, ProgressShowsTheBytesReceivedAsTheyCome) {
  auto opened = agent({{"action", "open"}, {"url", site_.url("/big.bin")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  std::string id = opened["ok"].value("download", json::object()).value("id", "");
  ASSERT_FALSE(id.empty()) << opened.dump();
  auto midway = app_->wait_event_if(
      "browser:download-item",
      [&](const json& p) {
        return p["id"] == id && p["total"] == kBigSize && p["received"] > 0 && p["received"] < kBigSize;
      },
      30s);
  EXPECT_TRUE(midway) << command("browser_downloads", json::object()).dump();
  EXPECT_TRUE(app_->wait_event_if(
      "browser:download-item", [&](const json& p) { return p["id"] == id && p["received"] == kBigSize; }, 60s));
}

}  // namespace
}  // namespace q7
