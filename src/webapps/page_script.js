/* q7 web-app page script. Bridges five things of an app's page to q7:
 *  - links clicked with Ctrl, Shift or Meta held (or the middle button) open outside the app;
 *  - navigator.setAppBadge / clearAppBadge report the app's badge;
 *  - Notification (and showNotification) report notifications while the app may show them;
 *  - the theme-color meta element reports the page's colour;
 *  - window.close() in a sign-in pop-up asks q7 to close the pop-up window.
 * It only posts messages; q7 checks every one of them. */
(function () {
  'use strict';
  var NONCE = '__Q7_NONCE__';
  var APP = __Q7_APP__;
  try { if (window.top !== window) return; } catch (e) { return; }
  if (window.__q7WebApp) return;
  var stringify = JSON.stringify, create = Object.create, define = Object.defineProperty;
  var bind = Function.prototype.bind, call = Function.prototype.call;
  var P = Promise, Str = String, Num = Number, floor = Math.floor, min = Math.min, finite = isFinite;
  var TE = TypeError, later = setTimeout, Ev = Event;
  var send = null;
  try {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var handler = handlers && (handlers.q7page || handlers.ipc);
    if (handler && typeof handler.postMessage === 'function') send = call.call(bind, handler.postMessage, handler);
  } catch (e) {}
  if (!send) {
    try {
      var wv = window.chrome && window.chrome.webview;
      if (wv && typeof wv.postMessage === 'function') send = call.call(bind, wv.postMessage, wv);
    } catch (e) {}
  }
  function post(op) {
    if (!send) return;
    try {
      var m = create(null);
      m.n = NONCE;
      m.t = 'app';
      m.op = op;
      for (var i = 1; i + 1 < arguments.length; i += 2) m[arguments[i]] = arguments[i + 1];
      send(stringify(m));
    } catch (e) {}
  }
  define(window, '__q7WebApp', { value: true });
  if (!window.opener) post('doc');

  function onClick(ev) {
    try {
      if (!ev.isTrusted || ev.defaultPrevented) return;
      if (!(ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.button === 1)) return;
      var path = ev.composedPath ? ev.composedPath() : [];
      var link = null;
      for (var i = 0; i < path.length; i++) {
        var el = path[i];
        var tag = el && el.tagName;
        if ((tag === 'A' || tag === 'AREA') && el.href) { link = el; break; }
      }
      if (!link || link.hasAttribute('download')) return;
      var href = Str(link.href);
      if (!/^https?:/i.test(href)) return;
      ev.preventDefault();
      post('open', 'url', href, 'force', true);
    } catch (e) {}
  }
  window.addEventListener('click', onClick, false);
  window.addEventListener('auxclick', function (ev) { if (ev.button === 1) onClick(ev); }, false);

  try {
    var nav = window.Navigator && window.Navigator.prototype;
    define(nav, 'setAppBadge', { configurable: true, writable: true, value: function setAppBadge(n) {
      if (n === undefined) { post('badge', 'flag', true); return P.resolve(); }
      var v = Num(n);
      if (!finite(v) || v < 0) return P.reject(new TE('setAppBadge: the badge must be a non-negative number'));
      v = min(floor(v), 99999);
      if (v === 0) post('badge', 'clear', true); else post('badge', 'count', v);
      return P.resolve();
    } });
    define(nav, 'clearAppBadge', { configurable: true, writable: true, value: function clearAppBadge() {
      post('badge', 'clear', true);
      return P.resolve();
    } });
  } catch (e) {}

  var permission = APP && APP.notifications ? 'granted' : 'denied';
  function text(v, n) { return v ? Str(v).slice(0, n) : ''; }
  function notify(title, options) {
    if (permission !== 'granted') return;
    var o = options || {};
    post('notify', 'title', text(title, 200), 'body', text(o.body, 500), 'tag', text(o.tag, 100));
  }
  try {
    var Q7Notification = function Notification(title, options) {
      if (!new.target) throw new TE("Failed to construct 'Notification'");
      var o = options || {};
      this.title = title ? Str(title) : '';
      this.body = o.body ? Str(o.body) : '';
      this.tag = o.tag ? Str(o.tag) : '';
      this.data = o.data === undefined ? null : o.data;
      this.onclick = null; this.onshow = null; this.onclose = null; this.onerror = null;
      notify(title, o);
      var self = this;
      later(function () {
        if (typeof self.onshow === 'function') { try { self.onshow(new Ev('show')); } catch (e) {} }
      }, 0);
    };
    Q7Notification.prototype.close = function () {};
    Q7Notification.prototype.addEventListener = function () {};
    Q7Notification.prototype.removeEventListener = function () {};
    define(Q7Notification, 'permission', { get: function () { return permission; } });
    Q7Notification.requestPermission = function (cb) {
      if (typeof cb === 'function') later(function () { cb(permission); }, 0);
      return P.resolve(permission);
    };
    Q7Notification.maxActions = 0;
    define(window, 'Notification', { configurable: true, writable: true, value: Q7Notification });
  } catch (e) {}
  try {
    if (window.ServiceWorkerRegistration) {
      var reg = window.ServiceWorkerRegistration.prototype;
      reg.showNotification = function (title, options) { notify(title, options); return P.resolve(); };
      reg.getNotifications = function () { return P.resolve([]); };
    }
  } catch (e) {}
  try {
    var perms = navigator.permissions;
    if (perms && typeof perms.query === 'function') {
      var query = perms.query;
      perms.query = function (desc) {
        if (desc && desc.name === 'notifications') {
          return P.resolve({ state: permission, onchange: null, addEventListener: function () {} });
        }
        return call.call(query, perms, desc);
      };
    }
  } catch (e) {}

  var lastTheme = null;
  function readTheme() {
    try {
      var metas = document.querySelectorAll('meta[name="theme-color"]');
      var value = null;
      for (var i = 0; i < metas.length; i++) {
        var media = metas[i].getAttribute('media');
        if (!media || window.matchMedia(media).matches) { value = metas[i].getAttribute('content'); break; }
      }
      if (value !== lastTheme) {
        lastTheme = value;
        post('theme', 'color', value === null ? null : Str(value).slice(0, 40));
      }
    } catch (e) {}
  }
  document.addEventListener('DOMContentLoaded', function () {
    readTheme();
    try {
      if (document.head) {
        new MutationObserver(readTheme).observe(document.head,
            { childList: true, subtree: true, attributes: true, attributeFilter: ['content', 'media'] });
      }
    } catch (e) {}
  });

  if (window.opener) {
    var close = window.close;
    window.close = function () {
      post('close', 'href', Str(location.href));
      try { call.call(close, window); } catch (e) {}
    };
  }
})();
