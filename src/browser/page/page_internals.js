(function () {
  // A custom element gives its default role, states and name through the ElementInternals it attaches, an
  // object only the page's world holds. Attaching is watched here, before any page script runs, and each
  // element's internals kept in a map no page script can reach. The helper asks with a "q7internals" event at
  // the element whose `relatedTarget` is a text node it made and never put in a document: what the internals
  // hold (only the members set) is written there as JSON, and nothing crosses but that text. The page's own
  // listeners never hear the question.
  var HE = window.HTMLElement, EI = window.ElementInternals;
  if (!HE || !EI || typeof HE.prototype.attachInternals !== 'function') return;
  var call = Function.prototype.call.bind(Function.prototype.call);
  var getDesc = Object.getOwnPropertyDescriptor, define = Object.defineProperty, stringify = JSON.stringify;
  var attach = HE.prototype.attachInternals, listen = EventTarget.prototype.addEventListener;
  var stopNow = Event.prototype.stopImmediatePropagation, pathOf = Event.prototype.composedPath;
  var relatedOf = getDesc(MouseEvent.prototype, 'relatedTarget').get;
  var nodeTypeOf = getDesc(Node.prototype, 'nodeType').get, setData = getDesc(CharacterData.prototype, 'data').set;
  var held = new WeakMap(), heldGet = WeakMap.prototype.get, heldSet = WeakMap.prototype.set;
  var KEYS = ['role', 'ariaLabel', 'ariaChecked', 'ariaSelected', 'ariaExpanded', 'ariaPressed', 'ariaDisabled',
    'ariaValueNow', 'ariaValueText', 'ariaValueMin', 'ariaValueMax', 'ariaRequired', 'ariaInvalid', 'ariaReadOnly',
    'ariaLevel', 'ariaHasPopup', 'ariaMultiSelectable', 'ariaCurrent', 'ariaPlaceholder', 'ariaHidden'];
  // The engine's own accessors, where it reflects these members; a plain member the page set otherwise.
  var readers = KEYS.map(function (key) {
    var d = getDesc(EI.prototype, key);
    return d && d.get ? function (i) { return call(d.get, i); } : function (i) { var v = getDesc(i, key); return v && v.value; };
  });
  try {
    define(HE.prototype, 'attachInternals', { configurable: true, enumerable: false, writable: true,
      value: { attachInternals() {
        var internals = call(attach, this);
        try { call(heldSet, held, this, internals); } catch (e) {}
        return internals;
      } }.attachInternals });
  } catch (e) { return; }
  call(listen, window, 'q7internals', function (e) {
    call(stopNow, e);
    try {
      var carrier = call(relatedOf, e), el = call(pathOf, e)[0];
      if (!carrier || call(nodeTypeOf, carrier) !== 3) return;
      var internals = el && call(heldGet, held, el);
      if (!internals) return;
      var out = {};
      for (var i = 0; i < KEYS.length; i++) {
        var v = readers[i](internals);
        if (v != null && v !== '') out[KEYS[i]] = String(v);
      }
      call(setData, carrier, stringify(out));
    } catch (x) {}
  }, true);
})();
