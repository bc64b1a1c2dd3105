// PDF, printing and web archives in the real q7-desktop under xvfb-run: the agent's `pdf` as one tall page and as
// paper pages (measured with pdfinfo), `savePage` as an MHTML file holding the page's pictures, reader view's
// pictures taken from that archive, the interface's save and print commands, and printing in headless mode.
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "desktop_fixture.h"
#include "support/test_env.h"
#include "util/base64.h"
#include "util/process.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A 2 × 2 PNG.
const std::string kPicture = std::string(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52"
    "\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a"
    "\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00"
    "\x44\x0c\x10\x0a\x00\x1f\xee\x03\xfd\x8b\x5f\x14\xd4\x00\x00\x00"
    "\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

// Tall enough for several A4 sheets; the picture is part of the article.
std::string paper_page() {
  std::string html = R"HTML(<!doctype html><title>Paper Trail</title><style>p { margin: 0 0 12px }</style>
<main><h1>Paper Trail</h1><p><img src="/pic.png" alt="a dot" width="40" height="40"></p>)HTML";
  for (int i = 0; i < 120; ++i)
    html += "<p>Line " + std::to_string(i) + " of the paper trail, long enough to be text.</p>";
  return html + "</main>";
}

class PaperSite {
 public:
  std::string url(const std::string& path) const { return site_.url(path); }

 private:
  test::LoopbackSite site_{[](httplib::Server& server) {
    server.Get("/doc.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(paper_page(), "text/html"); });
    server.Get("/pic.png",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kPicture, "image/png"); });
  }};
};

struct PdfFacts {
  int pages = 0;
  std::string size;  // "595.28 x 841.89"
};

// What pdfinfo reads from the file: its page count and the first page's size in points.
PdfFacts pdf_facts(const fs::path& file) {
  auto ran = run_process({.argv = {"pdfinfo", file.string()}, .timeout = 60s});
  EXPECT_TRUE(ran && ran->success()) << file << (ran ? ran->err : "");
  PdfFacts facts;
  if (!ran) return facts;
  std::smatch m;
  if (std::regex_search(ran->out, m, std::regex(R"(Pages:\s+(\d+))"))) facts.pages = std::stoi(m[1]);
  if (std::regex_search(ran->out, m, std::regex(R"(Page size:\s+([\d.]+ x [\d.]+) pts)"))) facts.size = m[1];
  return facts;
}

class PdfE2E : public ::testing::Test {
 protected:
  void start(std::vector<std::pair<std::string, std::string>> extra = {}) {
    if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    ASSERT_EQ(::access("/usr/bin/pdfinfo", X_OK), 0) << "pdfinfo (poppler-utils) is not installed";
    auto env = test::private_desktop_env();
    env.push_back({"Q7_TEST_HOOKS", "1"});
    env.insert(env.end(), extra.begin(), extra.end());
    app_.emplace(std::vector<std::string>{}, env);
  }
  json command(const std::string& cmd, json args) {
    return app_->request({{"win", "main"}, {"cmd", cmd}, {"args", std::move(args)}}, 150s)
        .value_or(json{{"err", "none"}});
  }
  json agent(json action) { return command("browser_agent", {{"action", std::move(action)}}); }
  // The action's result; a failure is reported with the desktop's log.
  json result_of(json action) {
    auto answer = agent(action);
    EXPECT_TRUE(answer.contains("ok")) << action.dump() << ": " << answer.dump() << app_->stderr_text();
    return answer.contains("ok") ? answer["ok"]["result"] : json();
  }
  std::string open_page() {
    auto opened = agent({{"action", "open"}, {"url", site_.url("/doc.html")}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
    std::string tab = opened.contains("ok") ? opened["ok"]["tab"].get<std::string>() : "";
    agent({{"action", "wait"}, {"state", "load"}, {"tab", tab}});
    return tab;
  }
  fs::path downloads() const { return test::sandbox_dir() / "home/Downloads"; }

  PaperSite site_;
  std::optional<test::DesktopProcess> app_;
};

TEST_F(PdfE2E, OneTallPagePaperPagesAndAnArchiveWithThePicture) {
  start();
  ASSERT_TRUE(app_->wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app_->stderr_text();
  auto tab = open_page();
  ASSERT_FALSE(tab.empty());

  // One page as tall as the document, named after the page, among the downloads.
  auto tall = result_of({{"action", "pdf"}});
  ASSERT_TRUE(tall.contains("path")) << tall.dump();
  EXPECT_EQ(fs::path(tall["path"].get<std::string>()), downloads() / "Paper Trail.pdf");
  EXPECT_EQ(tall["bytes"], fs::file_size(tall["path"].get<std::string>()));
  EXPECT_EQ(pdf_facts(tall["path"].get<std::string>()).pages, 1);
  EXPECT_NE(agent({{"action", "downloads"}}).dump().find(tall["download"].get<std::string>()), std::string::npos);

  // Paper pages on A4 by default.
  auto paper = result_of({{"action", "pdf"}, {"paginated", true}});
  ASSERT_TRUE(paper.contains("path")) << paper.dump();
  EXPECT_EQ(fs::path(paper["path"].get<std::string>()).filename(), "Paper Trail 2.pdf");
  auto a4 = pdf_facts(paper["path"].get<std::string>());
  EXPECT_EQ(a4.size, "595.28 x 841.89");
  EXPECT_GE(a4.pages, 2);
  EXPECT_EQ(paper["pages"], a4.pages);

  // As data: letter turned sideways, nothing saved.
  auto files = std::distance(fs::directory_iterator(downloads()), fs::directory_iterator());
  auto data =
      result_of({{"action", "pdf"}, {"paginated", true}, {"paper", "letter"}, {"landscape", true}, {"data", true}});
  ASSERT_EQ(data["mimeType"], "application/pdf") << data.dump().substr(0, 300);
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads()), fs::directory_iterator()), files);
  test::TempDir scratch;
  auto decoded = scratch.path() / "data.pdf";
  {
    std::ofstream out(decoded, std::ios::binary);
    auto text = data["data"].get<std::string>();
    auto ran = run_process({.argv = {"base64", "-d"}, .stdin_data = text, .timeout = 30s});
    ASSERT_TRUE(ran && ran->success());
    out << ran->out;
  }
  EXPECT_EQ(pdf_facts(decoded).size, "792 x 612");

  // The page saved as one MHTML file that holds the picture.
  auto archive = result_of({{"action", "savePage"}});
  ASSERT_TRUE(archive.contains("path")) << archive.dump();
  EXPECT_EQ(fs::path(archive["path"].get<std::string>()), downloads() / "Paper Trail.mhtml");
  auto mhtml = test::read_text(archive["path"].get<std::string>());
  EXPECT_NE(mhtml.find("Content-Location: " + site_.url("/pic.png")), std::string::npos) << mhtml.substr(0, 2000);
  EXPECT_NE(mhtml.find(base64_encode(kPicture).substr(0, 40)), std::string::npos);

  // Reader view's pictures come out of such an archive.
  auto pictures = command("browser_tab_reader_images",
                          {{"id", tab}, {"urls", {site_.url("/pic.png"), "data:image/png;base64,AA=="}}});
  ASSERT_TRUE(pictures.contains("ok")) << pictures.dump();
  EXPECT_EQ(pictures["ok"], (json{{site_.url("/pic.png"), "data:image/png;base64," + base64_encode(kPicture)}}));

  // The interface's save: a PDF and an archive; "Save as" stays refused.
  auto saved = command("browser_tab_save", {{"id", tab}, {"format", "pdf"}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(fs::path(saved["ok"]["path"].get<std::string>()).filename(), "Paper Trail 3.pdf");
  EXPECT_EQ(pdf_facts(saved["ok"]["path"].get<std::string>()).pages, 1);
  auto web = command("browser_tab_save", {{"id", tab}, {"format", "webarchive"}});
  ASSERT_TRUE(web.contains("ok")) << web.dump();
  EXPECT_EQ(fs::path(web["ok"]["path"].get<std::string>()).extension(), ".mhtml");
}

TEST_F(PdfE2E, PrintingInHeadlessModeOnlySaysWhatItWouldDo) {
  start({{"Q7_HEADLESS", "1"}, {"Q7_HEADLESS_HOME", (test::sandbox_dir() / "headless").string()}});
  if (!app_) return;
  std::optional<json> opened;
  for (int i = 0; i < 600 && !(opened && opened->contains("ok")); ++i) {
    opened = agent({{"action", "open"}, {"url", site_.url("/doc.html")}});
    if (!opened->contains("ok")) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(opened && opened->contains("ok")) << (opened ? opened->dump() : "") << app_->stderr_text();
  auto tab = (*opened)["ok"]["tab"].get<std::string>();
  auto printed = command("browser_tab_print", {{"id", tab}});
  ASSERT_TRUE(printed.contains("ok")) << printed.dump();
  EXPECT_EQ(printed["ok"], nullptr);
  const std::string line = "q7 headless: not doing printing";
  for (int i = 0; i < 100 && app_->stderr_text().find(line) == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(app_->stderr_text().find(line), std::string::npos) << app_->stderr_text();
}

}  // namespace
}  // namespace q7
