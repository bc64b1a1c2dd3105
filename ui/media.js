// Audio and video of local files. WebKitGTK's media player loads only http(s), blob and data addresses, so a
// q7asset source never plays; the core serves the same files, under the same rules, on a loopback address with a
// per-run token (openfile_media_base, asked once). A q7asset source given to a <video>, <audio> or <source> is
// held back until that address is known and then set in its place, so the element never starts on the address
// it cannot play. Sources written in markup are caught by an observer instead.
"use strict";
(function () {
  const q7 = window.__q7;
  if (!q7) return;
  const prefix = "q7asset://localhost/";
  let base = null;
  const mediaBase = () => base || (base = q7.invoke("openfile_media_base", {}));
  const isAsset = (value) => typeof value === "string" && value.toLowerCase().startsWith(prefix);
  const pending = new WeakMap();  // element -> the q7asset address waiting for the base

  function place(element, value, set) {
    pending.set(element, value);
    mediaBase().then(
      (root) => { if (pending.get(element) === value) { pending.delete(element); set(root + value.slice(prefix.length)); } },
      () => { if (pending.get(element) === value) { pending.delete(element); set(value); } });
  }

  for (const proto of [HTMLMediaElement.prototype, HTMLSourceElement.prototype]) {
    const own = Object.getOwnPropertyDescriptor(proto, "src");
    Object.defineProperty(proto, "src", {
      configurable: true,
      enumerable: own.enumerable,
      get() { return pending.has(this) ? pending.get(this) : own.get.call(this); },
      set(value) {
        const text = String(value);
        if (!isAsset(text)) { pending.delete(this); own.set.call(this, value); return; }
        place(this, text, (address) => own.set.call(this, address));
      },
    });
  }
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {
    if ((this instanceof HTMLMediaElement || this instanceof HTMLSourceElement) &&
        String(name).toLowerCase() === "src" && isAsset(String(value))) {
      place(this, String(value), (address) => setAttribute.call(this, "src", address));
      return;
    }
    return setAttribute.call(this, name, value);
  };

  function rewriteTree(node) {
    if (!(node instanceof Element)) return;
    const found = node.matches("video, audio, source") ? [node] : [];
    found.push(...node.querySelectorAll("video[src], audio[src], source[src]"));
    for (const element of found) {
      const value = element.getAttribute("src");
      if (isAsset(value)) place(element, value, (address) => setAttribute.call(element, "src", address));
    }
  }
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "attributes") rewriteTree(record.target);
      for (const node of record.addedNodes || []) rewriteTree(node);
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["src"] });
})();
