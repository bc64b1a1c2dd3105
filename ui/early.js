// Runs while the page is parsed, before the modules: events that reach the page as soon as it loads (a settings
// link given to the first launch) are kept here until the Settings page takes them.
"use strict";
(function () {
  const q7 = window.__q7;
  if (!q7) return;
  const early = (window.__q7EarlyMenu = []);
  q7.listen("menu", (payload) => {
    if (!early.taken && typeof payload === "string" && /^settings(-agent)?(:|$)/.test(payload)) early.push(payload);
  });
})();
