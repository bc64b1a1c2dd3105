// The window's commands that the palette lists and the key table binds: each module adds those it carries out
// (the editor its cursor commands, the file tree its file commands). A command: {id, title, area (an area of
// the action map, ui/lib/registry.js), where? (the palette's name for where it lives, the area's title without
// it), run(), needsProject?, unavailable?() → why it cannot run now, or null, menu? (the application menu's pick
// it carries out, which the palette then lists once), shortcut? (the key its view answers itself, when the key
// table has no row for it)}.
// They are the person's: no agent's road runs them, and `app.help` does not list them.

export const NEEDS_PROJECT = "Open a project first.";

export class Commands {
  constructor() {
    this.byId = new Map();
  }

  /// Adds a command; a second one with the same id is refused: the list says who carries out a command.
  add(command) {
    if (!command || typeof command.id !== "string" || !command.id || typeof command.run !== "function") {
      throw new Error("a command needs an id and a run function");
    }
    if (this.byId.has(command.id)) throw new Error(`the command ${command.id} exists already`);
    this.byId.set(command.id, command);
    return () => { if (this.byId.get(command.id) === command) this.byId.delete(command.id); };
  }

  get(id) { return this.byId.get(id) ?? null; }

  list() { return [...this.byId.values()]; }

  /// Why the command cannot run now, or null. `context`: {hasProject}.
  whyNot(command, context = {}) {
    if (command.needsProject && !context.hasProject) return NEEDS_PROJECT;
    try {
      return command.unavailable?.() ?? null;
    } catch (e) {
      return String(e);
    }
  }

  /// Runs the command `id`; answers false when there is none, or why it cannot run.
  async run(id, context = {}) {
    const command = this.get(id);
    if (!command) return false;
    const why = this.whyNot(command, context);
    if (why) return why;
    await command.run();
    return true;
  }
}
