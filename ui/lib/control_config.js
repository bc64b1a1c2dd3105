// The agent-control settings as the core keeps them ({enabled, external, confirm}): read at start, followed through
// "control:config", changed through the control service. The relay reads the confirmation mode from here; the
// Settings page's Connect agents section shows and changes it.

export const CONFIRM_MODES = [["none", "Nothing"], ["external", "Risky things (leave this computer, can't be undone, run commands)"],
  ["changes", "Any change"]];

export class ControlConfig {
  /// control: the control service (ui/lib/services/control.js); events: what passes the core's events on (the page
  /// model: `on(event, fn)`).
  constructor({ control, events, toast = () => {} }) {
    this.service = control;
    this.events = events;
    this.toast = toast;
    this.config = { enabled: true, external: false, confirm: "none" };
    this.status = null;
    this.listeners = new Set();
  }

  mode() { return this.config.confirm; }

  onChange(fn) { this.listeners.add(fn); return () => this.listeners.delete(fn); }

  changed() { for (const fn of this.listeners) { try { fn(this.config); } catch (e) { console.error(e); } } }

  /// Follows the core's changes, then reads the current status; answers it (null when control is not available).
  async start() {
    this.events.on("control:config", (config) => { this.config = config; this.changed(); });
    try {
      this.status = await this.service.status();
      this.config = this.status.config;
    } catch (e) {
      this.toast(`Agent control is not available: ${e}`, "error");
    }
    this.changed();
    return this.status;
  }

  /// Applies a change. The user's choice holds from this moment, so a call that arrives while it is being saved
  /// already follows it; a failed save puts back what the core keeps.
  async configure(patch) {
    const before = this.config;
    this.config = { ...this.config, ...patch };
    this.changed();
    try {
      this.status = await this.service.configure(patch);
      this.config = this.status.config;
    } catch (e) {
      this.toast(`Agent settings not saved: ${e}`, "error");
      this.config = await this.service.status().then((status) => status.config, () => before);
    }
    this.changed();
    return this.config;
  }
}
