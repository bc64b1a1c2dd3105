  // ---- Keys ----
  var KEYCODE = { Backspace: 8, Tab: 9, Enter: 13, Shift: 16, Control: 17, Alt: 18, Pause: 19, CapsLock: 20, Escape: 27, ' ': 32,
    Space: 32, PageUp: 33, PageDown: 34, End: 35, Home: 36, ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40, Insert: 45,
    Delete: 46, Meta: 91, F1: 112, F2: 113, F3: 114, F4: 115, F5: 116, F6: 117, F7: 118, F8: 119, F9: 120, F10: 121, F11: 122, F12: 123 };
  var keyInit = function (key) {
    if (key === 'Space') key = ' ';
    var code;
    if (key.length === 1) code = /[a-z]/i.test(key) ? 'Key' + key.toUpperCase() : /[0-9]/.test(key) ? 'Digit' + key : key === ' ' ? 'Space' : '';
    else code = key;
    var kc = KEYCODE[key] || (key.length === 1 ? key.toUpperCase().charCodeAt(0) : 0);
    return { key: key, code: code, keyCode: kc };
  };
  var isTextField = function (el) {
    var t = tag(el);
    return t === 'TEXTAREA' || (t === 'INPUT' && /^(text|search|email|url|tel|password|number|)$/.test(low(attr(el, 'type') || '')));
  };
  var nativeSetter = function (el) {
    var t = tag(el);
    return t === 'TEXTAREA' ? setAreaValue : t === 'SELECT' ? setSelectValue : setInputValue;
  };
  var fieldValue = function (el) { var t = tag(el); return t === 'TEXTAREA' ? areaValue(el) : t === 'SELECT' ? selectValue(el) : inputValue(el); };
  var setValue = function (el, value) {
    var s = nativeSetter(el);
    if (s) s(el, value); else el.value = value;
    var win = ownerDoc(el).defaultView || W;
    dispatch(el, new win.Event('input', { bubbles: true, composed: true }));
    dispatch(el, new win.Event('change', { bubbles: true }));
  };
  var insertAt = function (el, text) {
    var v = String(fieldValue(el)), s = v.length, e = v.length;
    try { if (typeof el.selectionStart === 'number') { s = el.selectionStart; e = el.selectionEnd; } } catch (x) {}
    setValue(el, v.slice(0, s) + text + v.slice(e));
    try { el.setSelectionRange(s + text.length, s + text.length); } catch (x) {}
  };
  var focusables = function (doc) {
    return Array.prototype.filter.call(qsaDoc(doc, 'a[href],button,input,select,textarea,[tabindex],[contenteditable]'), function (el) {
      if (attr(el, 'tabindex') === '-1' || low(attr(el, 'contenteditable')) === 'false') return false;
      return !disabled(el) && shown(el);
    });
  };
  var execIn = function (el, cmd, value) { try { return ownerDoc(el).execCommand(cmd, false, value); } catch (e) { return false; } };
  var pressOne = function (el, chord) {
    var parts = String(chord).split('+'), key = parts.pop();
    if (key === '' ) { key = '+'; if (parts.length && parts[parts.length - 1] === '') parts.pop(); }
    var m = mods(parts), k = keyInit(key), win = ownerDoc(el).defaultView || W;
    // A key's legacy codes: keydown and keyup give the key's code, keypress the character's (Enter's is 13).
    var charCode = k.key === 'Enter' ? 13 : k.key.length === 1 ? k.key.charCodeAt(0) : 0;
    var codeOf = function (type) { return type === 'keypress' ? charCode : k.keyCode; };
    var send = function (type) {
      var ev = new win.KeyboardEvent(type, { key: k.key, code: k.code, bubbles: true, cancelable: true, composed: true,
        ctrlKey: m.ctrlKey, metaKey: m.metaKey, shiftKey: m.shiftKey, altKey: m.altKey });
      try {
        Object.defineProperty(ev, 'keyCode', { get: function () { return codeOf(type); } });
        Object.defineProperty(ev, 'which', { get: function () { return codeOf(type); } });
        Object.defineProperty(ev, 'charCode', { get: function () { return type === 'keypress' ? charCode : 0; } });
      } catch (e) {}
      // Those getters are this world's own: the page's world gives the codes to its view of the event.
      try {
        dispatch(el, new win.KeyboardEvent('q7keycode', { key: type + ' ' + k.keyCode + ' ' + charCode + ' ' + k.key, composed: true }));
      } catch (e) {}
      return dispatch(el, ev);
    };
    var through = send('keydown');
    var plain = !m.ctrlKey && !m.metaKey && !m.altKey, one = k.key.length === 1, t = tag(el);
    if (through && (one || k.key === 'Enter') && plain) through = send('keypress');
    if (through && plain) {
      var editor = editorOf(el), role = roleOf(el), ro = !!el.readOnly;
      if (k.key === 'Enter' && t === 'INPUT' && formOf(el)) {
        var form = formOf(el);
        if (requestSubmit) requestSubmit(form); else formSubmit(form);
      } else if (((k.key === 'Enter' || k.key === ' ') && (t === 'BUTTON' || /^(button|link|menuitem|tab|option|treeitem|checkbox|radio|switch)$/.test(role || ''))) || (k.key === 'Enter' && t === 'A')) {
        if (!isTextField(el) && !editor) clickEl(el);
      } else if (k.key === 'Tab') {
        var list = focusables(ownerDoc(el));
        if (list.length) {
          var i = list.indexOf(el), next;
          if (i < 0) next = m.shiftKey ? list[list.length - 1] : list[0];
          else next = list[(i + (m.shiftKey ? list.length - 1 : 1)) % list.length];
          try { focusEl(next); } catch (e) {}
        }
      } else if ((k.key === 'Backspace' || k.key === 'Delete') && isTextField(el) && !ro) {
        var v = String(fieldValue(el)), s = v.length, e2 = v.length;
        try { if (typeof el.selectionStart === 'number') { s = el.selectionStart; e2 = el.selectionEnd; } } catch (x) {}
        if (s === e2) { if (k.key === 'Backspace' && s > 0) s--; else if (k.key === 'Delete' && e2 < v.length) e2++; }
        setValue(el, v.slice(0, s) + v.slice(e2));
        try { el.setSelectionRange(s, s); } catch (x) {}
      } else if ((k.key === 'Backspace' || k.key === 'Delete') && editor) {
        execIn(el, k.key === 'Backspace' ? 'delete' : 'forwardDelete');
      } else if (k.key === 'Enter' && t === 'TEXTAREA' && !ro) {
        insertAt(el, '\n');
      } else if (k.key === 'Enter' && editor) {
        execIn(el, m.shiftKey ? 'insertLineBreak' : 'insertParagraph');
      } else if (one && isTextField(el) && !ro) {
        insertAt(el, k.key);
      } else if (one && editor) {
        execIn(el, 'insertText', k.key);
      }
    }
    send('keyup');
    return through;
  };
  var typesText = function (chord) {
    if (typeof chord !== 'string') return false;
    var c = chord.trim(), modPart = '', key;
    if (c === '+') key = '+';
    else if (c.length >= 2 && c.slice(-2) === '++') { key = '+'; modPart = c.slice(0, -2); }
    else { var at = c.lastIndexOf('+'); key = at < 0 ? c : c.slice(at + 1); modPart = at < 0 ? '' : c.slice(0, at); }
    var pieces = modPart.split('+').filter(function (p) { return p !== ''; }).map(function (p) { return p.trim().toLowerCase(); });
    var command = pieces.some(function (p) { return /^(meta|cmd|command|super|\u2318)$/.test(p); });
    var control = pieces.some(function (p) { return /^(control|ctrl|\u2303)$/.test(p); });
    if (command && !control && pieces.length === 1) return key === 'v' || key === 'V';
    return (Array.from(key).length === 1 || low(key) === 'space') && !command && !control;
  };
  var passwordRefused = function (el) {
    return new Error(describe(el) + ' is a password field: q7 does not let agents type passwords (only in clean sessions, for testing) — ask the user to sign in with browser.handoff {message: "Sign in, then press Done"}');
  };
  var squash = function (s) { return String(s == null ? '' : s).replace(/[\s\u00a0\u200b\ufeff]+/g, ''); };
  var noteEdit = function (el) { dispatch(el, new Ev('q7agentedit', { bubbles: false, composed: true })); };
  var editorType = function (editor, text, clear) {
    try { focusEl(editor, { preventScroll: true }); } catch (e) {}
    var doc = ownerDoc(editor), win = doc.defaultView || W, sel = win.getSelection ? win.getSelection() : null, range = null;
    if (sel) {
      range = doc.createRange();
      range.selectNodeContents(editor);
      var first = childrenOf(editor)[0];
      if (!squash(textContent(editor)) && first && /^(P|DIV|LI|UL|OL|H[1-6]|PRE|BLOCKQUOTE|TABLE|SECTION|ARTICLE)$/.test(tag(first))) {
        // An empty editor: the caret goes into its first paragraph. A paragraph with nothing in it has no line
        // for the caret, and the engine would put the text beside it; the line break editors keep there gives
        // it one (the insertion replaces it).
        if (!childNodes(first).length) appendChild(first, createEl(doc, 'br'));
        range.selectNodeContents(first);
        range.collapse(true);
      } else if (!clear) {
        range.collapse(false);
      }
      sel.removeAllRanges();
      sel.addRange(range);
    }
    if (execIn(editor, text ? 'insertText' : 'delete', text || undefined)) return 'execCommand';
    var type = text ? 'insertText' : 'deleteContentBackward';
    var go = dispatch(editor, new win.InputEvent('beforeinput', { bubbles: true, cancelable: true, composed: true, inputType: type, data: text || null }));
    if (go && range) {
      range.deleteContents();
      if (text) { var node = doc.createTextNode(text); range.insertNode(node); range.setStartAfter(node); range.collapse(true); sel.removeAllRanges(); sel.addRange(range); }
    }
    dispatch(editor, new win.InputEvent('input', { bubbles: true, composed: true, inputType: type, data: text || null }));
    return 'events';
  };
  // The field a type action names (or the one in focus), checked and scrolled into view as typing needs it:
  // {el, editor, field}, or {inFrame} when it is a frame, whose own model types.
  var typingField = function (a) {
    var named = a.ref != null || a.selector != null || (a.text != null && a.text !== '') || a.role != null;
    var el = named ? target(a) : deepActive(document);
    if (!el) throw new Error('no field: pass a ref / selector, or click a field first');
    var t = tag(el);
    if (t === 'IFRAME' || t === 'FRAME') return { inFrame: liveRef(el) || refFor(el, 'iframe') };
    var editor = editorOf(el), insteadOf = null;
    if (!editor && t !== 'INPUT' && t !== 'TEXTAREA') throw new Error(describe(el) + ' is not editable');
    if (!editor && named && a.force !== true && !seen(el)) {
      var shownField = widgetFieldFor(el);
      if (shownField) { insteadOf = el; el = shownField; editor = editorOf(el); }
    }
    if (isPassword(el) && a.passwordOk !== true) throw passwordRefused(el);
    var field = editor || el;
    actionable(field, a.force === true);
    if (!editor && el.readOnly) throw new Error(describe(el) + ' is read-only');
    scrollIn(field);
    return { el: el, editor: editor, field: field, insteadOf: insteadOf ? describe(insteadOf) : null };
  };
  // A page that draws its own field (a tag or token box) keeps its original input out of sight and types into
  // the one it shows: the shown field is the one in sight among the nearest ancestors' fields, when there is one.
  var TEXT_FIELD_SEL = 'input:not([type]),input[type=text],input[type=search],input[type=email],input[type=url],' +
    'input[type=tel],input[type=number],textarea,[contenteditable=""],[contenteditable=true],[role=textbox],[role=searchbox]';
  var widgetFieldFor = function (el) {
    for (var p = parentEl(el), up = 0; p && up < 3; p = parentEl(p), up++) {
      var fields = [].slice.call(qsaEl(p, TEXT_FIELD_SEL)).filter(function (f) {
        return f !== el && seen(f) && !disabled(f) && !f.readOnly && !contains(f, el);
      });
      if (fields.length) return fields.length === 1 ? fields[0] : null;
    }
    return null;
  };
  // Watches the page for a change of its content from now; the function it answers settles, two frames later, to
  // whether there was one.
  var pageChanges = function () {
    var seenChange = false, obs = null;
    try {
      obs = new MutationObs(function () { seenChange = true; });
      obs.observe(docElementOf(document), { childList: true, characterData: true, subtree: true });
    } catch (e) { return null; }
    return function () {
      return nextFrame(100).then(function () { return nextFrame(100); }).then(function () {
        if (obs.takeRecords().length) seenChange = true;
        obs.disconnect();
        return seenChange;
      });
    };
  };
  ops.type = function (a) {
    var found = typingField(a);
    if (found.el === undefined) return found;
    var el = found.el, editor = found.editor, field = found.field, password = isPassword(el);
    return showAt(field).then(function () {
      var text = a.value == null ? '' : String(a.value), clear = a.clear !== false, mode;
      if (editor) {
        mode = editorType(editor, text, clear);
      } else {
        try { focusEl(el, { preventScroll: true }); } catch (e) {}
        setValue(el, clear ? text : String(fieldValue(el)) + text);
        mode = 'value';
      }
      noteEdit(field);
      var now = editor ? (innerText(editor) != null ? innerText(editor) : textContent(editor)) : fieldValue(el);
      var typed = squash(text), held = squash(now);
      var matched = clear ? typed === held : (!typed || held.slice(-typed.length) === typed);
      refresh(el);
      var answer = { typed: describe(field), chars: text.length, mode: mode, matched: matched, value: password ? '(password)' : clip(now, 500) };
      if (found.insteadOf) answer.insteadOf = found.insteadOf;
      var wantSubmit = a.submit === true || (typeof a.submit === 'string' && a.submit !== '');
      if (wantSubmit && matched) {
        var chord = a.submit === true ? 'Enter' : a.submit;
        // A field with no form to submit has only the page's own handling of the key: one that left the page as
        // it was (a tag box that takes only keys it saw typed) submitted nothing.
        var watch = editor || (tag(el) === 'INPUT' && formOf(el)) ? null : pageChanges();
        pressOne(deepActive(document) || el, chord);
        answer.submitted = chord;
        if (watch) {
          return watch().then(function (changed) {
            if (changed || squash(fieldValue(el)) !== held) return answer;
            answer.submitted = false;
            answer.hint = 'the page did nothing on ' + chord + ' (it may take only keys it sees typed): type again with mode: "keys"';
            return answer;
          });
        }
      } else if (wantSubmit) {
        answer.submitted = false;
        answer.hint = 'not submitted: the field holds something else than what was typed (the page changed or refused it) — read it back with browser.inspect, fix it, then browser.press Enter';
      } else if (!matched) {
        answer.hint = 'the field holds something else than what was typed (the page changed or refused it): read it back with browser.inspect, or type again';
      }
      return answer;
    });
  };
  ops.press = function (a) {
    var noKey = 'no key: pass key ("Enter", "Meta+Enter") or keys (["ArrowDown","Enter"])';
    // A target named any way an element can be (ref, selector, text, role and name) takes the keys, focused first.
    var named = a.ref != null || a.selector != null || (a.text != null && a.text !== '') || a.role != null;
    var start = null;
    if (named) {
      start = target(a);
      actionable(start, a.force === true);
      if (deepActive(document) !== start) { try { focusEl(start, { preventScroll: true }); } catch (e) {} }
    }
    // The element in focus now (a key may have moved it), or the target when nothing has focus.
    var inFocus = function () {
      var f = deepActive(document);
      if (f && f !== document.body && f !== document.documentElement) return f;
      return start || f || document.body;
    };
    var first = inFocus();
    if (tag(first) === 'IFRAME' || tag(first) === 'FRAME') return { inFrame: liveRef(first) || refFor(first, 'iframe') };
    var keys = Array.isArray(a.keys) ? a.keys : (a.keys != null && a.keys !== '' ? [a.keys] : [a.key]);
    if (a.passwordOk !== true && isPassword(first) && keys.some(function (k) { return typeof k === 'string' && k !== '' && typesText(k); })) {
      throw passwordRefused(first);
    }
    var repeat = mathMin(50, mathMax(1, Number(a.repeat) || 1));
    var pressed = [];
    for (var r = 0; r < repeat; r++) {
      for (var i = 0; i < keys.length; i++) {
        var k = keys[i];
        if (typeof k !== 'string' || k === '') throw new Error(noKey);
        var el = inFocus();
        if (tag(el) === 'IFRAME' || tag(el) === 'FRAME') return { inFrame: liveRef(el) || refFor(el, 'iframe') };
        if (isPassword(el) && a.passwordOk !== true && typesText(k)) {
          var e = passwordRefused(el);
          if (pressed.length) e.message += ' (pressed ' + pressed.join(', ') + ' before it)';
          throw e;
        }
        pressOne(el, k);
        pressed.push(k);
      }
    }
    var f = deepActive(document);
    // What was pressed: one key as itself, several (repeats included) as the list in pressing order.
    return { pressed: pressed.length === 1 ? pressed[0] : pressed, focused: f ? describe(f) : null };
  };
  // The checkbox or radio an action names (the element, the first one inside it, or a label's control), once it
  // can take input.
  var checkableOf = function (a) {
    var el = target(a);
    if (!CHECKABLE[roleOf(el)]) {
      var inner = qsaEl(el, 'input[type=checkbox],input[type=radio],[role=checkbox],[role=switch],[role=radio]')[0];
      if (tag(el) === 'LABEL' && el.control) inner = el.control;
      if (!inner) throw new Error(describe(el) + ' is not a checkbox or radio');
      el = inner;
    }
    actionable(el, a.force === true);
    return el;
  };
  // A page may set the state a frame or a few milliseconds after the click: it is read once it is as wanted, or
  // after this long.
  var CHECK_SETTLE_MS = 1000;
  var settledState = function (test, limit) {
    var end = Date.now() + limit;
    var step = function () { return test() || Date.now() >= end ? PromiseC.resolve() : nextFrame(50).then(step); };
    return nextFrame(50).then(step);
  };
  var stateNow = function (el) { return tag(el) === 'INPUT' ? String(checkedOf(el)) + String(indeterminate(el)) : String(aria(el, 'aria-checked')); };
  var checkedNow = function (el) { return tag(el) === 'INPUT' ? checkedOf(el) : aria(el, 'aria-checked') === 'true'; };
  // What a click on a check hits: its label when the box itself is hidden (a styled one).
  var checkClickTarget = function (el) {
    if (tag(el) === 'INPUT' && !shown(el)) { var lb = el.labels && el.labels[0]; if (lb && shown(lb)) return lb; }
    return el;
  };
  ops.check = function (a) {
    var el = checkableOf(a);
    var isOn = function () { return checkedNow(el); };
    var want = a.checked === true;
    // The answer is the state read from the control, not what was asked for: a page may refuse the change.
    if (isOn() === want) return { checked: isOn() };
    var clickTarget = checkClickTarget(el);
    scrollIn(clickTarget);
    var before = stateNow(el);
    return showAt(clickTarget).then(function () {
      var cp = center(clickTarget);
      clickAt(clickTarget, {}, cp);
      ripple(cp);
      return settledState(function () { return isOn() === want; }, CHECK_SETTLE_MS);
    }).then(function () {
      refresh(el);
      var answer = { checked: isOn() };
      // Only a control the click left as it was is worth another click; one that moved elsewhere is as the page
      // wants it, and a click would undo that.
      if (isOn() !== want && stateNow(el) === before) answer.hint = 'the page did not change the state (it handles the click differently): try browser.click on its visible part';
      return answer;
    });
  };
  ops.select = function (a) {
    var el = target(a);
    if (tag(el) !== 'SELECT') throw new Error(describe(el) + ' is not a select');
    var wanted = (Array.isArray(a.values) ? a.values : [a.value]).map(function (v) { return String(v); });
    var opts = optionsOf(el), chosen = [], multiple = !!el.multiple;
    var names = function (o) { var t = String(optionText(o)); return [o.value, t, t.trim()]; };
    var matches = function (o, w) { return names(o).indexOf(w) >= 0; };
    // Every wanted value must name an option: a choice that can only be made in part is not made at all.
    var missing = wanted.filter(function (w) { for (var i = 0; i < opts.length; i++) { if (matches(opts[i], w)) return false; } return true; });
    if (missing.length || !wanted.length) {
      var quoted = function (list) { return list.map(function (w) { return '“' + w + '”'; }).join(', '); };
      var offered = [];
      for (var k = 0; k < opts.length && k < 20; k++) offered.push(String(optionText(opts[k])).trim());
      throw new Error('no option ' + quoted(missing) + ' in ' + describe(el) + ' (options: ' + quoted(offered) + ')');
    }
    actionable(el, a.force === true);
    var hits = [];
    for (var i = 0; i < opts.length; i++) {
      if (wanted.some(function (w) { return matches(opts[i], w); })) hits.push(i);
    }
    if (!multiple) hits = hits.slice(0, 1);
    for (var j = 0; j < opts.length; j++) {
      var on = hits.indexOf(j) >= 0;
      if (on) chosen.push(clip(optionText(opts[j]), 400));
      if (on || multiple) setOptionSelected(opts[j], on);
    }
    var win = ownerDoc(el).defaultView || W;
    dispatch(el, new win.Event('input', { bubbles: true, composed: true }));
    dispatch(el, new win.Event('change', { bubbles: true }));
    refresh(el);
    return { selected: chosen };
  };
  ops.selectOption = ops.select;

