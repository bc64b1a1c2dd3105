#include "browser/engine/page_print.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "browser/devtools/capture.h"
#include "browser/engine/engine.h"
#include "browser/page/mhtml.h"
#include "core/headless.h"
#include "util/base64.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;

// The engine lays a page out for paper 1.25 CSS px wide for every point of the sheet's printable width and
// draws it at that scale; a sheet this much larger than the document in px holds it on one page.
constexpr double kPointsPerCssPx = 0.8;
// The sheet is drawn in whole points, and print styles may add a line or two.
constexpr double kOnePageSlack = 2;
// Long pages take the engine a while to lay out for paper and draw.
constexpr auto kPrintTimeout = 120s;
constexpr auto kArchiveTimeout = 60s;

std::expected<Json, std::string> top_frame_agent_op(BrowserEngine& engine, const std::string& tab, std::string op,
                                                    std::chrono::milliseconds timeout) {
  return engine.calls().page_call_in_frame(
      agent_op_request(tab, std::nullopt, std::nullopt, std::move(op), Json::object(), timeout));
}

std::expected<std::string, std::string> print_laid_out(BrowserEngine& engine, const std::string& tab,
                                                       const Json& answer, const std::optional<PdfPaper>& paper) {
  auto layout = read_page_layout(answer);
  if (!layout) return std::unexpected(layout.error());
  PdfPrintSetup setup;
  if (paper) {
    auto plan = plan_pages(*layout, *paper);
    if (!plan) return std::unexpected(plan.error());
    if (plan->pages.empty()) return std::unexpected(std::string(kPaginatedPdfRefusal));
    setup = {.width = paper->width, .height = paper->height, .margin = paper->margin};
  } else {
    setup = {.width = std::ceil(layout->width * kPointsPerCssPx),
             .height = std::ceil(layout->height * kPointsPerCssPx) + kOnePageSlack,
             .margin = 0};
  }
  if (!engine.capabilities().pdf) return std::unexpected(std::string(kPdfRefusal));
  auto pdf = engine.printer().print_pdf(tab, setup, kPrintTimeout);
  if (!pdf || !paper) return pdf;
  // The engine cuts the pages itself, where it will: its count, not the plan's, is held to the limit before
  // anything is written or handed back.
  if (pdf_page_count(*pdf) > kMostPaperPages) {
    return std::unexpected("the page would take more than 500 " + paper->name +
                           " pages \xE2\x80\x94 save it without paginated (one long page)");
  }
  return pdf_with_page_size(*pdf, paper->width, paper->height);
}

// One object of a PDF by its place in the file.
struct PdfObjectAt {
  size_t offset = 0;
  size_t number = 0;
  size_t generation = 0;
};

std::optional<size_t> read_decimal(std::string_view text, size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\r' || text[at] == '\n')) ++at;
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() + at) return std::nullopt;
  at = size_t(end - text.data());
  return value;
}

// The in-use objects of the one classic cross-reference table at `xref`, and where its trailer begins.
std::optional<std::pair<std::vector<PdfObjectAt>, size_t>> read_xref(std::string_view pdf, size_t xref) {
  if (pdf.substr(xref, 4) != "xref") return std::nullopt;
  size_t at = xref + 4;
  auto first = read_decimal(pdf, at);
  auto count = read_decimal(pdf, at);
  if (!first || !count || *count > pdf.size() / 20) return std::nullopt;
  while (at < pdf.size() && (pdf[at] == ' ' || pdf[at] == '\r' || pdf[at] == '\n')) ++at;
  std::vector<PdfObjectAt> objects;
  for (size_t i = 0; i < *count; ++i, at += 20) {
    if (at + 20 > pdf.size()) return std::nullopt;
    auto entry = pdf.substr(at, 20);
    if (entry[17] != 'n') continue;
    size_t offset = 0, generation = 0;
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the end is passed beside it
    if (std::from_chars(entry.data(), entry.data() + 10, offset).ec != std::errc() ||
        std::from_chars(entry.data() + 11, entry.data() + 16, generation).ec != std::errc() || offset >= xref) {
      return std::nullopt;
    }
    objects.push_back({offset, *first + i, generation});
  }
  if (pdf.substr(at, 7) != "trailer") return std::nullopt;
  std::ranges::sort(objects, {}, &PdfObjectAt::offset);
  return std::pair{std::move(objects), at};
}

Json saved_answer(const Downloads::SavedFile& saved) {
  return Json{{"path", saved.path.string()},
              {"name", saved.path.filename().string()},
              {"bytes", saved.bytes},
              {"download", saved.download}};
}

}  // namespace

std::expected<Json, std::string> save_page_bytes(BrowserEngine& engine, const std::string& tab, std::string_view bytes,
                                                 std::string_view extension) {
  auto info = engine.tab_info(tab);
  auto name = page_file_name(info ? info->title : "", info ? info->url : "", extension);
  auto saved = engine.downloads().save(tab, name, bytes);
  if (!saved) return std::unexpected(saved.error());
  return saved_answer(*saved);
}

std::expected<std::string, std::string> print_tab_pdf(BrowserEngine& engine, const std::string& tab,
                                                      const std::optional<PdfPaper>& paper) {
  auto answer = top_frame_agent_op(engine, tab, "pageLayout", 30s);
  if (!answer) return std::unexpected(answer.error());
  bool unrolled = answer->is_object() && answer->contains("unrolled") && !(*answer)["unrolled"].is_null();
  // Printed while the page is still unrolled, so an inner scroller's whole content reaches the paper.
  auto pdf = print_laid_out(engine, tab, *answer, paper);
  if (unrolled) (void)top_frame_agent_op(engine, tab, "pageRestore", 10s);
  return pdf;
}

std::expected<Json, std::string> save_tab_capture(BrowserEngine& engine, const std::string& tab, SaveFormat format) {
  if (format == SaveFormat::kPdf) {
    if (!engine.capabilities().pdf) return std::unexpected(std::string(kPdfRefusal));
    auto pdf = print_tab_pdf(engine, tab, std::nullopt);
    if (!pdf) return std::unexpected(pdf.error());
    return save_page_bytes(engine, tab, *pdf, "pdf");
  }
  if (!engine.capabilities().mhtml) return std::unexpected(std::string(kWebArchiveRefusal));
  auto archive = engine.printer().save_mhtml(tab, kArchiveTimeout);
  if (!archive) return std::unexpected(archive.error());
  return save_page_bytes(engine, tab, *archive, "mhtml");
}

std::expected<Json, std::string> reader_images_from_page(BrowserEngine& engine, const std::string& tab,
                                                         const std::vector<std::string>& urls) {
  if (!engine.capabilities().mhtml) return std::unexpected(std::string(kWebArchiveRefusal));
  auto bytes = engine.printer().save_mhtml(tab, kArchiveTimeout);
  if (!bytes) return std::unexpected(bytes.error());
  auto archive = MhtmlArchive::read(*bytes);
  if (!archive) return Json::object();
  auto resources = archive->resources();
  return Json(reader_images_from_archive(resources, urls));
}

std::expected<void, std::string> print_tab(BrowserEngine& engine, const std::string& tab) {
  if (!engine.capabilities().pdf) return std::unexpected(std::string(kPrintRefusal));
  if (is_headless()) {
    log_headless_skip("printing");
    return {};
  }
  return engine.printer().print_dialog(tab);
}

std::string pdf_with_page_size(std::string_view pdf, double width, double height) {
  std::string original(pdf);
  auto start_at = pdf.rfind("startxref");
  if (start_at == std::string_view::npos) return original;
  size_t at = start_at + 9;
  auto xref = read_decimal(pdf, at);
  if (!xref || *xref >= start_at) return original;
  auto table = read_xref(pdf, *xref);
  if (!table || table->first.empty()) return original;
  auto& [objects, trailer] = *table;
  // Objects written again are listed as generation 0, as the engine writes them all.
  if (std::ranges::any_of(objects, [](const PdfObjectAt& o) { return o.generation != 0; })) return original;
  const std::string box = fmt::format("[0 0 {} {}]", width, height);
  std::string out(pdf.substr(0, objects.front().offset));
  std::vector<std::pair<size_t, size_t>> offsets;  // object number, new offset
  for (size_t i = 0; i < objects.size(); ++i) {
    size_t end = i + 1 < objects.size() ? objects[i + 1].offset : *xref;
    std::string object(pdf.substr(objects[i].offset, end - objects[i].offset));
    // Only the dictionary before a stream's data is looked at.
    size_t dictionary_end = std::min(object.find("stream"), object.size());
    for (const char* key : {"/MediaBox", "/CropBox", "/TrimBox", "/BleedBox", "/ArtBox"}) {
      for (size_t found = object.find(key); found < dictionary_end; found = object.find(key, found + 1)) {
        size_t open = object.find('[', found);
        size_t close = open == std::string::npos ? open : object.find(']', open);
        if (close == std::string::npos || close > dictionary_end) break;
        object.replace(open, close - open + 1, box);
        dictionary_end = std::min(object.find("stream"), object.size());
      }
    }
    offsets.emplace_back(objects[i].number, out.size());
    out += object;
  }
  // One section per run of consecutive object numbers; object 0 heads the free list.
  std::ranges::sort(offsets);
  size_t new_xref = out.size();
  out += "xref\n0 1\n0000000000 65535 f \n";
  for (size_t i = 0; i < offsets.size();) {
    size_t j = i;
    while (j + 1 < offsets.size() && offsets[j + 1].first == offsets[j].first + 1) ++j;
    out += fmt::format("{} {}\n", offsets[i].first, j - i + 1);
    for (size_t k = i; k <= j; ++k) out += fmt::format("{:010} 00000 n \n", offsets[k].second);
    i = j + 1;
  }
  out += pdf.substr(trailer, start_at - trailer);
  out += fmt::format("startxref\n{}\n%%EOF\n", new_xref);
  return out;
}

size_t pdf_page_count(std::string_view pdf) {
  size_t pages = 0;
  for (size_t at = pdf.find("/Type"); at != std::string_view::npos; at = pdf.find("/Type", at + 5)) {
    size_t i = at + 5;
    while (i < pdf.size() && (pdf[i] == ' ' || pdf[i] == '\r' || pdf[i] == '\n' || pdf[i] == '\t')) ++i;
    if (pdf.substr(i, 5) != "/Page") continue;
    char next = i + 5 < pdf.size() ? pdf[i + 5] : ' ';
    if (!std::isalnum(static_cast<unsigned char>(next))) ++pages;
  }
  return pages;
}

}  // namespace q7::browser
