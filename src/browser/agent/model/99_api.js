  var call = function (op, args) {
    var fn = ops[op];
    if (!fn) return PromiseC.reject(new Error('unknown page action ' + op));
    return PromiseC.resolve().then(function () { return fn(args || {}); });
  };
  var top = function () { try { return window.top === window; } catch (e) { return false; } };
  return Object.freeze({ call: call, doc: DOC, top: top() });
})();
if (typeof __q7host !== 'undefined') {
  __q7host.api = __q7model;
} else if (!window.__q7a) {
  Object.defineProperty(window, '__q7a', { value: __q7model });
}
