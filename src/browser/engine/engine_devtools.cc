// The engine's side of the developer tools: page-world scripts in a tab or its pop-up, the view's copy of the
// document, the inspector, and the settings each new document is handed.
#include "browser/engine/engine_internal.h"

namespace q7::browser {

void BrowserEngine::ServiceHosts::run_world_script(const std::string& tab, std::optional<uint64_t> popup,
                                                   std::string script, ScriptDone done) {
  if (popup && (!engine_.popups_->is_open(tab, *popup) || !engine_.app_hooks_.run_popup_page_script)) {
    done(std::unexpected(engine_.popups_->refusal(tab, *popup)));
    return;
  }
  engine_.options_.post_main([this, tab, script = std::move(script), done = std::move(done), popup] {
    if (popup) {
      engine_.app_hooks_.run_popup_page_script(tab, *popup, script, done);
      return;
    }
    if (!engine_.host_.has_view(tab)) {
      done(std::unexpected("no tab " + tab));
      return;
    }
    engine_.host_.run_page_script(tab, script, done);
  });
}

void BrowserEngine::ServiceHosts::read_main_resource(const std::string& tab, MainResourceDone done) {
  engine_.options_.post_main([this, tab, done = std::move(done)] {
    if (!engine_.host_.has_view(tab)) {
      done(std::nullopt);
      return;
    }
    engine_.host_.main_resource(tab, done);
  });
}

std::expected<void, std::string> BrowserEngine::ServiceHosts::show_inspector(const std::string& tab, bool open) {
  return engine_.on_main([this, tab, open]() -> std::expected<void, std::string> {
    if (!engine_.host_.has_view(tab)) return std::unexpected("no tab " + tab);
    return engine_.host_.show_inspector(tab, open);
  });
}

void BrowserEngine::ServiceHosts::hand_page_config(const std::string& tab, std::optional<std::string> script,
                                                   std::optional<std::string> user_agent) {
  engine_.options_.post_main([this, tab, script = std::move(script), user_agent = std::move(user_agent)] {
    if (!engine_.host_.has_view(tab)) return;
    engine_.host_.set_page_config(tab, script);
    engine_.host_.set_user_agent(tab, user_agent);
  });
}

std::optional<Emulation> BrowserEngine::ServiceHosts::tab_emulation(const std::string& tab) {
  auto it = engine_.tables_->tabs.find(tab);
  if (it == engine_.tables_->tabs.end()) return std::nullopt;
  return it->second.info.emulation;
}

}  // namespace q7::browser
