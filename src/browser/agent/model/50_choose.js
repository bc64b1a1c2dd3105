  // ---- Choosing in ARIA comboboxes and lists: the page only looks; the host clicks and types ----
  var LIST_ROLES = set('listbox menu tree grid radiogroup');
  var OPTION_SEL = '[role=option],[role=menuitem],[role=menuitemradio],[role=menuitemcheckbox],[role=treeitem],[role=gridcell]';
  var normal = function (s) { return low(s).replace(/\s+/g, ' ').trim(); };
  var wantedOf = function (a) {
    var v = a.values != null ? a.values : a.value;
    var list = Array.isArray(v) ? v : [v];
    return list.filter(function (x) { return x != null; }).map(function (x) { return String(x); });
  };
  var controlOf = function (el) {
    if (tag(el) === 'LABEL') { var c = labelControl(el); if (c) return c; }
    return el;
  };
  // A native select the page keeps out of sight (transparent, sizeless, hidden, or under the widget's own parts)
  // for a widget that draws its own list: a person chooses with the widget, and the widget only hears of a choice
  // made through it. The widget is the one in sight around the select, or beside it, whose twin it is.
  var WIDGET_SEL = '[role=combobox],[aria-haspopup=listbox]';
  var outOfSight = function (sel) { return !seen(sel) || !!coveredBy(sel, center(sel)); };
  var widgetOfSelect = function (sel) {
    if (!outOfSight(sel)) return null;
    for (var p = parentEl(sel), up = 0; p && up < 4; p = parentEl(p), up++) {
      var near = (matches(p, WIDGET_SEL) ? [p] : []).concat([].slice.call(qsaEl(p, WIDGET_SEL)));
      var widgets = near.filter(function (w) { return tag(w) !== 'SELECT' && w !== sel && !contains(sel, w) && seen(w); });
      if (widgets.length) return widgets.length === 1 && twinSelectOf(widgets[0]) === sel ? widgets[0] : null;
    }
    return null;
  };
  // The control a choice is made with: a label's field, and the widget in place of the select it hides.
  var heldBy = function (el) { return tag(el) === 'SELECT' ? widgetOfSelect(el) || el : el; };
  var choiceControl = function (a) { return heldBy(controlOf(target(a))); };
  var isCombobox = function (el) { return attr(el, 'role') === 'combobox' || !!attr(el, 'aria-autocomplete') || hasAttr(el, 'list'); };
  var comboboxOf = function (el) {
    if (roleOf(el) === 'combobox' || isCombobox(el)) return el;
    var pop = aria(el, 'aria-haspopup');
    if (pop === 'listbox' || (pop === 'true' && hasAttr(el, 'aria-controls'))) return el;
    return qsaEl(el, '[role=combobox],[aria-haspopup=listbox],input[aria-autocomplete]')[0] || rolesBelow(el, set('combobox'))[0] || null;
  };
  var namedBy = function (el, names) {
    var out = [];
    names.forEach(function (key) {
      String(attr(el, key) || '').split(/\s+/).forEach(function (id) { if (id) { var f = byIdIn(el, id); if (f) out.push(f); } });
    });
    return out;
  };
  // The elements below `root` in the flat tree (into open shadow roots, through slots to what they show) whose
  // role, from their attribute or their internals, is one of `roles`; shown ones only.
  var rolesBelow = function (root, roles) {
    var out = [];
    var walk = function (n, depth) {
      if (depth > 60) return;
      var kids = flatChildren(shadowOf(n) || n);
      for (var i = 0; i < kids.length; i++) {
        var c = kids[i];
        if (!isEl(c) || SKIP_TAG[tag(c)]) continue;
        if (roles[roleOf(c)] && shown(c)) out.push(c);
        walk(c, depth + 1);
      }
    };
    walk(root, 0);
    return out;
  };
  var OPTION_ROLES = set('option menuitem menuitemradio menuitemcheckbox treeitem gridcell');
  var LIST_FOUND = set('listbox menu tree grid');
  var optionsIn = function (list) { return rolesBelow(list, OPTION_ROLES); };
  // The lists on show in the page outside `combo`, in page order.
  var listsElsewhere = function (combo) {
    var out = [];
    roots().forEach(function (r) {
      var all = r.querySelectorAll ? r.querySelectorAll('*') : [];
      for (var i = 0; i < all.length; i++) {
        var l = all[i];
        if (LIST_FOUND[roleOf(l)] && !inside(combo, l) && shown(l)) out.push(l);
      }
    });
    return out;
  };
  // How far up from `el` the nearest ancestor holding `other` is (across shadow hosts); large when none.
  var distance = function (el, other) {
    var d = 0;
    for (var x = el; x; x = hostUp(x), d++) { if (inside(x, other)) return d; }
    return 1e9;
  };
  var nearest = function (el, list) {
    var best = null, bestD = 1e9;
    list.forEach(function (l) { var d = distance(el, l); if (d < bestD) { best = l; bestD = d; } });
    return best;
  };
  // The lists on show when a choice was planned with the list still closed: the list its click opens is one
  // that was not among them. Null when the plan found the list already open.
  var listsBefore = null;
  // The list that belongs to a combobox: one it names (aria-controls, aria-owns, its own or its holder's), one
  // inside it, or the one its click opened; never another widget's list that was on show already.
  var listOf = function (combo) {
    var named = namedBy(combo, ['aria-controls', 'aria-owns']);
    var holder = closest(combo, '[aria-owns],[aria-controls]');
    if (holder && holder !== combo) named = named.concat(namedBy(holder, ['aria-controls', 'aria-owns']));
    for (var i = 0; i < named.length; i++) {
      if (roleOf(named[i]) === 'listbox' || optionsIn(named[i]).length) return named[i];
    }
    // A widget whose options sit in its own subtree with no list around them is its own list.
    var inner = rolesBelow(combo, set('listbox'))[0] || (optionsIn(combo).length ? combo : null);
    var open = listsElsewhere(combo);
    var opened = listsBefore ? open.filter(function (l) { return listsBefore.indexOf(l) < 0; }) : [];
    // A list inside the widget that holds one option or none is its current choice shown as a list; the list the
    // click opened is the one elsewhere.
    if (inner && (optionsIn(inner).length > 1 || !opened.length)) return inner;
    if (opened.length) return nearest(combo, opened);
    if (inner) return inner;
    // Open before the plan: the list nearest the widget when a holder below the page's body has both, else the
    // only list on show.
    var near = nearest(combo, open), doc = ownerDoc(combo);
    if (!near) return null;
    var up = distance(combo, near), holder = combo;
    for (var k = 0; k < up && holder; k++) holder = hostUp(holder);
    return holder && holder !== bodyOf(doc) && holder !== docElementOf(doc) ? near : open.length === 1 ? near : null;
  };
  var optionName = function (el) {
    return clip(nameOf(el, roleOf(el) || 'option') || contentText(el, 200), 200);
  };
  var optionFor = function (opts, value) {
    var want = normal(value), names = opts.map(function (o) { return normal(optionName(o)); });
    var i = names.indexOf(want);
    if (i < 0 && want) for (i = 0; i < names.length && names[i].indexOf(want) < 0; i++) {}
    if (i >= 0 && i < names.length) return opts[i];
    for (var j = 0; j < opts.length; j++) {
      if (attr(opts[j], 'data-value') === value || attr(opts[j], 'value') === value) return opts[j];
    }
    return null;
  };
  var editableText = function (el) {
    var t = tag(el);
    return t === 'INPUT' ? String(inputValue(el)) : t === 'TEXTAREA' ? String(areaValue(el)) : contentText(el, 400);
  };
  ops.choosePlan = function (a) {
    var named = controlOf(target(a)), el = heldBy(named);
    if (tag(el) === 'SELECT') return { kind: 'native', target: describe(el) };
    var role = roleOf(el);
    if (LIST_ROLES[role]) return { kind: 'list', target: describe(el), multi: aria(el, 'aria-multiselectable') === 'true' };
    var combo = comboboxOf(el);
    if (!combo) throw new Error(describe(el) + ' is not a select, combobox or listbox — click it and choose with browser.click, or pass the field that opens the list');
    // A read-only field that opens a list is a select-only combobox: its list is chosen from, nothing typed.
    var t = tag(combo), editable = ((t === 'INPUT' || t === 'TEXTAREA') && !combo.readOnly) || !!editableRoot(combo);
    var expanded = aria(combo, 'aria-expanded') === 'true';
    listsBefore = null;
    var list = expanded ? listOf(combo) : null;
    if (!expanded || !list) listsBefore = listsElsewhere(combo);
    var plan = { kind: 'combobox', target: describe(combo), combobox: liveRef(combo) || refFor(combo, roleOf(combo) || 'combobox'),
      expanded: expanded && !!list, editable: editable, multi: !!list && aria(list, 'aria-multiselectable') === 'true' };
    if (editable) plan.text = editableText(combo);
    if (named !== el) plan.through = describe(named);
    return plan;
  };
  // A select's options as its pop-up menu lists them: the label the engine shows (white space collapsed) and
  // which of the options with that label it is, so the host can pick the menu's item.
  var selectFind = function (el, wanted) {
    var opts = [].slice.call(optionsOf(el)), labels = opts.map(function (o) { return String(o.label == null ? optionText(o) : o.label).replace(/\s+/g, ' ').trim(); });
    var found = [], missing = [];
    wanted.forEach(function (v) {
      var i = -1;
      for (var j = 0; j < opts.length && i < 0; j++) {
        if (opts[j].value === v || optionText(opts[j]) === v || String(optionText(opts[j])).trim() === v) i = j;
      }
      if (i < 0) { missing.push(v); return; }
      var nth = 0;
      for (var k = 0; k < i; k++) { if (labels[k] === labels[i]) nth++; }
      found.push({ value: v, ref: liveRef(opts[i]) || refFor(opts[i], 'option'), name: labels[i], nth: nth, selected: !!optionSelected(opts[i]),
        disabled: !!opts[i].disabled || (parentEl(opts[i]) && tag(parentEl(opts[i])) === 'OPTGROUP' && !!parentEl(opts[i]).disabled),
        row: listRows(el).indexOf(opts[i]) });
    });
    return { list: describe(el), found: found, missing: missing, available: labels.slice(0, 30),
      menu: !el.multiple && !(Number(el.size) > 1), multiple: !!el.multiple };
  };
  // The rows of a select shown as a list, as the engine lays them out: each group's label, then its options.
  var listRows = function (el) {
    var rows = [];
    [].slice.call(childrenOf(el)).forEach(function (c) {
      var t = tag(c);
      if (t === 'OPTION') rows.push(c);
      else if (t === 'OPTGROUP') {
        rows.push(c);
        [].slice.call(childrenOf(c)).forEach(function (o) { if (tag(o) === 'OPTION') rows.push(o); });
      }
    });
    return rows;
  };
  // A row is the height of the select's font (its ascent and descent, each rounded) and one pixel between rows.
  // A list taller than its box says it exactly: its rows make up what scrolls.
  var Canvas2d = W.CanvasRenderingContext2D, CanvasEl = W.HTMLCanvasElement;
  var getContext2d = CanvasEl ? uncurry(CanvasEl.prototype.getContext) : null;
  var measure = Canvas2d ? uncurry(Canvas2d.prototype.measureText) : null, setFont = Canvas2d ? setter(Canvas2d.prototype, 'font') : null;
  var listRowHeight = function (el, n, inner) {
    var cs = styleOf(el), pads = cs ? (parseFloat(cs.paddingTop) || 0) + (parseFloat(cs.paddingBottom) || 0) : 0;
    if (el.scrollHeight > el.clientHeight + 1) return (el.scrollHeight - pads + 1) / n;
    try {
      var ctx = getContext2d(createEl(document, 'canvas'), '2d');
      setFont(ctx, cs.font);
      var m = measure(ctx, 'M');
      if (m.fontBoundingBoxAscent > 0) return mathRound(m.fontBoundingBoxAscent) + mathRound(m.fontBoundingBoxDescent) + 1;
    } catch (e) {}
    return (inner + 1) / (Number(el.size) > 1 ? Number(el.size) : 4);
  };
  // Where a trusted click picks row `row` of a select shown as a list. The engine draws the rows itself, all
  // of one height, and scrolls the list by whole rows: the list is scrolled (by the rows it is off) so the row
  // shows, the select into the page's view, and the point is the row's middle.
  ops.listPoint = function (a) {
    var el = controlOf(target(a));
    if (tag(el) !== 'SELECT') throw new Error(describe(el) + ' is not a select');
    actionable(el, a.force === true);
    var rows = listRows(el), row = Number(a.row), n = rows.length;
    if (!(row >= 0 && row < n)) throw new Error('no such row in ' + describe(el) + ' — take a new snapshot');
    var cs = styleOf(el), num = function (v) { return cs ? parseFloat(cs[v]) || 0 : 0; };
    var padTop = num('paddingTop'), inner = el.clientHeight - padTop - num('paddingBottom');
    var h = listRowHeight(el, n, inner);
    if (!(h > 0)) throw new Error(describe(el) + ' shows no rows');
    var shown = mathMax(1, Math.floor((inner + 1) / h)), first = mathRound(el.scrollTop / h);
    if (row < first) el.scrollTop = row * h;
    else if (row >= first + shown) el.scrollTop = (row - shown + 1) * h;
    first = mathRound(el.scrollTop / h);
    scrollIn(el);
    var r = rectOf(el), left = num('paddingLeft');
    var own = { x: r.left + el.clientLeft + left + mathMin(40, mathMax(1, (el.clientWidth - left - num('paddingRight')) / 2)),
      y: r.top + el.clientTop + padTop + (row - first) * h + h / 2 };
    var p = topPoint(el, own), vw = W.innerWidth, vh = W.innerHeight;
    if (!p || !(p.x >= 0 && p.y >= 0 && p.x < vw && p.y < vh)) throw new Error(describe(el) + ' is outside the visible part of the page — scroll to it first');
    var hit = hitDeep(p.x, p.y);
    if (hit && hit !== el && !inside(el, hit) && a.force !== true) {
      throw new Error(describe(el) + ' is covered by ' + describe(hit) + ' at that point — close or move it first, or pass force: true');
    }
    trusted = { down: 0, up: 0, click: 0, move: 0, downEl: null, upEl: null };
    return { x: p.x, y: p.y, target: describe(rows[row]) };
  };
  ops.chooseFind = function (a) {
    var el = choiceControl(a), wanted = wantedOf(a), role = roleOf(el);
    if (tag(el) === 'SELECT') return selectFind(el, wanted);
    var list = LIST_ROLES[role] ? el : listOf(comboboxOf(el) || el);
    if (!list) return { list: null, found: [], missing: wanted, available: [] };
    var opts = role === 'radiogroup' && list === el ? rolesBelow(el, set('radio')) : optionsIn(list);
    var found = [], missing = [];
    wanted.forEach(function (v) {
      var o = optionFor(opts, v);
      if (!o) { missing.push(v); return; }
      found.push({ value: v, ref: liveRef(o) || refFor(o, roleOf(o) || 'option'), name: optionName(o),
        selected: aria(o, 'aria-selected') === 'true' || aria(o, 'aria-checked') === 'true' });
    });
    return { list: describe(list), found: found, missing: missing, available: opts.slice(0, 30).map(optionName) };
  };
  ops.chooseState = function (a) {
    var el = choiceControl(a), wanted = wantedOf(a), out = {}, names = [], shows = '';
    if (tag(el) === 'SELECT') {
      names = [].slice.call(optionsOf(el)).filter(function (o) { return optionSelected(o); }).map(function (o) { return String(optionText(o)).replace(/\s+/g, ' ').trim(); });
      shows = String(selectValue(el));
    } else if (LIST_ROLES[roleOf(el)]) {
      names = rolesBelow(el, set('option radio menuitemradio menuitemcheckbox treeitem gridcell')).filter(function (o) {
        return aria(o, 'aria-selected') === 'true' || aria(o, 'aria-checked') === 'true' || (tag(o) === 'INPUT' && checkedOf(o));
      }).map(optionName);
    } else {
      var control = comboboxOf(el) || el, t = tag(control);
      shows = t === 'INPUT' ? String(inputValue(control)) : t === 'TEXTAREA' ? String(areaValue(control)) : contentText(control, 400).slice(0, 400);
      var wrap = closest(control, '[role=group],[class*=picker],[class*=Picker],[class*=select],[class*=Select],[class*=combo],[class*=Combo]');
      if (wrap) shows += ' ' + contentText(wrap, 1000).slice(0, 1000);
      out.shows = clip(shows, 300);
      out.expanded = aria(control, 'aria-expanded') === 'true';
    }
    if (names.length) out.selected = names;
    var hay = low(names.join(' | ') + ' ' + shows).replace(/\s+/g, ' ');
    out.matched = wanted.every(function (v) { return hay.indexOf(normal(v)) >= 0; });
    return out;
  };
  var comboInput = function (el) {
    return tag(el) === 'INPUT' && (low(attr(el, 'role')) === 'combobox' || hasAttr(el, 'aria-autocomplete') || hasAttr(el, 'list'));
  };
  ops.fieldKind = function (a) {
    var el = target(a);
    if (tag(el) === 'LABEL' && el.control) el = el.control;
    var t = tag(el), role = roleOf(el), kind = null;
    if (t === 'SELECT') kind = 'select';
    else if (t === 'INPUT') {
      var ty = low(attr(el, 'type'));
      if (ty === 'checkbox' || ty === 'radio' || ty === 'file') kind = ty;
      else if (/^(date|datetime-local|month|week|time|color|range)$/.test(ty)) kind = 'value';
      else if (isPassword(el)) kind = 'password';
      else if (comboInput(el)) kind = 'combobox';
      else kind = 'text';
    } else if (t === 'TEXTAREA' || editableRoot(el) || role === 'textbox' || role === 'searchbox') kind = 'text';
    else if (role === 'checkbox' || role === 'switch' || role === 'menuitemcheckbox') kind = 'checkbox';
    else if (role === 'radio' || role === 'menuitemradio') kind = 'radio';
    else if (role === 'listbox' || role === 'radiogroup') kind = 'list';
    else if (role === 'combobox' || aria(el, 'aria-haspopup') === 'listbox' || (aria(el, 'aria-haspopup') === 'true' && hasAttr(el, 'aria-controls')) ||
             qsaEl(el, '[role=combobox],[aria-haspopup=listbox],input[aria-autocomplete]').length) kind = 'combobox';
    else {
      var inner = qsaEl(el, 'input[type=checkbox],input[type=radio],[role=checkbox],[role=switch],[role=radio]')[0];
      if (inner) kind = (low(attr(inner, 'type')) === 'radio' || roleOf(inner) === 'radio') ? 'radio' : 'checkbox';
    }
    if (!kind) throw new Error(describe(el) + ' is not a form field (text, select, combobox, checkbox, radio) — use browser.click / browser.type on it');
    return { kind: kind, target: describe(el) };
  };
