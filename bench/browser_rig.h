// Real WebKitGTK tabs for the browser benchmarks: a headless GTK shell with one hidden window "main" and the
// browser area on it, plus the small pieces every such benchmark needs. Needs a display: run under `xvfb-run -a`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "browser/browser.h"
#include "shell/gtk/gtk_shell.h"

namespace q7::rig {

/// Tells when a tab has loaded, from its "browser:tab" events.
class LoadEvents final : public EventSink {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    if (event != "browser:tab") return;
    auto tab = parse_json(answer_to_text(payload));
    if (!tab || (*tab)["loading"] != false) return;
    std::lock_guard lock(mutex_);
    loaded_.insert((*tab)["id"].get<std::string>());
    changed_.notify_all();
  }
  void emit_to(std::string_view, std::string_view event, const OrderedJson& payload) override { emit(event, payload); }
  bool wait(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return loaded_.contains(id); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> loaded_;
};

class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Runs `f` on the shell's main thread and answers its value.
template <class F>
auto on_main(Shell& shell, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto done = task.get_future();
  shell.run_on_main([&task] { task(); });
  return done.get();
}

struct BrowserRig {
  std::unique_ptr<Shell> shell;
  browser::BrowserArea area;

  BrowserRig() = default;
  BrowserRig(BrowserRig&&) = default;
  BrowserRig& operator=(BrowserRig&&) = default;
  ~BrowserRig() {
    if (shell) shell->tab_host()->set_sink(nullptr);
  }
};

/// The shell and the browser area with its data under `base`; `adjust` may change the options first.
inline std::expected<BrowserRig, std::string> start_browser_rig(
    const std::filesystem::path& base, std::shared_ptr<EventSink> events,
    const std::function<void(browser::BrowserAreaOptions&)>& adjust = {}) {
  auto shell = make_gtk_shell(GtkShellOptions{.headless = true});
  if (!shell) return std::unexpected(shell.error().text());
  BrowserRig rig;
  rig.shell = std::move(*shell);
  (void)rig.shell->open_window({.label = "main", .page = "about:blank", .visible = false});
  browser::BrowserAreaOptions options;
  options.state.app_data_dir = [base]() -> std::expected<std::filesystem::path, std::string> { return base; };
  options.engine.post_main = [shell = rig.shell.get()](std::function<void()> task) {
    shell->run_on_main(std::move(task));
  };
  options.engine.events = std::move(events);
  options.engine.pick_window = [](const std::optional<std::string>&) { return std::optional<std::string>("main"); };
  options.engine.cache_dir = base / "cache";
  if (adjust) adjust(options);
  rig.area = browser::make_browser_area(*rig.shell->tab_host(), std::move(options));
  rig.shell->tab_host()->set_sink(rig.area.engine.get());
  return rig;
}

/// Runs `work` on a thread of its own while the shell's loop runs, and ends the loop when it returns.
inline void run_beside_loop(Shell& shell, const std::function<void()>& work) {
  std::thread runner([&] {
    work();
    shell.run_on_main([&shell] { shell.quit(0); });
  });
  shell.run();
  runner.join();
}

}  // namespace q7::rig
