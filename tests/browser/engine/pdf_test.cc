// PDF, printing and web archives over the recording tab host, with its `pdf` and `mhtml` flags off (the
// refusals, after the argument checks) and on (the host's files saved, handed back as data, read for reader
// view's pictures); and the PDF rewrite that gives printed sheets the paper's own size.
#include <gtest/gtest.h>

#include "browser/agent/agent.h"
#include "browser/browser.h"
#include "browser/engine/page_print.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"
#include "util/base64.h"
#include "util/files.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drops both kinds of event. The tests judge the engine by returned values, the calls the host
// recorded and the files on disk, so no event needs keeping.
class PdfQuietEvents final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
};

// A browser over the fake host with the given capabilities, its page answering `pageLayout` with a document
// of 1000 × 3000 CSS px.
class PdfBrowser {
 public:
  explicit PdfBrowser(TabCapabilities caps)
      : host_([this](std::function<void()> task) { loop_.post(std::move(task)); },
              [](std::string_view w) { return w == "main"; }) {
    // Capabilities and the canned layout go in before the engine is built and the first tab
    // opened, so nothing the constructor runs later meets the host without them.
    host_.TEST_set_capabilities(caps);
    host_.TEST_answer_op("pageLayout", Json{{"width", 1000},
                                            {"height", 3000},
                                            {"spans", Json::array()},
                                            {"forced", Json::array()},
                                            {"links", Json::array()},
                                            {"unrolled", nullptr}});
    EngineOptions engine{.post_main = [this](std::function<void()> task) { loop_.post(std::move(task)); },
                         .events = events_,
                         .settings = [] { return Json::object(); },
                         .pick_window = [](const std::optional<std::string>& w) { return w.value_or("main"); },
                         .cache_dir = base_ / "cache"};
    area_ = make_browser_area(
        host_, {{[this]() -> std::expected<fs::path, std::string> { return base_.path(); }, {"q7app://app"}}, engine});
    // The sink has to be set before the `open` below. The host gets a bare pointer, so area_ must
    // keep the engine alive for as long as the host may use it.
    loop_.sync([this] { host_.set_sink(area_.engine.get()); });
    table_ = browser_commands(area_.engine, true);
    auto opened = agent({{"action", "open"}, {"url", "http://127.0.0.1:9/Report"}});
    EXPECT_TRUE(opened) << opened.error();
    // ASSERT macros cannot be used in a constructor, so a failed `open` is recorded and tab_ is
    // left empty; reading the value of a failed std::expected would be undefined.
    tab_ = opened ? (*opened)["tab"].get<std::string>() : "";
  }
  // area_ is destroyed before host_, so the host's bare pointer to the engine is taken back first.
  ~PdfBrowser() {
    loop_.sync([this] { host_.set_sink(nullptr); });
    table_.clear();
  }
  // Hands back the answer's `result` when it has one and the whole answer otherwise, so tests can
  // read `path` or `tab` directly. Errors pass through unchanged.
  std::expected<Json, std::string> agent(Json request) {
    auto answer = run_agent_action(area_, request, std::nullopt);
    if (!answer) return answer;
    return answer->contains("result") ? (*answer)["result"] : *answer;
  }
  // Finds the command by name and runs it as window "main", the one name the host's window check
  // accepts. A misspelt name comes back as an error text, which the comparing test then shows.
  CommandResult call(const std::string& name, Json args) {
    CallContext context{"main", events_, {}};
    for (const auto& command : table_) {
      if (command.name == name) return command.body(context, args);
    }
    return std::unexpected("no command " + name);
  }
  // Matches by prefix and keeps call order: "print" finds print_pdf and print_dialog lines alike,
  // while "print_pdf" leaves the dialogs out.
  std::vector<std::string> host_calls(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& line : host_.calls()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  fs::path downloads() const { return base_.path() / "browser/downloads"; }

  // Members are destroyed from the bottom up, so this order matters: the host and the engine post
  // to loop_, and area_ is built on host_. The temporary folder, declared first, goes last.
  test::TempDir base_;
  std::shared_ptr<PdfQuietEvents> events_ = std::make_shared<PdfQuietEvents>();
  test::MainLoop loop_;
  FakeTabHost host_;
  BrowserArea area_;
  CommandTable table_;
  std::string tab_;
};

TEST(PdfCapture, WithoutTheEngineEveryPathRefusesAfterItsChecks) {
  PdfBrowser b({});
  EXPECT_EQ(b.agent({{"action", "pdf"}}).error(), "saving a PDF is not available in this version of q7");
  EXPECT_EQ(b.agent({{"action", "pdf"}, {"data", true}}).error(),
            "saving a PDF is not available in this version of q7");
  // Nothing could be saved here anyway, yet the complaint is about the arguments: a margin without
  // `paginated`, and below it an unknown paper, are caught before the capability is looked at.
  EXPECT_EQ(b.agent({{"action", "pdf"}, {"margin", 10}}).error(),
            "paper, landscape and margin are for paginated: true");
  EXPECT_EQ(b.agent({{"action", "pdf"}, {"paginated", true}, {"paper", "b5"}}).error(),
            "browser.pdf: `paper` must be one of a4, letter, legal, a3, a5");
  EXPECT_EQ(b.agent({{"action", "pdf"}, {"paginated", true}}).error(),
            "saving a PDF is not available in this version of q7");
  EXPECT_EQ(b.agent({{"action", "savePage"}}).error(), "saving a web archive is not available in this version of q7");
  EXPECT_EQ(b.agent({{"action", "savePage"}, {"format", "mhtml"}}).error(),
            "browser.savePage: `format` must be one of webarchive, html");
  EXPECT_EQ(b.call("browser_tab_save", {{"id", b.tab_}, {"format", "pdf"}}).error(),
            "saving a PDF is not available in this version of q7");
  EXPECT_EQ(b.call("browser_tab_print", {{"id", b.tab_}}).error(), "printing is not available in this version of q7");
  // Reader view's pictures are taken out of a web archive of the page, so this command refuses
  // with the archive's message.
  EXPECT_EQ(b.call("browser_tab_reader_images", {{"id", b.tab_}, {"urls", {"http://127.0.0.1:9/a.png"}}}).error(),
            "saving a web archive is not available in this version of q7");
  EXPECT_TRUE(b.host_calls("print").empty());
  EXPECT_TRUE(b.host_calls("save_mhtml").empty());
  // Holds when the folder is missing or empty. The order of the two checks matters, since
  // fs::is_empty throws on a path that does not exist.
  EXPECT_FALSE(fs::exists(b.downloads()) && !fs::is_empty(b.downloads()));
}

// The engine cuts the pages itself: its count is what is held to 500 pages, before a file is written.
TEST(PdfCapture, MoreThanFiveHundredPrintedPagesAreRefused) {
  PdfBrowser b({.pdf = true});
  // Builds a PDF text with the given number of page objects and a matching /Count, so both ways of
  // counting agree. Pages are numbered from 2 because object 1 is the page tree.
  auto pdf_of = [](int pages) {
    std::string pdf = "%PDF-1.5\n1 0 obj << /Type /Pages /Count " + std::to_string(pages) + " >> endobj\n";
    for (int i = 0; i < pages; ++i) pdf += std::to_string(i + 2) + " 0 obj << /Type /Page >> endobj\n";
    return pdf + "%%EOF\n";
  };
  b.host_.TEST_set_pdf(pdf_of(501));
  for (bool data : {false, true}) {
    EXPECT_EQ(b.agent({{"action", "pdf"}, {"paginated", true}, {"paper", "a5"}, {"data", data}}).error(),
              "the page would take more than 500 a5 pages — save it without paginated (one long page)");
  }
  EXPECT_FALSE(fs::exists(b.downloads()) && !fs::is_empty(b.downloads()));
  // The host still returns the 501-page file here, so it is the missing `paginated` that lifts the
  // limit.
  EXPECT_TRUE(b.agent({{"action", "pdf"}})) << "one long page has no page limit";
  // The limit is inclusive: 500 pages pass and are reported, 501 were refused above.
  b.host_.TEST_set_pdf(pdf_of(500));
  auto most = b.agent({{"action", "pdf"}, {"paginated", true}, {"paper", "a5"}, {"data", true}});
  ASSERT_TRUE(most) << most.error();
  EXPECT_EQ((*most)["pages"], 500);
}

TEST(PdfCapture, TheEnginesFilesAreSavedOrHandedBack) {
  PdfBrowser b({.pdf = true, .mhtml = true});
  // One sheet a little larger than the document as the engine lays it out for paper.
  auto tall = b.agent({{"action", "pdf"}});
  ASSERT_TRUE(tall) << tall.error();
  EXPECT_EQ(fs::path((*tall)["path"].get<std::string>()), b.downloads() / "Report.pdf");
  EXPECT_FALSE(tall->contains("pages"));
  EXPECT_EQ(read_file((*tall)["path"].get<std::string>()).value().substr(0, 5), "%PDF-");
  // Paper pages: the paper's size turned for landscape and the margin reach the engine; as data nothing is saved.
  auto data = b.agent({{"action", "pdf"},
                       {"paginated", true},
                       {"paper", "letter"},
                       {"landscape", true},
                       {"margin", 0},
                       {"data", true}});
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ((*data)["mimeType"], "application/pdf");
  EXPECT_EQ((*data)["pages"], 1);
  // Eight base64 characters encode exactly six bytes, so this compares "%PDF-1" and does not
  // depend on what follows in the file.
  EXPECT_TRUE((*data)["data"].get<std::string>().starts_with(base64_encode("%PDF-1.5\n").substr(0, 8)));
  // The first call is the long sheet: 800 is 0.8 of the layout's 1000 px width, and 2402 is 0.8 of
  // its 3000 px height plus 2. The second is letter, 612x792, with its sides swapped.
  EXPECT_EQ(b.host_calls("print_pdf"), (std::vector<std::string>{"print_pdf " + b.tab_ + " 800x2402 margin 0",
                                                                 "print_pdf " + b.tab_ + " 792x612 margin 0"}));
  auto paper = b.agent({{"action", "pdf"}, {"paginated", true}});
  ASSERT_TRUE(paper) << paper.error();
  // Report.pdf exists from the first save, so this one gets number 2. The request for data in
  // between wrote no file and used up no number.
  EXPECT_EQ(fs::path((*paper)["path"].get<std::string>()).filename(), "Report 2.pdf");
  // With no paper or margin given, the sheet is A4 in points and the margin 36 points, half an
  // inch.
  EXPECT_EQ(b.host_calls("print_pdf").back(), "print_pdf " + b.tab_ + " 595.28x841.89 margin 36");

  // The archive: saved as .mhtml, and reader view's pictures come out of it.
  const std::string png = "\x89PNG\r\n\x1a\n-picture-";
  // The declared boundary is "----b", so each part starts with two more dashes, "------b", and the
  // last adds two at the end. The picture's Content-Location is the absolute address that the
  // lookup below asks for, not the relative src in the HTML.
  b.host_.TEST_set_mhtml(
      "From: <Saved by q7>\r\nContent-Type: multipart/related;\r\n\ttype=\"text/html\";\r\n"
      "\tboundary=\"----b\"\r\n\r\n------b\r\nContent-Type: text/html\r\n"
      "Content-Location: http://127.0.0.1:9/Report\r\n\r\n<img src=a.png>\r\n------b\r\n"
      "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Location: http://127.0.0.1:9/a.png\r\n\r\n" +
      base64_encode(png) + "\r\n------b--\r\n");
  auto archive = b.agent({{"action", "savePage"}});
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(fs::path((*archive)["path"].get<std::string>()), b.downloads() / "Report.mhtml");
  // The second address is in the archive too, but as the HTML part; it is left out of the answer,
  // which holds pictures as data addresses keyed by URL.
  auto pictures = b.call("browser_tab_reader_images",
                         {{"id", b.tab_}, {"urls", {"http://127.0.0.1:9/a.png", "http://127.0.0.1:9/Report"}}});
  ASSERT_TRUE(pictures) << pictures.error();
  EXPECT_EQ(*pictures, (Json{{"http://127.0.0.1:9/a.png", "data:image/png;base64," + base64_encode(png)}}));
  auto saved = b.call("browser_tab_save", {{"id", b.tab_}, {"format", "pdf"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(fs::path((*saved)["path"].get<std::string>()).filename(), "Report 3.pdf");

  EXPECT_EQ(b.call("browser_tab_print", {{"id", b.tab_}}).value(), nullptr);
  EXPECT_EQ(b.host_calls("print_dialog"), std::vector<std::string>{"print_dialog " + b.tab_});
  EXPECT_EQ(b.call("browser_tab_print", {{"id", "bt-none"}}).error(), "no tab bt-none");
}

// A PDF as the engine writes one: objects, a classic cross-reference table, the trailer.
std::string engine_pdf() {
  // Object 5 is a content stream whose text looks just like a page's MediaBox, so a plain search
  // and replace over the whole file would damage it and be noticed.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 5 0 R >>",
                                      "<< /Length 25 >>\nstream\n/MediaBox [0 0 595 842]\nendstream"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so the offset is that of its "N 0 obj" line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // The table has one entry more than there are objects, because entry 0 is the head of the free
  // list: five objects give "0 6".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) pdf += fmt::format("{:010} 00000 n \n", o);
  return pdf + "trailer\n<</Size 6 /Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// The new numbers make each box six characters longer (595 to 595.28, 842 to 841.89), which shifts
// whatever is written after it; the table therefore has to be worked out anew.
TEST(PdfCapture, SheetsGetThePapersOwnSizeAndTheTableFollows) {
  auto pdf = pdf_with_page_size(engine_pdf(), 595.28, 841.89);
  EXPECT_EQ(pdf_page_count(pdf), 2u);
  // The page dictionaries change; the stream's bytes do not.
  size_t boxes = 0;
  for (size_t at = pdf.find("/MediaBox [0 0 595.28 841.89]"); at != std::string::npos;
       at = pdf.find("/MediaBox [0 0 595.28", at + 1))
    ++boxes;
  EXPECT_EQ(boxes, 2u);
  EXPECT_NE(pdf.find("stream\n/MediaBox [0 0 595 842]\nendstream"), std::string::npos);
  // Every listed offset points at its object, and startxref at the table.
  auto xref = std::stoul(pdf.substr(pdf.rfind("startxref") + 10));
  ASSERT_EQ(pdf.substr(xref, 4), "xref");
  // The rewritten table has two sections, entry 0 alone and then objects 1 to 5. Its head is 5 + 4
  // + 20 + 4 = 33 bytes, which is where the entry for object 1 begins.
  EXPECT_EQ(pdf.substr(xref, 33), "xref\n0 1\n0000000000 65535 f \n1 5\n");
  for (int n = 1; n <= 5; ++n) {
    // Entries are 20 bytes each, so object 3 is at xref + 33 + 40; the first ten digits are its
    // offset.
    auto entry = pdf.substr(xref + 33 + (n - 1) * 20, 20);
    EXPECT_TRUE(entry.ends_with(" 00000 n \n")) << entry;
    EXPECT_EQ(pdf.substr(std::stoul(entry.substr(0, 10)), 7), std::to_string(n) + " 0 obj") << n;
  }
  // Anything else comes back as it was.
  for (std::string other :
       {std::string("not a pdf"), engine_pdf().substr(0, 200), std::string("%PDF startxref\n99999\n")}) {
    // The three inputs lack the PDF header, are cut off before the table, or name a table offset
    // beyond the end of the file.
    EXPECT_EQ(pdf_with_page_size(other, 1, 1), other);
  }
  // /Pages and /PageLabel begin with the same letters as /Page but are not pages, and the space
  // after /Type is optional, so the count is 1.
  EXPECT_EQ(pdf_page_count("<< /Type /Pages >> << /Type/Page >> << /Type /PageLabel >>"), 1u);
}

}  // namespace
}  // namespace q7::browser
