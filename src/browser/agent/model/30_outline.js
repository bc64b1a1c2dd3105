  // ---- The walk ----
  var isInline = function (el, cs) {
    if (cs && cs.display) {
      if (cs.display === 'inline') return true;
      return cs.display === 'inline-block' && INLINE_TAG[tag(el)] && childrenOf(el).length === 0;
    }
    return !!INLINE_TAG[tag(el)];
  };
  var childrenForWalk = function (node) {
    var sr = isEl(node) ? shadowOf(node) : null;
    return flatChildren(sr || node);
  };
  var rowsOf = function (el) {
    var lo = 0, hi = 0, total = Number(attr(el, 'aria-rowcount')) || 0, maxSet = 0;
    var items = qsaEl(el, '[aria-rowindex],[aria-posinset]');
    for (var i = 0; i < items.length; i++) {
      var n = Number(attr(items[i], 'aria-rowindex') || attr(items[i], 'aria-posinset')) || 0;
      if (n) { lo = lo ? mathMin(lo, n) : n; hi = mathMax(hi, n); }
      maxSet = mathMax(maxSet, Number(attr(items[i], 'aria-setsize')) || 0);
    }
    if (!lo) return '';
    total = total || maxSet;
    return ' (rows ' + lo + '–' + hi + (total > 0 ? ' of ~' + total : '') + ')';
  };
  var walk = function (root, o) {
    var entries = [], buf = '', bufDepth = 0, bufEl = null, active = deepActive(document);
    var counts = Object.create(null), given = [];
    rowCache = new WeakMapC();
    labelIndex = new WeakMapC();
    internalsSeen = new MapC();
    var flush = function () {
      if (buf.replace(/[\s\u00a0]+/g, '')) entries.push({ depth: bufDepth, kind: 'text', text: buf.slice(0, 100000), el: bufEl });
      buf = '';
      bufEl = null;
    };
    var addText = function (text, depth, el) {
      if (!buf) { bufDepth = depth; bufEl = el; }
      buf += text;
    };
    var giveRef = function (entry, el, role, key) {
      var id = refFor(el, role, key), rec = refs.get(id);
      rec.ord = counts[rec.fp] || 0;
      counts[rec.fp] = rec.ord + 1;
      given.push(rec);
      entry.ref = id;
    };
    var visitChildren = function (node, depth, ctx) {
      var kids = childrenForWalk(node);
      for (var i = 0; i < kids.length; i++) visit(kids[i], depth, ctx, node);
    };
    // A leaf (a menu item, a button) that holds a shown menu, list box or tree lists it as its children: the
    // outermost ones inside it, each walked as the page shows it.
    var visitPopups = function (el, depth, ctx) {
      var found = qsaEl(el, '[role]'), outer = [];
      for (var i = 0; i < found.length; i++) {
        var p = found[i];
        if (!POPUP[roleOf(p)] || !shown(p)) continue;
        if (outer.length && contains(outer[outer.length - 1], p)) continue;
        outer.push(p);
      }
      if (!outer.length) return;
      flush();
      outer.forEach(function (p) { visit(p, depth, { noText: ctx.noText, inAction: false, cursor: '' }, parentEl(p)); });
      flush();
    };
    var visit = function (node, depth, ctx, parent) {
      var nt = nodeType(node);
      if (nt === 3) { if (!ctx.noText) addText(nodeValue(node), depth, isEl(parent) ? parent : null); return; }
      if (nt !== 1) return;
      var el = node, t = tag(el);
      if (SKIP_TAG[t]) return;
      if (t === 'BR') { if (!ctx.noText) addText(' ', depth, el); return; }
      var cs = styleOf(el), v = vis(el, cs);
      if (v === 'skip') return;
      if (v === 'pass') { visitChildren(el, depth, ctx); return; }
      if (o.viewportOnly && !inViewport(el)) {
        var r = rectOf(el);
        if (childrenOf(el).length === 0 || (r.width && r.height && cs && cs.overflow !== 'visible')) return;
      }
      var role = roleOf(el);
      if (role && PLAIN[role]) role = null;
      if (t === 'IFRAME' || t === 'FRAME') {
        flush();
        var fd = frameDoc(el), fname = nameOf(el, 'iframe');
        var fe = { depth: depth, kind: 'frame', role: 'iframe', name: fname, src: attr(el, 'src') || '', same: !!fd, el: el, states: [] };
        giveRef(fe, el, 'iframe', fname);
        entries.push(fe);
        if (fd && fd.body) { visitChildren(fd.body, depth + 1, { noText: ctx.noText, inAction: false, cursor: '' }); flush(); }
        return;
      }
      var clickable = !role && !ctx.inAction && clickableGeneric(el, cs, ctx.cursor);
      var scroller = scrollable(el, cs);
      var cursor = cs ? cs.cursor : '';
      if (!role && !clickable && !scroller) {
        if (isInline(el, cs)) { visitChildren(el, depth, ctx); return; }
        flush();
        visitChildren(el, depth, { noText: ctx.noText, inAction: ctx.inAction, cursor: cursor });
        flush();
        return;
      }
      flush();
      var r2 = role || 'generic';
      var name = clickable && !ownName(el) ? clip(contentText(el, 300, 0), 120) : nameOf(el, role);
      if (r2 === 'listitem' && !qsaEl(el, 'a,button,input,select,textarea,[role],[onclick],[tabindex],ul,ol,table,h1,h2,h3,h4,h5,h6,p,div').length) {
        // A row of text only still is something to click or scroll to (a suggestion, a result): it carries a ref.
        var item = { depth: depth, kind: 'item', role: 'listitem', text: clip(contentText(el, 400, 0), 300), el: el };
        giveRef(item, el, 'listitem');
        entries.push(item);
        return;
      }
      var focused = el === active;
      var entry = { depth: depth, kind: 'el', role: r2, name: name, el: el, focused: focused, scroll: scroller };
      if (INTERACTIVE[r2] || BOX_REF[r2] || NAMED[r2] || r2 === 'heading' || r2 === 'img' || clickable || scroller || focused || el === o.scopeEl) {
        giveRef(entry, el, r2, r2 === 'generic' ? keyOf(el, r2) : keyOf(el, r2, name));
      }
      entry.states = states(el, r2, focused);
      if (clickable) entry.states.unshift('[clickable]');
      if (scroller) { entry.states.push('[scrollable]'); entry.rows = rowsOf(el); }
      if (r2 === 'link') entry.href = attr(el, 'href') || '';
      if (/^(textbox|searchbox|combobox|spinbutton|slider)$/.test(r2)) {
        if (isPassword(el)) entry.password = true; else entry.value = valueOf(el);
        if (editableRoot(el)) entry.editor = 'contenteditable';
      }
      if (o.boxes) { var b = rectOf(el); entry.box = [b.left, b.top, b.width, b.height].map(mathRound).join(','); }
      entries.push(entry);
      if (LEAF[r2]) { visitPopups(el, depth + 1, ctx); return; }
      if ((r2 === 'combobox' && (t === 'SELECT' || t === 'INPUT')) || (r2 === 'textbox' && editableRoot(el))) return;
      visitChildren(el, depth + 1, { noText: ctx.noText || !!NAMED[r2] || clickable, inAction: ctx.inAction || !!INTERACTIVE[r2] || clickable, cursor: cursor });
      flush();
    };
    try {
      var ctx0 = { noText: false, inAction: false, cursor: '' };
      if (o.scopeEl) visit(o.scopeEl, 0, ctx0, parentEl(o.scopeEl));
      else visitChildren(root, 0, ctx0);
      flush();
    } finally {
      rowCache = null;
      labelIndex = null;
      internalsSeen = null;
    }
    given.forEach(function (rec) { rec.n = counts[rec.fp]; });
    return entries;
  };
  var lineOf = function (e, mode) {
    var pad = new Array(e.depth + 1).join('  ') + '- ';
    if (e.kind === 'text') return pad + 'text: ' + clip(e.text, 300);
    if (e.kind === 'item') return pad + 'listitem' + (e.ref && mode !== 'text' ? ' [ref=' + e.ref + ']' : '') + ': ' + e.text;
    if (mode === 'text') return pad + 'heading' + (e.name ? ' ' + quote(e.name) : '');
    var s = pad + e.role;
    if (e.name) s += ' ' + quote(clip(e.name, 120));
    if (e.ref) s += ' [ref=' + e.ref + ']';
    if (e.states && e.states.length) s += ' ' + e.states.join(' ');
    if (e.rows) s += e.rows;
    if (e.kind === 'frame' && !e.same) s += ' (frame ' + clip(e.src, 200) + ')';
    if (e.password) s += ' (password)';
    else if (e.value) s += ' value=' + quote(clip(e.value, 200));
    if (e.editor) s += ' editor=' + e.editor;
    if (e.role === 'link') s += ' -> ' + clip(e.href, 200);
    if (e.box) s += ' [box=' + e.box + ']';
    return s;
  };
  var limitOf = function (n) { n = Number(n) || 0; return n ? mathMin(400000, mathMax(500, n)) : 40000; };
  var lastLines = new MapC(), version = 0;
  // The outline diff compares the two outlines as multisets of lines: what came, in the new order, then what
  // went, in the old order. A line that repeats counts once per occurrence, so a list that grew by one equal
  // row shows one "+ " line.
  // One look-up per line and pass: each old line's record counts its occurrences (`had`) and those the new
  // outline has not matched yet (`left`); a new line beyond them came, and of an old line's occurrences the
  // first had - left stayed and the rest went.
  var diffLines = function (before, now) {
    var counts = new MapC(), out = [], i, c;
    for (i = 0; i < before.length; i++) {
      c = counts.get(before[i]);
      if (c) { c.had++; c.left++; } else counts.set(before[i], { had: 1, left: 1 });
    }
    for (i = 0; i < now.length; i++) {
      c = counts.get(now[i]);
      if (c && c.left > 0) c.left--;
      else out.push('+ ' + now[i]);
    }
    for (i = 0; i < before.length; i++) {
      c = counts.get(before[i]);
      if (c.had > c.left) c.had--;
      else out.push('- ' + before[i]);
    }
    return out.length ? out.join('\n') : '(no change)';
  };


  var ops = Object.create(null);
  ops.snapshot = function (a) {
    collectOrphans();
    var mode = a.mode || 'full';
    if (mode !== 'full' && mode !== 'interactive' && mode !== 'text') throw new Error('mode is full, interactive or text (got “' + mode + '”)');
    var scopeEl = a.scope ? byRef(String(a.scope)) : null;
    var root = scopeEl || document.body || document.documentElement;
    var entries = walk(root, { viewportOnly: !!a.viewportOnly, boxes: !!a.boxes, scopeEl: scopeEl });
    var limit = limitOf(a.maxChars);
    var active = deepActive(document), focusedRef = active ? (liveRef(active) || refFor(active, roleOf(active) || 'generic')) : null;
    var lines = [], used = 0, truncated = false, shift = 0, frames = [];
    if (!a.scope && !a.frame) {
      var head = '- page ' + quote(clip(document.title, 200)) + ' url=' + clip(location.href, 500) + (focusedRef ? ' focused=' + focusedRef : '');
      lines.push(head);
      used = head.length + 1;
      shift = 1;
    }
    var keep = function (e) {
      if (mode === 'text') return e.kind === 'text' || e.kind === 'item' || e.role === 'heading';
      if (mode === 'interactive') return !!e.ref && e.kind !== 'text' && e.kind !== 'item';
      return true;
    };
    for (var i = 0; i < entries.length; i++) {
      var e = entries[i];
      if (!keep(e)) continue;
      e.depth += shift;
      var line = lineOf(e, mode);
      if (used + line.length + 1 > limit) { truncated = true; break; }
      used += line.length + 1;
      lines.push(line);
      if (e.kind === 'frame' && !e.same && a.frames !== false && mode !== 'text') {
        frames.push({ ref: e.ref, line: lines.length - 1, depth: e.depth + 1, src: clip(e.src, 500), probe: probeFrame(e.el), inViewport: inViewport(e.el) });
      }
    }
    var scrollables = [];
    entries.forEach(function (e) { if (e.scroll && e.ref && scrollables.length < 50) scrollables.push(e.ref); });
    var kindKey = (a.scope || '') + '|' + mode + '|' + (a.viewportOnly ? 'v' : '');
    var text = lines.join('\n');
    var answer = { url: String(location.href), title: document.title, snapshot: text, truncated: truncated, refs: refs.size,
      focused: focusedRef, frames: frames, doc: DOC, version: ++version, scrollables: scrollables };
    if (a.diff) {
      var before = lastLines.get(kindKey);
      answer.diff = !!before;
      if (before) answer.snapshot = diffLines(before, lines);
    }
    lastLines.set(kindKey, lines);
    return answer;
  };
  ops.find = function (a) {
    collectOrphans();
    var q = a.query == null ? '' : String(a.query), re = null, m = /^\/(.*)\/([a-z]*)$/.exec(q);
    if (m) {
      try { re = new RegExpC(m[1], m[2].indexOf('i') >= 0 ? m[2] : m[2] + 'i'); } catch (e) { throw new Error('bad regex ' + q + ': ' + e.message); }
    }
    var needle = clip(low(q), 400), role = a.role ? low(a.role) : null;
    var limit = mathMin(200, mathMax(1, Number(a.limit) || 20));
    var scopeEl = a.scope ? byRef(String(a.scope)) : null;
    var entries = walk(scopeEl || document.body || document.documentElement, { scopeEl: scopeEl });
    var out = [], frames = [];
    for (var i = 0; i < entries.length && out.length < limit; i++) {
      var e = entries[i];
      if (e.kind === 'frame' && !e.same && a.frames !== false) frames.push({ ref: e.ref, probe: probeFrame(e.el), src: clip(e.src, 500) });
      if (!e.el) continue;
      var r = e.kind === 'text' ? 'text' : e.role;
      if (role && r !== role) continue;
      var label = e.kind === 'text' || e.kind === 'item' ? e.text : e.name;
      if (q && !label) continue;
      if (q && !(re ? re.test(label) : low(label).indexOf(needle) >= 0)) continue;
      var b = rectOf(e.el);
      var hit = { ref: e.ref || refFor(e.el, roleOf(e.el) || 'generic'), role: r, name: clip(e.name || '', 120) };
      if (e.kind === 'text' || e.kind === 'item') hit.text = clip(e.text, 200);
      hit.inViewport = inViewport(e.el);
      hit.box = [b.left, b.top, b.width, b.height].map(mathRound);
      out.push(hit);
    }
    return { matches: out, count: out.length, found: out.length > 0, frames: frames, doc: DOC };
  };
  ops.probe = function (a) {
    collectOrphans();
    var el = byRef(String(a.ref));
    var t = tag(el);
    if (t !== 'IFRAME' && t !== 'FRAME') throw new Error(describe(el) + ' is not a frame');
    return { probe: probeFrame(el), src: clip(attr(el, 'src') || '', 500), doc: DOC };
  };
  ops.focused = function () {
    var el = deepActive(document);
    if (!el) return { ref: null };
    collectOrphans();
    var role = roleOf(el) || 'generic';
    var t = tag(el);
    return { ref: liveRef(el) || refFor(el, role), role: role, name: clip(keyOf(el, role) || '', 120), frame: (t === 'IFRAME' || t === 'FRAME') && !frameDoc(el) };
  };
  // The tab at a glance, as the page itself has it now.
  ops.glance = function () {
    var f = ops.focused();
    return { title: document.title, url: String(location.href), focused: f.ref ? f : null };
  };
  ops.links = function () {
    collectOrphans();
    var out = [], seen = Object.create(null);
    deepAll('a[href]').forEach(function (el) {
      if (out.length >= 500) return;
      var url = String(hrefOf(el));
      if (seen[url]) return;
      seen[url] = true;
      var name = nameOf(el, 'link');
      out.push({ href: url, text: clip(name, 100), ref: liveRef(el) || refFor(el, 'link', name), visible: shown(el) });
    });
    return { url: String(location.href), links: out };
  };

