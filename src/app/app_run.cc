#include "app/app_run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/desktop_app.h"
#include "app/exit_signals.h"
#include "app/exit_steps.h"
#include "app/legacy_data.h"
#include "app/line_driver.h"
#include "app/quit.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "cli/entry.h"
#include "config/assets.h"
#include "config/config.h"
#include "control/control.h"
#include "control/control_state.h"
#include "core/app_dirs.h"
#include "core/headless.h"
#include "platform/dirs.h"
#include "pty/pty.h"
#include "stores/store_sweep.h"
#include "updates/updates.h"
#include "util/allocator.h"
#include "util/json.h"
#include "util/log.h"
#include "util/process.h"
#include "util/runtime.h"
#ifdef Q7_HAVE_GTK_SHELL
#include "shell/gtk/gtk_shell.h"
#endif

namespace q7 {
namespace {

constexpr int kStartupFailure = 101;
constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

struct ConfigJob {
  std::optional<AppConfig> config;
  std::string failure;
};

void* build_config_thread(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  pthread_setname_np(pthread_self(), "q7-gen-context");
  try {
    job->config = build_app_config();
  } catch (const std::exception& error) {
    job->failure = error.what();
  }
  return nullptr;
}

// The built-in configuration is built on a thread of its own with an 8 MiB stack.
std::expected<AppConfig, std::string> build_config_on_thread() {
  ConfigJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigThreadStack);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, build_config_thread, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected("unable to create thread with 8MiB stack: " + system_message(error));
  pthread_join(thread, nullptr);
  if (!job.config) return std::unexpected("the generated context failed during its creation: " + job.failure);
  return std::move(*job.config);
}

// Starts q7 again in this process after an update was installed: the installed program (the AppImage when we run
// from one), with the same first argument, so a deep link of the first launch is not replayed.
[[maybe_unused]] void relaunch_self(std::span<const std::string> args) {
  std::fflush(stderr);
  if (is_headless()) updates::relaunch_headless();
  std::string program;
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && appimage[0] == '/') program = appimage;
  std::error_code ec;
  if (program.empty()) program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (program.empty()) {
    log_line("q7: cannot restart: the program's path cannot be read");
    return;
  }
  std::string first = args.empty() ? program : args.front();
  char* argv[] = {first.data(), nullptr};
  // The new program gets the standard streams only: a library's descriptor that is not close-on-exec stays here.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv);
  log("q7: cannot restart {}: {}", program, system_message(errno));
}

void migrate_from_legacy_identifier() {
  std::vector<std::filesystem::path> bases;
  if (auto data = platform::data_home()) bases.push_back(*data);
  if (auto config = platform::config_home()) bases.push_back(*config);
  migrate_legacy_data(std::move(bases), kAppIdentifier);
}

#ifdef Q7_HAVE_GTK_SHELL
// Q7_TEST_DRIVER=stdin: the JSON-lines driver of q7-harness, over the real shell, on standard input and output.
class StdinDriver {
 public:
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void start(DesktopApp& app, Shell& shell) {
    driver_ = std::make_unique<LineDriver>(app, shell, [this](const std::string& line) { write(line); });
    ready_.store(true);
    std::thread([this, &shell] {
      std::string line;
      while (std::getline(std::cin, line)) {
        // One line at a time, like q7-harness: answers come in input order. A line marked "concurrent" (a call
        // that waits for the user, such as an element pick) does not hold the lines after it.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        bool concurrent = false;
        if (auto parsed = parse_json(line); parsed && parsed->is_object()) {
          auto mark = parsed->find("concurrent");
          concurrent = mark != parsed->end() && *mark == true;
        }
        shell.run_on_main([this, line, done] { driver_->handle(line, [done] { done->set_value(); }); });
        if (!concurrent) finished.wait();
      }
      shell.run_on_main([&shell] { shell.quit(0); });
    }).detach();
  }
  void event(std::string_view window, std::string_view event, const OrderedJson& payload) {
    if (ready_.load()) driver_->event(window, event, payload);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::unique_ptr<LineDriver> driver_;
};

int run_desktop(std::span<const std::string> args) {
  auto config = build_config_on_thread();
  if (!config) {
    log("q7: {}", config.error());
    return kStartupFailure;
  }
  if (is_headless()) {
    auto size = env_value("Q7_HEADLESS_SIZE");
    adapt_windows_for_headless(*config, size ? std::optional<std::string_view>(*size) : std::nullopt);
  }
  migrate_from_legacy_identifier();
  if (ui_assets_plain()) {
    log("q7: this build has no xterm.js or CodeMirror (built with Q7_PLAIN_UI): terminals and the editor are plain "
        "text");
  }

  // A second launch hands its arguments to the running instance and ends before any window exists.
  std::unique_ptr<SingleInstance> instance;
  if (!is_headless()) {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    auto acquired = SingleInstance::acquire(SingleInstance::default_folder(), {args.begin(), args.end()}, cwd);
    if (!acquired) {
      log("q7: running without the single-instance check: {}", acquired.error().text());
    } else if (std::holds_alternative<ForwardedLaunch>(*acquired)) {
      return 0;
    } else {
      instance = std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));
    }
  }

  static StdinDriver stdin_driver;  // lives past the loop: its reader thread is detached
  bool test_driver = env_value("Q7_TEST_DRIVER") == "stdin";
  GtkShellOptions options;
  options.headless = is_headless();
  options.csp_header = csp_header(*config);
  if (auto data = app_data_dir()) options.data_dir = *data / "webview";
  if (auto cache = app_cache_dir()) options.cache_dir = *cache / "webview";
  if (auto config_dir = app_config_dir(); config_dir && !is_headless()) {
    options.window_state_file = *config_dir / ".window-state.json";
  }
  if (test_driver) {
    options.observer = [](std::string_view window, std::string_view event, const OrderedJson& payload) {
      stdin_driver.event(window, event, payload);
    };
  }
  auto shell = make_gtk_shell(std::move(options));
  if (!shell) {
    log("q7: error while building q7 desktop: {}", shell.error().text());
    return kStartupFailure;
  }
  std::unique_ptr<DesktopApp> app;
  try {
    app = std::make_unique<DesktopApp>(**shell, std::move(*config));
  } catch (const std::exception& error) {
    log("q7: error while building q7 desktop: {}", error.what());
    return kStartupFailure;
  }
  if (test_driver) stdin_driver.start(*app, **shell);
  if (instance) {
    instance->serve([shell = shell->get(), app = app.get()](std::vector<std::string> launch, std::string cwd) {
      shell->run_on_main(
          [app, launch = std::move(launch), cwd = std::move(cwd)] { app->on_second_launch(launch, cwd); });
    });
  }
  if (auto setup = app->setup(); !setup) {
    log("q7: error while building q7 desktop: {}", setup.error().text());
    return kStartupFailure;
  }
  // A deep link or paths that started this instance route like those a later launch forwards.
  {
    std::error_code ec;
    app->handle_launch_args({args.begin(), args.end()}, std::filesystem::current_path(ec).string());
  }
  // A signal takes the quit road (flush, then the exit steps below) without asking; nothing runs in the handler.
  auto signals = ExitSignals::install([shell = shell->get(), app = app.get()](int) {
    shell->run_on_main([app] {
      if (auto flow = app->states().find<QuitFlow>()) flow->quit_without_asking();
    });
  });
  if (!signals) log("q7: quitting on a signal is not available: {}", signals.error().text());
  int code = (*shell)->run();
  // However the loop ended (quit round, last window closed, a signal, an update restart).
  run_exit_steps(app->states());
  std::fflush(stdout);
  // The socket goes on every road: the next instance (or the restarted one) takes it as its own.
  instance.reset();
  if (auto quit = app->states().find<QuitState>(); quit && quit->relaunch_requested()) relaunch_self(args);
  std::_Exit(code);
}
#else
int run_desktop(std::span<const std::string>) {
  log_line("q7: this build has no window shell (webkit2gtk-4.1 was missing)");
  return kStartupFailure;
}
#endif

}  // namespace

int app_run(std::span<const std::string> args) {
  record_process_start();
  if (is_headless()) {
    if (auto home = prepare_headless_home(); !home) {
      log("q7 headless: cannot use the headless home {}", home.error().text());
      return kStartupFailure;
    }
  }
  if (args.size() >= 2 && args[1] == "--q7-sheet-worker") {
    if (args.size() >= 3 && args[2] == "1") return sheet_worker_main();
    return 2;
  }
  // What the launcher left open beyond the standard three (a terminal's descriptor, a session manager's) is not
  // ours to hand on: the programs the desktop starts, WebKit's processes among them, inherit every descriptor
  // that is not close-on-exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sweep_store_folders();
  return run_desktop(args);
}

int q7_main(std::span<const std::string> args) {
  // A peer that goes away must show up as a write error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (auto code = cli::desktop_cli_entry(args); code) return *code;
  return app_run(args);
}

}  // namespace q7
