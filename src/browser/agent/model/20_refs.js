  // ---- Refs ----
  var refs = new MapC(), refOfEl = new WeakMapC(), seq = 0, orphans = new MapC(), rowCache = null;
  var fpName = function (s) { return low(s).replace(/\d+/g, function (d) { return d.length < 3 ? '#' : d; }).replace(/\s+/g, ' ').trim().slice(0, 60); };
  var strictName = function (s) { return low(s).replace(/\s+/g, ' ').trim().slice(0, 60); };
  // The role a ref records: the walk shows plain roles (a paragraph, a note) as generic.
  var refRole = function (el) { var r = roleOf(el); return r && !PLAIN[r] ? r : 'generic'; };
  // What a ref knows its element by besides the role: the name (given when the caller has it), else for a
  // nameless element what it holds. A box (a table, a list, a navigation) is known by its name alone: what it
  // holds comes and goes while it stays the same box.
  var keyOf = function (el, role, name) {
    if (!role || role === 'generic') {
      if (ownName(el)) return nameOf(el, null);
      if (scrollable(el)) return '';
      return clip(contentText(el, 120, 0), 80);
    }
    var n = name === undefined ? nameOf(el, role) : name;
    if (!n && !INTERACTIVE[role] && !BOX_REF[role]) n = clip(contentText(el, 120, 0), 80);
    return n;
  };
  var fpOf = function (role, key) { return (role || 'generic') + '|' + fpName(key); };
  var itemPos = function (row) {
    var names = ['data-id', 'data-key', 'aria-posinset', 'aria-rowindex', 'data-index'];
    for (var i = 0; i < names.length; i++) { var v = attr(row, names[i]); if (v) return names[i] + '=' + v; }
    return '';
  };
  var rowOf = function (el) { var p = parentEl(el); return p ? closest(p, ROW_SEL) : null; };
  var rowIdent = function (row) {
    if (rowCache && rowCache.has(row)) return rowCache.get(row);
    var text = contentText(row, 200, 0);
    var rec = { k: fpName(text).slice(0, 40), w: low(text).replace(/\d+/g, function (d) { return d.length < 3 ? '#' : d; }).replace(/\s+/g, ' ').trim().slice(0, 200),
      t: strictName(text).slice(0, 40), p: itemPos(row) };
    if (rowCache) rowCache.set(row, rec);
    return rec;
  };
  var sameRow = function (a, b) {
    if (a === b) return true;
    if (!a || !b) return false;
    var split = function (s) {
      var ids = {}, words = {}, nw = 0;
      s.split(/[^a-z0-9\u00c0-\uffff]+/).forEach(function (tok) {
        if (/^\d{3,}$/.test(tok)) ids[tok] = true;
        else if (tok.length >= 2 && !words[tok]) { words[tok] = true; nw++; }
      });
      return { ids: Object.keys(ids).sort().join(','), words: words, n: nw };
    };
    var x = split(a), y = split(b);
    if (x.ids !== y.ids) return false;
    if (!x.n || !y.n) return !x.n && !y.n;
    var shared = 0;
    for (var w in x.words) if (y.words[w]) shared++;
    return shared / mathMin(x.n, y.n) >= 0.8;
  };
  var identOf = function (el, key) {
    if (matches(el, ROW_SEL)) return { p: itemPos(el), t: strictName(key).slice(0, 40) };
    var row = rowOf(el);
    return row ? { p: rowIdent(row).p, t: rowIdent(row).t } : { p: '', t: '' };
  };
  var face = function (el, role, key) {
    var row = rowOf(el), ri = row ? rowIdent(row) : null, it = identOf(el, key);
    return { role: role || 'generic', name: key, fp: fpOf(role, key), ctx: ri ? ri.k : '', sig: ri ? ri.w : '', hasRow: !!row, pos: it.p, itext: it.t };
  };
  var remember = function (rec, el, f) {
    rec.el = el; rec.tag = tag(el); rec.role = f.role; rec.name = f.name; rec.fp = f.fp; rec.ctx = f.ctx; rec.sig = f.sig;
    rec.hasRow = f.hasRow; rec.pos = f.pos; rec.itext = f.itext;
  };
  var refFor = function (el, role, key) {
    role = role && !PLAIN[role] ? role : 'generic';
    if (key === undefined) key = keyOf(el, role);
    var f = face(el, role, key);
    var id = refOfEl.get(el), rec = id && refs.get(id);
    if (rec && rec.el === el) { remember(rec, el, f); return id; }
    var list = orphans.get(f.fp);
    if (list) {
      for (var i = 0; i < list.length; i++) {
        var o = refs.get(list[i]);
        if (!o) continue;
        if (o.ctx === f.ctx || (o.hasRow === f.hasRow && (!o.hasRow || sameRow(o.sig, f.sig)))) {
          id = list[i];
          list.splice(i, 1);
          remember(o, el, f);
          refOfEl.set(el, id);
          return id;
        }
      }
    }
    id = 'e' + (++seq);
    rec = { ord: -1, n: 0 };
    remember(rec, el, f);
    refs.set(id, rec);
    refOfEl.set(el, id);
    return id;
  };
  var collectOrphans = function () {
    orphans = new MapC();
    var dead = [];
    refs.forEach(function (rec, id) {
      if (isConnected(rec.el)) return;
      dead.push(id);
      if (!orphans.has(rec.fp)) orphans.set(rec.fp, []);
      orphans.get(rec.fp).push(id);
    });
    if (refs.size > 8000) dead.forEach(function (id) { refs.delete(id); });
  };
  var liveRef = function (el) { var id = refOfEl.get(el), rec = id && refs.get(id); return rec && rec.el === el ? id : null; };
  var describe = function (el) {
    var role = roleOf(el);
    var head = role || low(tagOf(el)) || 'element';
    var ref = liveRef(el);
    return head + ' “' + clip(keyOf(el, role || 'generic'), 60) + '”' + (ref ? ' [' + ref + ']' : '');
  };
  var relocate = function (rec) {
    var found = [];
    deepAll(rec.tag.toLowerCase()).forEach(function (el) {
      var role = refRole(el);
      if (role !== rec.role || fpOf(role, keyOf(el, role)) !== rec.fp || !shown(el)) return;
      if (rec.hasRow) { var row = rowOf(el); if (!row || !sameRow(rowIdent(row).w, rec.sig)) return; }
      found.push(el);
    });
    if (found.length === 1) return found[0];
    if (rec.hasRow) return null;
    if (rec.ord >= 0 && found.length === rec.n && found[rec.ord]) return found[rec.ord];
    return null;
  };
  var sameRowItem = function (rec, el, role, key) {
    if (role !== rec.role || !matches(el, ROW_SEL)) return false;
    if (sameRow(fpName(rec.name), fpName(key))) return true;
    var digits = function (s) { return low(s).replace(/\d+/g, '#').replace(/\s+/g, ' ').trim(); };
    return !!itemPos(el) && itemPos(el) === rec.pos && digits(rec.name) === digits(key);
  };
  var byRef = function (id) {
    var rec = refs.get(id);
    if (!rec) throw new Error('ref ' + id + ' is unknown here — take a new snapshot (browser.snapshot)');
    if (!isConnected(rec.el)) {
      var moved = relocate(rec);
      if (!moved) throw new Error('ref ' + id + ' is gone (' + rec.role + ' “' + clip(rec.name, 60) + '” left the page) — take a new snapshot');
      rec.el = moved;
      refOfEl.set(moved, id);
    }
    var el = rec.el, role = refRole(el), key = keyOf(el, role);
    if (fpOf(role, key) !== rec.fp) {
      if (!sameRowItem(rec, el, role, key)) {
        throw new Error('ref ' + id + ' changed (was ' + rec.role + ' “' + clip(rec.name, 60) + '”, now ' + role + ' “' + clip(key, 60) + '”): take a new snapshot');
      }
      rec.name = key;
      rec.fp = fpOf(role, key);
    }
    if (rec.hasRow) {
      var row = rowOf(el), ri = row ? rowIdent(row) : null;
      if ((ri ? ri.k : '') !== rec.ctx && !(ri && sameRow(ri.w, rec.sig))) {
        throw new Error('ref ' + id + ' changed (' + rec.role + ' “' + clip(rec.name, 60) + '” was in “' + rec.ctx + '…”, now in “' + (ri ? ri.k : 'no row') + '…”): take a new snapshot');
      }
    }
    var it = identOf(el, key);
    if ((rec.pos || it.p) && rec.pos !== it.p && rec.itext !== it.t) {
      var at = function (p) { return p ? ' at ' + p : ''; };
      throw new Error('ref ' + id + ' changed (was ' + rec.role + ' “' + clip(rec.name, 60) + '”' + at(rec.pos) + ', now ' + role + ' “' + clip(key, 60) + '”' + at(it.p) + ' — another item of the list): take a new snapshot');
    }
    return el;
  };
  var refresh = function (el) {
    var id = liveRef(el);
    if (id && isConnected(el)) remember(refs.get(id), el, face(el, refRole(el), keyOf(el, refRole(el))));
    var row = isConnected(el) ? closest(el, ROW_SEL) : null;
    if (!row) return;
    refs.forEach(function (rec) {
      if (rec.hasRow && isConnected(rec.el) && contains(row, rec.el)) remember(rec, rec.el, face(rec.el, rec.role, rec.name));
    });
  };
  // Whether `text` holds `words` as whole words: "close" is in "close it" and "(close)", not in "closed".
  // Scripts written without spaces between words (Chinese, Japanese) have no such edges: any part matches.
  var wordChar = /[0-9a-z_\u00c0-\u024f\u0370-\u03ff\u0400-\u052f\u0590-\u05ff\u0600-\u06ff]/;
  var holdsWords = function (text, words) {
    if (!words) return false;
    var edgeOk = function (i) { return i < 0 || i >= text.length || !wordChar.test(text.charAt(i)); };
    for (var at = text.indexOf(words); at >= 0; at = text.indexOf(words, at + 1)) {
      var startOk = !wordChar.test(words.charAt(0)) || edgeOk(at - 1);
      var endOk = !wordChar.test(words.charAt(words.length - 1)) || edgeOk(at + words.length);
      if (startOk && endOk) return true;
    }
    return false;
  };
  // An option of a native select is chosen through the select, never clicked: a refusal that names the way.
  var nativeOptionRefusal = function (words) {
    var want = clip(low(words), 400), selects = deepAll('select');
    for (var i = 0; i < selects.length; i++) {
      var opts = optionsOf(selects[i]);
      for (var j = 0; j < opts.length; j++) {
        if (clip(low(String(optionText(opts[j])).replace(/\s+/g, ' ').trim()), 400) !== want) continue;
        var ref = liveRef(selects[i]) || refFor(selects[i], 'combobox');
        return new Error('“' + words + '” is an option of the native select ' + describe(selects[i]) +
          ' — choose it with browser.selectOption {ref: "' + ref + '", values: [' + stringify(String(optionText(opts[j])).trim()) + ']}');
      }
    }
    return null;
  };
  // What a role or text can name: the elements that may take a role or a click, and the custom elements whose
  // internals give them a role, in page order.
  var roleCandidates = function () {
    return deepAll('*').filter(function (el) {
      if (matches(el, CLICKABLE_SEL)) return true;
      var own = tag(el).indexOf('-') > 0 ? internalsOf(el) : null;
      return !!(own && own.role);
    });
  };
  // A text target that is a list, or holds options, is never clicked as a whole (its middle is another option):
  // the option of that text inside it, else a refusal that names what the list holds.
  var optionWithin = function (el, words) {
    var role = roleOf(el);
    // Named so by its own name (a listbox's label), it is the element asked for.
    if (OPTION_ROLES[role] || (role && clip(low(nameOf(el, role)), 400) === clip(low(words), 400))) return el;
    var opts = optionsIn(el);
    if (!opts.length && !LIST_FOUND[roleOf(el)]) return el;
    var o = optionFor(opts, String(words));
    if (o) return o;
    var names = opts.slice(0, 20).map(function (x) { return '“' + optionName(x) + '”'; }).join(', ');
    throw new Error('no option “' + words + '” in ' + describe(el) + (names ? ' (options: ' + names + ')' : ': it shows no option') +
      ' — open the list first, or choose with browser.selectOption');
  };
  var target = function (a, optional) {
    if (a.ref) return byRef(String(a.ref));
    if (a.role) {
      var want = low(a.role), cands = roleCandidates().filter(function (el) { return roleOf(el) === want && shown(el); });
      // What a person sees comes first: an element that is transparent or has no size (a native select a widget
      // keeps beside its own list, and its options) is taken only when no element in sight matches.
      var inSight = function (list) { for (var i = 0; i < list.length; i++) { if (seen(list[i])) return list[i]; } return null; };
      if (a.name == null) {
        if (cands.length) return inSight(cands) || cands[0];
        throw new Error('no ' + a.role + ' on the page — browser.find lists what there is');
      }
      var name = clip(low(a.name), 400), exact = [], partly = [];
      cands.forEach(function (el) {
        var n = clip(low(nameOf(el, want)), 400);
        if (n === name) exact.push(el); else if (n.indexOf(name) >= 0) partly.push(el);
      });
      var hit = inSight(exact) || inSight(partly) || exact[0] || partly[0];
      if (hit) return hit;
      if (want === 'option') { var native = nativeOptionRefusal(String(a.name)); if (native) throw native; }
      throw new Error('no ' + a.role + ' named “' + a.name + '” on the page — browser.find lists what there is');
    }
    if (a.text != null && a.text !== '') {
      var text = clip(low(a.text), 400);
      var els = roleCandidates().filter(function (el) {
        if (!shown(el)) return false;
        var r = roleOf(el);
        return r || tag(el) === 'LABEL' || clickableGeneric(el, styleOf(el), '');
      });
      var labelOf = function (el) { var r = roleOf(el); return clip(low(r ? nameOf(el, r) : contentText(el, 400, 0)), 400); };
      // The first match, or the innermost match inside it: an item of an open submenu rather than the item that
      // holds the submenu. One in sight is taken before a transparent or sizeless one.
      var first = function (test, inSightOnly) {
        var found = null;
        for (var i = 0; i < els.length; i++) {
          if (found && !contains(found, els[i])) break;
          if (test(labelOf(els[i])) && (!inSightOnly || seen(els[i]))) found = els[i];
        }
        return found;
      };
      var pass = function (inSightOnly) {
        return first(function (l) { return l === text; }, inSightOnly) || first(function (l) { return holdsWords(l, text); }, inSightOnly) ||
          first(function (l) { return l.indexOf(text) >= 0; }, inSightOnly);
      };
      var exact = pass(false);
      if (exact && !seen(exact)) exact = pass(true) || exact;
      if (exact) return optionWithin(exact, a.text);
      // Any element whose text holds the words: the innermost one that shows them, else (the words are only in
      // hidden parts) the innermost holder, which is refused rather than clicked through its visible parent.
      var best = null, hidden = null;
      roots().forEach(function (r) {
        var body = r.body || r;
        var all = body.querySelectorAll ? body.querySelectorAll('*') : [];
        for (var i = 0; i < all.length; i++) {
          var el = all[i];
          if (SKIP_TAG[tag(el)]) continue;
          if (!holdsWords(clip(low(String(textContent(el) || '').slice(0, 2000)), 2000), text)) continue;
          if (!shown(el)) {
            if (!hidden || contains(hidden, el)) hidden = el;
          } else if (holdsWords(clip(low(renderedText(el, 2000)), 2000), text)) {
            if (!best || contains(best, el)) best = el;
          }
        }
      });
      if (best) return optionWithin(best, a.text);
      var inSelect = nativeOptionRefusal(String(a.text));
      if (inSelect) throw inSelect;
      if (hidden) throw new Error(describe(hidden) + ' is not visible — open what holds it');
      throw new Error('no clickable element with text "' + a.text + '" — browser.find {query} lists close matches');
    }
    if (a.selector) {
      var m = deepQuery(String(a.selector));
      if (m.length) return m[0];
      throw new Error('nothing matches ' + a.selector);
    }
    if (a.at && typeof a.at.x === 'number') {
      var h = hitAt(document, a.at.x, a.at.y);
      if (h) return h;
      throw new Error('nothing at ' + a.at.x + ',' + a.at.y);
    }
    if (optional) return null;
    throw new Error('no target: pass a ref from the snapshot (or role + name, text, selector)');
  };

