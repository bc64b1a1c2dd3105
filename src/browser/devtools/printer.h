// Printing a tab's page to PDF, saving it as a web archive and showing its print dialog, through the tab's view
// (the host's `pdf` and `mhtml` capabilities). Built by the engine and reached as `engine.printer()`; it
// reaches the tabs only through `PrintHost`. engine/page_print.h builds the agent's and the interface's answers on it.
//
// Threads: the calls block and must run off the main thread; the host's calls run on the main thread. No
// state of its own, so nothing to guard.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace q7::browser {

/// Paper for printing a page to PDF, in points: the sheet as it lies (landscape already turned) and the margin
/// on every side.
struct PdfPrintSetup {
  double width = 0, height = 0, margin = 0;
};
/// The bytes of a file the engine wrote (a PDF, a web archive), or the reason it could not.
using FileBytesDone = std::function<void(std::expected<std::string, std::string>)>;

/// What the printer asks of the tabs; the engine implements it over its tab host.
class PrintHost {
 public:
  virtual ~PrintHost() = default;
  /// Runs `task` on the main thread.
  virtual void post_main(std::function<void()> task) = 0;
  /// Runs `task` on the main thread and waits for it as the engine's requests do.
  virtual std::expected<void, std::string> on_main(std::function<std::expected<void, std::string>()> task) = 0;
  /// Main thread, as are the calls below: whether the tab has a view.
  virtual bool has_view(std::string_view tab) = 0;
  virtual void print_pdf(std::string_view tab, const PdfPrintSetup& setup, FileBytesDone done) = 0;
  virtual void save_mhtml(std::string_view tab, FileBytesDone done) = 0;
  virtual std::expected<void, std::string> print_dialog(std::string_view tab) = 0;
};

class Printer {
 public:
  explicit Printer(std::unique_ptr<PrintHost> host) : host_(std::move(host)) {}

  /// The page printed by the engine to a PDF on `setup`'s paper; errors "no tab <id>", the host's, or
  /// "the PDF took longer than <n> s" when it does not come within `timeout`.
  std::expected<std::string, std::string> print_pdf(const std::string& tab, const PdfPrintSetup& setup,
                                                    std::chrono::milliseconds timeout);
  /// The page saved by the engine as MHTML; errors as `print_pdf`'s.
  std::expected<std::string, std::string> save_mhtml(const std::string& tab, std::chrono::milliseconds timeout);
  /// Shows the print dialog of the tab's page. Errors: "no tab <id>", the host's, the main thread's.
  std::expected<void, std::string> print_dialog(const std::string& tab);

 private:
  std::unique_ptr<PrintHost> host_;
};

}  // namespace q7::browser
