#include "browser/page/page_world.h"

namespace q7::browser {
namespace {

// Console and network capture, routes, emulation and the page-world ops. Every capture step is guarded: a
// failure inside never changes what the page sees, it only loses that record.
constexpr std::string_view kCapture = R"JS((function () {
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
)JS";

// Passkeys: the engine has none, so a request for one fails; the page's helper in its own world hears of each
// failure (an event named after the request and the error: no script value crosses the worlds) and tells the
// browser, which offers another browser. The page's own promise is left as it is. Every frame gets it: an
// embedded sign-in of another site fails as the page's own does, and that frame's helper reports it.
constexpr std::string_view kPasskeys = R"JS((function () {
  // WebKitGTK is built without the Web Authentication API, so `navigator.credentials` is missing and a page's
  // request would end in a TypeError of its own script. A stand-in container refuses every request the way an
  // engine without authenticators does (NotSupportedError); `PublicKeyCredential` stays absent, so pages that
  // look for passkey support first still find none.
  if (!window.CredentialsContainer && window.Navigator) {
    try {
      var refusal = function () {
        return Promise.reject(new DOMException('Passkeys and security keys are not available in this browser',
                                               'NotSupportedError'));
      };
      var Stand = function CredentialsContainer() { throw new TypeError('Illegal constructor'); };
      var standProto = Stand.prototype;
      var method = function (name, length, body) {
        Object.defineProperty(body, 'name', { value: name, configurable: true });
        Object.defineProperty(body, 'length', { value: length, configurable: true });
        Object.defineProperty(standProto, name, { value: body, writable: true, configurable: true, enumerable: true });
      };
      method('get', 0, function () { return refusal(); });
      method('create', 0, function () { return refusal(); });
      method('store', 1, function () { return refusal(); });
      method('preventSilentAccess', 0, function () { return Promise.resolve(); });
      var container = Object.create(standProto);
      Object.defineProperty(window, 'CredentialsContainer', { value: Stand, writable: true, configurable: true });
      Object.defineProperty(Navigator.prototype, 'credentials', {
        get: function () { return container; }, configurable: true, enumerable: true });
    } catch (x) {}
  }
  var Container = window.CredentialsContainer;
  var proto = Container && Container.prototype;
  if (!proto) return;
  var watch = function (name, op) {
    var native = proto[name];
    if (typeof native !== 'function') return;
    var wrapped = function (options) {
      var promise = native.apply(this, arguments);
      try {
        if (options && typeof options === 'object' && options.publicKey && options.mediation !== 'conditional') {
          promise.then(null, function (e) {
            try {
              var err = String((e && e.name) || '').slice(0, 40);
              if (err) window.dispatchEvent(new Event('q7passkey:' + op + ':' + err));
            } catch (x) {}
          });
        }
      } catch (x) {}
      return promise;
    };
    try {
      Object.defineProperty(wrapped, 'name', { value: native.name, configurable: true });
      Object.defineProperty(wrapped, 'length', { value: native.length, configurable: true });
      Object.defineProperty(proto, name, { value: wrapped, writable: true, configurable: true, enumerable: true });
    } catch (x) {}
  };
  watch('get', 'get');
  watch('create', 'create');
  var PKC = window.PublicKeyCredential;
  var caps = PKC && PKC.getClientCapabilities;
  if (typeof caps !== 'function') return;
  var noPasskeys = function () {
    return caps.apply(this, arguments).then(function (found) {
      var out = Object.assign({}, found);
      ['passkeyPlatformAuthenticator', 'userVerifyingPlatformAuthenticator', 'hybridTransport', 'conditionalGet',
       'conditionalCreate', 'conditionalMediation'].forEach(function (k) { out[k] = false; });
      return out;
    });
  };
  try {
    Object.defineProperty(noPasskeys, 'name', { value: caps.name, configurable: true });
    Object.defineProperty(noPasskeys, 'length', { value: caps.length, configurable: true });
    Object.defineProperty(PKC, 'getClientCapabilities', { value: noPasskeys, writable: true, configurable: true });
  } catch (x) {}
})();
)JS";

// The password guard, in every frame outside clean sessions, before the page's scripts. An agent's script
// (its synchronous part, and later code of its evaluation, known by its source name on the stack) can neither
// read nor set a password field, turn one into a plain field, nor hear typing in one; it does not run at all
// while the page holds a password. Replaced built-ins read as the natives they stand for.
constexpr std::string_view kGuard = R"JS((function () {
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
)JS";

}  // namespace

std::string_view page_world_script() { return kCapture; }

std::string page_world_config_script(const Json& config) {
  return "window.__q7page && window.__q7page.configure(" + to_compact(config) + ");";
}

std::string_view password_guard_script() { return kGuard; }

std::string_view passkey_page_script() { return kPasskeys; }

std::string page_world_call_script(std::string_view op, const Json& args) {
  return "if (!window.__q7page) return {ok: false, error: 'the page has no page-world helper (reload the tab)'};\n"
         "return await window.__q7page.call(" + to_compact(Json(std::string(op))) + ", " + to_compact(args) + ");";
}

std::string page_world_thunk_script(std::string_view expression, bool guard) {
  return "if (!window.__q7page) return {ok: false, error: 'the page has no page-world helper (reload the tab)'};\n"
         "return await window.__q7page.call(\"evalThunk\", {thunk: function () { return (" + std::string(expression) +
         "\n); }, guard: " + (guard ? "true" : "false") + "});";
}

}  // namespace q7::browser
