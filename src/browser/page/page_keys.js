(function () {
  // The agent's keys are made in the page helper's world, where a getter defined on an event belongs to that
  // world's view of it: the page's listeners would read `keyCode` and `which` as 0. Right before each such key
  // the helper sends a "q7keycode" event to the same element, its `key` holding "<type> <keyCode> <charCode>
  // <key>" (a field both worlds read); the next key event of that type this window sees, one the page did not
  // get from the user, takes the codes here, in the page's own world, before any listener of the page runs.
  // The page may send such an event itself: it only gives its own next synthetic key the codes it names.
  var define = Object.defineProperty, listen = EventTarget.prototype.addEventListener;
  var keyOf = Object.getOwnPropertyDescriptor(KeyboardEvent.prototype, 'key').get;
  var typeOf = Object.getOwnPropertyDescriptor(Event.prototype, 'type').get;
  var stopNow = Event.prototype.stopImmediatePropagation, call = Function.prototype.call.bind(Function.prototype.call);
  var later = typeof queueMicrotask === 'function' ? queueMicrotask : function (fn) { Promise.resolve().then(fn); };
  var pending = null;
  call(listen, window, 'q7keycode', function (e) {
    call(stopNow, e);
    var parts = String(call(keyOf, e)).split(' ');
    var type = parts[0], keyCode = Number(parts[1]) || 0, charCode = Number(parts[2]) || 0;
    pending = { type: type, keyCode: keyCode, charCode: charCode, key: parts.slice(3).join(' ') };
    // The key follows in the same task; one that never came (its element left the page) gives nothing later.
    var mine = pending;
    later(function () { if (pending === mine) pending = null; });
  }, true);
  var give = function (e) {
    var want = pending;
    // isTrusted is each event's own property, which no page script can change.
    if (!want || e.isTrusted || call(typeOf, e) !== want.type || call(keyOf, e) !== want.key) return;
    pending = null;
    var value = function (v) { return { get: function () { return v; }, configurable: true }; };
    try {
      define(e, 'keyCode', value(want.type === 'keypress' ? want.charCode : want.keyCode));
      define(e, 'which', value(want.type === 'keypress' ? want.charCode : want.keyCode));
      define(e, 'charCode', value(want.type === 'keypress' ? want.charCode : 0));
    } catch (x) {}
  };
  call(listen, window, 'keydown', give, true);
  call(listen, window, 'keypress', give, true);
  call(listen, window, 'keyup', give, true);
})();
