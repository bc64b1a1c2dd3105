  // ---- Input ----
  var pause = function (ms) { return new PromiseC(function (done) { setTimer(done, ms); }); };
  // The agent cursor: an arrow, a box around the element acted on, and a ring where it presses. One per
  // document, rebuilt when the page removed it.
  var overlay = null;
  var CURSOR_CSS = 'all:initial;position:fixed;inset:0;pointer-events:none;z-index:2147483647';
  var CURSOR_HTML = '<style>' +
    '.c{position:fixed;left:0;top:0;width:22px;height:22px;transition:transform .32s cubic-bezier(.2,.7,.2,1);filter:drop-shadow(0 1px 2px rgba(0,0,0,.35))}' +
    '.b{position:fixed;border:2px solid #4f8cff;border-radius:6px;background:rgba(79,140,255,.12);opacity:0;transition:all .25s}' +
    '.r{position:fixed;width:26px;height:26px;margin:-13px 0 0 -13px;border:2px solid #4f8cff;border-radius:50%;opacity:0;box-sizing:border-box}' +
    '.r.on{animation:q7ring .45s ease-out}' +
    '@keyframes q7ring{from{transform:scale(.3);opacity:1}to{transform:scale(1.6);opacity:0}}</style>' +
    '<svg class="c" viewBox="0 0 24 24"><path d="M4 2l15 9-6.5 1.6L9.6 19z" fill="#4f8cff" stroke="#fff" stroke-width="1.5" stroke-linejoin="round"/></svg>' +
    '<div class="b"></div><div class="r"></div>';
  var moveCursor = function (o, x, y) {
    svgStyleProp(o.cursor).transform = 'translate(' + x + 'px,' + y + 'px)';
    o.x = x; o.y = y;
  };
  var ui = function () {
    if (overlay && isConnected(overlay.host)) return overlay;
    var host = createEl(document, 'q7-agent-cursor');
    setAttr(host, 'style', CURSOR_CSS);
    var root = attachShadow(host, { mode: 'closed' });
    setShadowHtml(root, CURSOR_HTML);
    appendChild(docElementOf(document) || bodyOf(document), host);
    overlay = { host: host, root: root, cursor: fragQuery(root, '.c'), box: fragQuery(root, '.b'), ring: fragQuery(root, '.r'), x: 0, y: 0 };
    moveCursor(overlay, W.innerWidth / 2, W.innerHeight / 2);
    return overlay;
  };
  var hiddenDoc = function () { return visibility(document) !== 'visible'; };
  // Shows where the agent acts and gives a watching user a moment to see it; a hidden tab neither draws nor
  // waits. Answers the point shown.
  var showAt = function (el, at) {
    var r = rectOf(el);
    var p = at ? { x: at.x, y: at.y } : { x: r.left + mathMin(r.width / 2, 40), y: r.top + mathMin(r.height / 2, 20) };
    if (hiddenDoc()) { p.hidden = true; return PromiseC.resolve(p); }
    if (ownerDoc(el) === document) {
      try {
        var o = ui(), bs = styleProp(o.box);
        bs.left = (r.left - 3) + 'px'; bs.top = (r.top - 3) + 'px';
        bs.width = (r.width + 2) + 'px'; bs.height = (r.height + 2) + 'px';
        bs.opacity = '1';
        moveCursor(o, p.x, p.y);
      } catch (e) {}
    }
    return pause(360).then(function () { return p; });
  };
  var ripple = function (p) {
    if (!p || p.hidden || hiddenDoc()) return;
    try {
      var o = ui(), cl = classListOf(o.ring), rs = styleProp(o.ring);
      cl.remove('on');
      rs.left = p.x + 'px'; rs.top = p.y + 'px';
      offsetWidth(o.ring);
      cl.add('on');
      setTimer(function () { try { styleProp(o.box).opacity = '0'; } catch (e) {} }, 500);
    } catch (e) {}
  };
  ops.cursor = function (a) {
    var o = ui();
    styleProp(o.host).display = a && a.show === false ? 'none' : '';
    return { ok: true };
  };
  var mouse = function (el, type, p, extra) {
    var win = ownerDoc(el).defaultView || W;
    var Ctor = type.indexOf('pointer') === 0 && win.PointerEvent ? win.PointerEvent : win.MouseEvent;
    var init = { bubbles: !/^(mouse|pointer)(enter|leave)$/.test(type), cancelable: true, composed: true, clientX: p.x, clientY: p.y,
      button: 0, buttons: /down$/.test(type) ? 1 : 0, pointerType: 'mouse', isPrimary: true, detail: 1, view: win };
    for (var k in extra) init[k] = extra[k];
    return dispatch(el, new Ctor(type, init));
  };
  var lastHover = null;
  var enter = function (el, p) {
    var prev = lastHover;
    if (prev && prev !== el && isConnected(prev) && !contains(prev, el)) {
      mouse(prev, 'pointerout', p); mouse(prev, 'mouseout', p);
      for (var n = prev; n && !contains(n, el); n = parentEl(n)) { mouse(n, 'pointerleave', p); mouse(n, 'mouseleave', p); }
    }
    mouse(el, 'pointerover', p); mouse(el, 'mouseover', p);
    var chain = [];
    for (var c = el; c && !(prev && isConnected(prev) && contains(c, prev)); c = parentEl(c)) chain.unshift(c);
    chain.forEach(function (c2) { mouse(c2, 'pointerenter', p); mouse(c2, 'mouseenter', p); });
    mouse(el, 'pointermove', p); mouse(el, 'mousemove', p);
    lastHover = el;
  };
  var actionable = function (el, force) {
    if (!isConnected(el)) throw new Error(describe(el) + ' left the page — take a new snapshot');
    if (force) return;
    if (disabled(el)) throw new Error(describe(el) + ' is disabled');
    var ty = tag(el) === 'INPUT' ? low(attr(el, 'type')) : '';
    if (!shown(el) && ty !== 'checkbox' && ty !== 'radio') throw new Error(notVisible(el));
  };
  var notVisible = function (el) { return describe(el) + ' ' + unshownWhy(el); };
  // The refusal for a shown element that a press cannot reach because a box around it shows none of it (a panel
  // collapsed to no height); null when some of it shows, and whatever is at its point then covers it.
  var clippedWhy = function (el) {
    var box = clippedBy(el);
    return box ? describe(el) + ' is clipped out of sight by ' + describe(box) + ' (its overflow hides all of it) — open what holds it first, or pass force: true' : null;
  };
  // Whether `n` is `outer` or within it as the page lays it out: a slotted node is inside its slot (and so its
  // slot's host), and what a shadow root holds is inside its host.
  var slotOf = getter(W.Element.prototype, 'assignedSlot'), textSlotOf = getter(W.Text.prototype, 'assignedSlot');
  var layoutUp = function (x) {
    var slot = null;
    try { slot = nodeType(x) === 1 ? slotOf(x) : textSlotOf(x); } catch (e) {}
    return slot || hostUp(x);
  };
  var inside = function (outer, n) {
    for (var x = n, i = 0; x && i < 400; x = layoutUp(x), i++) { if (x === outer) return true; }
    return false;
  };
  var coveredBy = function (el, p) {
    var hit = hitAt(ownerDoc(el), p.x, p.y);
    if (!hit || inside(el, hit) || inside(hit, el)) return null;
    var labels = null;
    try { labels = el.labels; } catch (e) {}
    if (labels) { for (var i = 0; i < labels.length; i++) { if (inside(labels[i], hit)) return null; } }
    return hit;
  };
  var center = function (el) { var r = rectOf(el); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; };
  var scrollIn = function (el) { try { el.scrollIntoView({ block: 'center', inline: 'center' }); } catch (e) { el.scrollIntoView(); } };
  var mods = function (list) {
    var m = { ctrlKey: false, metaKey: false, shiftKey: false, altKey: false };
    (Array.isArray(list) ? list : []).forEach(function (w) {
      if (w === 'Control') m.ctrlKey = true; else if (w === 'Meta') m.metaKey = true;
      else if (w === 'Shift') m.shiftKey = true; else if (w === 'Alt') m.altKey = true;
    });
    return m;
  };
  // The time between the presses of a double or triple click, as a person's are: well within the platform's
  // double-click time, far from the same instant (pages that time the presses see no double click then).
  var CLICK_GAP_MS = 100;
  // Presses the element at `p` (`clickCount` times, spaced as a person's, `detail` counting them), then a
  // dblclick after two; answers a promise of the element pressed. The first press is done on return.
  var clickAt = function (el, a, p) {
    var m = mods(a.modifiers), button = { middle: 1, right: 2 }[a.button] || 0;
    var count = a.double === true ? 2 : mathMin(3, mathMax(1, Number(a.clickCount) || 1));
    var hit = hitAt(ownerDoc(el), p.x, p.y), t = hit && inside(el, hit) ? hit : el;
    enter(t, p);
    var press = function (i) {
      var extra = { button: button, detail: i, ctrlKey: m.ctrlKey, metaKey: m.metaKey, shiftKey: m.shiftKey, altKey: m.altKey };
      mouse(t, 'pointerdown', p, extra);
      // A press the page cancelled moves no focus, as a person's does not.
      var taken = mouse(t, 'mousedown', p, extra);
      if (i === 1 && button === 0 && taken) { try { focusEl(closest(t, 'a[href],button,input,select,textarea,[tabindex],[contenteditable]') || t, { preventScroll: true }); } catch (e) {} }
      mouse(t, 'pointerup', p, extra); mouse(t, 'mouseup', p, extra);
      if (button === 2) { mouse(t, 'contextmenu', p, extra); return; }
      if (button === 1) { mouse(t, 'auxclick', p, extra); return; }
      // The presses of a double or triple click say which press each is (`detail`), which the element's own
      // click() does not.
      if (m.ctrlKey || m.metaKey || m.shiftKey || m.altKey || count > 1 || !t.click) mouse(t, 'click', p, extra);
      else clickEl(t);
    };
    // The first press happens now, so a single click has happened when this returns.
    press(1);
    var chain = PromiseC.resolve();
    for (var i = 2; i <= count; i++) {
      chain = chain.then((function (n) { return function () { return pause(CLICK_GAP_MS).then(function () { press(n); }); }; })(i));
    }
    return chain.then(function () {
      if (count === 2 && button === 0) mouse(t, 'dblclick', p, { detail: 2, ctrlKey: m.ctrlKey, metaKey: m.metaKey, shiftKey: m.shiftKey, altKey: m.altKey });
      return t;
    });
  };
  var inScope = function (href, scope) {
    if (!scope) return true;
    var url;
    try { url = new URL(href, location.href); } catch (e) { return true; }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return true;
    var strip = function (s) { return String(s).replace(/\/$/, ''); };
    if ((scope.also || []).map(strip).indexOf(url.origin) >= 0) return true;
    if (url.origin !== strip(scope.origin)) return false;
    return !scope.pathPrefix || url.pathname.indexOf(scope.pathPrefix) === 0;
  };
  // How to choose an option of a native select without pressing it.
  var optionWay = function (el, sel) {
    var ref = liveRef(sel) || refFor(sel, roleOf(sel) || 'combobox');
    return 'choose it with browser.selectOption {ref: "' + ref + '", values: ' + stringify([clip(optionText(el), 200)]) + '}';
  };
  // A click on an option of a native select chooses it, as a person's pick from the select's list does. An
  // option of a select out of sight (a widget shows its own list in its place) is refused with the ways that work:
  // a click on it would choose nothing a person sees.
  var chooseClicked = function (el, a) {
    var sel = closest(el, 'select'), desc = describe(el);
    if (a.force !== true && !seen(sel)) {
      var way = optionWay(el, sel);
      throw new Error(desc + ' belongs to ' + describe(sel) + ', which is out of sight (the page shows its own list instead) — click the option of the list on show, or ' + way);
    }
    var group = parentEl(el);
    if (disabled(el) || disabled(sel) || (group && tag(group) === 'OPTGROUP' && group.disabled)) throw new Error(desc + ' is disabled');
    var m = mods(a.modifiers), toggle = sel.multiple === true && (m.ctrlKey || m.metaKey), opts = optionsOf(sel);
    for (var i = 0; i < opts.length; i++) {
      if (opts[i] === el) setOptionSelected(el, toggle ? !optionSelected(el) : true);
      else if (!toggle) setOptionSelected(opts[i], false);
    }
    var win = ownerDoc(sel).defaultView || W;
    dispatch(sel, new win.Event('input', { bubbles: true, composed: true }));
    dispatch(sel, new win.Event('change', { bubbles: true }));
    refresh(sel);
    var chosen = [].filter.call(opts, function (o) { return optionSelected(o); }).map(function (o) { return clip(optionText(o), 400); });
    return { clicked: desc, selected: chosen };
  };
  // What a click at `p` on `el` really lands on: the option or control inside `el` under the point, else `el`.
  var partAt = function (el, p) {
    var hit = hitAt(ownerDoc(el), p.x, p.y);
    if (!hit || hit === el || !inside(el, hit)) return el;
    for (var x = hit; x && x !== el; x = layoutUp(x)) {
      if (isEl(x) && INTERACTIVE[roleOf(x)]) return x;
    }
    return el;
  };
  // The combobox an option chooses for: the one around it, else the one that names its list.
  var fieldOfOption = function (option) {
    var lists = [];
    for (var x = layoutUp(option); x; x = layoutUp(x)) {
      if (!isEl(x)) continue;
      var r = roleOf(x);
      if (r === 'combobox') return x;
      if (LIST_FOUND[r]) lists.push(x);
    }
    var namers = deepAll('[aria-controls],[aria-owns]');
    for (var i = 0; i < namers.length; i++) {
      var named = namedBy(namers[i], ['aria-controls', 'aria-owns']);
      if (named.some(function (n) { return lists.indexOf(n) >= 0; })) return namers[i];
    }
    return null;
  };
  var fieldShows = function (field) {
    var t = tag(field);
    if (t === 'INPUT' || t === 'TEXTAREA' || t === 'SELECT') return valueOf(field);
    var v = embeddedValue(field, t, roleOf(field));
    return v || contentText(shadowOf(field) || field, 400, 0);
  };
  ops.click = function (a) {
    var el, p;
    if (a.at && typeof a.at.x === 'number') {
      p = { x: Number(a.at.x), y: Number(a.at.y) };
      el = hitAt(document, p.x, p.y);
      if (!el) throw new Error('nothing at (' + p.x + ', ' + p.y + ')');
      var ft = tag(el);
      if ((ft === 'IFRAME' || ft === 'FRAME') && !frameDoc(el)) {
        throw new Error(describe(el) + ' is at (' + p.x + ', ' + p.y + ') and its page is another site’s — an in-page click cannot reach into it (input: native)');
      }
    } else {
      el = target(a);
      if (tag(el) === 'OPTION' && closest(el, 'select')) return chooseClicked(el, a);
      actionable(el, a.force === true);
      scrollIn(el);
    }
    return showAt(el, p).then(function () {
      if (!p) {
        var box = rectOf(el);
        p = a.position && typeof a.position.x === 'number' ? { x: box.left + a.position.x, y: box.top + a.position.y } : center(el);
        if (a.force !== true) {
          var clipped = clippedWhy(el);
          if (clipped) throw new Error(clipped);
          var cover = coveredBy(el, p);
          if (cover) throw new Error(describe(el) + ' is covered by ' + describe(cover) + ' — close or move it first (or pass force: true)');
        }
      }
      var link = closest(el, 'a[href]');
      if (a.scope && a.double !== true && (!a.button || a.button === 'left') && link && !hasAttr(link, 'download')) {
        var abs = String(hrefOf(link));
        if (/^https?:/i.test(abs) && !inScope(abs, a.scope)) return { clicked: describe(el), outLink: abs };
      }
      var part = partAt(el, p), desc = describe(part);
      ripple(p);
      var field = OPTION_ROLES[roleOf(part)] ? fieldOfOption(part) : null;
      return clickAt(el, a, p).then(function () {
        refresh(el);
        var answer = { clicked: desc };
        if (!field) return answer;
        // What the field the option belongs to shows once the page took the choice (a frame later at most).
        return nextFrame(100).then(function () { answer.shows = clip(fieldShows(field), 300); return answer; });
      });
    });
  };
  ops.hover = function (a) {
    var el = target(a);
    actionable(el, a.force === true);
    scrollIn(el);
    return showAt(el).then(function () {
      enter(el, center(el));
      var ms = Number(a.durationMs);
      ms = ms > 0 ? mathMin(5000, ms) : 0;
      return (ms ? pause(ms) : PromiseC.resolve()).then(function () { return { hovered: describe(el) }; });
    });
  };
  ops.focus = function (a) {
    var el = target(a);
    actionable(el, a.force === true);
    try { focusEl(el); } catch (e) {}
    return { focused: describe(el), ok: deepActive(document) === el };
  };

