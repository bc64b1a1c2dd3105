(function () {
  'use strict';
  if (window.top !== window || window.__q7page) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.q7page;
  var stringify = JSON.stringify, parse = JSON.parse, now = Date.now.bind(Date);
  var send = channel ? channel.postMessage.bind(channel) : null;
  var nativeFetch = window.fetch ? window.fetch.bind(window) : null;
  var XHR = window.XMLHttpRequest, xhrOpen = XHR && XHR.prototype.open, xhrSend = XHR && XHR.prototype.send;
  var xhrHeader = XHR && XHR.prototype.setRequestHeader;
  var nativeMatchMedia = window.matchMedia ? window.matchMedia.bind(window) : null;
  var onLineGetter = Object.getOwnPropertyDescriptor(Navigator.prototype, 'onLine');
  var beacon = navigator.sendBeacon ? navigator.sendBeacon.bind(navigator) : null;
  // Each message is a trip to the browser's process and an answer back, which costs the page far more than
  // building the record: records made within 50 ms of the last message wait for the end of that spell and go
  // together, one per line (a busy page sends some twenty messages a second rather than two per request; a quiet
  // one still sends each record at once).
  var postLater = setTimeout, cancelPost = clearTimeout, tick = performance.now.bind(performance);
  var queue = [], queuedChars = 0, flushTimer = 0, lastSent = -1e9;
  var flushPosts = function () {
    flushTimer = 0;
    if (!queue.length) return;
    var text = queue.join('\n');
    queue = [];
    queuedChars = 0;
    lastSent = tick();
    try { send(text); } catch (e) {}
  };
  var post = function (record) {
    if (!send) return;
    var text;
    try { text = stringify(record); } catch (e) { return; }
    queue.push(text);
    queuedChars += text.length;
    if (flushTimer) {
      if (queuedChars > 262144) { cancelPost(flushTimer); flushPosts(); }
      return;
    }
    var wait = lastSent + 50 - tick();
    if (wait <= 0) flushPosts(); else flushTimer = postLater(flushPosts, wait);
  };
  var cut = function (text, n) {
    text = String(text);
    return text.length > n ? text.slice(0, n) + '\u2026' : text;
  };
  var state = { offline: false, media: {}, print: false, routes: [], used: {} };

  // ---- Console ----
  var rate = { start: 0, count: 0 };
  var nested = 0;
  var format = function (v) {
    if (typeof v === 'string') return v;
    if (v instanceof Error) return v.name + ': ' + v.message;
    try { var j = stringify(v); if (j !== undefined) return j; } catch (e) {}
    return String(v);
  };
  var recordConsole = function (level, args, stack) {
    var t = now();
    if (t - rate.start >= 1000) { rate.start = t; rate.count = 0; }
    if (++rate.count > 50) return;
    var text = cut(Array.prototype.map.call(args, format).join(' '), 2000);
    var line = { t: 'console', level: level, text: text };
    if (stack) {
      line.stack = cut(stack, 4000);
      var m = /([a-z][\w+.-]*:\/\/[^\s)]+:\d+(?::\d+)?)/.exec(stack);
      if (m) line.source = cut(m[1], 500);
    }
    post(line);
  };
  var callSite = function () {
    try { return String(new Error().stack || '').split('\n').slice(2).filter(Boolean).join('\n'); } catch (e) { return ''; }
  };
  ['log', 'info', 'warn', 'error', 'debug', 'trace'].forEach(function (name) {
    var own = console[name];
    if (typeof own !== 'function') return;
    console[name] = function () {
      if (nested === 0) {
        try {
          var level = name === 'trace' ? 'log' : name;
          var args = arguments.length === 0 && name === 'trace' ? ['console.trace()'] : arguments;
          var err = Array.prototype.find.call(arguments, function (a) { return a instanceof Error; });
          var stack = name === 'error' || name === 'warn' || name === 'trace' ? (err && err.stack) || callSite() : '';
          recordConsole(level, args, stack);
        } catch (e) {}
      }
      nested++;
      try { return own.apply(this, arguments); } finally { nested--; }
    };
  });
  var ownAssert = console.assert;
  if (typeof ownAssert === 'function') {
    console.assert = function (ok) {
      if (!ok && nested === 0) {
        try { recordConsole('error', ['Assertion failed:'].concat(Array.prototype.slice.call(arguments, 1)), callSite()); } catch (e) {}
      }
      nested++;
      try { return ownAssert.apply(this, arguments); } finally { nested--; }
    };
  }
  window.addEventListener('error', function (e) {
    try {
      if (!e.message && !e.error) return;
      var refused = window.__q7pw && e.message === 'Script error.' && !e.filename ? window.__q7pw.refusal() : null;
      if (refused) {
        recordConsole('error', ['Uncaught Error: ' + refused + ' (q7 refused it: an agent\u2019s script)'], '');
        return;
      }
      var where = e.filename ? ' (' + [e.filename, e.lineno, e.colno].join(':') + ')' : '';
      recordConsole('error', [(e.message || format(e.error)) + where],
                    (e.error && e.error.stack) || (e.filename ? [e.filename, e.lineno, e.colno].join(':') : ''));
    } catch (x) {}
  });
  window.addEventListener('unhandledrejection', function (e) {
    try { recordConsole('error', ['Unhandled rejection: ' + format(e.reason)], (e.reason && e.reason.stack) || ''); } catch (x) {}
  });

  // ---- Network ----
  var doc = Math.random().toString(36).slice(2, 8);
  var seq = 0;
  var netRate = { start: 0, count: 0 };
  var leavingAt = 0;
  window.addEventListener('beforeunload', function () { leavingAt = now(); }, true);
  window.addEventListener('pagehide', function () {
    leavingAt = now();
    if (flushTimer) { cancelPost(flushTimer); flushPosts(); }
  }, true);
  window.addEventListener('pageshow', function () { leavingAt = 0; }, true);
  // ---- Password scrub: the values of the page's password fields, and the last few the user typed (a page
  // often clears the field before it sends), never reach the log in any of the forms a request carries them ----
  var IP = HTMLInputElement.prototype, EP = Element.prototype;
  var pwGet = Object.getOwnPropertyDescriptor(IP, 'value').get, typeGet = Object.getOwnPropertyDescriptor(IP, 'type').get;
  var getAttr = EP.getAttribute, hasAttr = EP.hasAttribute, docQsa = Document.prototype.querySelectorAll;
  var composedPath = Event.prototype.composedPath, encode = encodeURIComponent;
  var passwordFields = 'input[type="password" i],input[autocomplete],input[data-q7-password]';
  var isPasswordField = function (el) {
    if (String(typeGet.call(el)).toLowerCase() === 'password' || hasAttr.call(el, 'data-q7-password')) return true;
    return /(^|\s)(current|new)-password(\s|$)/i.test(getAttr.call(el, 'autocomplete') || '');
  };
  var typed = [];  // {el, v}, newest last, at most 8
  window.addEventListener('input', function (e) {
    try {
      var el = e.isTrusted ? composedPath.call(e)[0] : null;
      if (!(el instanceof HTMLInputElement) || !isPasswordField(el)) return;
      var v = pwGet.call(el);
      if (v.length < 3) return;
      typed = typed.filter(function (t) { return t.el !== el; });
      typed.push({ el: el, v: v });
      if (typed.length > 8) typed.shift();
    } catch (x) {}
  }, true);
  var passwordForms = function () {
    var values = typed.map(function (t) { return t.v; });
    try {
      var list = docQsa.call(document, passwordFields);
      for (var i = 0; i < list.length && i < 500; i++) {
        if (!isPasswordField(list[i])) continue;
        var v = pwGet.call(list[i]);
        if (v.length >= 3) values.push(v);
      }
    } catch (e) {}
    var forms = [];
    values.forEach(function (v) {
      var url = '';
      try { url = encode(v); } catch (e) {}
      [v, url, url.replace(/%20/g, '+'), stringify(v).slice(1, -1)].forEach(function (f) {
        if (f && forms.indexOf(f) < 0) forms.push(f);
      });
    });
    return forms.sort(function (a, b) { return b.length - a.length; });
  };
  var scrubText = function (text, forms) {
    for (var i = 0; i < forms.length; i++) text = text.split(forms[i]).join('(redacted)');
    return text;
  };
  var scrub = function (record) {
    var forms = passwordForms();
    if (!forms.length) return;
    Object.keys(record).forEach(function (k) {
      var v = record[k];
      if (typeof v === 'string') {
        record[k] = scrubText(v, forms);
      } else if (v && typeof v === 'object' && /Headers$/.test(k)) {
        Object.keys(v).forEach(function (h) { if (typeof v[h] === 'string') v[h] = scrubText(v[h], forms); });
      }
    });
  };
  var net = function (record) {
    if (record.phase !== 'end' && record.phase !== 'frames') {
      var t = now();
      if (t - netRate.start >= 1000) { netRate.start = t; netRate.count = 0; }
      if (++netRate.count > 200) return;
    }
    try { scrub(record); } catch (e) { return; }
    record.t = 'net';
    post(record);
  };
  var endError = function (record) {
    record.left = leavingAt > 0 && now() - leavingAt < 5000;
    net(record);
  };
  var absolute = function (url) {
    try { return new URL(String(url), location.href).href; } catch (e) { return String(url); }
  };
  var headersOf = function (h) {
    var out = {}, n = 0;
    try {
      if (!h) return out;
      var add = function (v, k) { if (n++ < 60) out[String(k)] = cut(v, 1000); };
      if (typeof h.forEach === 'function' && !Array.isArray(h)) h.forEach(add);
      else if (Array.isArray(h)) h.forEach(function (p) { add(p[1], p[0]); });
      else Object.keys(h).forEach(function (k) { add(h[k], k); });
    } catch (e) {}
    return out;
  };
  var bodyText = function (body) {
    try {
      if (body == null) return null;
      if (typeof body === 'string') return cut(body, 8192);
      if (body instanceof URLSearchParams) return cut(body.toString(), 8192);
      if (typeof FormData !== 'undefined' && body instanceof FormData) {
        var pairs = [];
        body.forEach(function (v, k) {
          pairs.push(k + '=' + (typeof v === 'string' ? v : '(file ' + v.name + ', ' + v.size + ' bytes)'));
        });
        return cut('(form) ' + pairs.join('&'), 8192);
      }
      if (typeof Blob !== 'undefined' && body instanceof Blob) return '(blob, ' + body.size + ' bytes)';
      if (body.byteLength !== undefined) return '(binary, ' + body.byteLength + ' bytes)';
    } catch (e) {}
    return null;
  };
  var texty = function (mime) {
    return /json|text|xml|javascript|html|csv|graphql|x-www-form-urlencoded/i.test(mime || '') &&
           !/event-stream|ndjson|stream/i.test(mime || '');
  };
  var globRegex = function (glob) {
    return new RegExp('^' + glob.split('*').map(function (p) { return p.replace(/[.+?^${}()|[\]\\]/g, '\\$&'); }).join('.*') + '$');
  };
  var routeFor = function (url, method) {
    for (var i = state.routes.length - 1; i >= 0; i--) {
      var r = state.routes[i];
      if (r.times != null && (state.used[r.id] || 0) >= r.times) continue;
      if (r.method && r.method !== String(method).toUpperCase()) continue;
      var u = String(r.url), hit;
      if (u.length > 2 && u[0] === '/' && u[u.length - 1] === '/') hit = new RegExp(u.slice(1, -1)).test(url);
      else if (u.indexOf('*') >= 0) hit = globRegex(u).test(url);
      else hit = url.indexOf(u) >= 0;
      if (!hit) continue;
      state.used[r.id] = (state.used[r.id] || 0) + 1;
      return r;
    }
    return null;
  };
  var offlineNote = ' (offline: emulated by browser.emulate)';
  if (nativeFetch) {
    window.fetch = function fetch(input, init) {
      var rid = doc + '-' + (++seq), started = now();
      var method = 'GET', url = '', headers = {}, body = null;
      try {
        var req = typeof Request !== 'undefined' && input instanceof Request ? input : null;
        method = String((init && init.method) || (req && req.method) || 'GET');
        url = absolute(req ? req.url : input);
        headers = headersOf((init && init.headers) || (req && req.headers));
        body = bodyText(init && init.body);
        net({ rid: rid, phase: 'start', kind: 'fetch', method: method, url: url, page: location.href,
              started: started, reqHeaders: headers, reqBody: body });
      } catch (e) {}
      var fail = function (message) {
        endError({ rid: rid, phase: 'end', error: message, ms: now() - started });
        return Promise.reject(new TypeError(message.replace(offlineNote, '')));
      };
      if (state.offline) return fail('Load failed' + offlineNote);
      var route = null;
      try { route = routeFor(url, method); } catch (e) {}
      if (route && route.action === 'block') return fail('Load failed (blocked by browser.route ' + route.id + ')');
      var pending = route
          ? Promise.resolve(new Response([204, 205, 304].indexOf(route.status) >= 0 ? null : (route.body || ''),
                                         { status: route.status || 200, statusText: 'route ' + route.id,
                                           headers: route.headers || {} }))
          : nativeFetch(input, init);
      return pending.then(function (res) {
        try {
          var mime = res.headers.get('content-type') || '';
          var end = { rid: rid, phase: 'end', status: res.status, statusText: res.statusText, ms: now() - started,
                      mime: mime, resHeaders: headersOf(res.headers) };
          if (texty(mime) && res.type !== 'opaque') {
            res.clone().text().then(function (text) {
              end.resBody = cut(text, 8192);
              end.size = text.length;
              net(end);
            }, function () { net(end); });
          } else {
            net(end);
          }
        } catch (e) {}
        return res;
      }, function (err) {
        try { endError({ rid: rid, phase: 'end', error: String((err && err.message) || err), ms: now() - started }); } catch (e) {}
        throw err;
      });
    };
  }
  if (XHR) {
    var meta = new WeakMap();
    XHR.prototype.open = function (method, url) {
      meta.set(this, { method: String(method || 'GET'), url: absolute(url), headers: {} });
      return xhrOpen.apply(this, arguments);
    };
    XHR.prototype.setRequestHeader = function (name, value) {
      var m = meta.get(this);
      if (m) m.headers[String(name)] = cut(value, 1000);
      return xhrHeader.apply(this, arguments);
    };
    XHR.prototype.send = function (body) {
      var m = meta.get(this), xhr = this;
      if (!m) return xhrSend.apply(this, arguments);
      var rid = doc + '-' + (++seq), started = now();
      net({ rid: rid, phase: 'start', kind: 'xhr', method: m.method, url: m.url, page: location.href,
            started: started, reqHeaders: m.headers, reqBody: bodyText(body) });
      var route = null;
      try { route = routeFor(m.url, m.method); } catch (e) {}
      var blocked = state.offline || (route && route.action === 'block');
      if (blocked) {
        xhrOpen.call(this, 'GET', 'about:offline', true);
      } else if (route) {
        var type = (route.headers && (route.headers['content-type'] || route.headers['Content-Type'])) || 'text/plain';
        xhrOpen.call(this, 'GET', 'data:' + type + ',' + encodeURIComponent(route.body || ''), true);
      }
      var offline = state.offline;
      this.addEventListener('loadend', function () {
        try {
          var end = { rid: rid, phase: 'end', ms: now() - started };
          if (xhr.status) {
            end.status = xhr.status;
            end.statusText = xhr.statusText;
            end.mime = xhr.getResponseHeader('content-type') || '';
            var hs = {};
            String(xhr.getAllResponseHeaders() || '').trim().split(/[\r\n]+/).forEach(function (line) {
              var at = line.indexOf(':');
              if (at > 0) hs[line.slice(0, at).trim()] = line.slice(at + 1).trim();
            });
            end.resHeaders = hs;
            if ((xhr.responseType === '' || xhr.responseType === 'text') && texty(end.mime)) {
              end.resBody = cut(xhr.responseText, 8192);
              end.size = xhr.responseText.length;
            }
            end.left = false;
            net(end);
          } else {
            end.error = offline ? 'network error' + offlineNote : 'network error / blocked';
            endError(end);
          }
        } catch (e) {}
      });
      return xhrSend.call(this, blocked || route ? null : body);
    };
  }
  if (beacon) {
    navigator.sendBeacon = function sendBeacon() { return state.offline ? false : beacon.apply(null, arguments); };
  }
  // ---- WebSockets: the opening, a transcript of the frames (last 8192 characters, sent at most every 500 ms)
  // and the close ----
  var NativeSocket = window.WebSocket;
  if (typeof NativeSocket === 'function') {
    var socketSend = NativeSocket.prototype.send;
    var sockets = new WeakMap(), socketSeq = 0;
    var frameText = function (data) {
      if (typeof data === 'string') return data.length > 65536 ? '(text, ' + data.length + ' characters)' : cut(data, 1000);
      if (data && typeof data.size === 'number') return '(binary, ' + data.size + ' bytes)';
      if (data && typeof data.byteLength === 'number') return '(binary, ' + data.byteLength + ' bytes)';
      return '(binary)';
    };
    var socketState = Object.getOwnPropertyDescriptor(NativeSocket.prototype, 'readyState').get;
    var track = function (socket, url, offline) {
      var rec = { rid: doc + '-w' + (++socketSeq), lines: [], chars: 0, timer: 0, started: now(), ended: false };
      sockets.set(socket, rec);
      net({ rid: rec.rid, phase: 'start', kind: 'ws', method: 'GET', url: url, page: location.href,
            started: rec.started, reqHeaders: {}, reqBody: null });
      var flush = function () {
        rec.timer = 0;
        net({ rid: rec.rid, phase: 'frames', resBody: rec.lines.join('\n'), size: rec.chars });
      };
      rec.add = function (line) {
        rec.lines.push(line);
        rec.chars += line.length + 1;
        while (rec.lines.length > 1 && rec.chars > 8192) rec.chars -= rec.lines.shift().length + 1;
        if (!rec.timer) rec.timer = setTimeout(flush, 500);
      };
      var finish = function (code, reason, clean) {
        if (rec.ended) return;
        rec.ended = true;
        if (rec.timer) { clearTimeout(rec.timer); flush(); }
        net({ rid: rec.rid, phase: 'end', status: 101, statusText: 'closed ' + code + reason, ms: now() - rec.started,
              error: clean || code === 1000 ? null : 'closed ' + code + (offline ? offlineNote : '') });
      };
      socket.addEventListener('message', function (e) { try { rec.add('\u2190 ' + frameText(e.data)); } catch (x) {} });
      socket.addEventListener('close', function (e) {
        try { finish(Number(e.code) || 0, e.reason ? ' ' + String(e.reason).slice(0, 100) : '', e.wasClean); } catch (x) {}
      });
      // The engine gives up on some sockets (a port it blocks) with an error and no close: the entry ends failed
      // all the same, and a socket failed for being offline also closes as a failed connection does.
      socket.addEventListener('error', function () {
        setTimeout(function () {
          try {
            if (rec.ended || socketState.call(socket) !== 3) return;
            if (offline) socket.dispatchEvent(new CloseEvent('close', { code: 1006, reason: '', wasClean: false }));
            finish(1006, '', false);
          } catch (x) {}
        }, offline ? 0 : 1000);
      });
    };
    var CapturedSocket = function WebSocket(url) {
      if (!new.target) throw new TypeError("Failed to construct 'WebSocket': Please use the 'new' operator");
      var address = absolute(url), offline = state.offline, args = arguments;
      // Offline, the socket is made on a port the engine refuses to reach, so it fails without a request.
      if (offline) args = [(/^(wss|https):/i.test(address) ? 'wss' : 'ws') + '://127.0.0.1:1/'];
      var socket = Reflect.construct(NativeSocket, args, new.target);
      try {
        if (offline) Object.defineProperty(socket, 'url', { value: address, configurable: true });
        track(socket, address, offline);
      } catch (e) {}
      return socket;
    };
    try {
      Object.setPrototypeOf(CapturedSocket, NativeSocket);
      Object.defineProperty(CapturedSocket, 'prototype', { value: NativeSocket.prototype, writable: false });
      Object.defineProperty(NativeSocket.prototype, 'constructor', { value: CapturedSocket, writable: true, configurable: true });
      Object.defineProperty(window, 'WebSocket', { value: CapturedSocket, writable: true, configurable: true });
      NativeSocket.prototype.send = function send(data) {
        var rec = sockets.get(this);
        if (rec) { try { rec.add('\u2192 ' + frameText(data)); } catch (e) {} }
        return socketSend.apply(this, arguments);
      };
    } catch (e) {}
  }
  try {
    var resources = 0;
    new PerformanceObserver(function (list) {
      list.getEntries().forEach(function (e) {
        if (e.initiatorType === 'fetch' || e.initiatorType === 'xmlhttprequest') return;
        net({ rid: doc + '-r' + (++resources), phase: 'res',
              kind: e.entryType === 'navigation' ? 'navigation' : e.initiatorType, url: e.name,
              page: location.href, started: Math.round(performance.timeOrigin + e.startTime), ms: e.duration,
              size: e.transferSize || e.encodedBodySize || 0, status: e.responseStatus || 0 });
      });
    }).observe({ entryTypes: ['resource', 'navigation'] });
  } catch (e) {}

  // ---- Emulation ----
  var rewrite = function (query) {
    var q = String(query);
    if (state.print) {
      q = q.replace(/\b(print|screen)\b(?![\w-])/gi, function (w) { return w.toLowerCase() === 'print' ? 'all' : 'all and (monochrome)'; });
    }
    return q.replace(/\(\s*(prefers-reduced-motion|prefers-color-scheme)\s*(?::\s*([a-z-]+)\s*)?\)/gi, function (all, feature, value) {
      var want = state.media[feature.toLowerCase()];
      if (want == null) return all;
      var holds = value ? value.toLowerCase() === want : (want !== 'no-preference' && want !== 'light');
      return holds ? '(color)' : '(monochrome)';
    });
  };
  var emulating = function () { return state.print || Object.keys(state.media).length > 0; };
  var remembered = new WeakMap();
  var rewriteList = function (owner, list) {
    if (!list) return;
    var original = remembered.has(owner) ? remembered.get(owner) : list.mediaText;
    if (!/print|screen|prefers-/i.test(original)) return;
    remembered.set(owner, original);
    var target = emulating() ? rewrite(original) : original;
    if (list.mediaText !== target) list.mediaText = target;
  };
  var rewriteRules = function (rules) {
    for (var i = 0; rules && i < rules.length; i++) {
      var r = rules[i];
      if (r.media) rewriteList(r, r.media);
      if (r.cssRules) rewriteRules(r.cssRules);
    }
  };
  var rewriteSheets = function () {
    Array.prototype.forEach.call(document.styleSheets, function (sheet) {
      try {
        if (sheet.media) rewriteList(sheet, sheet.media);
        rewriteRules(sheet.cssRules);
      } catch (e) {}
    });
  };
  var observer = null;
  var watchSheets = function () {
    if (emulating() && !observer && typeof MutationObserver !== 'undefined') {
      observer = new MutationObserver(function (changes) {
        if (changes.some(function (c) {
          return Array.prototype.some.call(c.addedNodes, function (n) { return n.nodeName === 'STYLE' || n.nodeName === 'LINK'; });
        })) setTimeout(rewriteSheets, 0);
      });
      observer.observe(document, { childList: true, subtree: true });
    } else if (!emulating() && observer) {
      observer.disconnect();
      observer = null;
    }
  };
  window.addEventListener('load', function () { if (emulating()) rewriteSheets(); });
  var matchMediaReplaced = false;
  var emulate = function (a) {
    a = a || {};
    var wasPrint = state.print;
    state.media = {};
    if (a.reducedMotion != null) state.media['prefers-reduced-motion'] = String(a.reducedMotion);
    if (a.colorScheme != null) state.media['prefers-color-scheme'] = String(a.colorScheme);
    state.print = a.media === 'print';
    if ((emulating() || wasPrint) && !matchMediaReplaced && nativeMatchMedia) {
      matchMediaReplaced = true;
      window.matchMedia = function matchMedia(q) { return nativeMatchMedia(rewrite(q)); };
    }
    rewriteSheets();
    watchSheets();
    var offline = a.offline === true;
    if (offline !== state.offline) {
      state.offline = offline;
      try { window.dispatchEvent(new Event(offline ? 'offline' : 'online')); } catch (e) {}
    }
    return { offline: state.offline, media: state.media, print: state.print, onLine: navigator.onLine };
  };
  if (onLineGetter && onLineGetter.get) {
    var realOnLine = onLineGetter.get;
    Object.defineProperty(Navigator.prototype, 'onLine', {
      configurable: true, enumerable: true,
      get: function () { return state.offline ? false : realOnLine.call(this); }
    });
  }

  // ---- Page-world ops ----
  var serialize = function (v) {
    var text;
    try { text = stringify(v); } catch (e) { text = String(v); }
    if (text === undefined) text = 'undefined';
    return cut(text, 100000);
  };
  var secretName = /^(pw|pass|passwd|pwd|otp|sid|jwt)$|passw|passcode|passphrase|secret|token|api[-_]?key|session|csrf|xsrf|auth|credential|signature|private[-_]?key|cookie/i;
  var ops = Object.create(null);
  ops.emulate = emulate;
  ops.routes = function (a) {
    var list = Array.isArray(a.routes) ? a.routes : [];
    list.forEach(function (r) {
      var u = String(r.url || '');
      if (u.length > 2 && u[0] === '/' && u[u.length - 1] === '/') {
        try { new RegExp(u.slice(1, -1)); } catch (e) { throw new Error('url ' + u + ' is not a valid /regex/: ' + e.message); }
      }
    });
    state.routes = list;
    return { routes: list.length };
  };
  var runAgent = function (fn, guarded) {
    if (!guarded) return Promise.resolve(fn()).then(function (r) { return { result: serialize(r) }; });
    var guard = window.__q7pw;
    if (!guard) throw new Error('this page has no password guard yet (it loaded before q7 added it) \u2014 reload the tab, then eval again');
    var run = guard.run(fn);
    return Promise.resolve(run.value).then(function (r) {
      var text = serialize(r);
      run.finish(text);
      return { result: text };
    }, function (e) {
      run.finish('');
      throw e;
    });
  };
  ops.eval = function (a) {
    var source = String(a.expression) + '\n//# sourceURL=q7-agent-eval';
    return runAgent(function () { return (0, eval)(source); }, a.guard);
  };
  ops.evalThunk = function (a) {
    if (typeof a.thunk !== 'function') throw new Error('no expression');
    return runAgent(a.thunk, a.guard);
  };
  ops.storage = function (a) {
    var areas = a.area === 'local' ? ['local'] : a.area === 'session' ? ['session'] : ['local', 'session'];
    var get = function (name) {
      try { return name === 'local' ? window.localStorage : window.sessionStorage; } catch (e) { return e; }
    };
    if (a.op) {
      var area = a.area || 'local';
      if (area === 'both' && a.op !== 'clear') throw new Error('area is local or session for ' + a.op);
      var names = area === 'both' ? ['local', 'session'] : [area];
      var out = { origin: location.origin, op: a.op, key: a.key == null ? null : a.key };
      names.forEach(function (name) {
        var s = get(name);
        if (!s || s instanceof Error) throw new Error(name + 'Storage is not available here');
        if (a.op === 'set') {
          if (a.key == null) throw new Error('pass key (and value) to set');
          s.setItem(String(a.key), a.value == null ? '' : String(a.value));
        } else if (a.op === 'remove') {
          if (a.key == null) throw new Error('pass key to remove');
          s.removeItem(String(a.key));
        } else {
          s.clear();
        }
        out[name] = { count: s.length };
      });
      return out;
    }
    var limit = Math.min(Math.max(Number(a.limit) || 200, 1), 1000);
    var report = { origin: location.origin };
    areas.forEach(function (name) {
      var s = get(name);
      if (s instanceof Error) { report[name] = { error: 'not readable here: ' + s.message }; return; }
      if (!s) { report[name] = { error: 'not available' }; return; }
      var items = [], bytes = 0;
      for (var i = 0; i < s.length; i++) {
        var key = s.key(i), value = String(s.getItem(key));
        bytes += 2 * (key.length + value.length);
        if (a.key != null && key !== a.key) continue;
        if (a.prefix != null && key.indexOf(a.prefix) !== 0) continue;
        if (items.length >= limit) continue;
        items.push({ key: cut(key, 300), size: value.length, value: secretName.test(key) ? '(redacted)' : cut(value, 2000) });
      }
      report[name] = { count: s.length, bytes: bytes, items: items };
    });
    report.indexedDB = null;
    var idb = null;
    try { idb = window.indexedDB && typeof indexedDB.databases === 'function' ? indexedDB.databases() : null; } catch (e) {}
    if (!idb) return report;
    // A listing that never settles leaves indexedDB null rather than holding the answer.
    var late = new Promise(function (done) { setTimeout(done, 2000); });
    return Promise.race([Promise.resolve(idb).then(function (list) {
      report.indexedDB = Array.prototype.slice.call(list || [], 0, 200).map(function (d) {
        return { name: cut(d && d.name, 300), version: d && typeof d.version === 'number' ? d.version : null };
      });
    }, function () {}), late]).then(function () { return report; });
  };
  var cookieNames = function () {
    return String(document.cookie || '').split(';').map(function (p) { return p.split('=')[0].trim(); }).filter(Boolean);
  };
  ops.cookieWrite = function (a) {
    var attrs = '; path=' + (a.path || '/');
    if (a.domain) attrs += '; domain=' + a.domain;
    if (a.sameSite) attrs += '; samesite=' + a.sameSite;
    if (a.secure || location.protocol === 'https:') attrs += '; secure';
    var expire = function (name, extra) { document.cookie = name + '=; expires=Thu, 01 Jan 1970 00:00:00 GMT' + extra; };
    if (a.op === 'set') {
      if (!a.name) throw new Error('pass name (and value) to set a cookie');
      var maxAge = typeof a.maxAge === 'number' ? '; max-age=' + Math.round(a.maxAge) : '';
      document.cookie = a.name + '=' + (a.value == null ? '' : a.value) + attrs + maxAge;
      return { op: 'set', name: a.name, readable: cookieNames().indexOf(String(a.name)) >= 0 };
    }
    var names = a.op === 'delete' ? [a.name] : cookieNames();
    if (a.op === 'delete' && !a.name) throw new Error('pass name to delete a cookie');
    names.forEach(function (name) {
      expire(name, attrs);
      if (!a.domain) expire(name, attrs + '; domain=' + location.hostname);
    });
    if (a.op === 'delete') return { op: 'delete', name: a.name, left: cookieNames().indexOf(String(a.name)) >= 0 };
    return { op: 'clear', cleared: names.length, left: cookieNames() };
  };
  ops.storageLoad = function (a) {
    var items = Array.isArray(a.items) ? a.items : [];
    items.forEach(function (i) { localStorage.setItem(String(i.name), i.value == null ? '' : String(i.value)); });
    return { origin: location.origin, loaded: items.length, count: localStorage.length };
  };
  ops.source = function (a) {
    var max = Math.max(Number(a.max) || 0, 1);
    var type = String(document.contentType || 'text/html');
    var text = null, from = 'document';
    if (/xml/i.test(type) && !/html/i.test(type) && !document.getElementById('xml-viewer-style')) {
      try { text = new XMLSerializer().serializeToString(document); } catch (e) { text = null; }
    } else if ((/json/i.test(type) || (/^text\//i.test(type) && !/^text\/html/i.test(type))) && document.body) {
      text = document.body.innerText;
    }
    if (text === null) {
      var dt = document.doctype, line = '';
      if (dt) {
        line = '<!DOCTYPE ' + dt.name + (dt.publicId ? ' PUBLIC "' + dt.publicId + '"' : dt.systemId ? ' SYSTEM' : '') +
               (dt.systemId ? ' "' + dt.systemId + '"' : '') + '>\n';
      }
      text = line + document.documentElement.outerHTML;
      from = 'dom';
    }
    return { url: location.href, contentType: type, from: from, chars: text.length, truncated: text.length > max,
             text: text.length > max ? text.slice(0, max) : text };
  };
  ops.perf = function (a) {
    var round = function (v) { return typeof v === 'number' && isFinite(v) ? Math.round(v * 10) / 10 : null; };
    var out = { url: location.href, now: round(performance.now()) };
    var nav = performance.getEntriesByType('navigation')[0];
    if (nav) {
      out.navigation = { type: nav.type, redirectMs: round(nav.redirectEnd - nav.redirectStart),
                         dnsMs: round(nav.domainLookupEnd - nav.domainLookupStart),
                         connectMs: round(nav.connectEnd - nav.connectStart),
                         tlsMs: nav.secureConnectionStart > 0 ? round(nav.connectEnd - nav.secureConnectionStart) : null,
                         ttfbMs: round(nav.responseStart - nav.requestStart),
                         responseMs: round(nav.responseEnd - nav.responseStart),
                         domInteractiveMs: round(nav.domInteractive), domContentLoadedMs: round(nav.domContentLoadedEventEnd),
                         loadMs: nav.loadEventEnd ? round(nav.loadEventEnd) : null, transferBytes: nav.transferSize,
                         status: typeof nav.responseStatus === 'number' ? nav.responseStatus : null };
    }
    performance.getEntriesByType('paint').forEach(function (p) {
      if (p.name === 'first-contentful-paint') out.fcpMs = round(p.startTime);
      else if (p.name === 'first-paint' && out.fcpMs == null) out.firstPaintMs = round(p.startTime);
    });
    var res = performance.getEntriesByType('resource'), byKind = {}, total = 0;
    res.forEach(function (r) {
      var bytes = r.transferSize || r.encodedBodySize || 0, k = byKind[r.initiatorType] || (byKind[r.initiatorType] = { count: 0, bytes: 0, slowestMs: 0 });
      total += bytes;
      k.count++;
      k.bytes += bytes;
      k.slowestMs = Math.max(k.slowestMs, round(r.duration) || 0);
    });
    out.resources = { count: res.length, bytes: total, byKind: byKind,
      slowest: res.slice().sort(function (x, y) { return y.duration - x.duration; }).slice(0, 5).map(function (r) {
        return { url: cut(r.name, 200), kind: r.initiatorType, ms: round(r.duration), bytes: r.transferSize || r.encodedBodySize || 0 };
      }) };
    var describeEl = function (el) {
      if (!el || !el.tagName) return null;
      var text = el.getAttribute && (el.getAttribute('aria-label') || el.getAttribute('alt')) || el.textContent || '';
      text = String(text).replace(/\s+/g, ' ').trim();
      if (text.length > 60) text = text.slice(0, 60) + '\u2026';
      return el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (text ? ' \u201c' + text + '\u201d' : '');
    };
    var supported = (typeof PerformanceObserver !== 'undefined' && PerformanceObserver.supportedEntryTypes) || [];
    var read = function (type, extra) {
      return new Promise(function (done) {
        if (supported.indexOf(type) < 0) return done([]);
        var got = [];
        try {
          var o = new PerformanceObserver(function (l) { got = got.concat(l.getEntries()); });
          var opts = { type: type, buffered: true };
          for (var k in extra) opts[k] = extra[k];
          o.observe(opts);
          setTimeout(function () { try { got = got.concat(o.takeRecords()); o.disconnect(); } catch (e) {} done(got); }, 30);
        } catch (e) { done([]); }
      });
    };
    var sampleMs = Math.min(Math.max(Number(a && a.sampleMs) || 0, 0), 10000);
    var sampled = function () {
      return new Promise(function (done) {
        if (!sampleMs) return done([]);
        var gaps = [], ch = new MessageChannel(), start = performance.now(), last = start;
        ch.port1.onmessage = function () {
          var t = performance.now();
          if (t - last >= 50) gaps.push({ start: round(last), ms: round(t - last) });
          last = t;
          if (t - start < sampleMs) ch.port2.postMessage(0); else done(gaps);
        };
        ch.port2.postMessage(0);
      });
    };
    return Promise.all([read('largest-contentful-paint', {}), read('layout-shift', {}), read('longtask', {}),
                        read('event', { durationThreshold: 16 }), sampled()]).then(function (r) {
      var lcp = r[0][r[0].length - 1];
      if (lcp) out.lcp = { ms: round(lcp.startTime), size: lcp.size, element: describeEl(lcp.element), url: lcp.url ? cut(lcp.url, 200) : null };
      var cls = 0;
      r[1].forEach(function (s) { if (!s.hadRecentInput) cls += s.value; });
      out.cls = Math.round(cls * 1000) / 1000;
      var inp = null;
      r[3].forEach(function (e) { if (e.interactionId && (!inp || e.duration > inp.duration)) inp = e; });
      if (inp) out.inp = { ms: round(inp.duration), event: inp.name, target: describeEl(inp.target) };
      var tasks = supported.indexOf('longtask') >= 0 ? r[2].map(function (t) { return { start: round(t.startTime), ms: round(t.duration) }; }) : r[4];
      var source = supported.indexOf('longtask') >= 0 ? 'longtask'
                 : sampleMs ? 'sampled ' + sampleMs + ' ms' : 'unsupported \u2014 pass sampleMs to watch the main thread';
      out.longTasks = { source: source, count: tasks.length,
                        totalMs: round(tasks.reduce(function (s, t) { return s + (t.ms || 0); }, 0)), items: tasks.slice(-50) };
      out.supported = supported.slice();
      return out;
    });
  };
  var call = function (op, args) {
    return Promise.resolve().then(function () {
      var fn = ops[op];
      if (!fn) throw new Error('unknown action ' + op);
      return fn(args || {});
    }).then(function (value) { return { ok: true, value: value === undefined ? null : value }; },
            function (e) { return { ok: false, error: String((e && e.message) || e) }; });
  };
  Object.defineProperty(window, '__q7page', { value: Object.freeze({ call: call, configure: function (c) {
    try {
      if (c && c.emulation) emulate(c.emulation);
      if (c && Array.isArray(c.routes)) state.routes = c.routes;
    } catch (e) {}
  } }) });
})();
