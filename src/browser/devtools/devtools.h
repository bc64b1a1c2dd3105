// Folder browser/devtools, below the engine: the developer tools of a tab. The engine's service (this header),
// the checks and names of their actions (devtools_checks.h), the network log and its HAR export (netlog.h,
// har.h), emulation, the capture geometry and the picture rules (capture.h, pictures.h), and the printer and
// snapshot services over the host (printer.h, snapshots.h). What runs them over the engine is above it: printing,
// saving and screenshots in engine/ (page_print.h, screenshots.h), the audit in agent/ (audit.h).
// Threads: the checks, logs and formats are pure; the services say theirs.
//
// The developer tools of each tab: its console and network logs, request routes and whether the view's
// inspector is open, calls into the page's own world, the document as the server sent it, and the inspector
// itself. Built by the engine and reached as `engine.devtools()`; it reaches the tabs only through
// `DevtoolsHost`. The logs' formats and filters are in netlog.h, the checks of the actions in devtools_checks.h.
//
// Threads: the logs hold an entry for each tab of the engine's table, added and dropped with it, guarded by
// the browser state's mutex; the steps marked REQUIRES run inside the engine's own table steps, the rest take
// the lock themselves. The page calls block and must run off the main thread; the host's calls run on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "browser/data/records.h"
#include "browser/data/state.h"
#include "browser/devtools/netlog.h"

namespace q7::browser {

/// The result of a script run in a tab: the JSON text of its immediate value (none when it gave no value),
/// or the reason it could not run.
using ScriptDone = std::function<void(std::expected<std::optional<std::string>, std::string>)>;
/// The page's own document as the view received it (from its cache, not fetched again); none when the view
/// keeps none.
using MainResourceDone = std::function<void(std::optional<std::string>)>;

/// What the developer tools ask of the tabs; the engine implements it.
class DevtoolsHost {
 public:
  virtual ~DevtoolsHost() = default;
  /// Runs a page-world function body in the top document of the tab (or of its pop-up `popup`) on the main
  /// thread; a pop-up agents cannot reach is refused at once with its text.
  virtual void run_world_script(const std::string& tab, std::optional<uint64_t> popup, std::string script,
                                ScriptDone done) = 0;
  /// The view's copy of the tab's document, on the main thread; none without a view.
  virtual void read_main_resource(const std::string& tab, MainResourceDone done) = 0;
  /// Opens or closes the view's inspector; waits for the main thread. Errors: "no tab <id>", the host's.
  virtual std::expected<void, std::string> show_inspector(const std::string& tab, bool open) = 0;
  /// Hands the view the script for each new document and the user agent on the main thread; does not wait.
  virtual void hand_page_config(const std::string& tab, std::optional<std::string> script,
                                std::optional<std::string> user_agent) = 0;
  /// The tab's emulation. REQUIRES: the state's lock.
  virtual std::optional<Emulation> tab_emulation(const std::string& tab) = 0;
};

class Devtools {
 public:
  Devtools(BrowserState& state, DevtoolsHost& host) : state_(state), host_(host) {}

  // ---- The tab table's steps. REQUIRES: the state's lock, which the engine holds under its own name. ----
  /// A tab entered the table with empty logs; it leaves with `drop_tab`.
  void add_tab(const std::string& tab) {
    state_.assert_held();
    tabs_[tab] = {};
  }
  void drop_tab(const std::string& tab) {
    state_.assert_held();
    tabs_.erase(tab);
  }
  /// A `console` message of the page: secrets go from its texts, and the newest 300 lines are kept.
  void keep_console_line(const std::string& tab, const Json& fields, uint64_t now);
  /// A `net` message of the page, into the tab's network log.
  void keep_net_message(const std::string& tab, const Json& fields, uint64_t now);
  void set_inspector_open(const std::string& tab, bool open);
  bool inspector_open(const std::string& tab) const;
  /// The script that hands each new document the tab's emulation and routes; none when there is nothing.
  std::optional<std::string> page_config_script(const std::string& tab, const std::optional<Emulation>& emulation);

  /// Runs `fn` on the tab's developer state under the lock (`fn` must not block); false for an unknown tab.
  bool with_dev_state(const std::string& tab, const std::function<void(TabDevState&)>& fn);
  /// Runs `fn` on the tab's console log and its sequence counter under the lock; false for an unknown tab.
  bool with_console(const std::string& tab, const std::function<void(std::deque<ConsoleLine>&, uint64_t)>& fn);

  /// Calls a page-world op of the tab's top document (or of its pop-up `popup`'s) and waits for its answer
  /// (untrusted). Errors: "no tab <id>", the pop-up refusal, the op's own error, "the page did not answer <op>
  /// within <n> s", the main thread's.
  std::expected<Json, std::string> page_world_call(const std::string& tab, std::string_view op, const Json& args,
                                                   std::chrono::milliseconds timeout,
                                                   std::optional<uint64_t> popup = std::nullopt);
  /// The agent's expression run in the page's world as the body of a function the engine compiles (pages whose
  /// policy forbids eval still run it), through the password guard when `guard` is set.
  std::expected<Json, std::string> page_world_thunk(const std::string& tab, std::string_view expression, bool guard,
                                                    std::chrono::milliseconds timeout,
                                                    std::optional<uint64_t> popup = std::nullopt);
  /// Hands the tab's emulation and routes to its view for each later document, and its user agent.
  void refresh_page_config(const std::string& tab);
  /// The bytes of the document the tab shows as the server sent them (the view's copy, not fetched again); none
  /// when the view keeps none or does not answer within `timeout`.
  std::optional<std::string> main_resource(const std::string& tab, std::chrono::milliseconds timeout);
  /// Opens or closes the tab's developer tools. Errors: "no tab <id>", the host's.
  std::expected<void, std::string> show(const std::string& tab, bool open) { return host_.show_inspector(tab, open); }

 private:
  struct TabLogs {
    std::deque<ConsoleLine> console;
    uint64_t console_seq = 0;
    TabDevState dev;
  };
  std::expected<Json, std::string> run_world_script(const std::string& tab, std::string_view op, std::string script,
                                                    std::chrono::milliseconds timeout, std::optional<uint64_t> popup);

  BrowserState& state_;
  DevtoolsHost& host_;
  std::map<std::string, TabLogs, std::less<>> tabs_ Q7_GUARDED_BY(state_.mutex());
};

/// The user agent the tab's emulation asks for; none for the engine's own.
std::optional<std::string> emulated_user_agent(const std::optional<Emulation>& emulation);

}  // namespace q7::browser
