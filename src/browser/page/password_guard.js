(function () {
  'use strict';
  try { if (Object.prototype.hasOwnProperty.call(window, '__q7pw')) return; } catch (e) { return; }
  // Built-ins taken now, before any later script can bend them.
  var apply = Reflect.apply, construct = Reflect.construct, getDesc = Object.getOwnPropertyDescriptor;
  var define = Object.defineProperty, freeze = Object.freeze, Err = Error, TypeErr = TypeError, Str = String;
  var now = Date.now, later = setTimeout, stringify = JSON.stringify, fnText = Function.prototype.toString;
  var toLower = Str.prototype.toLowerCase, indexOf = Str.prototype.indexOf, sliceText = Str.prototype.slice;
  var reTest = RegExp.prototype.test, push = Array.prototype.push;
  var WM = WeakMap, WS = WeakSet, wmGet = WM.prototype.get, wmSet = WM.prototype.set, wsAdd = WS.prototype.add, wsHas = WS.prototype.has;
  var IP = window.HTMLInputElement && HTMLInputElement.prototype, EP = window.Element && Element.prototype;
  if (!IP || !EP) return;
  var getter = function (proto, name) { var d = proto && getDesc(proto, name); return d && d.get; };
  var valueDesc = getDesc(IP, 'value');
  var getValue = valueDesc && valueDesc.get, setValue = valueDesc && valueDesc.set, getType = getter(IP, 'type');
  var getLocal = getter(EP, 'localName') || getter(window.Node && Node.prototype, 'localName');
  if (!getValue || !setValue || !getType || !getLocal) return;
  var getAttr = EP.getAttribute, setAttr = EP.setAttribute, hasAttr = EP.hasAttribute, elQsa = EP.querySelectorAll;
  var getShadow = getter(EP, 'shadowRoot'), docQsa = Document.prototype.querySelectorAll;
  var fragQsa = window.DocumentFragment && DocumentFragment.prototype.querySelectorAll;
  var frameDoc = getter(window.HTMLIFrameElement && HTMLIFrameElement.prototype, 'contentDocument');
  var docActive = getter(Document.prototype, 'activeElement');
  var rootActive = getter(window.ShadowRoot && ShadowRoot.prototype, 'activeElement');
  var formElements = getter(window.HTMLFormElement && HTMLFormElement.prototype, 'elements');
  var composedPath = Event.prototype.composedPath, eventTarget = getter(Event.prototype, 'target');
  var call = function (fn, self, args) { return apply(fn, self, args || []); };
  var lower = function (v) { return call(toLower, Str(v == null ? '' : v)); };
  var has = function (text, part) { return call(indexOf, Str(text), [part]) >= 0; };
  var matches = function (re, text) { return call(reTest, re, [Str(text)]); };
  var keyTypes = /^(keydown|keyup|keypress|input|beforeinput|textinput|compositionstart|compositionupdate|compositionend|paste)$/;
  var freeCommands = /^(selectall|delete|forwarddelete|unselect|copy)$/;

  var depth = 0, tainted = false, last = null;
  var revealed = new WS(), owned = new WS(), closedRoots = new WM(), disguised = new WM(), muffled = new WM();

  // Guards of the frames above (same origin only): an agent's script there arms and activates this frame too.
  var ancestors = [];
  try {
    for (var w = window, steps = 0; steps < 20; steps++) {
      var up = w.parent;
      if (!up || up === w) break;
      try { if (up.__q7pw) call(push, ancestors, [up.__q7pw]); } catch (e) {}
      w = up;
    }
    if (window.opener) { try { if (window.opener.__q7pw) call(push, ancestors, [window.opener.__q7pw]); } catch (e) {} }
  } catch (e) {}
  var anyAbove = function (name) {
    for (var i = 0; i < ancestors.length; i++) { try { if (ancestors[i][name]()) return true; } catch (e) {} }
    return false;
  };

  var isInput = function (el) {
    try { return !!el && typeof el === 'object' && call(getLocal, el) === 'input'; } catch (e) { return false; }
  };
  var passwordKind = function (type, autocomplete) {
    return lower(type) === 'password' || matches(/(^|\s)(current|new)-password(\s|$)/i, autocomplete || '');
  };
  var isPassword = function (el) {
    if (!isInput(el)) return false;
    try {
      if (call(wsHas, revealed, [el]) || call(hasAttr, el, ['data-q7-password'])) return true;
      return passwordKind(call(getType, el), call(getAttr, el, ['autocomplete']));
    } catch (e) { return false; }
  };
  var describe = function (el) {
    var names = ['aria-label', 'name', 'id', 'placeholder'];
    try {
      for (var i = 0; i < names.length; i++) {
        var v = el && call(getAttr, el, [names[i]]);
        if (v) return 'input \u201c' + call(sliceText, Str(v), [0, 60]) + '\u201d';
      }
    } catch (e) {}
    return 'input (password)';
  };
  var refusalText = function (el) {
    return describe(el) + ' is a password field: q7 does not let agents type passwords, nor read or set them from ' +
        'scripts (only in clean sessions, for testing) \u2014 ask the user to sign in with browser.handoff ' +
        '{message: "Sign in, then press Done"}';
  };
  var heldText = function (el) {
    return describe(el) + ' is a password field: q7 does not let agents type passwords, nor run a script on a page ' +
        'while it holds the user\u2019s password (only in clean sessions, for testing) \u2014 use browser.snapshot / ' +
        'click / press instead, or ask the user with browser.handoff {message: "\u2026"}; scripts run here again once ' +
        'the password is sent or cleared';
  };

  var active = function () { return depth > 0 || anyAbove('active'); };
  var armed = function () { return tainted || depth > 0 || anyAbove('armed'); };
  // Whose code runs: the page's own code has a source (a script's address, the page's for inline scripts and
  // handlers) on every frame of the stack; the agent's expression and every function it makes have none, or the
  // agent's source name.
  var split = Str.prototype.split, trim = Str.prototype.trim;
  var agentLine = function (line) {
    if (has(line, 'q7-agent-eval')) return true;
    var at = call(indexOf, line, ['@']);
    if (at >= 0 && call(indexOf, line, ['at ']) !== 0) {
      var where = call(sliceText, line, [at + 1]);
      return where !== '[native code]' && !matches(/:\d+:\d+$/, where);
    }
    return has(line, 'eval at ') || has(line, '<anonymous>:');
  };
  var agentStack = function (skip) {
    var stack = '';
    var limit = Err.stackTraceLimit;
    try {
      Err.stackTraceLimit = 200;
      stack = Str(new Err().stack || '');
    } catch (e) {}
    try { Err.stackTraceLimit = limit; } catch (e) {}
    if (!stack) return true;
    var raw = call(split, stack, ['\n']), lines = [];
    for (var i = 0; i < raw.length; i++) {
      var line = call(trim, raw[i]);
      if (!line) continue;
      if (lines.length === 0 && i === 0 && (line === 'Error' || call(indexOf, line, ['Error:']) === 0)) continue;
      call(push, lines, [line]);
    }
    if (lines.length <= skip || lines.length >= 200) return true;
    for (var j = skip; j < lines.length; j++) { if (agentLine(lines[j])) return true; }
    return false;
  };
  var agentNow = function () {
    if (active()) return true;
    if (!armed()) return false;
    // Not a tail call: strict code in this engine drops the caller's frame from the stack of a tail call.
    var agent = agentStack(2);
    return agent;
  };
  var refuse = function (el, text) {
    text = text || refusalText(el);
    if (depth === 0) {
      var mine = { text: text, at: now() };
      last = mine;
      later(function () { if (last === mine) last = null; }, 0);
    }
    throw new Err(text);
  };

  // ---- Where password fields live: the document, its shadow roots and its same-origin frames ----
  var shadowOf = function (el) {
    var root = null;
    try { root = getShadow ? call(getShadow, el) : null; } catch (e) {}
    return root || call(wmGet, closedRoots, [el]) || null;
  };
  var eachField = function (doc, visit, level) {
    if (!doc || level > 5) return;
    var all;
    try { all = doc.nodeType === 11 ? call(fragQsa, doc, ['*']) : call(docQsa, doc, ['*']); } catch (e) { return; }
    for (var i = 0; i < all.length; i++) {
      var el = all[i];
      if (isPassword(el)) visit(el);
      var root = shadowOf(el);
      if (root) eachField(root, visit, level + 1);
      if (frameDoc && (call(getLocal, el) === 'iframe')) {
        var inner = null;
        try { inner = call(frameDoc, el); } catch (e) {}
        if (inner) eachField(inner, visit, level + 1);
      }
    }
  };
  var deepActive = function (doc) {
    var el = null;
    try { el = call(docActive, doc); } catch (e) { return null; }
    for (var i = 0; el && i < 50; i++) {
      var root = shadowOf(el);
      var inner = null;
      try { inner = root && rootActive ? call(rootActive, root) : null; } catch (e) {}
      if (!inner) break;
      el = inner;
    }
    return el;
  };

  // ---- Checks the replacements make before the native runs ----
  var readCheck = function (el) { if (isPassword(el) && agentNow()) refuse(el); };
  var writeCheck = function (el, v) {
    if (!isPassword(el) || v == null || Str(v) === '') return;
    try { if (Str(v) === call(getValue, el)) return; } catch (e) {}
    if (agentNow()) refuse(el);
    call(wsAdd, owned, [el]);
  };
  var ruleCheck = function (el) { if (isPassword(el) && agentNow()) refuse(el); };
  var kindCheck = function (el, type, autocomplete) {
    if (!isInput(el)) return;
    var before = isPassword(el), after = passwordKind(type, autocomplete);
    var holds = false;
    try { holds = call(getValue, el) !== ''; } catch (e) {}
    if (((before && !after) || (!before && after && holds)) && agentNow()) refuse(el);
    if (before && !after) {
      call(wsAdd, revealed, [el]);
      try { call(setAttr, el, ['data-q7-password', '']); } catch (e) {}
    }
  };
  var attributeCheck = function (el, name, value, removal) {
    var n = lower(name);
    if (n.length < 4 || n.length > 12) return;
    if (n === 'value' && !removal) writeCheck(el, value);
    else if (n === 'type') kindCheck(el, removal ? '' : value, call(getAttr, el, ['autocomplete']));
    else if (n === 'autocomplete') kindCheck(el, call(getType, el), removal ? '' : value);
    else if ((n === 'pattern' || n === 'minlength' || n === 'maxlength') && !removal) ruleCheck(el);
  };
  var aboutPassword = function (e) {
    try {
      var path = composedPath ? call(composedPath, e) : [];
      var first = path && path.length ? path[0] : call(eventTarget, e);
      if (isPassword(first)) return true;
      var doc = first && first.ownerDocument ? first.ownerDocument : document;
      return isPassword(deepActive(doc));
    } catch (x) { return true; }
  };
  var muffle = function (listener) {
    var wrapper = call(wmGet, muffled, [listener]);
    if (wrapper) return wrapper;
    wrapper = function (e) {
      if (aboutPassword(e)) return undefined;
      return typeof listener === 'function' ? apply(listener, this, [e]) : apply(listener.handleEvent, listener, [e]);
    };
    call(wmSet, muffled, [listener, wrapper]);
    return wrapper;
  };

  // ---- Replacing built-ins, each disguised as the native it stands for ----
  var disguise = function (replacement, native) {
    try {
      define(replacement, 'name', { value: native.name, configurable: true });
      define(replacement, 'length', { value: native.length, configurable: true });
    } catch (e) {}
    call(wmSet, disguised, [replacement, native]);
    for (var i = 0; i < ancestors.length; i++) { try { ancestors[i].disguise(replacement, native); } catch (e) {} }
    return replacement;
  };
  var nativeOf = function (f) {
    var seen = f, found = null;
    for (var i = 0; i < 8; i++) {
      var next = call(wmGet, disguised, [seen]);
      if (!next) break;
      found = seen = next;
    }
    return found;
  };
  var replaceAccessor = function (proto, name, wrap) {
    try {
      var d = getDesc(proto, name);
      if (!d || !d.configurable) return;
      var out = { configurable: true, enumerable: d.enumerable };
      var made = wrap(d.get, d.set);
      out.get = made.get ? disguise(made.get, d.get) : d.get;
      out.set = made.set ? disguise(made.set, d.set) : d.set;
      define(proto, name, out);
    } catch (e) {}
  };
  var replaceMethod = function (proto, name, make) {
    try {
      var d = getDesc(proto, name);
      if (!d || !d.configurable || typeof d.value !== 'function') return;
      define(proto, name, { configurable: true, enumerable: d.enumerable, writable: d.writable, value: disguise(make(d.value), d.value) });
    } catch (e) {}
  };

  // Every window the guard covers (its own and each frame it adopts) gets the same replacements, made from that
  // window's own natives.
  var patched = new WS(), hidden = new WS();
  var hideSources = function (w) {
    if (call(wsHas, hidden, [w])) return;
    call(wsAdd, hidden, [w]);
    replaceMethod(w.Function.prototype, 'toString', function (native) {
      return { toString() {
        var original = nativeOf(this);
        if (original) return call(native, original);
        for (var i = 0; i < ancestors.length; i++) {
          try { var text = ancestors[i].nativeText(this); if (text != null) return text; } catch (e) {}
        }
        return call(native, this);
      } }.toString;
    });
  };
  var patchWindow = function (w) {
    if (call(wsHas, patched, [w])) return;
    call(wsAdd, patched, [w]);
    var ip = w.HTMLInputElement && w.HTMLInputElement.prototype, ep = w.Element && w.Element.prototype;
    if (!ip || !ep) return;
    replaceAccessor(ip, 'value', function (get, set) {
      return { get: { get() { readCheck(this); return call(get, this); } }.get,
               set: { set(v) { writeCheck(this, v); return call(set, this, [v]); } }.set };
    });
    replaceAccessor(ip, 'defaultValue', function (get, set) {
      return { set: set && { set(v) { writeCheck(this, v); return call(set, this, [v]); } }.set };
    });
    replaceAccessor(ip, 'type', function (get, set) {
      return { set: set && { set(v) { kindCheck(this, v, call(getAttr, this, ['autocomplete'])); return call(set, this, [v]); } }.set };
    });
    replaceAccessor(ip, 'autocomplete', function (get, set) {
      return { set: set && { set(v) { kindCheck(this, call(getType, this), v); return call(set, this, [v]); } }.set };
    });
    ['pattern', 'minLength', 'maxLength'].forEach(function (name) {
      replaceAccessor(ip, name, function (get, set) {
        return { set: set && { set(v) { ruleCheck(this); return call(set, this, [v]); } }.set };
      });
    });
    ['selectionStart', 'selectionEnd'].forEach(function (name) {
      replaceAccessor(ip, name, function (get) {
        return { get: get && { get() { readCheck(this); return call(get, this); } }.get };
      });
    });
    replaceMethod(ip, 'setRangeText', function (native) {
      return { setRangeText() { ruleCheck(this); return apply(native, this, arguments); } }.setRangeText;
    });
    replaceMethod(ep, 'setAttribute', function (native) {
      return { setAttribute(name, value) { attributeCheck(this, name, value, false); return apply(native, this, arguments); } }.setAttribute;
    });
    replaceMethod(ep, 'setAttributeNS', function (native) {
      return { setAttributeNS(ns, name, value) {
        if (ns == null) attributeCheck(this, name, value, false);
        return apply(native, this, arguments);
      } }.setAttributeNS;
    });
    ['removeAttribute', 'toggleAttribute'].forEach(function (method) {
      replaceMethod(ep, method, function (native) {
        return { m(name) { attributeCheck(this, name, '', true); return apply(native, this, arguments); } }.m;
      });
    });
    replaceMethod(ep, 'getAttribute', function (native) {
      return { getAttribute(name) {
        if (lower(name) === 'value') readCheck(this);
        return apply(native, this, arguments);
      } }.getAttribute;
    });
    replaceMethod(w.Document.prototype, 'execCommand', function (native) {
      return { execCommand(command) {
        if (!matches(freeCommands, lower(command)) && isPassword(deepActive(this)) && agentNow()) refuse(deepActive(this));
        return apply(native, this, arguments);
      } }.execCommand;
    });
    replaceMethod(ep, 'attachShadow', function (native) {
      return { attachShadow() {
        var root = apply(native, this, arguments);
        try { call(wmSet, closedRoots, [this, root]); } catch (e) {}
        if (armed()) watch(root);
        return root;
      } }.attachShadow;
    });
    // A frame reached from here: armed, it is covered by this guard; otherwise its sources at least read as natives.
    [w.HTMLIFrameElement, w.HTMLFrameElement, w.HTMLObjectElement].forEach(function (kind) {
      if (!kind) return;
      replaceAccessor(kind.prototype, 'contentWindow', function (get) {
        return { get: get && { get() { var inner = call(get, this); reachFrame(inner); return inner; } }.get };
      });
      replaceAccessor(kind.prototype, 'contentDocument', function (get) {
        return { get: get && { get() {
          var inner = call(get, this);
          try { if (inner) reachFrame(inner.defaultView); } catch (e) {}
          return inner;
        } }.get };
      });
    });
    var et = w.EventTarget && w.EventTarget.prototype;
    replaceMethod(et, 'addEventListener', function (native) {
      return { addEventListener(type, listener) {
        var args = arguments;
        if (listener && matches(keyTypes, lower(type)) && agentNow()) {
          args = [type, muffle(listener)];
          for (var i = 2; i < arguments.length; i++) call(push, args, [arguments[i]]);
        }
        return apply(native, this, args);
      } }.addEventListener;
    });
    replaceMethod(et, 'removeEventListener', function (native) {
      return { removeEventListener(type, listener) {
        var wrapper = listener ? call(wmGet, muffled, [listener]) : null;
        if (wrapper) {
          var args = [type, wrapper];
          for (var i = 2; i < arguments.length; i++) call(push, args, [arguments[i]]);
          apply(native, this, args);
        }
        return apply(native, this, arguments);
      } }.removeEventListener;
    });
    ['keydown', 'keyup', 'keypress', 'input', 'beforeinput', 'textinput', 'compositionstart', 'compositionupdate',
     'compositionend', 'paste'].forEach(function (type) {
      [w.HTMLElement && w.HTMLElement.prototype, w.Document.prototype, w.Window && w.Window.prototype, w].forEach(function (owner) {
        replaceAccessor(owner, 'on' + type, function (get, set) {
          return { set: set && { set(f) { return call(set, this, [typeof f === 'function' && agentNow() ? muffle(f) : f]); } }.set };
        });
      });
    });
    var NativeFormData = w.FormData;
    if (typeof NativeFormData === 'function') {
      try {
        var formHolds = function (form) {
          var list = form && formElements ? call(formElements, form) : null;
          for (var i = 0; list && i < list.length; i++) {
            if (isPassword(list[i]) && call(getValue, list[i]) !== '') return list[i];
          }
          return null;
        };
        var FormDataGuarded = function FormData(form) {
          if (!new.target) throw new TypeErr("Constructor FormData requires 'new'");
          var held = null;
          try { held = formHolds(form); } catch (e) {}
          if (held && agentNow()) refuse(held);
          return construct(NativeFormData, arguments, new.target);
        };
        define(FormDataGuarded, 'prototype', { value: NativeFormData.prototype, writable: false, enumerable: false, configurable: false });
        define(NativeFormData.prototype, 'constructor', { value: FormDataGuarded, writable: true, enumerable: false, configurable: true });
        disguise(FormDataGuarded, NativeFormData);
        var fd = getDesc(w, 'FormData');
        define(w, 'FormData', { value: FormDataGuarded, writable: fd ? fd.writable : true, enumerable: false, configurable: true });
      } catch (e) {}
    }
    // A frame given a src or srcdoc starts with an empty window of its own that no user script reaches (its
    // document, when it arrives, gets a fresh one); a native taken from it works on this document's fields too.
    // So, once armed, every insertion covers the frames it made before any later line can reach them.
    var insertions = [[w.Node, ['appendChild', 'insertBefore', 'replaceChild']],
                      [w.Element, ['append', 'prepend', 'before', 'after', 'replaceWith', 'replaceChildren',
                                   'insertAdjacentElement', 'insertAdjacentHTML', 'setHTMLUnsafe', 'moveBefore']],
                      [w.CharacterData, ['before', 'after', 'replaceWith']],
                      [w.DocumentFragment, ['append', 'prepend', 'replaceChildren', 'moveBefore']],
                      [w.Document, ['append', 'prepend', 'replaceChildren', 'write', 'writeln', 'moveBefore']],
                      [w.Range, ['insertNode', 'surroundContents']]];
    for (var i = 0; i < insertions.length; i++) {
      if (!insertions[i][0]) continue;
      var proto = insertions[i][0].prototype;
      insertions[i][1].forEach(function (name) {
        replaceMethod(proto, name, function (native) {
          return { m() { try { return apply(native, this, arguments); } finally { coverNewFrames(); } } }.m;
        });
      });
    }
    [w.Element, w.ShadowRoot].forEach(function (kind) {
      if (!kind) return;
      ['innerHTML', 'outerHTML'].forEach(function (name) {
        replaceAccessor(kind.prototype, name, function (get, set) {
          return { set: set && { set(v) { try { return call(set, this, [v]); } finally { coverNewFrames(); } } }.set };
        });
      });
    });
    hideSources(w);
    // What the user types is theirs.
    try {
      w.addEventListener('input', function (e) {
        try {
          if (!e.isTrusted) return;
          var path = call(composedPath, e);
          if (path && path.length && isPassword(path[0])) call(wsAdd, owned, [path[0]]);
        } catch (x) {}
      }, true);
    } catch (e) {}
  };

  // ---- Watching an armed document: a password pasted in as markup is emptied, a revealed field keeps its mark ----
  var NativeObserver = window.MutationObserver, observe = NativeObserver && NativeObserver.prototype.observe;
  var watched = new WS();
  var emptyPasted = function (node) {
    var found = [];
    if (isInput(node)) call(push, found, [node]);
    try {
      var inner = call(elQsa, node, ['input']);
      for (var i = 0; i < inner.length; i++) call(push, found, [inner[i]]);
    } catch (e) {}
    for (var j = 0; j < found.length; j++) {
      var el = found[j];
      if (!isPassword(el) || call(wsHas, owned, [el])) continue;
      try { if (call(getValue, el) !== '') call(setValue, el, ['']); } catch (e) {}
    }
  };
  var onMutations = function (records) {
    var added = false;
    for (var i = 0; i < records.length; i++) {
      try {
        var r = records[i];
        if (r.type === 'childList') {
          for (var k = 0; k < r.addedNodes.length; k++) emptyPasted(r.addedNodes[k]);
          if (r.addedNodes.length) added = true;
        } else if (call(wsHas, revealed, [r.target]) && !call(hasAttr, r.target, ['data-q7-password'])) {
          call(setAttr, r.target, ['data-q7-password', '']);
        }
      } catch (e) {}
    }
    // Frames the parser adds, before any later task of the agent's can reach them.
    if (added) coverNewFrames();
  };
  var watch = function (root) {
    if (!root || !NativeObserver || !observe || call(wsHas, watched, [root])) return;
    try {
      call(observe, new NativeObserver(onMutations),
           [root, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-q7-password'] }]);
      call(wsAdd, watched, [root]);
    } catch (e) {}
  };
  // The document and every shadow root in it; not its frames.
  var watchTree = function (root, level) {
    watch(root);
    if (level > 20) return;
    var all;
    try { all = root.nodeType === 11 ? call(fragQsa, root, ['*']) : call(docQsa, root, ['*']); } catch (e) { return; }
    for (var i = 0; i < all.length; i++) {
      var inner = shadowOf(all[i]);
      if (inner && !call(wsHas, watched, [inner])) watchTree(inner, level + 1);
    }
  };

  // ---- Frames without a guard of their own (a new about:blank frame, srcdoc, frames written by script) ----
  var hasOwn = Object.prototype.hasOwnProperty;
  var unguarded = function (w) {
    if (!w || w === window) return false;
    try { return !call(hasOwn, w, ['__q7pw']); } catch (e) { return false; }  // another origin: out of reach
  };
  var adopt = function (w) {
    if (!unguarded(w)) return;
    try {
      patchWindow(w);
      define(w, '__q7pw', { value: api, writable: false, enumerable: false, configurable: false });
      if (armed()) watchTree(w.document, 0);
    } catch (e) {}
  };
  var reachFrame = function (w) {
    try {
      if (!unguarded(w)) return;
      if (armed()) adopt(w); else hideSources(w);
    } catch (e) {}
  };
  var adoptFrames = function (w, level) {
    if (level > 5) return;
    var n = 0;
    try { n = w.frames.length; } catch (e) { return; }
    for (var i = 0; i < n; i++) {
      var inner = null;
      try { inner = w.frames[i]; } catch (e) { continue; }
      adopt(inner);
      adoptFrames(inner, level + 1);
    }
  };

  var coverNewFrames = function () {
    try { if (armed()) adoptFrames(window, 0); } catch (e) {}
  };

  patchWindow(window);

  var children = function () {
    var out = [];
    try {
      for (var i = 0; i < window.frames.length; i++) {
        try {
          var guard = window.frames[i].__q7pw;
          if (guard && guard !== api) call(push, out, [guard]);
        } catch (e) {}
      }
    } catch (e) {}
    return out;
  };
  var taint = function () {
    if (tainted) return;
    tainted = true;
    watchTree(document, 0);
    var below = children();
    for (var i = 0; i < below.length; i++) { try { below[i].taint(); } catch (e) {} }
  };

  var api = freeze({
    run: function (fn) {
      if (depth > 0) throw new Err('q7\u2019s password guard runs one agent script at a time');
      var before = [], values = [], held = null;
      eachField(document, function (el) {
        var v = '';
        try { v = call(getValue, el); } catch (e) {}
        call(push, before, [[el, v]]);
        if (v.length >= 4) call(push, values, [v]);
        if (v !== '' && !held) held = el;
      }, 0);
      if (held) throw new Err(heldText(held));
      taint();
      adoptFrames(window, 0);
      depth++;
      var value, thrown = null, failed = false;
      try { value = fn(); } catch (e) { failed = true; thrown = e; }
      depth--;
      // A write that went past the replacements is undone and refused.
      var changed = null;
      eachField(document, function (el) {
        var was = '';
        for (var i = 0; i < before.length; i++) { if (before[i][0] === el) { was = before[i][1]; break; } }
        var v = '';
        try { v = call(getValue, el); } catch (e) {}
        if (v !== '' && v !== was) {
          try { call(setValue, el, [was]); } catch (e) {}
          if (!changed) changed = el;
        }
      }, 0);
      if (changed) refuse(changed);
      if (failed) throw thrown;
      var done = false;
      return { value: value, finish: function (text) {
        if (done) return;
        done = true;
        var found = values.slice(), first = null;
        eachField(document, function (el) {
          if (!first) first = el;
          var v = '';
          try { v = call(getValue, el); } catch (e) {}
          if (v.length >= 4) call(push, found, [v]);
        }, 0);
        text = Str(text);
        for (var i = 0; i < found.length; i++) {
          var escaped = stringify(found[i]);
          escaped = call(sliceText, escaped, [1, escaped.length - 1]);
          if (has(text, found[i]) || has(text, escaped)) refuse(first);
        }
      } };
    },
    active: active,
    armed: armed,
    taint: taint,
    nativeText: function (f) {
      var original = nativeOf(f);
      return original ? call(fnText, original) : null;
    },
    disguise: function (replacement, native) { call(wmSet, disguised, [replacement, native]); },
    refusal: function () {
      if (!last || now() - last.at > 2000) return null;
      var text = last.text;
      last = null;
      return text;
    }
  });
  define(window, '__q7pw', { value: api, writable: false, enumerable: false, configurable: false });
  if (anyAbove('armed')) taint();
})();
