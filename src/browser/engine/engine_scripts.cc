// Scripts the browser runs in a tab's isolated world on its own behalf (find in page).
#include <future>

#include "browser/engine/engine.h"

namespace q7::browser {

std::expected<std::optional<std::string>, std::string> BrowserEngine::run_isolated_script(const std::string& tab,
                                                                                          std::string_view script) {
  using Answer = std::expected<std::optional<std::string>, std::string>;
  auto done = std::make_shared<std::promise<Answer>>();
  auto result = done->get_future();
  options_.post_main([this, tab, script = std::string(script), done] {
    if (!host_.has_view(tab)) {
      done->set_value(std::unexpected("no tab " + tab));
      return;
    }
    host_.run_script(tab, script, [done](Answer answer) {
      try {
        done->set_value(std::move(answer));
      } catch (const std::future_error&) {
        // answered twice: the first answer stands
      }
    });
  });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return std::unexpected("the page did not answer");
  }
  return result.get();
}

}  // namespace q7::browser
