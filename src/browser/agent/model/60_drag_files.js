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
  ops.dnd = function (a) {
    var from = target(a.from || {});
    var to = a.to ? target(a.to) : hitAt(document, Number(a.x), Number(a.y));
    if (!to) throw new Error('nothing at the drop point');
    var dt = new (ownerDoc(from).defaultView || W).DataTransfer();
    var start = centerOf(from), end = a.to ? centerOf(to) : { x: Number(a.x), y: Number(a.y) };
    // A drag begins with a press, as a person's does: lists that pick an item up on the press see it first. The
    // release comes after the drag has ended.
    mouse(from, 'pointerdown', start);
    mouse(from, 'mousedown', start);
    var release = function () { mouse(to, 'pointerup', end); mouse(to, 'mouseup', end); };
    if (!dragEvent(from, 'dragstart', dt, start)) {
      release();
      return { dropped: false, why: 'the page cancelled the drag' };
    }
    dragEvent(to, 'dragenter', dt, end);
    var accepted = !dragEvent(to, 'dragover', dt, end);
    if (accepted) dragEvent(to, 'drop', dt, end);
    dragEvent(from, 'dragend', dt, end);
    release();
    return { dropped: accepted, from: describe(from), to: describe(to) };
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

