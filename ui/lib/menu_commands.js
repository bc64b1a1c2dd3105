// The application menu's picks ("menu", sent to the window with the pick's id) as one table: each id has one
// handler, registered by the module that carries it out; a family of ids ("settings:<section>") goes to one
// handler by a pattern. The page hears "menu" once (ui/early.js) and hands every pick to this table.

export class MenuCommands {
  constructor() {
    this.handlers = new Map();  // id → handler(id)
    this.families = [];  // [pattern, handler(id)]
  }

  /// `id`: a pick's id, or a RegExp for a family of them. A second handler for one id is refused: the table
  /// says who answers a pick.
  on(id, handler) {
    if (id instanceof RegExp) {
      this.families.push([id, handler]);
      return;
    }
    if (this.handlers.has(id)) throw new Error(`the menu pick ${id} has a handler already`);
    this.handlers.set(id, handler);
  }

  /// Registers each `{id: handler}` of `table`.
  onEach(table) { for (const [id, handler] of Object.entries(table)) this.on(id, handler); }

  handlerOf(id) {
    if (typeof id !== "string") return null;
    return this.handlers.get(id) ?? this.families.find(([pattern]) => pattern.test(id))?.[1] ?? null;
  }

  /// Carries out a pick; false when no one answers it (a pick for a module not started yet, or another build's).
  dispatch(id) {
    const handler = this.handlerOf(id);
    if (!handler) return false;
    try {
      Promise.resolve(handler(id)).catch((e) => console.error(`menu ${id}:`, e));
    } catch (e) {
      console.error(`menu ${id}:`, e);
    }
    return true;
  }

  /// Takes the picks from `hear(fn)`, the page's one ear for "menu" (`window.__q7Menu`), which first hands over
  /// the picks it kept while the page loaded.
  hear(hear) {
    if (typeof hear === "function") hear((id) => this.dispatch(id));
  }
}
