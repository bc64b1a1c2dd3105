  // ---- Marks over a screenshot ----
  // Each interactive element in view gets a red box and its ref, drawn in the agent cursor's overlay (the page
  // cannot reach into it), until the host takes its picture and asks for the marks to go.
  var createTextNode = uncurry(DP.createTextNode);
  var marking = null;  // {layer, hidCursor, ownOverlay, hostDisplay}
  var MARK_LIMIT = 300;
  var unmark = function () {
    if (!marking) return;
    var m = marking;
    marking = null;
    try { removeNode(m.layer); } catch (e) {}
    if (!overlay) return;
    if (m.ownOverlay) { try { removeNode(overlay.host); } catch (e) {} overlay = null; return; }
    try {
      if (m.hidCursor) svgStyleProp(overlay.cursor).display = '';
      styleProp(overlay.host).display = m.hostDisplay;
    } catch (e) {}
  };
  // The element's box in the top viewport, through the same-origin frames it is in; null where a frame does
  // not show it.
  var topBox = function (el) {
    var r = rectOf(el);
    var p = ownerDoc(el) === document ? { x: r.left, y: r.top } : topPoint(el, { x: r.left, y: r.top });
    if (!p) return null;
    return { x: p.x, y: p.y, w: r.width, h: r.height };
  };
  ops.annotate = function (a) {
    if (a && a.show === false) { unmark(); return { ok: true }; }
    unmark();
    var prefix = a && typeof a.prefix === 'string' && /^f\d+$/.test(a.prefix) ? a.prefix : '';
    var own = !(overlay && isConnected(overlay.host));
    var o = ui(), cursor = svgStyleProp(o.cursor), hs = styleProp(o.host);
    marking = { layer: createEl(document, 'div'), hidCursor: cursor.display !== 'none', ownOverlay: own, hostDisplay: hs.display };
    cursor.display = 'none';
    hs.display = '';
    appendChild(o.root, marking.layer);
    collectOrphans();
    var vw = W.innerWidth, vh = W.innerHeight, marked = [], out = [], labels = [];
    var els = deepAll(CLICKABLE_SEL);
    for (var i = 0; i < els.length && out.length < MARK_LIMIT; i++) {
      var el = els[i];
      if (SKIP_TAG[tag(el)] || !shown(el)) continue;
      var role = roleOf(el);
      if (!INTERACTIVE[role] && !(!role && clickableGeneric(el, styleOf(el), 'auto'))) continue;
      var inside = false;
      for (var k = 0; k < marked.length && !inside; k++) inside = ownerDoc(marked[k]) === ownerDoc(el) && contains(marked[k], el);
      if (inside) continue;
      var b = topBox(el);
      if (!b || !(b.w > 0 && b.h > 0) || b.x + b.w <= 0 || b.y + b.h <= 0 || b.x >= vw || b.y >= vh) continue;
      marked.push(el);
      var ref = liveRef(el) || refFor(el, role || 'generic');
      var text = prefix + ref, lw = 6 * text.length + 6;
      // The label sits in the box's top-left corner, or its top-right one when another label has the first.
      var lx = b.x, ly = b.y;
      var taken = function (x, y) {
        for (var j = 0; j < labels.length; j++) {
          var l = labels[j];
          if (x < l.x + l.w && l.x < x + lw && y < l.y + 12 && l.y < y + 12) return true;
        }
        return false;
      };
      if (taken(lx, ly) && !taken(b.x + b.w - lw, ly)) lx = b.x + b.w - lw;
      labels.push({ x: lx, y: ly, w: lw });
      var box = createEl(document, 'div');
      setAttr(box, 'style', 'position:fixed;box-sizing:border-box;border:1.5px solid #e5484d;left:' + b.x + 'px;top:' + b.y +
        'px;width:' + b.w + 'px;height:' + b.h + 'px');
      var label = createEl(document, 'div');
      setAttr(label, 'style', 'position:fixed;left:' + lx + 'px;top:' + ly + 'px;height:12px;line-height:12px;padding:0 3px;' +
        'background:rgba(229,72,77,.88);color:#fff;font:bold 9px sans-serif;white-space:nowrap');
      appendChild(label, createTextNode(document, text));
      appendChild(marking.layer, box);
      appendChild(marking.layer, label);
      out.push({ ref: text, role: role || 'generic', name: clip(keyOf(el, role || 'generic'), 60),
        box: [mathRound(b.x), mathRound(b.y), mathRound(b.w), mathRound(b.h)] });
    }
    // Frames of another site in view draw their own marks when the host asks them: they are named here.
    var frames = [];
    for (var f = 0; f < els.length && frames.length < 12; f++) {
      var fe = els[f], ft = tag(fe);
      if ((ft !== 'IFRAME' && ft !== 'FRAME') || frameDoc(fe) || !shown(fe)) continue;
      var fb = topBox(fe);
      if (!fb || !(fb.w > 0 && fb.h > 0) || fb.x + fb.w <= 0 || fb.y + fb.h <= 0 || fb.x >= vw || fb.y >= vh) continue;
      frames.push({ ref: liveRef(fe) || refFor(fe, roleOf(fe) || 'iframe'), probe: probeFrame(fe), src: clip(attr(fe, 'src') || '', 500) });
    }
    var answer = { marks: out, viewport: [vw, vh], frames: frames };
    // The marks are on screen once the engine has drawn them: the host's picture comes after this answer.
    return nextFrame().then(nextFrame).then(function () { return answer; });
  };

