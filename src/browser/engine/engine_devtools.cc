// The engine's side of the developer tools: the tab's logs and routes, page-world calls, the settings each new
// document is handed, and the view's developer tools.
#include <future>

#include "browser/devtools/emulation.h"
#include "browser/engine/engine_internal.h"
#include "browser/page/page_world.h"
#include "util/files.h"

namespace q7::browser {

std::optional<std::string> page_config_script_of(const BrowserEngine::TabRecord& record) {
  auto config = page_config_value(record.info.emulation, record.dev.routes);
  if (!config) return std::nullopt;
  return page_world_config_script(*config);
}

std::optional<std::string> user_agent_of(const BrowserEngine::TabRecord& record) {
  if (!record.info.emulation) return std::nullopt;
  return effective_user_agent(*record.info.emulation);
}

bool BrowserEngine::with_dev_state(const std::string& tab, const std::function<void(TabDevState&)>& fn) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return false;
  fn(it->second.dev);
  return true;
}

bool BrowserEngine::with_console(const std::string& tab,
                                 const std::function<void(std::deque<ConsoleLine>&, uint64_t)>& fn) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return false;
  fn(it->second.console, it->second.console_seq);
  return true;
}

std::expected<Json, std::string> BrowserEngine::page_world_call(const std::string& tab, std::string_view op,
                                                                const Json& args, std::chrono::milliseconds timeout,
                                                                std::optional<uint64_t> popup) {
  return run_page_world_script(tab, op, page_world_call_script(op, args), timeout, popup);
}

std::expected<Json, std::string> BrowserEngine::page_world_thunk(const std::string& tab, std::string_view expression,
                                                                 bool guard, std::chrono::milliseconds timeout,
                                                                 std::optional<uint64_t> popup) {
  return run_page_world_script(tab, "eval", page_world_thunk_script(expression, guard), timeout, popup);
}

std::expected<Json, std::string> BrowserEngine::run_page_world_script(const std::string& tab, std::string_view op,
                                                                      std::string script,
                                                                      std::chrono::milliseconds timeout,
                                                                      std::optional<uint64_t> popup) {
  using Immediate = std::expected<std::optional<std::string>, std::string>;
  if (popup && (!popup_open(tab, *popup) || !app_hooks_.run_popup_page_script)) {
    return std::unexpected(popup_refusal(tab, *popup));
  }
  auto done = std::make_shared<std::promise<Immediate>>();
  auto result = done->get_future();
  options_.post_main([this, tab, script = std::move(script), done, popup] {
    if (popup) {
      app_hooks_.run_popup_page_script(tab, *popup, script, [done](Immediate r) { done->set_value(std::move(r)); });
      return;
    }
    if (!host_.has_view(tab)) {
      done->set_value(std::unexpected("no tab " + tab));
      return;
    }
    host_.run_page_script(tab, script, [done](Immediate r) { done->set_value(std::move(r)); });
  });
  if (result.wait_for(timeout) != std::future_status::ready) {
    return std::unexpected("the page did not answer " + std::string(op) + " within " +
                           std::to_string((timeout.count() + 999) / 1000) + " s");
  }
  auto text = result.get();
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected("the page gave no answer to " + std::string(op) + " (it may have navigated away)");
  // The answer comes from the page's own world: read it as data only.
  auto envelope = parse_json(**text);
  if (!envelope || !envelope->is_object() || !envelope->contains("ok")) {
    return std::unexpected("the page gave no answer to " + std::string(op));
  }
  if ((*envelope)["ok"] != true) {
    auto error = envelope->value("error", Json("failed"));
    return std::unexpected(error.is_string() ? cut_chars(error.get<std::string>(), 2000) : std::string("failed"));
  }
  return envelope->value("value", Json(nullptr));
}

void BrowserEngine::refresh_page_config(const std::string& tab) {
  std::optional<std::string> script, agent;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(tab);
    if (it == tables_->tabs.end()) return;
    script = page_config_script_of(it->second);
    agent = user_agent_of(it->second);
  }
  options_.post_main([this, tab, script, agent] {
    if (!host_.has_view(tab)) return;
    host_.set_page_config(tab, script);
    host_.set_user_agent(tab, agent);
  });
}

std::optional<std::string> BrowserEngine::main_resource(const std::string& tab, std::chrono::milliseconds timeout) {
  using Bytes = std::optional<std::string>;
  auto done = std::make_shared<std::promise<Bytes>>();
  auto result = done->get_future();
  options_.post_main([this, tab, done] {
    if (!host_.has_view(tab)) {
      done->set_value(std::nullopt);
      return;
    }
    host_.main_resource(tab, [done](Bytes bytes) { done->set_value(std::move(bytes)); });
  });
  if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return result.get();
}

std::expected<void, std::string> BrowserEngine::show_devtools(const std::string& tab, bool open) {
  return on_main([this, tab, open]() -> std::expected<void, std::string> {
    if (!host_.has_view(tab)) return std::unexpected("no tab " + tab);
    return host_.show_inspector(tab, open);
  });
}

}  // namespace q7::browser
