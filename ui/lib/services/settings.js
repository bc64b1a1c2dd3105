// The settings document (`settings_load`, `settings_patch`): read whole, changed by a patch of top-level keys.

export class SettingsService {
  constructor(q7) { this.q7 = q7; }
  load() { return this.q7.invoke("settings_load", {}); }
  patch(patch) { return this.q7.invoke("settings_patch", { patch }); }
}
