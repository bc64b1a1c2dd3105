  // ---- Reading ----
  var cssPath = function (el) {
    var ok = function (id) { return /^[A-Za-z][\w-]*$/.test(id); };
    var id = attr(el, 'id');
    if (id && ok(id) && qsaDoc(ownerDoc(el), '[id="' + id + '"]').length === 1) return '#' + id;
    var steps = [];
    for (var e = el, n = 0; e && n < 12; e = parentEl(e), n++) {
      var eid = attr(e, 'id');
      if (e !== el && eid && ok(eid)) { steps.unshift('#' + eid); break; }
      var t2 = low(tagOf(e)), p = parentEl(e), step = t2;
      if (p) {
        var same = Array.prototype.filter.call(childrenOf(p), function (c) { return low(tagOf(c)) === t2; });
        if (same.length > 1) step += ':nth-of-type(' + (same.indexOf(e) + 1) + ')';
      }
      steps.unshift(step);
    }
    return steps.join(' > ');
  };
  // The accessibility tree: the roles, names, states and values assistive technology would be told of,
  // with the page model's refs, so a node found here can be acted on.
  var AX_IMPLICIT = { ARTICLE: 'article', ASIDE: 'complementary', NAV: 'navigation', MAIN: 'main', FORM: 'form', UL: 'list',
    OL: 'list', MENU: 'list', DL: 'list', LI: 'listitem', TABLE: 'table', THEAD: 'rowgroup', TBODY: 'rowgroup',
    TFOOT: 'rowgroup', TR: 'row', TD: 'cell', TH: 'columnheader', IMG: 'img', BUTTON: 'button', TEXTAREA: 'textbox',
    DIALOG: 'dialog', DETAILS: 'group', FIELDSET: 'group', OPTGROUP: 'group', SUMMARY: 'button', PROGRESS: 'progressbar',
    METER: 'meter', LEGEND: 'legend', HR: 'separator', FIGURE: 'figure', OUTPUT: 'status', P: 'paragraph', OPTION: 'option',
    DT: 'term', DD: 'definition', CODE: 'code', BLOCKQUOTE: 'blockquote', SVG: 'graphics-document', IFRAME: 'iframe',
    LABEL: 'label' };
  var AX_FROM_CONTENT = set('button link heading cell columnheader rowheader option tab menuitem menuitemcheckbox menuitemradio treeitem checkbox radio switch tooltip term legend label');
  var AX_SKIP_TAG = set('SCRIPT STYLE NOSCRIPT TEMPLATE HEAD META LINK Q7-AGENT-CURSOR');
  var axHidden = function (el) {
    if (el.hidden === true || attr(el, 'aria-hidden') === 'true' || hasAttr(el, 'inert')) return true;
    var cs = styleOf(el);
    return !!cs && (cs.display === 'none' || cs.visibility === 'hidden');
  };
  var axRole = function (el) {
    var r = roleOf(el), t = tag(el), explicit = low(attr(el, 'role')).split(/\s+/)[0];
    if (explicit === 'presentation' || explicit === 'none') return null;
    if (r && r !== 'combobox') return r;
    if (t === 'SELECT') return (hasAttr(el, 'multiple') || Number(attr(el, 'size')) > 1) ? 'listbox' : 'combobox';
    if (/^H[1-6]$/.test(t)) return 'heading';
    if (t === 'HEADER' || t === 'FOOTER') {
      for (var p = el; p; p = parentEl(p)) { if (/^(ARTICLE|ASIDE|MAIN|NAV|SECTION)$/.test(tag(p))) return null; }
      return t === 'HEADER' ? 'banner' : 'contentinfo';
    }
    if (t === 'SECTION') return hasAttr(el, 'aria-label') || hasAttr(el, 'aria-labelledby') ? 'region' : null;
    if (t === 'TH' && low(attr(el, 'scope')) === 'row') return 'rowheader';
    return r || AX_IMPLICIT[t] || null;
  };
  var axName = function (el, role) {
    var al = aria(el, 'aria-label');
    if (al && al.trim()) return clip(al, 200);
    var lb = attr(el, 'aria-labelledby');
    if (lb) {
      var named = lb.split(/\s+/).map(function (id) { var r = id ? byIdIn(el, id) : null; return r ? textContent(r) : ''; }).join(' ');
      if (named.trim()) return clip(named, 200);
    }
    var labels = labelsFor(el);
    if (labels && labels.length) return clip(contentText(labels[0], 200, 0, el), 200);
    var t = tag(el), ty = low(attr(el, 'type'));
    if (t === 'IMG' || (t === 'INPUT' && ty === 'image')) return clip(attr(el, 'alt') || '', 200);
    if (t === 'INPUT' && (ty === 'submit' || ty === 'button' || ty === 'reset')) return clip(attr(el, 'value') || '', 200);
    var first = { FIELDSET: 'legend', TABLE: 'caption' }[t];
    if (first) { var f = qsaEl(el, first)[0]; if (f) return clip(textContent(f), 200); }
    if (role && AX_FROM_CONTENT[role]) { var c = clip(contentText(shadowOf(el) || el, 400, 0), 200); if (c) return c; }
    return clip(attr(el, 'title') || attr(el, 'placeholder') || '', 200);
  };
  var axTri = function (v) { return v === 'mixed' ? 'mixed' : v === 'true'; };
  var axStates = function (el, role, node) {
    var t = tag(el), ty = low(attr(el, 'type'));
    if (t === 'INPUT' && (ty === 'checkbox' || ty === 'radio')) node.checked = indeterminate(el) ? 'mixed' : !!checkedOf(el);
    else if (aria(el, 'aria-checked') !== null) node.checked = axTri(aria(el, 'aria-checked'));
    if (t === 'OPTION') node.selected = !!optionSelected(el);
    else if (aria(el, 'aria-selected') !== null) node.selected = aria(el, 'aria-selected') === 'true';
    if (aria(el, 'aria-expanded') !== null) node.expanded = aria(el, 'aria-expanded') === 'true';
    else if (t === 'DETAILS') node.expanded = !!el.open;
    if (aria(el, 'aria-pressed') !== null) node.pressed = axTri(aria(el, 'aria-pressed'));
    if (disabled(el)) node.disabled = true;
    if (el.required === true || aria(el, 'aria-required') === 'true') node.required = true;
    var inv = aria(el, 'aria-invalid'), field = /^(INPUT|SELECT|TEXTAREA)$/.test(t);
    if ((inv !== null && inv !== 'false') || (field && valueOf(el) !== '' && el.validity && el.validity.valid === false)) node.invalid = true;
    if (((t === 'INPUT' || t === 'TEXTAREA') && el.readOnly) || aria(el, 'aria-readonly') === 'true') node.readonly = true;
    if (activeOf(ownerDoc(el)) === el) node.focused = true;
    var cur = aria(el, 'aria-current'), hp = aria(el, 'aria-haspopup');
    if (cur !== null && cur !== 'false') node.current = cur;
    if (hp !== null && hp !== 'false') node.haspopup = hp;
    var lvl = aria(el, 'aria-level');
    if (role === 'heading') node.level = Number(lvl || (/^H[1-6]$/.test(t) ? t.charAt(1) : 2));
    else if (lvl) node.level = Number(lvl);
    if (t === 'TEXTAREA' || attr(el, 'aria-multiline') === 'true') node.multiline = true;
    var modal = false;
    try { modal = t === 'DIALOG' && el.open === true && matches(el, ':modal'); } catch (e) {}
    if (attr(el, 'aria-modal') === 'true' || modal) node.modal = true;
  };
  var axValue = function (el, role) {
    var t = tag(el);
    if (isPassword(el)) return '(password)';
    if (t === 'SELECT') {
      return Array.prototype.filter.call(optionsOf(el), function (o) { return optionSelected(o); }).map(function (o) { return optionText(o); }).join(', ');
    }
    if (/^(textbox|searchbox|combobox|slider|spinbutton|progressbar|meter)$/.test(role) && t !== 'BUTTON' && 'value' in el && el.value != null && el.value !== '') {
      return clip(t === 'INPUT' ? inputValue(el) : t === 'TEXTAREA' ? areaValue(el) : el.value, 300);
    }
    if (hasAttr(el, 'contenteditable') && el.isContentEditable) return clip(innerText(el) || textContent(el), 300);
    if (aria(el, 'aria-valuenow') !== null) return aria(el, 'aria-valuetext') || aria(el, 'aria-valuenow');
    return '';
  };
  ops.accessibility = function (a) {
    collectOrphans();
    var max = a.maxNodes == null ? 2000 : mathMin(10000, mathMax(50, Number(a.maxNodes) || 0));
    var all = a.all === true, count = 0, truncated = false;
    var kidsOf = function (n) {
      if (isEl(n) && shadowOf(n)) return childNodes(shadowOf(n));
      return flatChildren(n);
    };
    var visitKids = function (n, out) {
      var kids = kidsOf(n);
      for (var i = 0; i < kids.length; i++) visitNode(kids[i], out);
    };
    var visitNode = function (n, out) {
      if (truncated) return;
      var nt = nodeType(n);
      if (nt === 3) {
        var text = clip(nodeValue(n), 300);
        if (!text) return;
        if (count >= max) { truncated = true; return; }
        count++;
        out.push({ role: 'text', name: text });
        return;
      }
      if (nt !== 1 || AX_SKIP_TAG[tag(n)] || axHidden(n)) return;
      visitEl(n, out);
    };
    var visitEl = function (el, out) {
      var role = axRole(el);
      if (!role && !all) { visitKids(el, out); return; }
      if (count >= max) { truncated = true; return; }
      count++;
      var node = { role: role || 'generic', name: axName(el, role) };
      axStates(el, role, node);
      var value = axValue(el, role);
      if (value) node.value = value;
      var ids = attr(el, 'aria-describedby');
      if (ids) {
        var d = clip(ids.split(/\s+/).map(function (i) { var x = byIdIn(el, i); return x ? textContent(x) : ''; }).join(' '), 200);
        if (d) node.description = d;
      }
      if (role === 'link' && attr(el, 'href')) node.url = clip(hrefOf(el), 300);
      node.ref = liveRef(el) || refFor(el, roleOf(el) || 'generic');
      var children = [];
      if (tag(el) === 'IFRAME' || tag(el) === 'FRAME') {
        var fd = frameDoc(el);
        if (fd && bodyOf(fd)) visitKids(bodyOf(fd), children);
        else node.crossOrigin = clip(attr(el, 'src') || '', 200);
      } else {
        visitKids(el, children);
        if (role && AX_FROM_CONTENT[role] && children.every(function (c) { return c.role === 'text'; })) children = [];
      }
      if (children.length) node.children = children;
      out.push(node);
    };
    var nodes = [];
    if (a.ref || a.selector || a.role || a.text) visitNode(target(a), nodes);
    else if (document.body) visitKids(document.body, nodes);
    var active = activeOf(document), focused = null;
    if (active && active !== document.body && active !== docElementOf(document)) focused = liveRef(active) || refFor(active, roleOf(active) || 'generic');
    return { url: String(location.href), title: document.title, focused: focused, nodes: nodes, count: count, truncated: truncated };
  };
  // An element's accessible name as inspect gives it. A paragraph, and an element without a role (a generic
  // one, code, emphasis, a caption, an unknown or presentational role), takes none, so none is made of its text;
  // only a clickable generic is named by what it says, as the outline names it.
  var inspectedName = function (el, role) {
    if (role === 'paragraph') return '';
    if (role) return nameOf(el, role);
    var up = parentEl(el), upStyle = up ? styleOf(up) : null;
    return clickableGeneric(el, styleOf(el), upStyle ? upStyle.cursor : '') ? keyOf(el, 'generic') : '';
  };
  ops.inspect = function (a) {
    collectOrphans();
    var el = target(a), role = roleOf(el), cs = styleOf(el) || {}, b = rectOf(el), c = center(el);
    var attrs = {};
    Array.prototype.forEach.call(el.attributes || [], function (at) {
      if (/^(data-|aria-)/.test(at.name) || /^(role|type|name|href|src|title|placeholder|for|tabindex|contenteditable|disabled|alt)$/.test(at.name)) attrs[at.name] = clip(at.value, 300);
    });
    var hit = hitAt(ownerDoc(el), c.x, c.y), receives = !hit || inside(el, hit) || inside(hit, el);
    var ids = attr(el, 'aria-describedby');
    var description = ids ? ids.split(/\s+/).map(function (i) { var d = byIdIn(el, i); return d ? textContent(d) : ''; }).join(' ') : (attr(el, 'aria-description') || '');
    return {
      ref: liveRef(el) || refFor(el, role || 'generic'), tag: low(tagOf(el)), id: attr(el, 'id') || null,
      classes: Array.prototype.slice.call(el.classList || [], 0, 30), attrs: attrs, role: role || 'generic',
      name: inspectedName(el, role), description: clip(description, 300),
      states: states(el, role || 'generic', deepActive(document) === el).map(function (s) { return s.slice(1, -1); }),
      value: isPassword(el) ? '(password)' : clip(valueOf(el), 500),
      box: { x: mathRound(b.left), y: mathRound(b.top), w: mathRound(b.width), h: mathRound(b.height) },
      inViewport: inViewport(el), visible: shown(el), receivesEvents: receives, coveredBy: receives ? null : describe(hit),
      styles: { display: cs.display, visibility: cs.visibility, opacity: cs.opacity, pointerEvents: cs.pointerEvents, cursor: cs.cursor,
        position: cs.position, zIndex: cs.zIndex, overflow: cs.overflow },
      scrollable: scrollable(el), selector: cssPath(el), inShadowRoot: nodeType(rootOf(el)) === 11, text: clip(textContent(el), 500)
    };
  };
  // Where the page is and how big, for a picture of it; with a target also the target's box in the viewport.
  ops.geometry = function (a) {
    var de = document.documentElement, body = document.body, vw = window.innerWidth, vh = window.innerHeight;
    var out = { viewport: { w: vw, h: vh }, scroll: { x: window.scrollX, y: window.scrollY },
      doc: { w: Math.max(de.scrollWidth, body ? body.scrollWidth : 0, vw), h: Math.max(de.scrollHeight, body ? body.scrollHeight : 0, vh) } };
    if (a.ref == null && a.selector == null) return out;
    var el = target(a), b = rectOf(el);
    if (!(b.width > 0 && b.height > 0)) throw new Error(describe(el) + ' has no size on the page — nothing to take a picture of');
    out.element = describe(el);
    out.rect = { x: b.left, y: b.top, w: b.width, h: b.height };
    return out;
  };
  // A page whose document does not scroll but an inner box does (a mail app's message list) is laid out with
  // that box at full height while its paper pages are planned: one unrolling per document, shared by layouts
  // that overlap, put back by the last pageRestore or after 150 s.
  var unrolling = null;
  var innerScroller = function () {
    var de = document.documentElement, body = document.body, vw = W.innerWidth, vh = W.innerHeight;
    if (!body || de.scrollHeight > vh + 2) return null;
    var best = null, bestArea = 0, all = qsaEl(body, '*');
    for (var i = 0; i < all.length && i < 30000; i++) {
      var el = all[i];
      if (el.scrollHeight - el.clientHeight <= 20) continue;
      var cs = styleOf(el), oy = cs && cs.overflowY;
      if (oy !== 'auto' && oy !== 'scroll' && oy !== 'overlay') continue;
      var r = rectOf(el);
      var area = mathMax(0, mathMin(r.right, vw) - mathMax(r.left, 0)) * mathMax(0, mathMin(r.bottom, vh) - mathMax(r.top, 0));
      if (area > bestArea) { best = el; bestArea = area; }
    }
    return best && bestArea * 3 >= vw * vh ? best : null;
  };
  var restoreUnrolling = function () {
    var u = unrolling;
    if (!u) return;
    unrolling = null;
    W.clearTimeout(u.timer);
    u.changed.forEach(function (c) {
      try {
        // Reading the attribute first settles the engine's lazy copy of the inline style, which would otherwise
        // come back as an empty attribute after the removal.
        attr(c.el, 'style');
        if (c.style == null) c.el.removeAttribute('style'); else setAttr(c.el, 'style', c.style);
      } catch (e) {}
    });
    u.changed.forEach(function (c) { try { c.el.scrollTop = c.top; c.el.scrollLeft = c.left; } catch (e) {} });
    W.scrollTo(u.x, u.y);
  };
  var unroll = function (scroller) {
    var changed = [];
    for (var el = scroller; el && nodeType(el) === 1; el = parentEl(el)) {
      var cs = styleOf(el);
      changed.push({ el: el, style: attr(el, 'style'), top: el.scrollTop, left: el.scrollLeft, fixed: !!cs && cs.position === 'fixed' });
    }
    unrolling = { users: 1, changed: changed, x: W.scrollX, y: W.scrollY, description: describe(scroller),
                  timer: setTimer(restoreUnrolling, 150000) };
    changed.forEach(function (c) {
      var st = styleProp(c.el);
      if (!st) return;
      st.setProperty('overflow', 'visible', 'important');
      st.setProperty('height', 'auto', 'important');
      st.setProperty('max-height', 'none', 'important');
      if (c.fixed) {
        st.setProperty('position', 'absolute', 'important');
        st.setProperty('bottom', 'auto', 'important');
      }
    });
  };
  ops.pageRestore = function () {
    if (!unrolling || --unrolling.users > 0) return { restored: false };
    restoreUnrolling();
    return { restored: true };
  };
  // The document for cutting into paper pages: what a cut must not pass through (lines of text, pictures,
  // table rows, boxes that ask not to be cut), the page's own breaks and its web links, in document px.
  ops.pageLayout = function (a) {
    if (unrolling) {
      unrolling.users++;
    } else if (!a || a.unroll !== false) {
      var scroller = innerScroller();
      if (scroller) unroll(scroller);
    }
    var de = document.documentElement, body = document.body, sx = window.scrollX, sy = window.scrollY;
    var spans = [], forced = [], links = [], most = 20000;
    var span = function (r) { if (spans.length < most && r.width > 0 && r.height > 0) spans.push([r.top + sy, r.bottom + sy]); };
    var range = document.createRange();
    var walker = document.createTreeWalker(body || de, 5 /* elements and text */);
    for (var n = walker.nextNode(); n && spans.length < most; n = walker.nextNode()) {
      if (n.nodeType === 3) {
        if (!/\S/.test(n.data)) continue;
        range.selectNodeContents(n);
        var lines = range.getClientRects();
        for (var i = 0; i < lines.length; i++) span(lines[i]);
        continue;
      }
      var cs = getComputedStyle(n), tag = low(tagOf(n)), box = null;
      if (/^(img|svg|video|canvas|iframe|tr|pre|figure)$/.test(tag) || /avoid/.test(cs.breakInside || cs.pageBreakInside || '')) span(box = rectOf(n));
      if (/^(page|always|left|right)$/.test(cs.breakBefore || cs.pageBreakBefore || '')) forced.push((box = box || rectOf(n)).top + sy);
      if (/^(page|always|left|right)$/.test(cs.breakAfter || cs.pageBreakAfter || '')) forced.push((box = box || rectOf(n)).bottom + sy);
      if (tag === 'a' && links.length < 2000 && /^https?:/i.test(n.href || '')) {
        box = box || rectOf(n);
        if (box.width > 0 && box.height > 0) links.push({ href: String(n.href), x: box.left + sx, y: box.top + sy, w: box.width, h: box.height });
      }
    }
    return { width: Math.max(de.scrollWidth, body ? body.scrollWidth : 0), height: Math.max(de.scrollHeight, body ? body.scrollHeight : 0),
      spans: spans, forced: forced, links: links, unrolled: unrolling ? unrolling.description : null };
  };
  ops.read = function (a) {
    var mode = a.mode || 'markdown', limit = limitOf(a.maxChars);
    var root = a.scope ? byRef(String(a.scope)) : null;
    if (!root && mode === 'article') root = deepAll('article,main,[role=main]').filter(shown)[0] || null;
    root = root || document.body;
    var md = mode !== 'text', out = '';
    // The text of one inline node: Markdown marks for links, emphasis, code, breaks and images.
    var inlineOf = function (c) {
      var nt = nodeType(c);
      if (nt === 3) return nodeValue(c);
      if (nt !== 1 || SKIP_TAG[tag(c)] || vis(c) === 'skip') return '';
      var tg = tag(c), inner = inlineText(c).replace(/\s+/g, ' ');
      if (!md) return inner;
      if (tg === 'A' && hasAttr(c, 'href') && inner.trim()) return '[' + inner.trim() + '](' + hrefOf(c) + ')';
      if ((tg === 'STRONG' || tg === 'B') && inner.trim()) return '**' + inner.trim() + '**';
      if ((tg === 'EM' || tg === 'I') && inner.trim()) return '_' + inner.trim() + '_';
      if (tg === 'CODE') return '`' + inner + '`';
      if (tg === 'BR') return '\n';
      if (tg === 'IMG') return attr(c, 'alt') ? '![' + attr(c, 'alt') + '](' + c.currentSrc + ')' : '';
      return inner;
    };
    var inlineText = function (node) {
      var t = '', kids = childNodes(node);
      for (var i = 0; i < kids.length; i++) t += inlineOf(kids[i]);
      return t;
    };
    // One block element: a heading, code, a list, a rule, a quotation or a table in Markdown's form, a frame of
    // the page's own site as its body's blocks (another site's is out of reach), else its children.
    var element = function (c) {
      var tg = tag(c);
      if (tg === 'IFRAME' || tg === 'FRAME') { var fd = frameDoc(c); if (fd && bodyOf(fd)) block(bodyOf(fd)); }
      else if (md && /^H[1-6]$/.test(tg)) out += new Array(Number(tg.charAt(1)) + 1).join('#') + ' ' + clip(inlineText(c), 1000) + '\n\n';
      else if (md && tg === 'PRE') out += '```\n' + String(textContent(c)).replace(/\n$/, '') + '\n```\n\n';
      else if (md && (tg === 'UL' || tg === 'OL')) {
        var n = 0;
        Array.prototype.forEach.call(childrenOf(c), function (li) { if (tag(li) === 'LI' && shown(li)) out += (tg === 'OL' ? (++n) + '. ' : '- ') + clip(inlineText(li), 2000) + '\n'; });
        out += '\n';
      } else if (md && tg === 'HR') out += '---\n\n';
      else if (md && tg === 'BLOCKQUOTE') {
        var before = out;
        out = '';
        block(c);
        var quoted = out.replace(/\n{3,}/g, '\n\n').trim();
        out = before + (quoted ? quoted.split('\n').map(function (line) { return line ? '> ' + line : '>'; }).join('\n') + '\n\n' : '');
      }
      else if (md && tg === 'TABLE') {
        Array.prototype.slice.call(qsaEl(c, 'tr'), 0, 200).forEach(function (tr, ri) {
          var cells = Array.prototype.map.call(qsaEl(tr, 'th,td'), function (td) { return clip(inlineText(td), 500).replace(/\|/g, '\\|'); });
          out += '| ' + cells.join(' | ') + ' |\n';
          if (ri === 0) out += '|' + cells.map(function () { return ' --- '; }).join('|') + '|\n';
        });
        out += '\n';
      } else block(c);
    };
    var block = function (node) {
      if (out.length >= limit) return;
      var para = '';
      var flushPara = function () { var p = para.replace(/[ \t]+/g, ' ').trim(); if (p) out += p + '\n\n'; para = ''; };
      var kids = childNodes(node);
      for (var i = 0; i < kids.length && out.length < limit; i++) {
        var c = kids[i], nt = nodeType(c);
        if (nt === 3) { para += nodeValue(c); continue; }
        if (nt !== 1) continue;
        var tg = tag(c);
        if (SKIP_TAG[tg] || vis(c) === 'skip') continue;
        if (mode === 'article' && /^(NAV|ASIDE|FOOTER|HEADER|FORM)$/.test(tg)) continue;
        if (tg !== 'IFRAME' && tg !== 'FRAME' && isInline(c, styleOf(c))) { para += inlineOf(c); continue; }
        flushPara();
        element(c);
      }
      flushPara();
    };
    // A scope is read as the whole page's read renders that element: a table stays a table, a list a list.
    var rootTag = tag(root);
    if (a.scope && root !== document.body && rootTag !== 'IFRAME' && rootTag !== 'FRAME' && isInline(root, styleOf(root))) out += inlineOf(root).replace(/[ \t]+/g, ' ').trim();
    else if (a.scope && root !== document.body) element(root);
    else block(root);
    var text = out.replace(/\n{3,}/g, '\n\n').trim(), truncated = text.length > limit;
    if (truncated) text = text.slice(0, limit) + '…';
    return { url: String(location.href), title: document.title, mode: mode, text: text, truncated: truncated };
  };

