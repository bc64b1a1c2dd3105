// The engine's side of its services' host interfaces: each forwards the few tab calls a service needs to the
// tab host, and runs main-thread work through the engine's own poster.
#include <future>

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

class EngineSnapshotHost final : public SnapshotHost {
 public:
  EngineSnapshotHost(TabHost& host, OnMain on_main) : host_(host), on_main_(std::move(on_main)) {}
  std::expected<void, std::string> on_main(std::function<std::expected<void, std::string>()> task) override {
    return on_main_(std::move(task));
  }
  bool has_view(std::string_view tab) override { return host_.has_view(tab); }
  void snapshot(std::string_view tab, const SnapshotRequest& request, SnapshotDone done) override {
    host_.snapshot(tab, request, std::move(done));
  }
  std::optional<std::string> view_window(std::string_view tab) override { return host_.view_window(tab); }
  std::expected<void, std::string> copy_picture(std::string_view window, std::string_view png) override {
    return host_.copy_picture(window, png);
  }

 private:
  TabHost& host_;
  OnMain on_main_;
};

}  // namespace

std::unique_ptr<SnapshotHost> make_snapshot_host(TabHost& host, OnMain on_main) {
  return std::make_unique<EngineSnapshotHost>(host, std::move(on_main));
}

std::unique_ptr<PrintHost> make_print_host(TabHost& host, PostMain post_main, OnMain on_main) {
  return std::make_unique<EnginePrintHost>(host, std::move(post_main), std::move(on_main));
}

std::unique_ptr<CookieHost> make_cookie_host(TabHost& host, std::function<void(std::function<void()>)> post_main) {
  return std::make_unique<EngineCookieHost>(host, std::move(post_main));
}

void BrowserEngine::close_profile_tab(const std::string& id) { (void)close_tab(id, Closing{}); }

void BrowserEngine::drop_host_store(const std::string& key) {
  (void)on_main([this, key]() -> std::expected<void, std::string> {
    host_.drop_store(key);
    return {};
  });
}

std::expected<void, std::string> BrowserEngine::clear_host_store(const std::string& key) {
  auto cleared = std::make_shared<std::promise<void>>();
  auto done = cleared->get_future();
  auto posted = on_main([this, key, cleared]() -> std::expected<void, std::string> {
    host_.clear_store_data(key, [cleared] { cleared->set_value(); });
    return {};
  });
  if (!posted) return std::unexpected(posted.error());
  if (done.wait_for(options_.main_thread_limit) != std::future_status::ready) {
    return std::unexpected("main thread dropped the request");
  }
  return {};
}

void BrowserEngine::reload_and_wait(const std::vector<std::string>& tabs) {
  std::vector<std::pair<std::string, uint64_t>> waits;
  for (const auto& id : tabs) {
    waits.emplace_back(id, load_seq(id));
    (void)tab_go(id, "reload");
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const auto& [id, seq] : waits) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() > 0) (void)wait_for_load(id, seq, left);
  }
}

void BrowserEngine::forget_workspace_profile(const std::string& id) {
  if (options_.forget_workspace_profile) options_.forget_workspace_profile(id);
}

}  // namespace q7::browser
