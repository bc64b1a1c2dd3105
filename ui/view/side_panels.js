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

  /// Places each of `kinds` (id → kind) in its order; answers their instances by id.
  placeAll(kinds) {
    return Object.fromEntries(Object.entries(kinds).map(([id, kind]) => [id, this.place(id, kind)]));
  }
}

const heading = (section) => section.querySelector("h2");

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
