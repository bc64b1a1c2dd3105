// The update commands (`updates_*`): the state, checking, downloading, installing and the What's New note.

export class UpdatesService {
  constructor(q7) { this.q7 = q7; }
  status() { return this.q7.invoke("updates_status", {}); }
  check() { return this.q7.invoke("updates_check", {}); }
  download() { return this.q7.invoke("updates_download", {}); }
  cancelIdle() { return this.q7.invoke("updates_cancel_idle", {}); }
  /// `whenIdle`: once no terminal runs a program, else now.
  install(whenIdle) { return this.q7.invoke("updates_install", { force: false, whenIdle }); }
  whatsNewSeen() { return this.q7.invoke("updates_whats_new_seen", {}); }
}
