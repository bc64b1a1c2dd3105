// The side bars' panels, placed the way the stage places its views: each panel is of a kind with title() and
// mount(container) → instance, and a column takes its panels in the order they are placed, before what the page
// holds there of its own. A panel's section is its own; the modules that fill it find its nodes by the ids the
// kind gives them (the window's styles, its keyboard regions and its tests name them too).
import { el } from "./dom.js";

export class SidePanels {
  constructor(column) {
    this.column = column;
    this.pageOwn = column.firstElementChild;  // panels go before it
    this.instances = new Map();  // panel id → instance
  }

  place(id, kind) {
    const section = el("section", { dataset: { panel: id } }, el("h2", {}, kind.title()));
    this.column.insertBefore(section, this.pageOwn);
    const instance = kind.mount(section) ?? {};
    this.instances.set(id, instance);
    return instance;
  }

  placeAll(kinds) { for (const [id, kind] of Object.entries(kinds)) this.place(id, kind); }
}

const heading = (section) => section.querySelector("h2");

/// The left column: what the window works on.
export const SIDE_PANELS = {
  workspace: null,  // session.js
  projects: null,  // session.js
  files: null,  // file_tree.js
  git: null,  // projects.js
  webapps: { title: () => "Web apps", mount: (section) => section.append(el("div", { id: "webapps" })) },
  windows: { title: () => "Windows", mount: (section) => section.append(el("ul", { id: "windows", className: "plain" })) },
};

/// The right column: the agents' cards and what they did.
export const AGENT_PANELS = {
  agents: { title: () => "Agents", mount: (section) => section.append(el("div", { id: "cards" })) },
  activity: {
    title: () => "Activity",
    mount: (section) => {
      heading(section).append(" ", el("button", { id: "clear-activity", type: "button", className: "link" }, "Clear"));
      section.append(el("ol", { id: "offers", className: "plain" }), el("ol", { id: "activity", className: "plain" }));
    },
  },
};
