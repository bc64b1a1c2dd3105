(function () {
  if (window.__q7BrowserHelper) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.ipc;
  var stringify = JSON.stringify;
  var create = Object.create;
  var newFunction = Function;
  var send = channel ? channel.postMessage.bind(channel) : null;
  Object.defineProperty(window, '__q7BrowserHelper', { value: true });
  var makeAgent = function () {
/*__Q7_AGENT_JS__*/
    return Q7_AGENT;
  };
  // The agent model is built at its first call, yet it reads the trusted input the page had from its start, and
  // before the page's own handlers do: the window's capturing listeners for that input are taken here, first,
  // and hand each event to the model's handler once it has one. A type not listed is listened to when asked.
  var startHandlers = create(null);
  ['mousedown', 'mouseup', 'click', 'auxclick', 'contextmenu', 'keyup', 'mousemove', 'dragstart', 'dragover',
    'dragend', 'drop', 'wheel', 'keydown', 'keypress', 'beforeinput', 'input', 'paste'].forEach(function (type) {
    startHandlers[type] = null;
    window.addEventListener(type, function (e) {
      var handler = startHandlers[type];
      if (handler) handler(e);
    }, type === 'wheel' ? { capture: true, passive: true } : true);
  });
  var hearFromStart = function (type, handler, options) {
    if (type in startHandlers && startHandlers[type] === null) startHandlers[type] = handler;
    else window.addEventListener(type, handler, options);
  };
  // Where this window sits under the top one: the index of each window among its parent's frames, top down.
  var framePath = /*__Q7_FRAME_PATH__*/;
  // Unsent text: the fields the user (or the agent model, by its mark) typed into, on while one of them is still
  // in the document and holds text. `report` hears each change; the function returned forgets the fields (a form
  // was sent).
  var watchEdits = function (report) {
    var edited = [], reported = false;
    var NON_TEXT = /^(button|submit|reset|checkbox|radio|range|color|file|image|hidden)$/i;
    var counts = function (el) {
      if (!el || el.nodeType !== 1) return false;
      if (el.isContentEditable || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
      return el.tagName === 'INPUT' && !NON_TEXT.test(String(el.type || ''));
    };
    var hasText = function (el) {
      try {
        if (el.isContentEditable) return String(el.textContent).trim() !== '';
        return el.tagName === 'SELECT' || String(el.value) !== '';
      } catch (e) { return false; }
    };
    var tell = function (on) {
      if (on === reported) return;
      reported = on;
      report(on);
    };
    var note = function (e) {
      var path = e.composedPath ? e.composedPath() : [];
      var el = path.length ? path[0] : e.target;
      if (!counts(el)) return;
      if (edited.indexOf(el) < 0) {
        edited.push(el);
        if (edited.length > 50) edited.shift();
      }
      tell(edited.some(function (f) { return f.isConnected && hasText(f); }));
    };
    var trusted = function (e) { if (e.isTrusted) note(e); };
    window.addEventListener('input', trusted, true);
    window.addEventListener('change', trusted, true);
    window.addEventListener('q7agentedit', note, true);
    return function () { edited = []; tell(false); };
  };
/*__Q7_FRAME_PART__*/
  var NONCE = '__Q7_NONCE__';
  var SCOPE = '__Q7_SCOPE__';
  var BROWSER_TAB = '__Q7_BROWSER_TAB__' !== 'false';
  var PASSKEYS = '__Q7_PASSKEYS__';
  var post = function (type, fields) {
    if (!send) return;
    try {
      var envelope = create(null);
      envelope.n = NONCE;
      envelope.t = type;
      for (var key in fields) envelope[key] = fields[key];
      send(stringify(envelope));
    } catch (e) {}
  };
  var inScope = function (href) {
    if (!SCOPE) return true;
    var url;
    try { url = new URL(href, location.href); } catch (e) { return true; }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return true;
    var strip = function (o) { return String(o).replace(/\/+$/, ''); };
    var origins = (SCOPE.also || []).map(strip);
    if (origins.indexOf(url.origin) >= 0) return true;
    if (url.origin !== strip(SCOPE.origin)) return false;
    return !SCOPE.pathPrefix || url.pathname.indexOf(SCOPE.pathPrefix) === 0;
  };
  var ops = create(null);
  ops.ping = function () { return { pong: true, url: String(location.href) }; };
  ops.title = function () { return document.title; };
  ops.wait = function (a) { return new Promise(function (done) { setTimeout(function () { done(true); }, Number(a.ms) || 0); }); };
  ops.evalThunk = function (a) { return Promise.resolve(a.thunk()).then(function (r) { return { result: r === undefined ? null : r }; }); };
  ops.eval = function (a) { return Promise.resolve((0, eval)(String(a.expression))).then(function (r) { return { result: r === undefined ? null : r }; }); };
  var agent = null;
  ops.agent = function (a) {
    if (!agent) agent = makeAgent();
    return agent.call(String(a.op), a.args || {});
  };
  var call = function (nonce, id, op, args) {
    if (nonce !== NONCE) return 'denied';
    Promise.resolve().then(function () {
      var fn = ops[op];
      if (!fn) throw new Error('unknown action ' + op);
      return fn(args || {});
    }).then(function (value) {
      if (id) post('res', { id: id, ok: true, value: value === undefined ? null : value });
    }, function (e) {
      if (id) post('res', { id: id, ok: false, error: String((e && e.message) || e) });
    });
    return 'queued';
  };
  Object.defineProperty(window, '__q7agent', { value: Object.freeze(call) });
  var icon = function () {
    var link = document.querySelector('link[rel~="icon"]');
    post('icon', { href: link ? String(link.href) : '' });
  };
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', icon, { once: true });
  } else {
    icon();
  }
  // The user's own presses: focus and gestures; links out of the tab's scope leave it.
  window.addEventListener('pointerdown', function (e) {
    if (!e.isTrusted) return;
    post('focus', {});
    post('gesture', {});
  }, true);
  window.addEventListener('keydown', function (e) {
    if (e.isTrusted && (e.key === 'Enter' || e.key === ' ')) post('gesture', {});
  }, true);
  document.addEventListener('click', function (e) {
    if (!e.isTrusted || !BROWSER_TAB || !SCOPE) return;
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a || inScope(a.href)) return;
    e.preventDefault();
    post('outLink', { url: String(a.href) });
  }, true);
  // The dictation shortcut: its presses go back to the window showing the tab, as modifier names, codes and
  // flags only (never the characters typed), so dictation starts and stops while a page has the keyboard.
  var dict = null;
  var MOD_NAMES = { ctrl: 'Control', alt: 'Alt', shift: 'Shift', meta: 'Meta' };
  var modOf = function (key) {
    for (var m in MOD_NAMES) if (MOD_NAMES[m] === key) return m;
    return null;
  };
  var plainCode = function (code) { return /^[A-Za-z0-9]{0,32}$/.test(String(code)) ? String(code) : ''; };
  var dictPost = function (e, type, fields) {
    var report = { e: type, code: '', key: '', letter: false, ctrl: !!e.ctrlKey, alt: !!e.altKey,
                   shift: !!e.shiftKey, meta: !!e.metaKey, repeat: !!e.repeat };
    for (var k in fields) report[k] = fields[k];
    post('dictation', report);
  };
  ops.dictationKey = function (value) {
    dict = value && typeof value === 'object' && value.kind ? value : null;
    return { ok: true };
  };
  var dictHello = function () { post('dictationHello', { popup: !!window.opener }); };
  dictHello();
  window.addEventListener('pageshow', function (e) {
    if (!e.persisted) return;
    dict = null;
    dictHello();
  });
  window.addEventListener('keydown', function (e) {
    if (!dict || !e.isTrusted || e.isComposing) return;
    if (e.key === 'Escape' && dict.esc) {
      e.preventDefault();
      e.stopImmediatePropagation();
      dictPost(e, 'down', { code: plainCode(e.code), key: 'Escape' });
      return;
    }
    var mod = modOf(e.key);
    if (dict.kind === 'key') {
      if (e.code !== dict.code || e.ctrlKey !== !!dict.ctrl || e.altKey !== !!dict.alt ||
          e.shiftKey !== !!dict.shift || e.metaKey !== !!dict.meta) return;
      // Alt alone that types a letter of the keyboard's language: the page gets the letter as well.
      if (dict.alt && !dict.ctrl && !dict.meta && String(e.key).length === 1 && /[\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u024F]/.test(e.key)) {
        if (!e.repeat) dictPost(e, 'down', { code: plainCode(e.code), letter: true });
        return;
      }
      e.preventDefault();
      e.stopImmediatePropagation();
      if (!e.repeat) dictPost(e, 'down', { code: plainCode(e.code) });
      return;
    }
    if (mod && dict[mod]) return dictPost(e, 'down', { code: plainCode(e.code), key: e.key });
    var held = (dict.ctrl && e.ctrlKey) || (dict.alt && e.altKey) || (dict.shift && e.shiftKey) || (dict.meta && e.metaKey);
    if (!held) return;
    dictPost(e, 'down', mod ? { code: plainCode(e.code), key: e.key } : {});
  }, true);
  window.addEventListener('keyup', function (e) {
    if (!dict || !e.isTrusted || e.isComposing) return;
    var mod = modOf(e.key);
    if (dict.kind === 'key' && e.code === dict.code) return dictPost(e, 'up', { code: plainCode(e.code) });
    if (mod && dict[mod]) dictPost(e, 'up', { code: plainCode(e.code), key: e.key });
  }, true);
  window.addEventListener('blur', function (e) {
    if (dict && e.isTrusted && e.target === window) dictPost({}, 'blur', {});
  });
  // Whether a field has the focus, and the one character before its caret: never the field's text.
  ops.dictationTarget = function () {
    var el = document.activeElement;
    while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
    if (!el || el === document.body || el === document.documentElement) return { editable: false };
    var tag = el.tagName;
    if (tag === 'IFRAME' || tag === 'FRAME') return { editable: true, prev: '', frame: true };
    var lastOf = function (text) { var chars = Array.from(text); return chars.length ? chars[chars.length - 1] : ''; };
    if (tag === 'TEXTAREA' || (tag === 'INPUT' && /^(text|search|url|tel|email|password|)$/i.test(String(el.type || '')))) {
      if (el.readOnly || el.disabled) return { editable: false };
      var value = String(el.value), at = value.length;
      try { if (typeof el.selectionStart === 'number') at = el.selectionStart; } catch (x) {}
      return { editable: true, prev: lastOf(value.slice(0, at)), frame: false };
    }
    if (el.isContentEditable) {
      var prev = '', sel = getSelection();
      if (sel && sel.rangeCount) {
        var r = sel.getRangeAt(0).cloneRange();
        r.collapse(true);
        try { r.setStart(el, 0); prev = lastOf(r.toString()); } catch (x) {}
      }
      return { editable: true, prev: prev, frame: false };
    }
    return { editable: false };
  };
  // The window's own shortcuts while the page has the keyboard: plain ones before the page sees the press,
  // soft ones only when the page left the press alone.
  var winKeys = [];
  ops.windowKeys = function (table) { winKeys = Array.isArray(table) ? table : []; return true; };
  var winKeyFor = function (e, soft) {
    if (!e.isTrusted || !(e.ctrlKey || e.metaKey) || (e.getModifierState && e.getModifierState('AltGraph'))) return null;
    for (var i = 0; i < winKeys.length; i++) {
      var w = winKeys[i];
      if (w && !!w.soft === soft && w.code === e.code && !!w.ctrl === e.ctrlKey && !!w.alt === e.altKey &&
          !!w.shift === e.shiftKey && !!w.meta === e.metaKey) return w;
    }
    return null;
  };
  // A held key fires once, as the window's own keys do: its repeats are not the window's (a plain key's are kept
  // from the page all the same).
  var softKey = function (e) {
    if (e.defaultPrevented || e.repeat) return;
    var w = winKeyFor(e, true);
    if (!w) return;
    e.preventDefault();
    post('winKey', { k: String(w.k) });
  };
  window.addEventListener('keydown', function (e) {
    var w = winKeyFor(e, false);
    if (!w) {
      // Listeners run in the order they were added, and the page may add its own to the window at any time:
      // moved to the end of the list on every press, the soft keys' listener hears the press after all of them.
      window.removeEventListener('keydown', softKey, false);
      window.addEventListener('keydown', softKey, false);
      return;
    }
    e.preventDefault();
    e.stopImmediatePropagation();
    if (!e.repeat) post('winKey', { k: String(w.k) });
  }, true);
  window.addEventListener('keydown', softKey, false);
  // Unsent text keeps the tab awake, and a field emptied again lets it sleep. Forms sent by POST.
  (function () {
    var reset = watchEdits(function (on) { post('edits', { on: on }); });
    window.addEventListener('submit', function (e) {
      reset();
      var form = e.target, submitter = e.submitter;
      var method = submitter && submitter.hasAttribute && submitter.hasAttribute('formmethod') ? submitter.formMethod : form && form.method;
      if (form && String(method).toLowerCase() === 'post') post('post', {});
    }, true);
  })();
  if (PASSKEYS !== 'observe') return;
  // The page's world names each failed passkey request in an event (see the page-world capture); only the known
  // pairs are passed on, with this document's own address (a pop-up's is not its tab's).
  ['get', 'create'].forEach(function (op) {
    ['UnknownError', 'SecurityError', 'NotAllowedError', 'NotSupportedError'].forEach(function (err) {
      window.addEventListener('q7passkey:' + op + ':' + err, function () {
        post('passkey', { op: op, err: err, href: String(location.href) });
      }, true);
    });
  });
})();
