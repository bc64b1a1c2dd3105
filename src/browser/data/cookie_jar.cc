// The cookie jar: the host's store calls, run on the main thread and awaited here.
#include "browser/data/cookie_jar.h"

#include <future>

namespace q7::browser {
namespace {

// Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 1 ms reads as "1 s", not
// "0 s".
std::string cookie_call_late(std::chrono::milliseconds timeout) {
  return "the browser did not answer within " + std::to_string((timeout.count() + 999) / 1000) + " s";
}

}  // namespace

std::expected<std::vector<CookieRecord>, std::string> CookieJar::read(const std::string& tab,
                                                                      std::chrono::milliseconds timeout) {
  using Read = std::expected<std::vector<CookieRecord>, std::string>;
  // Shared with the task and its callback, since either may still run after a timeout has ended
  // this call; a late answer then lands in a promise nobody reads. A second `set_value` would
  // throw, so the host may answer only once.
  auto done = std::make_shared<std::promise<Read>>();
  auto result = done->get_future();
  host_->post_main([this, tab, done] {
    if (!host_->has_view(tab)) return done->set_value(std::unexpected("no tab " + tab));
    host_->read_cookies(tab, [done](Read read) { done->set_value(std::move(read)); });
  });
  if (result.wait_for(timeout) != std::future_status::ready) return std::unexpected(cookie_call_late(timeout));
  return result.get();
}

std::expected<void, std::string> CookieJar::change(const std::string& tab, std::vector<CookieRecord> cookies, bool add,
                                                   std::chrono::milliseconds timeout) {
  using Written = std::expected<void, std::string>;
  auto done = std::make_shared<std::promise<Written>>();
  auto result = done->get_future();
  // `mutable` lets the captured list be moved on to the host instead of copied, so the task is
  // good for one run.
  host_->post_main([this, tab, done, add, cookies = std::move(cookies)]() mutable {
    if (!host_->has_view(tab)) return done->set_value(std::unexpected("no tab " + tab));
    host_->write_cookies(tab, std::move(cookies), add,
                         [done](Written written) { done->set_value(std::move(written)); });
  });
  // Giving up cancels nothing: the queued task may still change the store after the caller has got
  // the error.
  if (result.wait_for(timeout) != std::future_status::ready) return std::unexpected(cookie_call_late(timeout));
  return result.get();
}

}  // namespace q7::browser
