/*
 * Keeps each tab's console lines, network log, routes and inspector flag, and carries blocking
 * calls from worker threads to the page. The table steps expect the state's lock to be held
 * already, while `with_dev_state`, `with_console` and `refresh_page_config` take it themselves.
 * Calls into the page go through `run_world_script`, which hands a script to the host, waits for
 * the callback and unwraps the JSON envelope. No lock is taken for that wait.
 */
#include "browser/devtools/devtools.h"

#include <algorithm>
#include <future>
#include <memory>

#include "browser/devtools/emulation.h"
#include "browser/page/page_world.h"

namespace q7::browser {
namespace {

constexpr size_t kConsoleLines = 300;

// None when the member is missing or empty. A member that is present must be a string, as
// `get_ref` does not convert.
std::optional<std::string> first_chars(const Json& fields, const char* key, size_t count) {
  if (!fields.contains(key)) return std::nullopt;
  const auto& text = fields[key].get_ref<const std::string&>();
  // Cut at a character boundary: count the lead bytes of UTF-8 sequences.
  size_t seen = 0, at = 0;
  for (; at < text.size(); ++at) {
    // Stops at the lead byte of the character after the last one wanted: with `count` 2, "añb" is
    // cut before the "b" and keeps all three bytes of "añ".
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  auto cut = text.substr(0, at);
  if (cut.empty()) return std::nullopt;
  return cut;
}

}  // namespace

std::optional<std::string> emulated_user_agent(const std::optional<Emulation>& emulation) {
  if (!emulation) return std::nullopt;
  return effective_user_agent(*emulation);
}

void Devtools::keep_console_line(const std::string& tab, const Json& fields, uint64_t now) {
  state_.assert_held();  // the engine's lock
  auto it = tabs_.find(tab);
  // A message for a tab that has left the table is dropped; creating an entry here would leave one
  // that `drop_tab` no longer removes.
  if (it == tabs_.end()) return;
  auto& logs = it->second;
  static constexpr std::string_view kLevels[] = {"log", "info", "warn", "error", "debug"};
  auto level = fields["level"].get<std::string>();
  // The level comes from the page, so an unknown one is filed as "log" rather than refused.
  if (std::ranges::find(kLevels, level) == std::end(kLevels)) level = "log";
  // Console lines reach agents: secrets in them go before they are kept.
  auto redacted = [](std::optional<std::string> text) {
    return text.transform([](const std::string& t) { return redact_secret_words(t); });
  };
  // Numbers start at 1 and keep growing when old lines are dropped, so a line's number is not its
  // place in the queue. A missing text becomes empty, while a missing source or stack stays unset.
  logs.console.push_back({++logs.console_seq, level, redacted(first_chars(fields, "text", 4000)).value_or(""),
                          redacted(first_chars(fields, "source", 500)), redacted(first_chars(fields, "stack", 4000)),
                          now});
  while (logs.console.size() > kConsoleLines) logs.console.pop_front();
}

void Devtools::keep_net_message(const std::string& tab, const Json& fields, uint64_t now) {
  state_.assert_held();  // the engine's lock
  if (auto it = tabs_.find(tab); it != tabs_.end()) record_net_message(it->second.dev.net, fields, now);
}

void Devtools::set_inspector_open(const std::string& tab, bool open) {
  state_.assert_held();  // the engine's lock
  if (auto it = tabs_.find(tab); it != tabs_.end()) it->second.dev.inspector_open = open;
}

bool Devtools::inspector_open(const std::string& tab) const {
  state_.assert_held();  // the engine's lock
  auto it = tabs_.find(tab);
  return it != tabs_.end() && it->second.dev.inspector_open;
}

std::optional<std::string> Devtools::page_config_script(const std::string& tab,
                                                        const std::optional<Emulation>& emulation) {
  state_.assert_held();  // the engine's lock
  auto it = tabs_.find(tab);
  // An unknown tab counts as one without routes, so its emulation alone can still yield a script.
  auto config = page_config_value(emulation, it == tabs_.end() ? std::vector<Json>{} : it->second.dev.routes);
  if (!config) return std::nullopt;
  return page_world_config_script(*config);
}

bool Devtools::with_dev_state(const std::string& tab, const std::function<void(TabDevState&)>& fn) {
  auto guard = state_.lock();
  auto it = tabs_.find(tab);
  if (it == tabs_.end()) return false;
  // The reference must not outlive `fn`: once the lock is released, `drop_tab` may erase the
  // entry.
  fn(it->second.dev);
  return true;
}

bool Devtools::with_console(const std::string& tab, const std::function<void(std::deque<ConsoleLine>&, uint64_t)>& fn) {
  auto guard = state_.lock();
  auto it = tabs_.find(tab);
  if (it == tabs_.end()) return false;
  // The counter goes in by value, so `fn` may empty the queue without restarting the numbering.
  fn(it->second.console, it->second.console_seq);
  return true;
}

std::expected<Json, std::string> Devtools::page_world_call(const std::string& tab, std::string_view op,
                                                           const Json& args, std::chrono::milliseconds timeout,
                                                           std::optional<uint64_t> popup) {
  return run_world_script(tab, op, page_world_call_script(op, args), timeout, popup);
}

std::expected<Json, std::string> Devtools::page_world_thunk(const std::string& tab, std::string_view expression,
                                                            bool guard, std::chrono::milliseconds timeout,
                                                            std::optional<uint64_t> popup) {
  // The thunk has no op name of its own, so its errors speak of "eval".
  return run_world_script(tab, "eval", page_world_thunk_script(expression, guard), timeout, popup);
}

std::expected<Json, std::string> Devtools::run_world_script(const std::string& tab, std::string_view op,
                                                            std::string script, std::chrono::milliseconds timeout,
                                                            std::optional<uint64_t> popup) {
  using Immediate = std::expected<std::optional<std::string>, std::string>;
  // Shared with the callback because an answer may come after the timeout, when this call has
  // returned; the promise must still exist then. The host may call back only once, since a second
  // `set_value` throws.
  auto done = std::make_shared<std::promise<Immediate>>();
  auto result = done->get_future();
  host_.run_world_script(tab, popup, std::move(script), [done](Immediate r) { done->set_value(std::move(r)); });
  if (result.wait_for(timeout) != std::future_status::ready) {
    return std::unexpected("the page did not answer " + std::string(op) + " within " +
                           std::to_string((timeout.count() + 999) / 1000) + " s");
  }
  auto text = result.get();
  // Two layers: an error means the script could not run, an empty optional that it ran without
  // giving a value.
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected("the page gave no answer to " + std::string(op) + " (it may have navigated away)");
  // The answer comes from the page's own world: read it as data only.
  auto envelope = parse_json(**text);
  if (!envelope || !envelope->is_object() || !envelope->contains("ok")) {
    return std::unexpected("the page gave no answer to " + std::string(op));
  }
  // Only the boolean true counts as success; 1 or "true" is treated as a failure.
  if ((*envelope)["ok"] != true) {
    auto error = envelope->value("error", Json("failed"));
    return std::unexpected(error.is_string() ? cut_chars(error.get<std::string>(), 2000) : std::string("failed"));
  }
  return envelope->value("value", Json(nullptr));
}

void Devtools::refresh_page_config(const std::string& tab) {
  std::optional<std::string> script, agent;
  {
    // The lock covers reading the emulation and the routes together, so both come from the same
    // moment. It is released before the host is called.
    auto guard = state_.lock();
    if (!tabs_.contains(tab)) return;
    auto emulation = host_.tab_emulation(tab);
    script = page_config_script(tab, emulation);
    agent = emulated_user_agent(emulation);
  }
  host_.hand_page_config(tab, std::move(script), std::move(agent));
}

std::optional<std::string> Devtools::main_resource(const std::string& tab, std::chrono::milliseconds timeout) {
  using Bytes = std::optional<std::string>;
  auto done = std::make_shared<std::promise<Bytes>>();
  auto result = done->get_future();
  host_.read_main_resource(tab, [done](Bytes bytes) { done->set_value(std::move(bytes)); });
  // A late answer and a view without a copy look the same to the caller; the shared promise takes
  // the late one.
  if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace q7::browser
