// The side bars' panels, placed the way the stage places its views: a panel is of a kind with title() and
// mount(section) → instance, defined by the module that fills it, which builds inside the section it is handed.
// A column takes its panels in the order they are placed, before what the page holds there of its own. Their
// nodes keep the ids that the window's styles, its keyboard regions and its tests name.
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
