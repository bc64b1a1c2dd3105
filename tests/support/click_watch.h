// Window cases click with the real pointer. A click is lost when the element under the pointer is redrawn between
// the press and the release (a busy machine, a panel that makes room), and a person would simply click again: these
// page scripts tell whether the page saw the click, so that a lost one is made again and a seen one never is.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace q7::test {

/// A page function body that watches for the next click on an element matching `selector`, or inside one. It
/// answers whether such an element is there to hear a click: a list's clicks go to the window system's menu, and a
/// disabled control hears none.
inline std::string arm_click_watch(const std::string& selector) {
  const std::string quoted = nlohmann::json(selector).dump();
  return R"JS(
    if (!window.__q7ClickWatch) {
      window.__q7ClickWatch = true;
      document.addEventListener("click", (e) => {
        if (window.__q7ClickSelector && e.target.closest?.(window.__q7ClickSelector)) window.__q7ClickSeen = true;
      }, true);
    }
    window.__q7ClickSelector = )JS" +
         quoted + R"JS(;
    window.__q7ClickSeen = false;
    const n = document.querySelector()JS" +
         quoted + R"JS();
    return !!n && !n.closest("select, :disabled");)JS";
}

/// The page function body that answers whether the watched click came.
inline constexpr const char* kClickWasSeen = "return window.__q7ClickSeen === true;";

}  // namespace q7::test
