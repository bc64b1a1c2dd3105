// The printer: the host's work is asked for on the main thread and awaited here.
#include "browser/devtools/printer.h"

#include <future>

namespace q7::browser {
namespace {

using Bytes = std::expected<std::string, std::string>;

// Waits for a host's file with its own deadline; a late answer lands in the shared promise and is dropped.
Bytes await_printed_file(std::future<Bytes> result, std::chrono::milliseconds timeout, std::string_view what) {
  if (result.wait_for(timeout) != std::future_status::ready) {
    return std::unexpected(std::string(what) + " took longer than " + std::to_string(timeout.count() / 1000) + " s");
  }
  return result.get();
}

}  // namespace

std::expected<std::string, std::string> Printer::print_pdf(const std::string& tab, const PdfPrintSetup& setup,
                                                           std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<Bytes>>();
  auto result = done->get_future();
  host_->post_main([this, tab, setup, done] {
    if (!host_->has_view(tab)) return done->set_value(std::unexpected("no tab " + tab));
    host_->print_pdf(tab, setup, [done](Bytes bytes) { done->set_value(std::move(bytes)); });
  });
  return await_printed_file(std::move(result), timeout, "the PDF");
}

std::expected<std::string, std::string> Printer::save_mhtml(const std::string& tab, std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<Bytes>>();
  auto result = done->get_future();
  host_->post_main([this, tab, done] {
    if (!host_->has_view(tab)) return done->set_value(std::unexpected("no tab " + tab));
    host_->save_mhtml(tab, [done](Bytes bytes) { done->set_value(std::move(bytes)); });
  });
  return await_printed_file(std::move(result), timeout, "the web archive");
}

std::expected<void, std::string> Printer::print_dialog(const std::string& tab) {
  return host_->on_main([this, tab]() -> std::expected<void, std::string> {
    if (!host_->has_view(tab)) return std::unexpected("no tab " + tab);
    return host_->print_dialog(tab);
  });
}

}  // namespace q7::browser
