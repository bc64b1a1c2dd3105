  // ---- Drag, drop and files ----
  var centerOf = function (el) {
    var r = rectOf(el);
    return { x: r.left + mathMin(r.width / 2, 40), y: r.top + mathMin(r.height / 2, 20) };
  };
  var dragEvent = function (el, type, dt, p) {
    var win = ownerDoc(el).defaultView || W, init = { bubbles: true, cancelable: true, composed: true, clientX: p.x, clientY: p.y, dataTransfer: dt };
    var ev;
    try { ev = new win.DragEvent(type, init); } catch (e) {
      ev = new win.MouseEvent(type, init);
      try { Object.defineProperty(ev, 'dataTransfer', { value: dt }); } catch (x) {}
    }
    return dispatch(el, ev);
  };
  var b64File = function (rec, win) {
    var bin = win.atob(String(rec.b64 || '')), bytes = new win.Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return new win.File([bytes], String(rec.name), { type: rec.type || '', lastModified: rec.modified || Date.now() });
  };
  var transfer = function (records, data, html, win) {
    var dt = new win.DataTransfer();
    (records || []).forEach(function (r) { dt.items.add(b64File(r, win)); });
    if (data != null) dt.setData('text/plain', String(data));
    if (html != null) dt.setData('text/html', String(html));
    return dt;
  };
  var accepts = function (input, rec) {
    var parts = String(attr(input, 'accept') || '').split(',').map(function (p) { return p.trim().toLowerCase(); }).filter(Boolean);
    if (!parts.length) return true;
    var name = low(rec.name), type = low(rec.type);
    return parts.some(function (p) {
      if (p.charAt(0) === '.') return name.slice(-p.length) === p;
      if (p.slice(-2) === '/*') return type.indexOf(p.slice(0, -1)) === 0;
      return type === p;
    });
  };
  // The words of each child of a list, in order: what a reorder changes where the page shows it.
  var orderOf = function (list) {
    if (!list) return null;
    return [].slice.call(childrenOf(list)).map(function (c) { return clip(renderedText(c, 200).replace(/\s+/g, ' ').trim(), 80); });
  };
  var DRAG_STEPS = 5, DRAG_TICK_MS = 30, DRAG_REST_MS = 60;
  // A drag as a hand makes it: the press, a pause, the pick-up, moves over several ticks with a dragover at each,
  // a rest over the target, then the drop and the release. Pages that pick an item up on the tick after
  // dragstart, or reorder as the pointer passes, see each step in its own tick. `dropped` is true only when the
  // target accepted the drag and the page took the drop: cancelled it, as a drop handler does, or changed what it
  // shows.
  ops.dnd = function (a) {
    var from = target(a.from || {});
    var to = a.to ? target(a.to) : hitAt(document, Number(a.x), Number(a.y));
    if (!to) throw new Error('nothing at the drop point');
    var dt = new (ownerDoc(from).defaultView || W).DataTransfer();
    var start = centerOf(from), end = a.to ? centerOf(to) : { x: Number(a.x), y: Number(a.y) };
    var list = parentEl(from), before = orderOf(list), over = null, accepted = false;
    var release = function () { mouse(to, 'pointerup', end); mouse(to, 'mouseup', end); };
    var moveTo = function (p, el) {
      if (el !== over) {
        if (over) dragEvent(over, 'dragleave', dt, p);
        dragEvent(el, 'dragenter', dt, p);
        over = el;
      }
      accepted = !dragEvent(el, 'dragover', dt, p);
    };
    mouse(from, 'pointerdown', start);
    mouse(from, 'mousedown', start);
    return pause(DRAG_TICK_MS).then(function () {
      if (!dragEvent(from, 'dragstart', dt, start)) {
        release();
        return { dropped: false, why: 'the page cancelled the drag' };
      }
      var chain = pause(DRAG_TICK_MS);
      for (var i = 1; i <= DRAG_STEPS; i++) {
        chain = chain.then((function (k) {
          return function () {
            var p = { x: start.x + (end.x - start.x) * k / DRAG_STEPS, y: start.y + (end.y - start.y) * k / DRAG_STEPS };
            moveTo(p, k === DRAG_STEPS ? to : (hitAt(document, p.x, p.y) || to));
            return pause(DRAG_TICK_MS);
          };
        })(i));
      }
      return chain.then(function () {
        moveTo(end, to);
        return pause(DRAG_REST_MS);
      }).then(function () {
        moveTo(end, to);
        // What the page does with the drop shows in its document (an item moved, a title or a note written).
        var changed = false, watch = null;
        try {
          watch = new MutationObs(function () { changed = true; });
          watch.observe(ownerDoc(to), { childList: true, subtree: true, characterData: true, attributes: true });
        } catch (e) { watch = null; }
        var taken = accepted && !dragEvent(to, 'drop', dt, end);
        dragEvent(from, 'dragend', dt, end);
        release();
        return pause(DRAG_REST_MS).then(function () {
          if (watch) { try { if (watch.takeRecords().length) changed = true; watch.disconnect(); } catch (e) {} }
          var after = orderOf(list);
          var moved = !!before && !!after && stringify(before) !== stringify(after);
          var answer = { dropped: accepted && (taken || moved || changed), from: describe(from), to: describe(to) };
          if (moved) answer.order = after;
          if (!answer.dropped) {
            answer.why = accepted ? 'the page did not take the drop (nothing it shows changed)'
              : 'the target did not accept the drag (no dragover handler cancelled it)';
          }
          return answer;
        });
      });
    });
  };
  ops.setFiles = function (a) {
    var el = target(a);
    if (tag(el) !== 'INPUT' || low(attr(el, 'type')) !== 'file') {
      throw new Error(describe(el) + ' is not a file input — pass the <input type=file> or the button that opens the file chooser');
    }
    var records = Array.isArray(a.files) ? a.files : [];
    if (records.length > 1 && !hasAttr(el, 'multiple')) throw new Error('this file input takes one file (got ' + records.length + ')');
    var win = ownerDoc(el).defaultView || W;
    el.files = transfer(records, null, null, win).files;
    dispatch(el, new win.Event('input', { bubbles: true, composed: true }));
    dispatch(el, new win.Event('change', { bubbles: true }));
    var names = Array.prototype.map.call(el.files, function (f) { return f.name; });
    return { files: names, notAccepted: records.filter(function (r) { return !accepts(el, r); }).map(function (r) { return r.name; }), target: describe(el) };
  };
  ops.drop = function (a) {
    var el = target(a);
    if ((a.data != null || a.html != null) && isPassword(el)) throw passwordRefused(el);
    var win = ownerDoc(el).defaultView || W, dt = transfer(a.files, a.data, a.html, win), p = centerOf(el);
    dragEvent(el, 'dragenter', dt, p);
    var accepted = !dragEvent(el, 'dragover', dt, p);
    if (accepted) dragEvent(el, 'drop', dt, p);
    var answer = { dropped: accepted, target: describe(el) };
    if (!accepted) answer.why = 'the element did not accept the drag (no dragover handler cancelled it)';
    return answer;
  };

