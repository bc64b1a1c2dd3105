/*
 * Passes input for tabs and their pop-ups to the views as tasks on the main thread, and returns
 * each task's answer to the caller. The native input calls note the input with the engine first,
 * so the note is in place before the page can react to the steps.
 */
#include "browser/engine/tab_input.h"

#include <charconv>

#include "browser/engine/engine_options.h"

namespace q7::browser {

std::expected<void, std::string> TabInput::native_input(const std::string& tab, std::vector<NativeInputStep> steps) {
  host_.note_trusted_input(tab, std::nullopt);
  return host_.run_on_main([this, tab, steps = std::move(steps)] { return views_.native_input(tab, steps); });
}

std::expected<void, std::string> TabInput::popup_native_input(const std::string& tab, uint64_t popup,
                                                              std::vector<NativeInputStep> steps) {
  host_.note_trusted_input(tab, popup);
  return host_.run_on_main(
      [this, tab, popup, steps = std::move(steps)] { return views_.popup_native_input(tab, popup, steps); });
}

std::expected<void, std::string> TabInput::TEST_click(const std::string& tab, double x, double y) {
  return host_.run_on_main([this, tab, x, y] { return views_.TEST_click(tab, x, y); });
}

std::expected<void, std::string> TabInput::TEST_key(const std::string& tab, const std::string& accelerator) {
  if (auto at = tab.find(".popup"); at != std::string::npos) {
    std::string opener = tab.substr(0, at);
    std::string_view digits = std::string_view(tab).substr(at + 6);
    uint64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // ".popup" is six characters, so "t1.popup3" splits into opener "t1" and number 3. The number
    // must fill the rest of the name: "t1.popup" and "t1.popup3x" both end here as unknown tabs.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::unexpected("no tab " + tab);
    return host_.run_on_main([this, opener, number, accelerator]() -> std::expected<void, std::string> {
      if (!hooks_.TEST_popup_key) return std::unexpected(std::string("pop-ups are not available"));
      return hooks_.TEST_popup_key(opener, number, accelerator);
    });
  }
  return host_.run_on_main([this, tab, accelerator] { return views_.TEST_key(tab, accelerator); });
}

}  // namespace q7::browser
