// Printing a tab's page to PDF and saving it as a web archive through the engine (the host's `pdf` and `mhtml`
// capabilities), for the agent's `pdf` and `savePage`, the interface's save and print commands and reader
// view's pictures.
//
// Threads: runtime workers; the engine reaches the view on the main thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/devtools/devtools_checks.h"
#include "util/json.h"

namespace q7::browser {

class BrowserEngine;

/// The tab's page as a PDF: one sheet of the document's size, or with `paper` sheets of that paper, which the
/// engine fills (the planned cuts still check the page first, and their refusals come back). The page is laid
/// out for paper first (an inner scroller unrolled) and put back after. Without the host's `pdf` capability,
/// the PDF refusal after those checks.
std::expected<std::string, std::string> print_tab_pdf(BrowserEngine& engine, const std::string& tab,
                                                      const std::optional<PdfPaper>& paper);

/// `bytes` saved into the Downloads folder under a name made of the tab's title or address and `extension`:
/// the saved-file answer {path, name, bytes, download}.
std::expected<Json, std::string> save_page_bytes(BrowserEngine& engine, const std::string& tab, std::string_view bytes,
                                                 std::string_view extension);

/// A PDF or web archive of the awake tab saved into the Downloads folder (".pdf", ".mhtml"), as the saved-file
/// answer; the refusal of the format when the host cannot make it.
std::expected<Json, std::string> save_tab_capture(BrowserEngine& engine, const std::string& tab, SaveFormat format);

/// The pictures of `urls` (already filtered) taken from a web archive of the tab, as reader view wants them.
std::expected<Json, std::string> reader_images_from_page(BrowserEngine& engine, const std::string& tab,
                                                         const std::vector<std::string>& urls);

/// The interface's print command after its checks: the print dialog, or in headless mode the "not doing" line.
std::expected<void, std::string> print_tab(BrowserEngine& engine, const std::string& tab);

/// The PDF with every page box set to `width` × `height` points, its cross-reference table written anew; the
/// bytes unchanged when they are not a PDF with one classic cross-reference table. The engine draws sheets of
/// whole points (A4 as 595 × 842); this gives back the paper's own size.
std::string pdf_with_page_size(std::string_view pdf, double width, double height);

/// The number of pages a PDF's page tree holds (its /Type /Page objects), 0 when none are found.
size_t pdf_page_count(std::string_view pdf);

}  // namespace q7::browser
