  // ---- What the page made of a trusted key ----
  // Between sending a key and the next one the host asks whether the page saw it, whether a handler took it
  // and whether the engine edited, so that each key edits once. The record is taken before the page's own
  // handlers run (capture phase on the window, heard from the document's start).
  var evKey = getter(KeyboardEv.prototype, 'key'), evShift = getter(KeyboardEv.prototype, 'shiftKey');
  var evPrevented = getter(Ev.prototype, 'defaultPrevented');
  var inputTypeOf = InputEv ? getter(InputEv.prototype, 'inputType') : function () { return ''; };
  var selStart = getter(HTMLInputElement.prototype, 'selectionStart'), selEnd = getter(HTMLInputElement.prototype, 'selectionEnd');
  var areaSelStart = getter(HTMLTextAreaElement.prototype, 'selectionStart'), areaSelEnd = getter(HTMLTextAreaElement.prototype, 'selectionEnd');
  var nodeNumbers = new WeakMapC(), nodeSeq = 0;
  var nodeNumber = function (n) {
    if (!n) return 0;
    var k = nodeNumbers.get(n);
    if (!k) { k = ++nodeSeq; nodeNumbers.set(n, k); }
    return k;
  };
  var selectionSignature = function () {
    var el = deepActive(document), head = nodeNumber(el) + ':', t = el ? tag(el) : '';
    var start = null, end = null;
    try {
      if (t === 'INPUT') { start = selStart(el); end = selEnd(el); }
      else if (t === 'TEXTAREA') { start = areaSelStart(el); end = areaSelEnd(el); }
    } catch (e) { start = null; }
    if (start != null) return head + start + ':' + end + ':' + String(fieldValue(el)).length;
    var doc = el ? ownerDoc(el) : document, win = doc.defaultView || W, sel = win.getSelection ? win.getSelection() : null;
    if (!sel || !sel.rangeCount) return head + '-';
    return head + [nodeNumber(sel.anchorNode), sel.anchorOffset, nodeNumber(sel.focusNode), sel.focusOffset].join(':');
  };
  var lastKey = null, lineBreakWanted = false, trustedPastes = 0;
  var onTrustedKey = function (e) {
    if (!isTrustedOf(e)) return;
    var type = e.type;
    if (type === 'keydown') {
      lastKey = { down: e, press: null, input: false, sel: selectionSignature(), read: false,
        lineBreak: lineBreakWanted && evKey(e) === 'Enter' && evShift(e) };
      lineBreakWanted = false;
    } else if (type === 'keypress') {
      if (lastKey) lastKey.press = e;
    } else if (type === 'beforeinput') {
      if (lastKey && lastKey.lineBreak && inputTypeOf(e) === 'insertParagraph') { preventDefault(e); stopNow(e); return; }
      if (lastKey) lastKey.input = true;
    } else if (type === 'input') {
      if (lastKey) lastKey.input = true;
    } else if (type === 'paste') {
      trustedPastes++;
    }
  };
  ['keydown', 'keypress', 'beforeinput', 'input', 'paste'].forEach(function (t) { listenFromStart(t, onTrustedKey, true); });
  var focusedIsFrame = function () {
    var f = activeOf(document), t = f ? tag(f) : '';
    return t === 'IFRAME' || t === 'FRAME';
  };
  ops.keyState = function (a) {
    var key = a && a.key != null ? String(a.key) : null, again = !!a && a.again === true && !!lastKey && lastKey.read;
    if (!again && (!lastKey || lastKey.read || (key !== null && evKey(lastKey.down) !== key))) return { seen: false, frame: focusedIsFrame() };
    lastKey.read = true;
    var f = deepActive(document);
    return { seen: true, taken: evPrevented(lastKey.down) || (!!lastKey.press && evPrevented(lastKey.press)),
      edited: lastKey.input || selectionSignature() !== lastKey.sel, singleLine: !!f && fieldKindOf(f) === 'input', frame: focusedIsFrame() };
  };
  ops.expectLineBreak = function () { lineBreakWanted = true; return true; };
  // Whether all the focused field holds is selected, as a key typed now replaces it; null where the field has
  // no selection to read.
  var wholeSelected = function (el) {
    var t = tag(el);
    try {
      if (t === 'INPUT') return selStart(el) === 0 && selEnd(el) === String(fieldValue(el)).length;
      if (t === 'TEXTAREA') return areaSelStart(el) === 0 && areaSelEnd(el) === String(fieldValue(el)).length;
    } catch (e) { return null; }
    var root = editorOf(el), doc = ownerDoc(el), win = doc.defaultView || W, sel = win.getSelection ? win.getSelection() : null;
    if (!root || !sel || !sel.rangeCount) return null;
    return squash(String(sel.toString())) === squash(textContent(root));
  };
  ops.focusInfo = function () {
    var el = activeOf(document);
    for (var i = 0; el && i < 20; i++) { var sr = shadowOf(el); if (sr && sr.activeElement) el = sr.activeElement; else break; }
    var t = el ? tag(el) : '', frame = t === 'IFRAME' || t === 'FRAME';
    var probe = frame ? deepActive(document) : el, pw = !!probe && isPassword(probe);
    var body = !el || el === document.body || el === document.documentElement;
    var field = !el ? null : t === 'TEXTAREA' ? 'textarea' : (t === 'INPUT' && fieldKindOf(el) === 'input') ? 'input' : editorOf(el) ? 'editable' : null;
    var empty = false;
    if (t === 'INPUT' || t === 'TEXTAREA') empty = String(fieldValue(el)) === '';
    else if (el && editorOf(el)) {
      var root = editorOf(el);
      for (var up = parentEl(root); up; up = parentEl(up)) { if (editorOf(up)) root = editorOf(up); else break; }
      empty = !squash(textContent(root));
    }
    var out = { field: field, target: pw ? describe(probe) : body ? null : describe(el), frame: frame,
      combobox: !!el && !body && (roleOf(el) === 'combobox' || hasAttr(el, 'aria-autocomplete') || hasAttr(el, 'list')),
      password: pw, empty: empty, selectedAll: field ? wholeSelected(el) : null };
    // The focus is in a frame of another site, which answers for its own document.
    var pt = probe ? tag(probe) : '';
    if ((pt === 'IFRAME' || pt === 'FRAME') && !frameDoc(probe)) out.into = liveRef(probe) || refFor(probe, 'iframe');
    return out;
  };
  ops.pastes = function () { return { n: trustedPastes }; };

