// The browser's tab list, read from `browser_state` and refreshed on the browser's tab events. Without the
// browser in this build the panel says so.
import { byId, el, replace } from "./dom.js";

export function showBrowserTabs({ q7, relay }) {
  let timer = null;
  const refresh = () => {
    clearTimeout(timer);
    timer = setTimeout(async () => {
      let state;
      try {
        state = await q7.invoke("browser_state", {});
      } catch {
        byId("browser-note").textContent = "Browser tabs: not available in this interface (the built-in browser is not built yet).";
        return;
      }
      const tabs = Array.isArray(state?.tabs) ? state.tabs : [];
      byId("browser-note").textContent = relay.dispatchers.browser ? ""
        : "Agents cannot use the browser yet: its actions are not available in this interface.";
      replace(byId("browser-tabs"), tabs.length === 0 ? el("li", { className: "hint" }, "No tabs.")
        : tabs.map((tab) => el("li", { title: String(tab.url ?? "") }, String(tab.title || tab.url || tab.id))));
    }, 100);
  };
  for (const event of ["browser:tab", "browser:tab-closed"]) q7.listen(event, refresh);
  refresh();
}
