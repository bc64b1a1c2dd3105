// The cookies of a tab's store, read and written through the tab's view (the host's `cookies` capability).
// Built by the engine and reached as `engine.cookies()`; it reaches the tabs only through `CookieHost`.
//
// Threads: `read` and `change` block and must run off the main thread; the host's calls run on the main
// thread. No state of its own, so nothing to guard.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "browser/data/cookies.h"

namespace q7::browser {

/// A store's cookies, or why they cannot be read.
using CookiesDone = std::function<void(std::expected<std::vector<CookieRecord>, std::string>)>;
/// The end of a cookie write or delete.
using CookieWriteDone = std::function<void(std::expected<void, std::string>)>;

/// What the cookie jar asks of the tabs; the engine implements it over its tab host.
class CookieHost {
 public:
  virtual ~CookieHost() = default;
  /// Runs `task` on the main thread.
  virtual void post_main(std::function<void()> task) = 0;
  /// Main thread, as are the calls below: whether the tab has a view.
  virtual bool has_view(std::string_view tab) = 0;
  virtual void read_cookies(std::string_view tab, CookiesDone done) = 0;
  /// Writes (`add`) or deletes the cookies in the tab's store.
  virtual void write_cookies(std::string_view tab, std::vector<CookieRecord> cookies, bool add,
                             CookieWriteDone done) = 0;
};

class CookieJar {
 public:
  explicit CookieJar(std::unique_ptr<CookieHost> host) : host_(std::move(host)) {}

  /// Every cookie of the tab's store. Errors: "no tab <id>", the host's, a host that does not answer in time.
  std::expected<std::vector<CookieRecord>, std::string> read(const std::string& tab, std::chrono::milliseconds timeout);
  /// Writes (`add`) or deletes cookies of the tab's store. Errors as `read`.
  std::expected<void, std::string> change(const std::string& tab, std::vector<CookieRecord> cookies, bool add,
                                          std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<CookieHost> host_;
};

}  // namespace q7::browser
