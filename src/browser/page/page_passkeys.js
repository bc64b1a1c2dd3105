(function () {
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
