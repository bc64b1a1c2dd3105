// The engine's side of its services' host interfaces: each forwards the few tab calls a service needs to the
// tab host, and runs main-thread work through the engine's own poster.
#include "browser/engine/engine_internal.h"

namespace q7::browser {
namespace {

using PostMain = std::function<void(std::function<void()>)>;

class EngineCookieHost final : public CookieHost {
 public:
  EngineCookieHost(TabHost& host, PostMain post) : host_(host), post_(std::move(post)) {}
  void post_main(std::function<void()> task) override { post_(std::move(task)); }
  bool has_view(std::string_view tab) override { return host_.has_view(tab); }
  void read_cookies(std::string_view tab, CookiesDone done) override { host_.store_cookies(tab, std::move(done)); }
  void write_cookies(std::string_view tab, std::vector<CookieRecord> cookies, bool add, CookieWriteDone done) override {
    if (add) return host_.add_store_cookies(tab, std::move(cookies), std::move(done));
    host_.delete_store_cookies(tab, std::move(cookies), std::move(done));
  }

 private:
  TabHost& host_;
  PostMain post_;
};

using OnMain = std::function<std::expected<void, std::string>(std::function<std::expected<void, std::string>()>)>;

class EnginePrintHost final : public PrintHost {
 public:
  EnginePrintHost(TabHost& host, PostMain post, OnMain on_main)
      : host_(host), post_(std::move(post)), on_main_(std::move(on_main)) {}
  void post_main(std::function<void()> task) override { post_(std::move(task)); }
  std::expected<void, std::string> on_main(std::function<std::expected<void, std::string>()> task) override {
    return on_main_(std::move(task));
  }
  bool has_view(std::string_view tab) override { return host_.has_view(tab); }
  void print_pdf(std::string_view tab, const PdfPrintSetup& setup, FileBytesDone done) override {
    host_.print_pdf(tab, setup, std::move(done));
  }
  void save_mhtml(std::string_view tab, FileBytesDone done) override { host_.save_mhtml(tab, std::move(done)); }
  std::expected<void, std::string> print_dialog(std::string_view tab) override { return host_.print_dialog(tab); }

 private:
  TabHost& host_;
  PostMain post_;
  OnMain on_main_;
};

}  // namespace

std::unique_ptr<PrintHost> make_print_host(TabHost& host, PostMain post_main, OnMain on_main) {
  return std::make_unique<EnginePrintHost>(host, std::move(post_main), std::move(on_main));
}

std::unique_ptr<CookieHost> make_cookie_host(TabHost& host, std::function<void(std::function<void()>)> post_main) {
  return std::make_unique<EngineCookieHost>(host, std::move(post_main));
}

}  // namespace q7::browser
