// The hidden actions of headless mode.
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>

#include "control/handoff_internal.h"
#include "control/headless_ops_internal.h"
#include "control/host_internal.h"
#include "core/headless.h"
#include "util/error.h"
#include "util/files.h"

namespace q7::control {
namespace {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// Answers the hidden actions: saving a PNG picture of a window, querying or installing an update,
// and reporting or relieving the browser's memory use. run_headless_operation picks the body by
// action name; the bodies read their arguments through member and string_member and reach the
// application through the hooks in ControlState. Hooks that answer by callback become awaits in
// await_callback, while the picture is taken and written on the blocking pool. A body ends in a
// JSON value or in an error built by failed.
RpcError failed(std::string message) { return rpc_error(code::kFailed, std::move(message)); }

// A member of `args` of the wanted type, else none.
const Json* member(const Json& args, std::string_view key) {
  // Checked first because a lookup by key makes sense only on an object; other JSON values simply
  // count as having no members.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  // The pointer refers into `args`, so it is valid only while `args` lives unchanged. The value's
  // type is left for the caller to test.
  return it == args.end() ? nullptr : &*it;
}

// A value of the wrong type is treated like a missing one: {"op": 5} with fallback "status" gives
// "status", not an error.
std::string string_member(const Json& args, std::string_view key, std::string fallback) {
  const Json* value = member(args, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

// Starts `start` with a completion callback and waits for its value, or until `limit` passes (none then).
template <class T>
asio::awaitable<std::optional<T>> await_callback(const std::function<void(std::function<void(T)>)>& start,
                                                 std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;
  // Room for one value lets try_send succeed even when `start` calls back at once, before the
  // receive below has begun. The callback shares ownership, so a call that comes after the time
  // limit still finds a live channel.
  auto channel = std::make_shared<Channel>(executor, 1);
  start([channel](T value) { channel->try_send(asio::error_code{}, std::move(value)); });
  asio::steady_timer timer(executor, limit);
  // The first of the two to finish cancels the other. as_tuple turns errors, including that
  // cancellation, into values instead of exceptions.
  auto which = co_await (channel->async_receive(asio::experimental::as_tuple(use_awaitable)) ||
                         timer.async_wait(asio::experimental::as_tuple(use_awaitable)));
  // Since as_tuple hides a cancelled wait as an ordinary error, the agent's hang-up must be
  // checked for here, before the outcome is read as a timeout.
  co_await throw_if_cancelled();
  // Index 0 is the channel and 1 the timer, so anything but 0 means that the limit passed first.
  if (which.index() != 0) co_return std::nullopt;
  auto& [ec, value] = std::get<0>(which);
  if (ec) co_return std::nullopt;
  // `value` names a part of the tuple, which is not moved implicitly on return; without std::move
  // it would be copied.
  co_return std::move(value);
}

asio::awaitable<RpcResult> screenshot(ControlState& state, Json args) {
  std::string window = string_member(args, "window", "main");
  const Json* path_value = member(args, "path");
  std::string path = path_value != nullptr && path_value->is_string() ? path_value->get<std::string>() : "";
  // A missing or non-string path became "", which is not absolute, so it gets this same error. The
  // suffix is case-sensitive: "/tmp/a.png" passes, "/tmp/a.PNG" and "a.png" do not.
  if (!std::filesystem::path(path).is_absolute() || !path.ends_with(".png")) {
    co_return std::unexpected(failed("path: an absolute .png path is required"));
  }
  bool exists = false;
  // The hook takes precedence over the window port; with neither, no window counts as existing.
  if (state.hooks.window_exists) {
    exists = state.hooks.window_exists(window);
  } else if (auto port = state.windows()) {
    exists = port->window_exists(window);
  }
  if (!exists) co_return std::unexpected(failed("no window " + window));
  if (!state.hooks.ui_snapshot) co_return std::unexpected(failed(std::string(kHeadlessSnapshotError)));
  // Copied so that the pool's work needs nothing from `state`: that work cannot be cancelled and
  // may outlast this coroutine.
  auto snapshot = state.hooks.ui_snapshot;
  // The work reaches the pool behind a shared pointer: built as a plain lambda inside this coroutine, g++ 12
  // hands the pool a copy whose captured strings point into the wrong frame.
  auto save_picture = std::make_shared<std::function<std::expected<void, std::string>()>>(
      [snapshot, window, path]() -> std::expected<void, std::string> {
        auto png = snapshot(window);
        if (!png) return std::unexpected(png.error());
        if (auto saved = atomic_write_file(path, *png); !saved) {
          const Error& e = saved.error();
          return std::unexpected("cannot write " + path + ": " +
                                 (e.sys_errno != 0 ? system_message(e.sys_errno) : e.message));
        }
        return {};
      });
  // Must be a named variable, as await_blocking deletes its overload for temporaries. Copying it
  // copies only the shared pointer.
  auto save = [save_picture] { return (*save_picture)(); };
  auto written = co_await await_blocking(save);
  // Two layers of failure: the outer one means that the work threw, the inner one that the picture
  // or the write reported an error.
  if (!written) co_return std::unexpected(failed(written.error()));
  if (!*written) co_return std::unexpected(failed(written->error()));
  Json out = Json::object();
  out["path"] = path;
  out["window"] = window;
  co_return out;
}

// A missing hook and a hook without a status yet are answered alike.
RpcResult updates_status(ControlState& state) {
  std::optional<Json> status = state.hooks.updates_status ? state.hooks.updates_status() : std::nullopt;
  if (!status) return std::unexpected(failed("the updater is not loaded yet; try again in a moment"));
  return *status;
}

// The op defaults to "status". A "check" waits for the check to call back, but a timeout is not an
// error: whatever status is known by then is answered.
asio::awaitable<RpcResult> updates(ControlState& state, Json args, std::chrono::milliseconds limit) {
  std::string op = string_member(args, "op", "status");
  if (op == "status") co_return updates_status(state);
  if (op == "check") {
    if (state.hooks.check_for_update) {
      std::function<void(std::function<void(bool)>)> start = [&state](std::function<void(bool)> done) {
        state.hooks.check_for_update([done] { done(true); });
      };
      (void)co_await await_callback<bool>(start, limit);
    }
    co_return updates_status(state);
  }
  if (op == "install") {
    const Json* force_value = member(args, "force");
    // Only true and the string "true" count as force; 1 or "yes" do not.
    bool force = force_value != nullptr && ((force_value->is_boolean() && force_value->get<bool>()) ||
                                            (force_value->is_string() && force_value->get<std::string>() == "true"));
    size_t busy = state.hooks.count_busy_terminals ? state.hooks.count_busy_terminals() : 0;
    // Busy terminals are reported as a result, not an error, and before readiness is looked at:
    // with 3 busy and no force the answer is {"busy": 3} even if no update is ready.
    if (!force && busy != 0) co_return Json{{"busy", busy}};
    if (!state.hooks.update_ready || !state.hooks.update_ready())
      co_return std::unexpected(failed("no update is ready"));
    if (state.hooks.install_update_soon) state.hooks.install_update_soon();
    co_return Json{{"installing", true}};
  }
  co_return std::unexpected(failed("unknown op " + op));
}

// The hook must be set; memory checks that before any call.
asio::awaitable<std::optional<MemoryReport>> collect_report(ControlState& state, std::chrono::milliseconds limit) {
  co_return co_await await_callback<MemoryReport>(state.hooks.collect_memory_report, limit);
}

asio::awaitable<RpcResult> memory(ControlState& state, Json args, std::chrono::milliseconds limit) {
  if (!state.hooks.browser_ensure_loaded || !state.hooks.collect_memory_report) {
    co_return std::unexpected(failed("the browser is not part of this build"));
  }
  // Loading comes before the op is read, so each op, even an unknown one, first needs a browser
  // that loads.
  if (auto loaded = state.hooks.browser_ensure_loaded(); !loaded) co_return std::unexpected(failed(loaded.error()));
  std::string op = string_member(args, "op", "status");
  const std::string too_slow = "the memory report did not arrive in time";
  if (op == "status") {
    auto report = co_await collect_report(state, limit);
    if (!report) co_return std::unexpected(failed(too_slow));
    co_return memory_report_json(*report);
  }
  if (op == "tick") {
    auto report = co_await collect_report(state, limit);
    if (!report) co_return std::unexpected(failed(too_slow));
    if (state.hooks.relieve_memory_pressure) {
      // The level comes from the report taken before the relief, and the same report is handed to
      // the hook, so both describe one moment.
      int level = pressure_level(report->pressure);
      std::function<void(std::function<void(bool)>)> start = [&state, &report, level](std::function<void(bool)> done) {
        state.hooks.relieve_memory_pressure(*report, level, [done] { done(true); });
      };
      (void)co_await await_callback<bool>(start, limit);
    }
    // Collected anew so that the answer shows the state after the relief. If the relief did not
    // call back in time, this still runs.
    auto after = co_await collect_report(state, limit);
    if (!after) co_return std::unexpected(failed(too_slow));
    co_return memory_report_json(*after);
  }
  if (op == "pressure") co_return std::unexpected(failed("a fake memory pressure exists only in debug builds"));
  co_return std::unexpected(failed("unknown op " + op + " (status | tick | pressure)"));
}

}  // namespace

// Must agree with the dispatch in run_headless_operation, which treats any name it does not
// compare as the memory action.
bool is_headless_operation(std::string_view action) {
  return action == "headless.screenshot" || action == "headless.updates" || action == "headless.memory";
}

int pressure_level(std::string_view pressure) {
  if (pressure == "warn" || pressure == "warning") return 1;
  if (pressure == "critical") return 2;
  return 0;
}

// Optional app, why, tier and freed are left out when absent, and `shared` appears only when true;
// footprint and cpu are always present, as null when unknown.
Json memory_report_json(const MemoryReport& report) {
  Json tabs = Json::array();
  for (const TabFootprint& tab : report.tabs) {
    Json t = Json::object();
    t["id"] = tab.id;
    t["window"] = tab.window;
    if (tab.app) t["app"] = *tab.app;
    t["state"] = tab.state;
    t["footprint"] = tab.footprint ? Json(*tab.footprint) : Json(nullptr);
    // JSON has no NaN or infinity, so a cpu of NaN is written as null.
    t["cpu"] = std::isfinite(tab.cpu) ? Json(static_cast<double>(tab.cpu)) : Json(nullptr);
    if (tab.shared) t["shared"] = true;
    if (tab.why) t["why"] = *tab.why;
    if (tab.tier) t["tier"] = *tab.tier;
    if (tab.freed) t["freed"] = *tab.freed;
    tabs.push_back(std::move(t));
  }
  Json out = Json::object();
  out["tabs"] = std::move(tabs);
  put_fields(out, "browser", report.browser, "apps", report.apps, "q7", report.q7, "asleep", report.asleep, "freed",
             report.freed, "pressure", report.pressure, "budget", report.budget, "ram", report.ram, "at", report.at);
  return out;
}

// Call only with names that is_headless_operation accepts: the last line is reached without a
// comparison.
asio::awaitable<RpcResult> run_headless_operation(ControlState& state, std::string action, Json args,
                                                  std::chrono::milliseconds limit) {
  if (action == "headless.screenshot") co_return co_await screenshot(state, args);
  if (action == "headless.updates") co_return co_await updates(state, args, limit);
  co_return co_await memory(state, args, limit);
}

}  // namespace q7::control
