// The settings document (`settings_load`, `settings_patch`, `settings_set`): read whole, changed by a patch of
// top-level keys or one setting of the schema at a time (checked by the core).

export class SettingsService {
  constructor(q7) { this.q7 = q7; }
  load() { return this.q7.invoke("settings_load", {}); }
  patch(patch) { return this.q7.invoke("settings_patch", { patch }); }
  set(key, value) { return this.q7.invoke("settings_set", { key, value }); }
}
