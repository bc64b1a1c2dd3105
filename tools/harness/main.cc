// q7-harness: the desktop application's areas wired to the recording shell, driven by JSON lines on stdin
// (protocol in src/app/line_driver.h). Window "main" is open at start; HOME and the XDG folders come from the
// environment. Each command line is answered before the next is read, so answers come in input order; events
// and channel messages come as their own lines whenever they happen. Main-thread tasks run while it is idle too.
// A quit round that ends the application, SIGTERM, SIGINT or SIGHUP (which take the quit road without asking),
// and the end of its input run the desktop's exit steps before the harness ends: terminals end with their
// process trees.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "app/desktop_app.h"
#include "app/exit_signals.h"
#include "app/exit_steps.h"
#include "app/line_driver.h"
#include "app/quit.h"
#include "app/startup.h"
#include "config/config.h"
#include "core/headless.h"
#include "platform/http.h"
#include "sheet/worker.h"
#include "shell/fake_shell.h"
#include "util/allocator.h"
#include "util/log.h"
#include "util/runtime.h"

// Test hooks of the HTTP client, for scripts that talk to a fake code host: "--test-ca <file>" trusts one more
// certificate authority, "--test-connect-to host:port:addr:port" (repeatable) sends a named host elsewhere.
static void read_test_flags(int argc, char** argv) {
  q7::http::ClientOptions options = q7::http::default_client_options();
  bool any = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--test-ca") {
      options.TEST_extra_ca_file = argv[i + 1];
    } else if (flag == "--test-connect-to") {
      options.TEST_connect_to.push_back(argv[i + 1]);
    } else {
      continue;
    }
    any = true;
  }
  if (any) q7::http::TEST_set_default_options(std::move(options));
}

int main(int argc, char** argv) {
  q7::return_large_blocks_to_system();
  // Spreadsheet reads start this same program as their worker.
  if (argc >= 2 && std::string_view(argv[1]) == "--q7-sheet-worker") {
    return argc >= 3 && std::string_view(argv[2]) == "1" ? q7::sheet_worker_main() : 2;
  }
  q7::record_process_start();
  // A peer that goes away (the reader of a handed MCP session's output) must show up as a write error, not end
  // the process.
  ::signal(SIGPIPE, SIG_IGN);
  read_test_flags(argc, argv);
  std::mutex out_mutex;
  auto output = [&out_mutex](const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };

  if (q7::is_headless()) {
    if (auto home = q7::prepare_headless_home(); !home) {
      q7::log("q7 headless: cannot use the headless home {}", home.error().text());
      return 101;
    }
  }
  q7::FakeShell shell;
  std::unique_ptr<q7::DesktopApp> app;
  try {
    app = std::make_unique<q7::DesktopApp>(shell, q7::build_app_config());
  } catch (const std::exception& error) {
    q7::log("q7-harness: cannot register the areas: {}", error.what());
    return 101;
  }
  q7::LineDriver driver(*app, shell, output);
  shell.set_event_observer([&driver](std::string_view window, std::string_view event, const q7::OrderedJson& payload) {
    driver.event(window, event, payload);
  });
  if (auto setup = app->setup(); !setup) {
    q7::log("q7-harness: setup failed: {}", setup.error().text());
    return 101;
  }

  auto quitting = [&shell, quit = app->states().find<q7::QuitState>()] {
    return shell.exit_code() && quit && quit->exit_requested();
  };
  // A quit round ended the application (the menu's quit): like q7-desktop, end with its code. Closing the last
  // window does not end the harness, so scripts can go on.
  auto end_if_quitting = [&] {
    if (!quitting()) return;
    q7::run_exit_steps(app->states());
    std::fflush(stdout);
    std::_Exit(*shell.exit_code());
  };
  // As in q7-desktop: a signal takes the quit road; the main-thread task reaches the loop below through the
  // shell's queue.
  auto signals = q7::ExitSignals::install([&shell, flow = app->states().find<q7::QuitFlow>()](int) {
    shell.run_on_main([flow] {
      if (flow) flow->quit_without_asking();
    });
  });
  if (!signals) q7::log("q7-harness: quitting on a signal is not available: {}", signals.error().text());
  auto handle_line = [&](const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    driver.handle(line, [done] { done->store(true); });
    while (!done->load() && !quitting()) shell.pump(std::chrono::milliseconds(5));
    shell.pump();
    end_if_quitting();
  };

  // Between lines the harness still plays the main thread: it waits on standard input and on the shell's task
  // queue at once, so work of background threads that needs the main thread never waits for the next line.
  std::string pending;
  for (bool input_open = true; input_open;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {shell.wake_fd(), POLLIN, 0}};
    int polled = ::poll(fds, 2, shell.wake_fd() < 0 ? 5 : -1);
    if (polled < 0 && errno != EINTR) break;
    shell.pump();
    end_if_quitting();
    if (polled <= 0 || fds[0].revents == 0) continue;
    char buffer[65536];
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got > 0) {
      pending.append(buffer, static_cast<size_t>(got));
    } else {
      input_open = false;
      if (!pending.empty()) pending += '\n';  // a last line without its newline counts too
    }
    size_t start = 0;
    for (size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
      handle_line(pending.substr(start, newline - start));
    }
    pending.erase(0, start);
  }
  // The input's end is the harness's own quit: its terminals' programs that left their session (setsid, nohup)
  // must not outlive it.
  q7::run_exit_steps(app->states());
  std::fflush(stdout);
  // Detached area threads may still run; end without running destructors under them.
  std::_Exit(0);
}
