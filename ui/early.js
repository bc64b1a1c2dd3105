// Runs while the page is parsed, before the modules: events that reach the page as soon as it loads (a settings
// link given to the first launch) find their listener here.
"use strict";
(function () {
  const q7 = window.__q7;
  if (!q7) return;
  q7.listen("menu", (payload) => {
    if (typeof payload === "string" && /^settings(-agent)?:/.test(payload)) {
      document.getElementById("answer").textContent = "Settings requested: " + payload;
    }
  });
})();
