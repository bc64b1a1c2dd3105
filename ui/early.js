// Runs while the page is parsed, before the modules: the page's one ear for "menu". Until the menu-command
// table (ui/lib/menu_commands.js) takes the picks, the settings links that reach the page as soon as it loads
// (one given to the first launch) are kept for it; other picks then have no one to answer them yet.
"use strict";
(function () {
  const q7 = window.__q7;
  if (!q7) return;
  const kept = [];
  let take = null;
  q7.listen("menu", (payload) => {
    if (take) take(payload);
    else if (typeof payload === "string" && /^settings(-agent)?(:|$)/.test(payload)) kept.push(payload);
  });
  Object.defineProperty(window, "__q7Menu", { value: (fn) => {
    take = fn;
    for (const payload of kept.splice(0)) fn(payload);
  } });
})();
