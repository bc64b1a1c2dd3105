  // A point of a frame's own viewport as a point of this document's viewport, for trusted input that lands in a
  // frame of another site: the frame's origin plus the point, where the frame shows it uncovered.
  ops.framePoint = function (a) {
    collectOrphans();
    var fe = byRef(String(a.ref)), t = tag(fe);
    if (t !== 'IFRAME' && t !== 'FRAME') throw new Error(describe(fe) + ' is not a frame');
    var x = Number(a.x), y = Number(a.y);
    if (!isFinite(x) || !isFinite(y)) throw new Error('x and y are CSS px of the frame');
    var place = function () {
      var r = rectOf(fe), o = frameOrigin(fe), p = { x: o.x + x, y: o.y + y };
      if (p.x < r.left || p.y < r.top || p.x >= r.right || p.y >= r.bottom) {
        throw new Error('the element is outside the visible part of ' + describe(fe) + ' — scroll to it first');
      }
      return topPoint(fe, p);
    };
    var shows = function (p) { return !!p && p.x >= 0 && p.y >= 0 && p.x < W.innerWidth && p.y < W.innerHeight; };
    var p = place();
    if (!shows(p)) {
      if (a.noScroll === true) throw new Error(describe(fe) + ' is outside the visible part of the page');
      scrollIn(fe);
      p = place();
      if (!shows(p)) throw new Error(describe(fe) + ' is outside the visible part of the page — scroll to it first');
    }
    var hit = hitDeep(p.x, p.y);
    if (hit && hit !== fe && !inside(fe, hit) && a.force !== true) {
      throw new Error(describe(fe) + ' is covered by ' + describe(hit) + ' at that point — close or move it first, or pass force: true');
    }
    return { x: p.x, y: p.y };
  };
  // Where a frame's own viewport sits in this document's top viewport: its origin, and the part of the viewport
  // the iframe shows ([left, top, width, height]), for marks a frame of another site drew in its own viewport.
  ops.frameOrigin = function (a) {
    collectOrphans();
    var fe = byRef(String(a.ref)), t = tag(fe);
    if (t !== 'IFRAME' && t !== 'FRAME') throw new Error(describe(fe) + ' is not a frame');
    var r = rectOf(fe), o = frameOrigin(fe);
    var s = ownerDoc(fe) === document ? { x: 0, y: 0 } : topPoint(fe, { x: 0, y: 0 });
    if (!s) throw new Error(describe(fe) + ' is outside the visible part of the page');
    var l = mathMax(r.left + s.x, 0), tp = mathMax(r.top + s.y, 0);
    var rt = mathMin(r.right + s.x, W.innerWidth), bt = mathMin(r.bottom + s.y, W.innerHeight);
    return { x: o.x + s.x, y: o.y + s.y, clip: [l, tp, mathMax(rt - l, 0), mathMax(bt - tp, 0)] };
  };
