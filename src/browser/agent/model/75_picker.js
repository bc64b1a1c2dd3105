  // ---- The user's element picker ----
  // A glass over the page takes the pointer: the element under it is outlined and a click picks it, while the
  // page sees none of the presses. Escape (caught on the window before the page) or pickCancel ends it.
  var addListener = uncurry(EventTarget.prototype.addEventListener);
  var removeListener = uncurry(EventTarget.prototype.removeEventListener);
  var elementsAt = uncurry(DP.elementsFromPoint), removeNode = uncurry(EP.remove);
  var preventDefault = uncurry(Ev.prototype.preventDefault), stopNow = uncurry(Ev.prototype.stopImmediatePropagation);
  var picking = null;  // the running pick: {end(element or null)}
  var pickedAt = function (o, x, y) {
    var all = elementsAt(document, x, y), root = docElementOf(document), body = bodyOf(document);
    for (var i = 0; i < all.length; i++) {
      var el = all[i];
      if (el === o.host || el === root || el === body) continue;
      return intoShadowsAt(el, x, y);
    }
    return null;
  };
  var PICK_SWALLOWED = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'contextmenu', 'dblclick', 'auxclick'];
  ops.pick = function () {
    if (picking) picking.end(null);
    var own = !(overlay && isConnected(overlay.host));
    var o = ui(), hs = styleProp(o.host), cs = svgStyleProp(o.cursor), bs = styleProp(o.box);
    var saved = { host: hs.display, cursor: cs.display, transition: bs.transition };
    hs.display = ''; cs.display = 'none'; bs.transition = 'none'; bs.opacity = '0';
    var glass = createEl(document, 'div');
    setAttr(glass, 'style', 'position:fixed;inset:0;cursor:crosshair;pointer-events:auto;background:transparent');
    appendChild(o.root, glass);
    var last = null, point = null, queued = false;
    var outline = function () {
      queued = false;
      var el = point && pickedAt(o, point.x, point.y);
      if (!el || picking !== state) return;
      last = el;
      var r = rectOf(el);
      bs.left = (r.left - 3) + 'px'; bs.top = (r.top - 3) + 'px';
      bs.width = (r.width + 2) + 'px'; bs.height = (r.height + 2) + 'px';
      bs.opacity = '1';
    };
    var swallow = function (ev) { preventDefault(ev); stopNow(ev); };
    var onMove = function (ev) {
      point = { x: ev.clientX, y: ev.clientY };
      if (!queued) { queued = true; nextFrame().then(outline); }
    };
    var onClick = function (ev) { swallow(ev); state.end(pickedAt(o, ev.clientX, ev.clientY) || last); };
    var onKey = function (ev) { if (ev.key === 'Escape') { swallow(ev); state.end(null); } };
    var state = {};
    picking = state;
    return new PromiseC(function (resolve, reject) {
      state.end = function (el) {
        if (picking !== state) return;
        picking = null;
        removeListener(glass, 'pointermove', onMove); removeListener(glass, 'mousemove', onMove);
        removeListener(glass, 'click', onClick);
        PICK_SWALLOWED.forEach(function (t) { removeListener(glass, t, swallow); });
        removeListener(W, 'keydown', onKey, true);
        removeNode(glass);
        bs.opacity = '0';  // at once: the transition is still off
        cs.display = saved.cursor; hs.display = saved.host;
        if (own) { removeNode(o.host); if (overlay === o) overlay = null; }
        var drawn = nextFrame().then(nextFrame).then(function () { bs.transition = saved.transition; });
        if (!el) { reject(new Error('cancelled')); return; }
        try {
          collectOrphans();
          var ref = liveRef(el) || refFor(el, roleOf(el) || 'generic');
          var element = describe(el);
          drawn.then(function () { resolve({ ref: ref, element: element }); });
        } catch (e) {
          reject(e);
        }
      };
      addListener(glass, 'pointermove', onMove); addListener(glass, 'mousemove', onMove);
      addListener(glass, 'click', onClick);
      PICK_SWALLOWED.forEach(function (t) { addListener(glass, t, swallow); });
      addListener(W, 'keydown', onKey, true);
    });
  };
  ops.pickCancel = function () {
    if (!picking) return { cancelled: false };
    picking.end(null);
    return { cancelled: true };
  };

