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

}  // namespace

std::unique_ptr<CookieHost> make_cookie_host(TabHost& host, std::function<void(std::function<void()>)> post_main) {
  return std::make_unique<EngineCookieHost>(host, std::move(post_main));
}

}  // namespace q7::browser
