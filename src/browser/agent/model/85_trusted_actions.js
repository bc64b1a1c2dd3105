  ops.ripple = function (a) {
    ripple({ x: Number(a.x), y: Number(a.y) });
    if (pointEl) { try { refresh(pointEl); } catch (e) {} }
    pointEl = null;
    return { ok: true, pressed: pressedNow() };
  };
  // A check with trusted input: whether the box already is as wanted, else the element a click should hit.
  ops.checkPlan = function (a) {
    var el = checkableOf(a);
    var on = checkedNow(el);
    var clickTarget = checkClickTarget(el);
    return { checked: describe(el), on: !!on, clickRef: liveRef(clickTarget) || refFor(clickTarget, roleOf(clickTarget) || 'generic') };
  };
  ops.pressedState = function () {
    var f = deepActive(document);
    return { pressed: pressedNow(), focused: f ? describe(f) : null };
  };
  // Typing with trusted keys: the field is found and checked as for in-page typing, focused, and what it
  // holds selected when it is to be replaced; the host then types and reads back with typeEnd.
  ops.typeStart = function (a) {
    var found = typingField(a);
    if (found.el === undefined) return found;
    var el = found.el, editor = found.editor, field = found.field;
    return showAt(field).then(function (p) {
      var clear = a.clear !== false;
      try { focusEl(field, { preventScroll: true }); } catch (e) {}
      if (editor) {
        var doc = ownerDoc(editor), win = doc.defaultView || W, sel = win.getSelection ? win.getSelection() : null;
        if (sel) {
          var range = doc.createRange();
          range.selectNodeContents(editor);
          if (!clear) range.collapse(false);
          sel.removeAllRanges();
          sel.addRange(range);
        }
      } else {
        try {
          if (clear) el.setSelectionRange(0, String(fieldValue(el)).length);
          else el.setSelectionRange(String(fieldValue(el)).length, String(fieldValue(el)).length);
        } catch (e) { if (clear) { try { el.select(); } catch (e2) {} } }
      }
      ripple(p);
      var started = { typed: describe(field), password: isPassword(el), focused: deepActive(document) === field || deepActive(document) === el };
      if (found.insteadOf) started.insteadOf = found.insteadOf;
      return started;
    });
  };
  ops.typeEnd = function (a) {
    var el = deepActive(document);
    if (!el) return { matched: false, value: '' };
    var editor = editorOf(el), field = editor || el;
    var now = editor ? (innerText(editor) != null ? innerText(editor) : textContent(editor)) : fieldValue(el);
    var text = a.value == null ? '' : String(a.value), typed = squash(text), held = squash(now);
    var matched = a.clear !== false ? typed === held : (!typed || held.slice(-typed.length) === typed);
    if (a.final === true) { noteEdit(field); refresh(el); }
    return { typed: describe(field), matched: matched, value: isPassword(el) ? '(password)' : clip(now, 500) };
  };
  // Keys pressed with trusted input: the target is focused first; a key that types text into a password field
  // is refused outside clean sessions before any key goes out.
  ops.pressStart = function (a) {
    var named = a.ref != null || a.selector != null || (a.text != null && a.text !== '') || a.role != null, start = null;
    if (named) { start = target(a); actionable(start, a.force === true); try { focusEl(start); } catch (e) {} }
    var el = deepActive(document) || document.body;
    if (tag(el) === 'IFRAME' || tag(el) === 'FRAME') return { inFrame: liveRef(el) || refFor(el, 'iframe') };
    var keys = Array.isArray(a.keys) ? a.keys : [a.key];
    if (isPassword(el) && a.passwordOk !== true && keys.some(typesText)) throw passwordRefused(el);
    if (!start) return { ok: true };
    // Whether the element took the focus (a frame of another site gives it only after the user acted in it).
    return { ok: true, focused: inside(start, el), field: !!fieldKindOf(start), target: describe(start) };
  };
  // The wheel: where it goes (the scroller under the point) and that scroller's position before and after.
  var wheelScroller = null;
  var wheelScrollable = function (el) {
    var cs = styleOf(el);
    if (!cs) return false;
    var over = /(auto|scroll|overlay)/;
    return (over.test(cs.overflowY) || over.test(cs.overflowX) || over.test(cs.overflow)) &&
      (el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1);
  };
  var wheelPos = function (s) {
    var page = s === document.scrollingElement;
    var y = page ? W.scrollY : s.scrollTop, x = page ? W.scrollX : s.scrollLeft;
    var range = page ? s.scrollHeight - W.innerHeight : s.scrollHeight - s.clientHeight;
    return { x: mathRound(x), y: mathRound(y), atEnd: y >= range - 1, atStart: y <= 0 };
  };
  ops.scrollStart = function (a) {
    var el = (a.ref || a.selector || a.text || a.role) ? target(a) : null, p;
    var vw = W.innerWidth, vh = W.innerHeight;
    if (el) {
      var r = rectOf(el);
      if (r.bottom < 0 || r.top > vh || r.right < 0 || r.left > vw) { try { el.scrollIntoView({ block: 'nearest', inline: 'nearest' }); } catch (e) {} r = rectOf(el); }
      p = { x: r.left + r.width / 2, y: r.top + mathMin(r.height / 2, 200) };
      p.x = mathMin(mathMax(p.x, 1), vw - 2); p.y = mathMin(mathMax(p.y, 1), vh - 2);
    } else {
      p = { x: vw / 2, y: vh / 2 };
    }
    var s = null;
    for (var n = hitAt(document, p.x, p.y) || el || document.body; n; n = parentEl(n) || (rootOf(n) && rootOf(n).host) || null) {
      if (n === document.documentElement || n === document.body) break;
      if (wheelScrollable(n)) { s = n; break; }
    }
    wheelScroller = s || document.scrollingElement;
    trustedWheels = 0; wheelFrames = 0;
    return { x: p.x, y: p.y, before: wheelPos(wheelScroller), scroller: s ? (liveRef(s) || refFor(s, roleOf(s) || 'generic')) : null };
  };
  ops.scrollEnd = function () {
    var s = wheelScroller || document.scrollingElement;
    var pos = wheelPos(s);
    if (s === document.scrollingElement) pos.scrollY = mathRound(W.scrollY);
    pos.wheels = trustedWheels; pos.wheelFrames = wheelFrames;
    return pos;
  };

