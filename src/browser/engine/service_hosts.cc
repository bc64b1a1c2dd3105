// The engine's side of its services' host interfaces: each forwards the few tab calls a service needs to the
// tab host, and runs main-thread work through the engine's own poster.
#include <future>

#include "browser/engine/engine_internal.h"
#include "util/runtime.h"

namespace q7::browser {
namespace {

// How long after q7 starts trusted input in a page the gestures that page reports are taken for that input's.
constexpr uint64_t kAgentInputGestureMs = 5000;

using PostMain = std::function<void(std::function<void()>)>;

// Forwards the cookie service's calls to the tab host. It keeps the host by reference, so the host
// must outlive it. No method changes threads itself: `TabHost` methods run on the main thread, so
// calls that reach the host belong inside a task given to `post_main`.
class EngineCookieHost final : public CookieHost {
 public:
  EngineCookieHost(TabHost& host, PostMain post) : host_(host), post_(std::move(post)) {}
  void post_main(std::function<void()> task) override { post_(std::move(task)); }
  bool has_view(std::string_view tab) override { return host_.has_view(tab); }
  void read_cookies(std::string_view tab, CookiesDone done) override { host_.store_cookies(tab, std::move(done)); }
  // `add` chooses between two opposite host calls: true writes the records into the tab's store,
  // false deletes the cookies they name. `done` is moved into just one of them.
  void write_cookies(std::string_view tab, std::vector<CookieRecord> cookies, bool add, CookieWriteDone done) override {
    if (add) return host_.add_store_cookies(tab, std::move(cookies), std::move(done));
    host_.delete_store_cookies(tab, std::move(cookies), std::move(done));
  }

 private:
  TabHost& host_;
  PostMain post_;
};

using OnMain = std::function<std::expected<void, std::string>(std::function<std::expected<void, std::string>()>)>;

// Offers two routes to the main thread: `post_main` hands a task over and reports nothing back,
// while `on_main` gives the caller the task's result or an error. File bytes come through `done`
// in either case; only `print_dialog` answers directly.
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

// Has `on_main` but no plain poster. The picture itself arrives through the `done` of `snapshot`,
// so a successful `on_main` around that call means only that the request was made.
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

void BrowserEngine::ServiceHosts::close_profile_tab(const std::string& id) { (void)engine_.close_tab(id, Closing{}); }

std::expected<void, std::string> BrowserEngine::ServiceHosts::drop_host_store(const std::string& key) {
  return engine_.on_main([this, key]() -> std::expected<void, std::string> {
    engine_.host_.drop_store(key);
    return {};
  });
}

// Only an app session goes through the `effective_session` hook, and only when the hook is set;
// every other session is returned unchanged as its own store session.
SessionSpec BrowserEngine::ServiceHosts::store_session(const SessionSpec& session) {
  const auto& effective = engine_.app_hooks_.effective_session;
  return session.kind == SessionSpec::Kind::kApp && effective ? effective(session) : session;
}

// Asks the tab table rather than the live views, so a sleeping tab still counts as a user of its
// store.
bool BrowserEngine::ServiceHosts::store_in_use(const std::string& key) {
  auto guard = engine_.state_.lock();
  return std::ranges::any_of(engine_.tables_->tabs, [&](const auto& entry) { return entry.second.store.key == key; });
}

// Works in two waits: `on_main` starts the clearing, then the future waits for the host's
// callback. The promise is shared with that callback, so one that arrives after a time-out still
// has a valid object to set.
std::expected<void, std::string> BrowserEngine::ServiceHosts::clear_host_store(const std::string& key) {
  auto cleared = std::make_shared<std::promise<void>>();
  auto done = cleared->get_future();
  auto posted = engine_.on_main([this, key, cleared]() -> std::expected<void, std::string> {
    engine_.host_.clear_store_data(key, [cleared] { cleared->set_value(); });
    return {};
  });
  if (!posted) return std::unexpected(posted.error());
  // A time-out gives up the wait, not the clearing, which may still finish after the error was
  // returned.
  if (done.wait_for(engine_.options_.main_thread_limit) != std::future_status::ready) {
    return std::unexpected(window_timed_out(engine_.options_.main_thread_limit));
  }
  return {};
}

// Starts every reload before waiting for the first, so the tabs load side by side. Failures and
// time-outs of single tabs are ignored.
void BrowserEngine::ServiceHosts::reload_and_wait(const std::vector<std::string>& tabs) {
  std::vector<std::pair<std::string, uint64_t>> waits;
  for (const auto& id : tabs) {
    // The load number is read before the reload starts; read afterwards, it could already include
    // a load that ended quickly, and the wait would then look for one more.
    waits.emplace_back(id, engine_.load_seq(id));
    (void)engine_.tab_go(id, "reload", LoadBy::kApp);
  }
  // One deadline covers all tabs: if the first takes 7 s, the second has 3 s left, and once the 10
  // s are used up the remaining tabs are not waited for.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const auto& [id, seq] : waits) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() > 0) (void)engine_.wait_for_load(id, seq, left);
  }
}

void BrowserEngine::ServiceHosts::forget_workspace_profile(const std::string& id) {
  if (engine_.options_.forget_workspace_profile) engine_.options_.forget_workspace_profile(id);
}

// ---- DownloadHost ----

std::optional<TabInfo> BrowserEngine::ServiceHosts::download_tab(const std::string& tab) {
  auto it = engine_.tables_->tabs.find(tab);
  if (it == engine_.tables_->tabs.end()) return std::nullopt;
  return it->second.info;
}

// Answers whether a download may count as the user's own, from the tab's last gesture or else from
// a stored grant. A gesture is left in place, but a grant is used up by the call that accepts it.
// Times are in milliseconds, and an unknown tab gets false.
bool BrowserEngine::ServiceHosts::take_direct_download(const std::string& tab, uint64_t now) {
  auto it = engine_.tables_->tabs.find(tab);
  if (it == engine_.tables_->tabs.end()) return false;
  auto& record = it->second;
  // An agent's trusted input reaches the page as real clicks and keys: a gesture that came with it is the
  // agent's, not the user's (the page cannot tell them apart).
  uint64_t agent_input_at = record.page_scripts.trusted_input_at;
  // Input in a pop-up counts for the whole tab, so the latest moment among the page and its
  // pop-ups is used.
  for (const auto& [popup, activity] : record.popup_scripts) {
    agent_input_at = std::max(agent_input_at, activity.trusted_input_at);
  }
  // With agent input at 10000, a gesture at 14999 is the agent's and one at 15000 is not. `at >=
  // agent_input_at` must be tested before the subtraction, which is unsigned and would wrap; 0
  // means there was no agent input.
  auto agents = [&](uint64_t at) {
    return agent_input_at != 0 && at >= agent_input_at && at - agent_input_at < kAgentInputGestureMs;
  };
  // The user's click or load counts only when it came after the last load an agent started.
  auto users = [&](uint64_t at) { return recent_moment(at, now) && at > record.agent_load_at && !agents(at); };
  if (users(record.last_gesture_at)) return true;
  if (!users(record.download_grant_ms)) return false;
  // Zeroing the grant makes it good for one download only.
  record.download_grant_ms = 0;
  return true;
}

// Ends the load at once, so that waiters need not sit out the delay, and leaves the tab's fate to
// `after_download_started` 400 ms later. That step holds the engine weakly and does nothing if the
// engine is gone by then.
void BrowserEngine::ServiceHosts::download_started(const std::string& tab, const std::string& id) {
  bool ended_load = false;
  {
    auto guard = engine_.state_.lock();
    ended_load = engine_.end_load_with_download(tab, id);
  }
  // Waiters are released after the guard's scope has ended, so the state's lock is not held here
  // while they wake.
  if (ended_load) engine_.release_load_waiters(tab);
  spawn_after(std::chrono::milliseconds(400), [self = engine_.weak_from_this(), tab] {
    if (auto engine = self.lock()) engine->after_download_started(tab);
  });
}

std::vector<TabSessionEntry> BrowserEngine::ServiceHosts::tab_sessions() {
  std::vector<TabSessionEntry> entries;
  for (const auto& [id, tab] : engine_.tables_->tabs) entries.push_back({tab.info.session, id, tab.info.asleep});
  return entries;
}

// Posts the cancellation and returns without waiting; the host reports the download's end to the
// sink as failed.
void BrowserEngine::ServiceHosts::stop_transfer(const std::string& id) {
  engine_.options_.post_main([this, id] { engine_.host_.cancel_download(id); });
}

std::expected<void, std::string> BrowserEngine::ServiceHosts::fetch_again(const std::string& tab,
                                                                          const std::string& url,
                                                                          const std::string& id) {
  return engine_.on_main([this, tab, url, id] { return engine_.host_.download_again(tab, url, id); });
}

// A load that turns into a download ends there: whoever waits for the load learns of it by the load number.
bool BrowserEngine::end_load_with_download(const std::string& tab, const std::string& id) {
  // The caller holds the state's lock, as `download_started` does. `info.loading` stays true here;
  // `after_download_started` clears it later.
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return false;
  it->second.navigation_pending_since.reset();  // the navigation settled into the download
  // A tab that was not loading keeps its load number and its `last_download_id`, so nobody
  // mistakes this download for the end of a load.
  if (!it->second.info.loading) return false;
  ++it->second.load_seq;
  it->second.info.load_error.reset();
  it->second.last_download_id = id;
  return true;
}

// `mark` is the load number taken before the load. With mark 4, a tab still at 4 gives none; once
// `end_load_with_download` has raised it to 5, the download's id is returned.
std::optional<std::string> BrowserEngine::ServiceHosts::download_ending_load(const std::string& tab, uint64_t mark) {
  auto it = engine_.tables_->tabs.find(tab);
  if (it == engine_.tables_->tabs.end() || it->second.load_seq <= mark) return std::nullopt;
  return it->second.last_download_id;
}

// A tab that a page or a link opened only to fetch a file stays blank: it goes once its download runs. One whose
// download waits for the user's decision stays, and so does every other tab, whose load simply ends.
void BrowserEngine::after_download_started(const std::string& tab) {
  // Shared with the main-thread task, so the task owns what it writes to even if it should run
  // after this function has returned.
  auto address = std::make_shared<std::string>();
  auto read = on_main([this, tab, address]() -> std::expected<void, std::string> {
    if (!host_.has_view(tab)) return std::unexpected("no tab " + tab);
    *address = host_.current_address(tab);
    return {};
  });
  if (!read) return;
  bool close = false;
  {
    // The address was read without the lock, so the tab may have closed since and is looked up
    // only now.
    auto guard = state_.lock();
    auto it = tables_->tabs.find(tab);
    if (it == tables_->tabs.end()) return;
    const auto& info = it->second.info;
    // All four conditions must hold: opened by a page or link, not an app session, no download
    // awaiting a decision, and still blank. A link's tab that already shows a page therefore stays
    // open.
    close = (info.opened_by == "page" || info.opened_by == "link") && info.session.kind != SessionSpec::Kind::kApp &&
            undecided_downloads(state_.stores().downloads, tab) == 0 && (address->empty() || *address == "about:blank");
  }
  if (close) {
    (void)close_tab(tab, Closing{});
    return;
  }
  // A tab keeps the page it showed before the download, or shows none: never the file's address, which a
  // restore or a wake would fetch again without the user.
  std::optional<TabInfo> copy;
  {
    // The lock was released after the decision above, so the tab is looked up again rather than
    // reusing the earlier iterator.
    auto guard = state_.lock();
    if (auto it = tables_->tabs.find(tab); it != tables_->tabs.end()) {
      auto& info = it->second.info;
      info.loading = false;
      info.url = address->empty() ? std::string("about:blank") : shown_url(*address);
      // Without a shown page there is nothing to restore, and a leftover address here could fetch
      // the file again.
      if (address->empty()) it->second.restore_url.clear();
      copy = info;
    }
  }
  // Sent from a copy after the lock is released, so receivers do not run under it.
  if (copy) emit_tab(*copy);
  release_load_waiters(tab);
}

// `done` runs on the main thread. `Frames::wait_frame_answer` blocks on that answer, so it would
// stall itself if called from there.
void BrowserEngine::ServiceHosts::ask_frame_answered(const std::string& tab, const std::string& probe,
                                                     std::function<void(bool)> done) {
  engine_.options_.post_main(
      [this, tab, probe, done = std::move(done)] { done(engine_.host_.frame_answered(tab, probe)); });
}

}  // namespace q7::browser
