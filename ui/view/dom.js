// Building DOM nodes. Text (file contents, terminal titles, agent arguments, activity entries) only ever becomes
// text nodes: no markup is parsed from anything that did not come from this page's own code.

/// el("li", {className: "x", onclick}, "text", childNode)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key === "className" || key === "title" || key === "type" || key === "value" || key === "disabled" ||
             key === "checked" || key === "placeholder" || key === "hidden" || key === "name" || key === "id") node[key] = value;
    else node.setAttribute(key, String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function byId(id) { return document.getElementById(id); }

export function replace(node, ...children) {
  node.replaceChildren();
  append(node, children);
}

// One formatter for every time shown: making one per call is slow.
const TIME = new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
export function timeText(ms) { return TIME.format(new Date(ms)); }

/// Whether the person went on to type into another field (outside `within`) since `focusedAtStart` had the focus:
/// a view that finishes opening later does not take the focus from it then.
export function typingElsewhere(focusedAtStart, within) {
  const now = document.activeElement;
  if (!now || now === focusedAtStart || within?.contains(now)) return false;
  return now.matches("input, textarea, select, [contenteditable]:not([contenteditable=false])");
}

/// Puts a text on the clipboard through a field of its own, then gives the focus back.
export function copyText(text) {
  const before = document.activeElement;
  const field = el("textarea", { className: "clipboard-carrier", "aria-hidden": "true" });
  field.value = text;
  document.body.append(field);
  field.select();
  document.execCommand("copy");
  field.remove();
  before?.focus?.();
}
