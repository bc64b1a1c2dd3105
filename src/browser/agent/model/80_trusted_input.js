  // ---- Trusted input ----
  // The host sends the window system's own pointer, wheel and key events to the view. These ops tell it where
  // they go and read back what the page made of them; the page never learns who sent them.
  var trusted = { down: 0, up: 0, click: 0, move: 0, downEl: null, upEl: null }, trustedKeys = 0;
  var isTrustedOf = getter(Ev.prototype, 'isTrusted'), evTarget = getter(Ev.prototype, 'target');
  // The window's capturing handlers of trusted input. The page helper holds listeners taken at the document's
  // start and hands their events on; a model on its own listens itself.
  var listenFromStart = typeof __q7host !== 'undefined' && __q7host.listen ? __q7host.listen
    : function (type, handler, options) { addListener(W, type, handler, options); };
  var countTrusted = function (e) {
    if (!isTrustedOf(e)) return;
    var type = e.type;
    if (type === 'keyup') { trustedKeys++; return; }
    if (type === 'mousemove') { trusted.move++; return; }
    if (type === 'mousedown') { trusted.down++; trusted.downEl = evTarget(e); }
    else if (type === 'mouseup') { trusted.up++; trusted.upEl = evTarget(e); }
    else trusted.click++;
  };
  ['mousedown', 'mouseup', 'click', 'auxclick', 'contextmenu', 'keyup', 'mousemove'].forEach(function (t) { listenFromStart(t, countTrusted, true); });
  // The HTML drags a trusted press began since the last press was aimed, what the page saw of them as they went
  // (dragover), how they ended (dragend) and the drops the page got.
  var trustedDrags = { start: 0, over: 0, end: 0, drop: 0 };
  listenFromStart('dragstart', function (e) { if (isTrustedOf(e)) trustedDrags.start++; }, true);
  listenFromStart('dragover', function (e) { if (isTrustedOf(e)) trustedDrags.over++; }, true);
  listenFromStart('dragend', function (e) { if (isTrustedOf(e)) trustedDrags.end++; }, true);
  listenFromStart('drop', function (e) { if (isTrustedOf(e)) trustedDrags.drop++; }, true);
  // Trusted wheels since the last scrollStart, and the frames drawn since the first of them. The engine scrolls
  // apart from the page and the page sees the new position only at a later frame, which a busy machine draws late:
  // the host calls an unmoved pane one that does not scroll only after the wheel and a few frames.
  var trustedWheels = 0, wheelFrames = 0;
  var rafOf = W.requestAnimationFrame ? W.requestAnimationFrame.bind(W) : null;
  var countWheelFrame = function () { if (++wheelFrames < 6 && rafOf) rafOf(countWheelFrame); };
  listenFromStart('wheel', function (e) {
    if (!isTrustedOf(e)) return;
    if (trustedWheels++ === 0 && rafOf) rafOf(countWheelFrame);
  }, { capture: true, passive: true });
  var pressedNow = function () {
    return { down: trusted.down, up: trusted.up, click: trusted.click, move: trusted.move,
      same: !!trusted.downEl && trusted.downEl === trusted.upEl, keys: trustedKeys, dragStarts: trustedDrags.start,
      dragOvers: trustedDrags.over, dragEnds: trustedDrags.end, drops: trustedDrags.drop };
  };
  var frameOrigin = function (fe) {
    var r = rectOf(fe), cs = styleOf(fe);
    return { x: r.left + fe.clientLeft + (cs ? parseFloat(cs.paddingLeft) || 0 : 0), y: r.top + fe.clientTop + (cs ? parseFloat(cs.paddingTop) || 0 : 0) };
  };
  var hitDeep = function (x, y) {
    var el = hitAt(document, x, y);
    for (var depth = 0; el && depth < 10; depth++) {
      var t = tag(el), d = (t === 'IFRAME' || t === 'FRAME') ? frameDoc(el) : null;
      if (!d) break;
      var o = frameOrigin(el);
      x -= o.x; y -= o.y;
      var inner = hitAt(d, x, y);
      if (!inner) break;
      el = inner;
    }
    return el;
  };
  // A point of the element's own document as a point of the top viewport; null where an enclosing frame does
  // not show it.
  var topPoint = function (el, p) {
    var q = { x: p.x, y: p.y }, d = ownerDoc(el);
    for (var depth = 0; d !== document && depth < 10; depth++) {
      var fe = null;
      try { fe = d.defaultView.frameElement; } catch (e) {}
      if (!fe) return null;
      var fr = rectOf(fe), o = frameOrigin(fe);
      q.x += o.x; q.y += o.y;
      if (q.x < fr.left || q.y < fr.top || q.x >= fr.right || q.y >= fr.bottom) return null;
      d = ownerDoc(fe);
    }
    return q;
  };
  var fieldKindOf = function (el) {
    var t = tag(el);
    if (t === 'TEXTAREA') return 'textarea';
    if (t === 'INPUT' && /^(text|search|email|url|tel|password|number|date|datetime-local|month|week|time)$/.test(low(attr(el, 'type') || 'text'))) return 'input';
    return editorOf(el) ? 'editable' : null;
  };
  var facts = function (el) {
    var t = tag(el), editor = editorOf(el), v = null;
    if (t === 'INPUT' || t === 'TEXTAREA') v = String(fieldValue(el));
    return {
      field: fieldKindOf(el), focused: deepActive(document) === el, frame: ownerDoc(el) !== document,
      empty: v != null ? v === '' : !!editor && !squash(textContent(editor)),
      combobox: roleOf(el) === 'combobox' || hasAttr(el, 'aria-autocomplete') || hasAttr(el, 'list'),
      password: isPassword(el), dragSource: !!closest(el, '[draggable="true"]'),
      file: t === 'INPUT' && low(attr(el, 'type')) === 'file'
    };
  };
  // Whether a hit at a point of the element's own document is the element's: inside it, inside one of its labels,
  // or (for a label) inside the control it names.
  var hitIsOwn = function (el, hit) {
    if (!hit) return false;
    if (inside(el, hit)) return true;
    var labels = null;
    try { labels = el.labels; } catch (e) {}
    if (labels) { for (var i = 0; i < labels.length; i++) { if (inside(labels[i], hit)) return true; } }
    if (tag(el) === 'LABEL') { var c = labelControl(el); if (c && inside(c, hit)) return true; }
    return false;
  };
  // Where a trusted press aims on an element: the centre of the largest part of its box that is on screen and
  // shows the element itself (a grid of hit tests, then the largest rectangle of cells that hit it), in the
  // element's own document. Its box's centre when no part shows (the cover check then says what covers it).
  var aimAt = function (el, r) {
    var win = ownerDoc(el).defaultView || W, doc = ownerDoc(el);
    var left = mathMax(r.left, 0), top = mathMax(r.top, 0);
    var right = mathMin(r.right, win.innerWidth), bottom = mathMin(r.bottom, win.innerHeight);
    var fallback = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    if (right - left < 1 || bottom - top < 1) return fallback;
    var cols = mathMax(1, mathMin(24, Math.ceil((right - left) / 8))), rows = mathMax(1, mathMin(12, Math.ceil((bottom - top) / 8)));
    var cw = (right - left) / cols, ch = (bottom - top) / rows, heights = [], best = null;
    for (var c = 0; c < cols; c++) heights.push(0);
    for (var row = 0; row < rows; row++) {
      for (var col = 0; col < cols; col++) {
        var own = hitIsOwn(el, hitAt(doc, left + (col + 0.5) * cw, top + (row + 0.5) * ch));
        heights[col] = own ? heights[col] + 1 : 0;
      }
      // The largest rectangle of own cells ending at this row: for each column, as wide as its height allows.
      for (var from = 0; from < cols; from++) {
        var h = heights[from];
        for (var to = from; to < cols && h > 0; to++) {
          h = mathMin(h, heights[to]);
          var area = h * (to - from + 1);
          if (h > 0 && (!best || area > best.area)) best = { area: area, c0: from, c1: to, r0: row - h + 1, r1: row };
        }
      }
    }
    if (!best) return fallback;
    return { x: left + (best.c0 + best.c1 + 1) / 2 * cw, y: top + (best.r0 + best.r1 + 1) / 2 * ch };
  };
  var pointEl = null;
  // The engine's own menu stays shut after a trusted right click that the page left alone.
  var quietMenu = function (el) {
    var win = ownerDoc(el).defaultView || W, until = Date.now() + 3000;
    var once = function (e) {
      removeListener(win, 'contextmenu', once, false);
      if (Date.now() <= until && !e.defaultPrevented) preventDefault(e);
    };
    addListener(win, 'contextmenu', once, false);
    setTimer(function () { removeListener(win, 'contextmenu', once, false); }, 3000);
  };
  ops.point = function (a) {
    var el, p, answer, vw = W.innerWidth, vh = W.innerHeight;
    var named = a.ref || a.selector || a.text || a.role;
    if (!named && a.at && typeof a.at === 'object') {
      var x = Number(a.at.x), y = Number(a.at.y);
      if (!isFinite(x) || !isFinite(y)) throw new Error('at is {x, y}: CSS px of the visible page');
      if (x < 0 || y < 0 || x >= vw || y >= vh) {
        throw new Error('(' + x + ', ' + y + ') is outside the visible page (' + vw + ' × ' + vh + ' CSS px) — scroll first, or take a new screenshot');
      }
      el = hitDeep(x, y);
      if (!el) throw new Error('nothing at (' + x + ', ' + y + ')');
      p = { x: x, y: y };
      var ft = tag(el);
      answer = { x: x, y: y, at: true, target: describe(el) + ' at (' + mathRound(x) + ', ' + mathRound(y) + ')',
        field: fieldKindOf(el), focused: false, frame: ownerDoc(el) !== document || ft === 'IFRAME' || ft === 'FRAME',
        empty: facts(el).empty, combobox: facts(el).combobox, password: isPassword(el), dragSource: false, file: false };
    } else {
      el = target(a);
      // The roads agree on what can be pressed: what the in-page road calls not visible, a trusted press does not
      // reach through either (a checkbox or radio button is pressed where its label shows it).
      var ty = tag(el) === 'INPUT' ? low(attr(el, 'type')) : '';
      if (a.force !== true && !shown(el) && ty !== 'checkbox' && ty !== 'radio') throw new Error(notVisible(el));
      var sel = tag(el) === 'OPTION' ? closest(el, 'select') : null;
      if (a.force !== true && sel) {
        var way = optionWay(el, sel);
        throw new Error(describe(el) + ' is an option of ' + describe(sel) + ', which a press on the page cannot pick — ' + way);
      }
      if (a.scroll !== false) scrollIn(el);
      var r = rectOf(el);
      if (!r.width && !r.height) throw new Error(describe(el) + ' has no box on the page (hidden) — take a new snapshot');
      if (a.force !== true && (disabled(el) || closest(el, '[aria-disabled="true"]'))) throw new Error(describe(el) + ' is disabled');
      var pos = a.pos || a.position, placed = pos && typeof pos === 'object';
      var own = placed ? { x: r.left + Number(pos.x), y: r.top + Number(pos.y) } : aimAt(el, r);
      p = topPoint(el, own);
      if (!p || !(p.x >= 0 && p.y >= 0 && p.x < vw && p.y < vh)) throw new Error(describe(el) + ' is outside the visible part of the page — scroll to it first');
      var hit = hitDeep(p.x, p.y), cover = hit && !hitIsOwn(el, hit) ? hit : null;
      if (a.force !== true && clippedWhy(el)) throw new Error(clippedWhy(el));
      if (cover && a.force !== true) {
        throw new Error(describe(el) + ' is covered by ' + describe(cover) + ' at that point — close or move it first, or pass force: true');
      }
      answer = facts(el);
      answer.x = p.x; answer.y = p.y; answer.target = describe(el);
      if (cover) answer.covered = describe(cover);
      var link = closest(el, 'a[href]');
      if (a.scope && link && !hasAttr(link, 'download')) {
        var abs = String(hrefOf(link));
        if (/^https?:/i.test(abs) && !inScope(abs, a.scope)) answer.outLink = abs;
      }
    }
    if (a.button === 'right') quietMenu(el);
    if (a.button != null) {
      trusted = { down: 0, up: 0, click: 0, move: 0, downEl: null, upEl: null };
      trustedDrags = { start: 0, over: 0, end: 0, drop: 0 };
    }
    pointEl = el;
    if (a.show === false) return answer;
    // The drawn cursor keeps its place near the start of a large element; the press goes to `p`.
    return showAt(el, ownerDoc(el) === document && (answer.at || placed) ? p : null).then(function () { return answer; });
  };
