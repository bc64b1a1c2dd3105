(function () {
  if (location.origin !== "%ORIGIN%") return;
  const token = "%TOKEN%";
  const handler = window.webkit.messageHandlers.q7;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    constructor(onmessage) { this.id = nextChannel++; this.onmessage = onmessage; channels.set(this.id, this); }
    close() { channels.delete(this.id); }
    toJSON() { return { "$chan": this.id }; }
  }
  // Half a surrogate pair (text cut inside an emoji) is written by JSON.stringify as an escape the core's reader
  // refuses; it goes as U+FFFD, as it would in any UTF-8 text. Such escapes are the only ones of a surrogate that
  // JSON.stringify writes; one preceded by an odd run of backslashes is an escape, an even run is literal text.
  const halfPair = /(?<!\\)((?:\\\\)*)\\ud[89a-f][0-9a-f]{2}/g;
  const wellFormed = (text) => (text.includes("\\ud") ? text.replace(halfPair, "$1\\ufffd") : text);
  // The message goes as JSON text: a posted object reaches the core with its members reordered.
  function invoke(cmd, args) {
    const text = wellFormed(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, token }));
    return post(text).then(
      (text) => JSON.parse(text),
      (error) => { throw (error && error.message !== undefined) ? error.message : String(error); });
  }
  function listen(event, fn) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(fn);
    return () => listeners.get(event).delete(fn);
  }
  function deliver(event, payload) {
    for (const key of [event, "*"]) {
      for (const fn of listeners.get(key) || []) {
        try { key === "*" ? fn(event, payload) : fn(payload); } catch (e) { console.error(e); }
      }
    }
  }
  function channelMessage(id, data) {
    const channel = channels.get(id);
    if (channel && channel.onmessage) channel.onmessage(data);
  }
  // The window's own label: pages of several windows tell their layouts and terminals apart by it.
  Object.defineProperty(window, "__q7", { value: Object.freeze({ invoke, listen, Channel, label: %LABEL% }) });
  Object.defineProperty(window, "__q7_event", { value: deliver });
  Object.defineProperty(window, "__q7_chan", { value: channelMessage });
})();