/*
 * Holds two scripts that run inside web pages and builds the lines that talk to the first. The
 * capture script wraps the page's console and network functions, posts records to the q7page
 * message handler, and publishes __q7page for configuration and operations. The guard script
 * replaces the value property of inputs and publishes __q7pw. They meet in guarded evaluation,
 * which runs through the guard and has it check the result, and in the error listener, which asks
 * for a recent refusal. The guard is looked up at each such use, so either script may load first.
 */
#include "browser/page_world.h"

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
  var post = function (record) {
    if (!send) return;
    try { send(stringify(record)); } catch (e) {}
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
  window.addEventListener('pagehide', function () { leavingAt = now(); }, true);
  window.addEventListener('pageshow', function () { leavingAt = 0; }, true);
  var net = function (record) {
    if (record.phase !== 'end' && record.phase !== 'frames') {
      var t = now();
      if (t - netRate.start >= 1000) { netRate.start = t; netRate.count = 0; }
      if (++netRate.count > 200) return;
    }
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
  ops.eval = function (a) {
    var source = String(a.expression) + '\n//# sourceURL=q7-agent-eval';
    if (!a.guard) {
      return Promise.resolve((0, eval)(source)).then(function (r) { return { result: serialize(r) }; });
    }
    var guard = window.__q7pw;
    if (!guard) throw new Error('this page has no password guard yet (it loaded before q7 added it) \u2014 reload the tab, then eval again');
    var run = guard.run(function () { return (0, eval)(source); });
    return Promise.resolve(run.value).then(function (r) {
      var text = serialize(r);
      run.finish(text);
      return { result: text };
    }, function (e) {
      run.finish('');
      throw e;
    });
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
    return report;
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
    var text, from;
    if (/json|plain|xml/.test(type) && !/html/.test(type) && document.body) {
      text = document.body.innerText;
      from = 'document';
    } else {
      var dt = document.doctype;
      text = (dt ? '<!DOCTYPE ' + dt.name + '>\n' : '') + document.documentElement.outerHTML;
      from = 'dom';
    }
    return { url: location.href, contentType: type, from: from, chars: text.length, truncated: text.length > max,
             text: text.length > max ? text.slice(0, max) : text };
  };
  ops.perf = function () {
    var nav = performance.getEntriesByType('navigation')[0];
    var round = function (v) { return typeof v === 'number' && isFinite(v) ? Math.round(v * 10) / 10 : null; };
    var out = { url: location.href, now: round(performance.now()) };
    if (nav) {
      out.navigation = { type: nav.type, ttfbMs: round(nav.responseStart - nav.requestStart),
                         domContentLoadedMs: round(nav.domContentLoadedEventEnd),
                         loadMs: nav.loadEventEnd ? round(nav.loadEventEnd) : null, transferBytes: nav.transferSize };
    }
    var res = performance.getEntriesByType('resource');
    out.resources = { count: res.length };
    return out;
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

// The password guard: while an agent's script runs (its synchronous part, and later code of the agent's
// evaluation, known by its source name on the stack), password fields can be neither read nor set; a result
// that holds a password field's value is refused.
constexpr std::string_view kGuard = R"JS((function () {
  'use strict';
  try { if (Object.prototype.hasOwnProperty.call(window, '__q7pw')) return; } catch (e) { return; }
  var proto = window.HTMLInputElement && HTMLInputElement.prototype;
  var desc = proto && Object.getOwnPropertyDescriptor(proto, 'value');
  if (!desc || !desc.get || !desc.set) return;
  var getValue = desc.get, setValue = desc.set, apply = Reflect.apply, Err = Error, now = Date.now;
  var getAttr = Element.prototype.getAttribute, hasAttr = Element.prototype.hasAttribute;
  var qsa = Document.prototype.querySelectorAll;
  var toLower = String.prototype.toLowerCase, indexOf = String.prototype.indexOf;
  var depth = 0, armed = false, last = null;
  var isPassword = function (el) {
    try {
      if (!el || el.localName !== 'input') return false;
      if (toLower.call(String(apply(getAttr, el, ['type']) || '')) === 'password') return true;
      if (apply(hasAttr, el, ['data-q7-password'])) return true;
      var auto = ' ' + toLower.call(String(apply(getAttr, el, ['autocomplete']) || '')) + ' ';
      return /\s(current|new)-password\s/.test(auto);
    } catch (e) { return false; }
  };
  var describe = function (el) {
    var names = ['aria-label', 'name', 'id', 'placeholder'];
    for (var i = 0; i < names.length; i++) {
      var v = apply(getAttr, el, [names[i]]);
      if (v) return 'input \u201c' + String(v).slice(0, 60) + '\u201d';
    }
    return 'input (password)';
  };
  var refusal = function (el) {
    return describe(el) + ' is a password field: q7 does not let agents type passwords, nor read or set them from ' +
        'scripts (only in clean sessions, for testing) \u2014 ask the user to sign in with browser.handoff ' +
        '{message: "Sign in, then press Done"}';
  };
  var agentNow = function () {
    if (depth > 0) return true;
    if (!armed) return false;
    var stack = '';
    try { stack = String(new Err().stack || ''); } catch (e) {}
    return apply(indexOf, stack, ['q7-agent-eval']) >= 0;
  };
  var refuse = function (el) {
    last = { text: refusal(el), at: now() };
    throw new Err(last.text);
  };
  Object.defineProperty(proto, 'value', {
    configurable: false, enumerable: desc.enumerable,
    get: { value() { if (isPassword(this) && agentNow()) refuse(this); return apply(getValue, this, []); } }.value,
    set: { value(v) { if (isPassword(this) && agentNow()) refuse(this); return apply(setValue, this, [v]); } }.value
  });
  var fieldValues = function () {
    var out = [];
    try {
      var all = apply(qsa, document, ['input']);
      for (var i = 0; i < all.length; i++) {
        if (!isPassword(all[i])) continue;
        var v = String(apply(getValue, all[i], []));
        if (v.length >= 3) out.push([all[i], v]);
      }
    } catch (e) {}
    return out;
  };
  Object.defineProperty(window, '__q7pw', { value: Object.freeze({
    run: function (fn) {
      armed = true;
      depth++;
      var value;
      try { value = fn(); } finally { depth--; }
      return { value: value, finish: function (text) {
        var found = fieldValues();
        for (var i = 0; i < found.length; i++) {
          if (apply(indexOf, String(text), [found[i][1]]) >= 0) refuse(found[i][0]);
        }
      } };
    },
    active: function () { return depth > 0; },
    armed: function () { return armed || depth > 0; },
    taint: function () { armed = true; },
    refusal: function () {
      if (!last || now() - last.at > 2000) return null;
      var text = last.text;
      last = null;
      return text;
    }
  }) });
})();
)JS";

}  // namespace

// Takes effect in the top window, once per document; a second run returns at the __q7page test. It
// keeps the native functions before replacing them, so only calls made through the page's globals
// afterwards are recorded. The nesting count stops a console method that calls another from being
// recorded twice. At most 50 console lines and 200 network starts go out in each window of a
// second or more, but end records are exempt, so the end of a dropped start still arrives. Routes
// are searched from last to first, so a later one wins.
std::string_view page_world_script() { return kCapture; }

// Sends settings without waiting for an answer; a page without the helper ignores them, and errors
// inside are swallowed. A part that is absent leaves that state alone, but a part that is present
// replaces it whole: {"emulation": {"offline": true}} also ends print and colour scheme emulation.
// Emulation is applied before routes, so an error there leaves the old routes in place. Use counts
// are kept by route id across a new list, so a route with times 1 that was already used stays
// spent when sent again under the same id.
std::string page_world_config_script(const Json& config) {
  return "window.__q7page && window.__q7page.configure(" + to_compact(config) + ");";
}

// Must run before guarded evaluation, which otherwise fails with a request to reload the tab.
// Refusal has two triggers: a depth count while the agent's function runs, and, once armed, the
// name q7-agent-eval on the stack for its later callbacks. That name must match the sourceURL that
// evaluation appends. Native functions are kept at load and called through the saved
// Reflect.apply, so later changes to the prototypes do not affect the checks. A refusal is handed
// out once, within two seconds, so that the error listener can explain an otherwise bare "Script
// error."
std::string_view password_guard_script() { return kGuard; }

// The text uses return and await, so it has to run as the body of an async function, not as an
// expression. The answer is {ok: true, value} or {ok: false, error}: the helper turns anything an
// operation throws or rejects with into the second form, and an undefined value into null. Null
// arguments reach the operation as an empty object. The operation table has no prototype, so a
// name such as "toString" gives "unknown action toString" instead of finding an inherited
// function.
std::string page_world_call_script(std::string_view op, const Json& args) {
  return "if (!window.__q7page) return {ok: false, error: 'the page has no page-world helper (reload the tab)'};\n"
         "return await window.__q7page.call(" + to_compact(Json(std::string(op))) + ", " + to_compact(args) + ");";
}

}  // namespace q7::browser
