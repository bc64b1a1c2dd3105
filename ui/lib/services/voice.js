// The voice commands: the local models (catalogue, download, delete), the microphones, and a dictation's run
// (start with a channel for its events, stop, cancel).

export class VoiceService {
  constructor(q7) { this.q7 = q7; }
  catalog() { return this.q7.invoke("voice_catalog", {}); }
  devices() { return this.q7.invoke("voice_devices", {}); }
  download(model) { return this.q7.invoke("voice_download", { model }); }
  cancelDownload(model) { return this.q7.invoke("voice_download_cancel", { model }); }
  remove(model) { return this.q7.invoke("voice_delete", { model }); }
  /// The channel a dictation reports on (`onEvent` of `start`).
  channel(onEvent) { return new this.q7.Channel(onEvent); }
  start(config, onEvent) { return this.q7.invoke("voice_start", { config, onEvent }); }
  stop(id) { return this.q7.invoke("voice_stop", { id }); }
  cancel(id) { return this.q7.invoke("voice_cancel", { id }); }
}
