// q7's first interface page: name, version, windows, projects, and a box to call any core command.
// Untrusted text is only ever shown through textContent, never as HTML.
"use strict";

const q7 = window.__q7;

function show(list, items) {
  const el = document.getElementById(list);
  el.replaceChildren(...items.map((text) => {
    const li = document.createElement("li");
    li.textContent = text;
    return li;
  }));
}

const projects = new Set();

async function refresh() {
  try {
    show("windows", await q7.invoke("plugin:window|get_all_windows", {}));
  } catch (e) {
    show("windows", [String(e)]);
  }
  show("projects", [...projects]);
}

async function callFromForm(event) {
  event.preventDefault();
  const answer = document.getElementById("answer");
  const name = document.getElementById("command").value.trim();
  let args;
  try {
    args = JSON.parse(document.getElementById("args").value || "{}");
  } catch (e) {
    answer.className = "error";
    answer.textContent = "The arguments are not JSON: " + e.message;
    return;
  }
  try {
    const value = await q7.invoke(name, args);
    if (name === "project_open" && value && value.root) projects.add(value.root);
    if (name === "project_close" && args.root) projects.delete(args.root);
    answer.className = "";
    answer.textContent = JSON.stringify(value, null, 2);
    refresh();
  } catch (e) {
    answer.className = "error";
    answer.textContent = String(e);
  }
}

function logEvent(name, payload) {
  const li = document.createElement("li");
  li.textContent = name + " " + JSON.stringify(payload);
  document.getElementById("events").prepend(li);
}

async function start() {
  if (!q7) {
    document.getElementById("answer").textContent = "This page is not running inside q7.";
    return;
  }
  document.getElementById("call").addEventListener("submit", callFromForm);
  q7.listen("*", logEvent);
  q7.listen("menu", (payload) => {
    if (typeof payload === "string" && /^settings(-agent)?:/.test(payload)) {
      document.getElementById("answer").textContent = "Settings requested: " + payload;
    }
  });
  document.getElementById("mode").textContent = window.__Q7_HEADLESS__ ? "background mode" : "";
  try {
    document.getElementById("name").textContent = await q7.invoke("plugin:app|name", {});
    document.getElementById("version").textContent = await q7.invoke("plugin:app|version", {});
  } catch (e) {
    document.getElementById("version").textContent = String(e);
  }
  await refresh();
  document.documentElement.dataset.ready = "1";
}

start();
