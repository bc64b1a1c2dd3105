#include "shell/gtk/page_helper.h"

namespace q7 {
namespace {

// `__NONCE__` is replaced by the nonce as a JSON string. Ops: "ping", "evalThunk" ({thunk, guard}: the
// thunk's value), "wait" ({ms}: answers after that long), "title".
constexpr std::string_view kHelper = R"JS((() => {
  const NONCE = __NONCE__;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!channel) return;
  const post = (message) => {
    message.n = NONCE;
    channel.postMessage(JSON.stringify(message));
  };
  const ops = {
    ping: () => ({ pong: true, url: String(location.href) }),
    title: () => document.title,
    evalThunk: (args) => args.thunk(),
    wait: (args) => new Promise((resolve) => setTimeout(() => resolve(true), Number(args && args.ms) || 0)),
  };
  const call = (nonce, id, op, args) => {
    if (nonce !== NONCE) return 'denied';
    queueMicrotask(async () => {
      try {
        const fn = Object.prototype.hasOwnProperty.call(ops, op) ? ops[op] : null;
        if (!fn) throw new Error('unknown action ' + op);
        let value = await fn(args);
        if (value === undefined) value = null;
        post({ t: 'res', id, ok: true, value });
      } catch (e) {
        post({ t: 'res', id, ok: false, error: String((e && e.message) || e) });
      }
    });
    return 'queued';
  };
  Object.defineProperty(window, '__q7agent', { value: call, configurable: false, writable: false });
  const icon = () => {
    const link = document.querySelector('link[rel~="icon"]');
    post({ t: 'icon', href: link ? String(link.href) : '' });
  };
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', icon, { once: true });
  } else {
    icon();
  }
})();
)JS";

}  // namespace

std::string page_helper_script(std::string_view nonce_json) {
  std::string out(kHelper);
  auto at = out.find("__NONCE__");
  out.replace(at, 9, nonce_json);
  return out;
}

}  // namespace q7
