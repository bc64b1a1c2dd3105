  // ---- Text ----
  var clip = function (s, n) {
    var t = String(s == null ? '' : s).replace(/[\s\u00a0]+/g, ' ').trim();
    return t.length > n ? t.slice(0, n) + '…' : t;
  };
  var quote = function (s) { return '"' + String(s).replace(/"/g, '\\"') + '"'; };
  var low = function (s) { return s == null ? '' : String(s).toLowerCase(); };
  var tag = function (el) { try { return String(tagOf(el)).toUpperCase(); } catch (e) { return ''; } };
  var isEl = function (n) { try { return nodeType(n) === 1; } catch (e) { return false; } };

  // ---- Default semantics of custom elements ----
  // What a custom element set through its ElementInternals (its role, states and name) is held in the page's
  // world: asked with a "q7internals" event at the element, the page-world keeper writes it as JSON into the
  // event's carrier, a text node made here and never put in a document. Only autonomous custom elements (a
  // hyphen in the name) can have internals. During a walk each element is asked once.
  var createText = uncurry(DP.createTextNode), dataOf = getter(CharacterData.prototype, 'data');
  var parseJson = JSON.parse, internalsSeen = null;
  var INTERNALS_KEY = { role: 'role', 'aria-label': 'ariaLabel', 'aria-checked': 'ariaChecked', 'aria-selected': 'ariaSelected',
    'aria-expanded': 'ariaExpanded', 'aria-pressed': 'ariaPressed', 'aria-disabled': 'ariaDisabled', 'aria-valuenow': 'ariaValueNow',
    'aria-valuetext': 'ariaValueText', 'aria-valuemin': 'ariaValueMin', 'aria-valuemax': 'ariaValueMax', 'aria-required': 'ariaRequired',
    'aria-invalid': 'ariaInvalid', 'aria-readonly': 'ariaReadOnly', 'aria-level': 'ariaLevel', 'aria-haspopup': 'ariaHasPopup',
    'aria-multiselectable': 'ariaMultiSelectable', 'aria-current': 'ariaCurrent', 'aria-placeholder': 'ariaPlaceholder',
    'aria-hidden': 'ariaHidden' };
  var internalsOf = function (el) {
    var t = tag(el);
    if (t.indexOf('-') < 0) return null;
    if (internalsSeen && internalsSeen.has(el)) return internalsSeen.get(el);
    var out = null;
    try {
      var carrier = createText(document, ''), win = ownerDoc(el).defaultView || W;
      dispatch(el, new win.MouseEvent('q7internals', { relatedTarget: carrier, composed: true }));
      var text = dataOf(carrier);
      if (text) out = parseJson(text);
    } catch (e) { out = null; }
    if (internalsSeen) internalsSeen.set(el, out);
    return out;
  };
  // An ARIA attribute of `el`, else the default its internals give (the host's own attribute comes first).
  var aria = function (el, name) {
    var v = attr(el, name);
    if (v !== null) return v;
    var i = internalsOf(el), key = INTERNALS_KEY[name];
    return i && key && i[key] != null ? String(i[key]) : null;
  };

  // ---- Roles ----
  var focusable = function (el) { var t = attr(el, 'tabindex'); return t !== null && t !== '' && Number(t) >= 0; };
  var ownName = function (el) { return hasAttr(el, 'aria-label') || hasAttr(el, 'aria-labelledby') || hasAttr(el, 'title'); };
  var editableRoot = function (el) {
    var ce = attr(el, 'contenteditable');
    if (ce === null || low(ce) === 'false') return false;
    for (var p = parentEl(el); p; p = parentEl(p)) {
      var pc = attr(p, 'contenteditable');
      if (pc !== null) return low(pc) === 'false';
    }
    return true;
  };
  var editorOf = function (el) {
    for (var e = el; e; e = parentEl(e)) { if (editableRoot(e)) return e; }
    return null;
  };
  var implicitRole = function (el) {
    var t = tag(el);
    switch (t) {
      case 'A': case 'AREA': return hasAttr(el, 'href') ? 'link' : null;
      case 'BUTTON': case 'SUMMARY': return 'button';
      case 'TEXTAREA': return 'textbox';
      case 'OPTION': return 'option';
      case 'H1': case 'H2': case 'H3': case 'H4': case 'H5': case 'H6': return 'heading';
      case 'INPUT': {
        var ty = low(attr(el, 'type') || 'text');
        if (ty === 'hidden') return null;
        if (ty === 'checkbox' || ty === 'radio') return ty;
        if (ty === 'button' || ty === 'submit' || ty === 'reset' || ty === 'image' || ty === 'file') return 'button';
        if (ty === 'range') return 'slider';
        if (ty === 'number') return 'spinbutton';
        if (ty === 'search') return hasAttr(el, 'list') ? 'combobox' : 'searchbox';
        return hasAttr(el, 'list') ? 'combobox' : 'textbox';
      }
      case 'SELECT': return (hasAttr(el, 'multiple') || Number(attr(el, 'size')) > 1) ? 'listbox' : 'combobox';
      case 'IMG': return (attr(el, 'alt') === '' && !ownName(el)) ? null : 'img';
      case 'NAV': return 'navigation';
      case 'MAIN': return 'main';
      case 'ASIDE': return 'complementary';
      case 'SEARCH': return 'search';
      case 'FORM': return 'form';
      case 'ARTICLE': return 'article';
      case 'DIALOG': return 'dialog';
      case 'UL': case 'OL': case 'MENU': return 'list';
      case 'LI': return 'listitem';
      case 'TABLE': return 'table';
      case 'TR': return 'row';
      case 'FIELDSET': case 'DETAILS': return 'group';
      case 'PROGRESS': return 'progressbar';
      case 'METER': return 'meter';
      case 'HR': return 'separator';
      case 'OUTPUT': return 'status';
      case 'FIGURE': return 'figure';
      case 'BLOCKQUOTE': return 'blockquote';
      case 'P': return 'paragraph';
      case 'IFRAME': case 'FRAME': return 'iframe';
      case 'HEADER': case 'FOOTER': {
        for (var p = parentEl(el); p; p = parentEl(p)) {
          if (/^(ARTICLE|ASIDE|MAIN|NAV|SECTION)$/.test(tag(p))) return null;
        }
        return t === 'HEADER' ? 'banner' : 'contentinfo';
      }
      case 'SECTION': return ownName(el) ? 'region' : null;
      case 'TD': {
        var table = closest(el, 'table,[role=grid],[role=treegrid],[role=table]');
        var tr = table ? low(attr(table, 'role')) : '';
        return tr === 'grid' || tr === 'treegrid' ? 'gridcell' : 'cell';
      }
      case 'TH': return low(attr(el, 'scope')) === 'row' ? 'rowheader' : 'columnheader';
    }
    if (editableRoot(el)) return 'textbox';
    if (low(tagOf(el)) === 'svg' && (hasAttr(el, 'aria-label') || hasAttr(el, 'aria-labelledby'))) return 'img';
    return null;
  };
  var roleOf = function (el) {
    var r = attr(el, 'role');
    if (r) {
      var tokens = low(r).split(/\s+/);
      for (var i = 0; i < tokens.length; i++) {
        var tok = tokens[i];
        if (tok === 'presentation' || tok === 'none' || tok === 'generic') return focusable(el) ? implicitRole(el) : null;
        if (KNOWN_ROLES[tok]) return tok;
      }
    }
    // A custom element's default role, from its internals, stands below its own role attribute.
    var own = internalsOf(el);
    if (own && own.role) {
      var first = low(own.role).split(/\s+/)[0];
      if (first === 'presentation' || first === 'none' || first === 'generic') return null;
      if (KNOWN_ROLES[first]) return first;
    }
    return implicitRole(el);
  };

  // ---- Visibility ----
  var vis = function (el, cs) {
    if (attr(el, 'aria-hidden') === 'true' || hasAttr(el, 'inert')) return 'skip';
    if (cs === undefined) cs = styleOf(el);
    if (!cs) return 'show';
    if (cs.display === 'none') return 'skip';
    if (cs.display === 'contents') return 'pass';
    if (rectsOf(el).length === 0) return 'skip';
    if (cs.visibility === 'hidden' || cs.visibility === 'collapse') return 'pass';
    return 'show';
  };
  var hostUp = function (n) {
    var p = parentNode(n);
    if (p && nodeType(p) === 11 && p.host) return p.host;
    return p && nodeType(p) === 1 ? p : null;
  };
  var shown = function (el) {
    if (!isConnected(el)) return false;
    for (var e = el; e; e = hostUp(e)) {
      if (attr(e, 'aria-hidden') === 'true' || hasAttr(e, 'inert')) return false;
    }
    return vis(el) === 'show';
  };
  // Why an element that is not shown cannot be acted on, and what to do, in the words of a refusal: it is hidden
  // from the page's accessibility tree, inert, made invisible, or laid out with no box.
  var unshownWhy = function (el) {
    var open = ' — open what holds it first, or pass force: true';
    for (var e = el; e; e = hostUp(e)) {
      if (attr(e, 'aria-hidden') === 'true') {
        return 'is hidden from assistive technology (aria-hidden="true"' + (e === el ? '' : ' on ' + describe(e)) + ') — pass force: true to act on it anyway';
      }
      if (hasAttr(e, 'inert')) return 'is inert' + (e === el ? '' : ' (inside ' + describe(e) + ')') + open;
    }
    var cs = styleOf(el);
    if (cs && cs.display !== 'none' && rectsOf(el).length && (cs.visibility === 'hidden' || cs.visibility === 'collapse')) {
      return 'is not visible (visibility: ' + cs.visibility + ')' + open;
    }
    return 'is not visible (hidden, collapsed or off the page)' + open;
  };
  // Whether a person can see a shown element: it and what holds it are not transparent, its box is more than a
  // pixel each way, and an option is drawn on the page (a drop-down select draws its options only in its menu).
  // A widget that draws its own control keeps the page's native one beside it like this.
  var seen = function (el) {
    if (!shown(el)) return false;
    if (tag(el) === 'OPTION') {
      var sel = closest(el, 'select');
      if (sel) return (sel.multiple === true || Number(attr(sel, 'size')) > 1) && seen(sel);
    }
    var r = rectOf(el);
    if (r.width <= 1 || r.height <= 1) return false;
    for (var e = el; e; e = hostUp(e)) {
      var cs = styleOf(e);
      if (cs && Number(cs.opacity) === 0) return false;
    }
    return true;
  };
  // The box that clips a shown element out of sight: an ancestor whose overflow leaves none of the element's box
  // showing (a panel collapsed to no height). An absolutely placed box is clipped only from its containing block
  // up, a fixed one by nothing around it. Null when some of it shows.
  var clippedBy = function (el) {
    var r = rectOf(el), own = styleOf(el);
    if (!(r.width > 0 && r.height > 0) || !own || own.position === 'fixed') return null;
    var left = r.left, top = r.top, right = r.right, bottom = r.bottom, placed = own.position === 'absolute';
    for (var e = parentEl(el); e && tag(e) !== 'BODY' && tag(e) !== 'HTML'; e = parentEl(e)) {
      var cs = styleOf(e);
      if (!cs) continue;
      var positioned = cs.position !== 'static';
      if (!placed || positioned) {
        var cx = cs.overflowX !== 'visible', cy = cs.overflowY !== 'visible';
        if (cx || cy) {
          var b = rectOf(e);
          if (cx) { left = mathMax(left, b.left); right = mathMin(right, b.right); }
          if (cy) { top = mathMax(top, b.top); bottom = mathMin(bottom, b.bottom); }
          if (right - left <= 0 || bottom - top <= 0) return e;
        }
      }
      if (cs.position === 'fixed') return null;
      if (positioned) placed = cs.position === 'absolute';
    }
    return null;
  };
  var inViewport = function (el) {
    var r = rectOf(el), win = ownerDoc(el).defaultView || W;
    return r.bottom > 0 && r.right > 0 && r.top < win.innerHeight && r.left < win.innerWidth;
  };
  var scrollable = function (el, cs) {
    cs = cs || styleOf(el);
    if (!cs) return false;
    var y = /^(auto|scroll|overlay)$/.test(cs.overflowY) && el.scrollHeight > el.clientHeight + 2;
    var x = /^(auto|scroll|overlay)$/.test(cs.overflowX) && el.scrollWidth > el.clientWidth + 2;
    return y || x;
  };

  // ---- Deep search ----
  var frameDoc = function (el) { try { var d = el.contentDocument; return d && d.documentElement ? d : null; } catch (e) { return null; } };
  var roots = function (start) {
    var out = [];
    var visit = function (root, depth) {
      out.push(root);
      if (depth > 20) return;
      var all = root.querySelectorAll ? root.querySelectorAll('*') : [];
      for (var i = 0; i < all.length; i++) {
        var sr = shadowOf(all[i]);
        if (sr) visit(sr, depth + 1);
        var t = tag(all[i]);
        if (t === 'IFRAME' || t === 'FRAME') { var fd = frameDoc(all[i]); if (fd) visit(fd, depth + 1); }
      }
    };
    visit(start || document, 0);
    return out;
  };
  var queryIn = function (root, sel) {
    try { return root.querySelectorAll(sel); } catch (e) { throw new Error('bad selector ' + sel + ': ' + e.message); }
  };
  var deepAll = function (sel, from) {
    var out = [];
    roots(from).forEach(function (r) { var m = queryIn(r, sel); for (var i = 0; i < m.length; i++) out.push(m[i]); });
    return out;
  };
  var deepQuery = function (sel) {
    var steps = String(sel).split('>>>').map(function (s) { return s.trim(); });
    if (steps.length === 1) return deepAll(steps[0]);
    var current = deepAll(steps[0]);
    for (var i = 1; i < steps.length; i++) {
      var next = [];
      current.forEach(function (el) {
        var inner = shadowOf(el) || frameDoc(el) || el;
        var m = queryIn(inner, steps[i]);
        for (var j = 0; j < m.length; j++) next.push(m[j]);
      });
      current = next;
    }
    return current;
  };
  // The innermost element at (x, y) below `el` through open shadow roots.
  var intoShadowsAt = function (el, x, y) {
    for (var i = 0; el && i < 20; i++) {
      var sr = shadowOf(el);
      if (!sr || !sr.elementFromPoint) break;
      var inner = sr.elementFromPoint(x, y);
      if (!inner || inner === el) break;
      el = inner;
    }
    return el;
  };
  var hitAt = function (doc, x, y) { return intoShadowsAt(elementFromPoint(doc, x, y), x, y); };
  var deepActive = function (doc) {
    var el = activeOf(doc || document);
    for (var i = 0; el && i < 20; i++) {
      var sr = shadowOf(el);
      if (sr && sr.activeElement) { el = sr.activeElement; continue; }
      var t = tag(el);
      if (t === 'IFRAME' || t === 'FRAME') {
        var fd = frameDoc(el);
        if (fd && activeOf(fd) && activeOf(fd) !== fd.body) { el = activeOf(fd); continue; }
      }
      break;
    }
    if (!el) return null;
    var d = ownerDoc(el);
    return el === d.body || el === d.documentElement ? null : el;
  };

  // ---- Names and values ----
  var isPassword = function (el) {
    if (tag(el) !== 'INPUT') return false;
    if (low(attr(el, 'type')) === 'password' || hasAttr(el, 'data-q7-password')) return true;
    return /(^|\s)(current-password|new-password)(\s|$)/.test(low(attr(el, 'autocomplete')));
  };
  var valueOf = function (el) {
    if (isPassword(el)) return '';
    var t = tag(el);
    if (t === 'SELECT') { var i = selectedIndex(el); return i >= 0 ? optionText(optionsOf(el)[i]) : ''; }
    if (t === 'INPUT') return String(inputValue(el));
    if (t === 'TEXTAREA') return String(areaValue(el));
    if (t !== 'BUTTON' && t !== 'LI' && t !== 'OPTION' && 'value' in el && typeof el.value !== 'object' && t !== 'PROGRESS' && t !== 'METER') {
      if (t === 'OUTPUT' || t === 'DATA' || t === 'PARAM') return String(el.value);
    }
    if (editableRoot(el)) return textContent(el) || '';
    return aria(el, 'aria-valuetext') || aria(el, 'aria-valuenow') || '';
  };
  // A control inside the text of another's name gives its value there ("Flash the screen 5 times"): a text
  // box what it holds, a range its value text or number, a list or combobox its chosen option. Null for others.
  var VALUE_ROLES = set('textbox searchbox combobox listbox slider spinbutton scrollbar');
  var chosenOption = function (c) {
    var owned = attr(c, 'aria-controls') || attr(c, 'aria-owns'), places = [c];
    if (owned) owned.split(/\s+/).forEach(function (id) { var o = id ? byIdIn(c, id) : null; if (o) places.push(o); });
    for (var i = 0; i < places.length; i++) {
      var o = qsaEl(places[i], '[role=option][aria-selected=true]')[0];
      if (o) return o;
      if (tag(places[i]).indexOf('-') > 0 || shadowOf(places[i])) {
        var byRole = rolesBelow(places[i], set('option')).filter(function (x) { return aria(x, 'aria-selected') === 'true'; })[0];
        if (byRole) return byRole;
      }
    }
    return null;
  };
  var embeddedValue = function (c, t, role) {
    // A checkbox's or radio's value ("on") is what the form sends, not what the person reads.
    if (t === 'INPUT' && /^(checkbox|radio)$/.test(low(inputType(c)))) return null;
    if (t === 'INPUT' || t === 'TEXTAREA' || t === 'SELECT') return valueOf(c);
    if (!role || !VALUE_ROLES[role]) return null;
    if (role === 'textbox' || role === 'searchbox') return textContent(c) || '';
    if (role === 'combobox' || role === 'listbox') {
      var o = chosenOption(c);
      if (o) return aria(o, 'aria-label') || contentText(o, 200, 1);
      var field = role === 'combobox' ? qsaEl(c, 'input,textarea,[role=textbox],[role=searchbox]')[0] : null;
      return field ? embeddedValue(field, tag(field), roleOf(field)) : '';
    }
    return aria(c, 'aria-valuetext') || aria(c, 'aria-valuenow') || '';
  };
  // A node's children in the flat tree: a slot's assigned nodes (flattened), or its fallback children when none
  // are assigned; every other node's own children. Names and text from content follow it, as the page shows it.
  var flatChildren = function (node) {
    if (slotAssigned && isEl(node) && tag(node) === 'SLOT') {
      var assigned = slotAssigned(node, { flatten: true });
      if (assigned.length) return assigned;
    }
    return childNodes(node);
  };
  var contentText = function (node, budget, depth, skip) {
    var out = '';
    var kids = flatChildren(node);
    for (var i = 0; i < kids.length && out.length < budget; i++) {
      var c = kids[i], nt = nodeType(c);
      if (nt === 3) { out += nodeValue(c); continue; }
      if (nt !== 1 || c === skip) continue;
      var t = tag(c);
      if (SKIP_TAG[t] || attr(c, 'aria-hidden') === 'true' || c.hidden) continue;
      var cs = styleOf(c);
      if (cs && (cs.display === 'none' || cs.visibility === 'hidden')) continue;
      var role = roleOf(c), value = embeddedValue(c, t, role);
      if (value !== null) { out += ' ' + value + ' '; continue; }
      if ((depth > 0 && NOT_IN_NAME[role]) || role === 'menu' || role === 'tree') continue;
      var label = aria(c, 'aria-label');
      if (label) { out += ' ' + label + ' '; continue; }
      if (t === 'IMG') { out += ' ' + (attr(c, 'alt') || '') + ' '; continue; }
      var inner = contentText(shadowOf(c) || c, budget - out.length, depth + 1, skip);
      out += cs && !/^inline/.test(cs.display) ? ' ' + inner + ' ' : inner;
    }
    return out;
  };
  // The text a person sees in `node`: its own text and that of its shown descendants, in order. A hidden part (a
  // closed menu's items, a `display: none` span) is left out; a child shown inside a hidden parent counts.
  var renderedText = function (node, budget) {
    var out = '';
    var walk = function (n, seen) {
      var kids = flatChildren(shadowOf(n) || n);
      for (var i = 0; i < kids.length && out.length < budget; i++) {
        var c = kids[i], nt = nodeType(c);
        if (nt === 3) { if (seen) out += nodeValue(c); continue; }
        if (nt !== 1 || SKIP_TAG[tag(c)]) continue;
        var cs = styleOf(c), v = vis(c, cs);
        if (v === 'skip') continue;
        out += ' ';
        walk(c, v === 'show' || (seen && !!cs && cs.display === 'contents'));
        out += ' ';
      }
    };
    walk(node, true);
    return out;
  };
  var byIdIn = function (el, id) {
    var r = rootOf(el);
    var found = r && r.getElementById ? r.getElementById(id) : null;
    return found || document.getElementById(id);
  };
  // An element's `labels` is found by the engine scanning the whole tree, once per element: over a walk that is
  // quadratic. During a walk each tree's labels are indexed once by the control they name.
  var labelIndex = null;
  var labelsFor = function (el) {
    var root = labelIndex ? rootOf(el) : null;
    if (!root || nodeType(root) === 1) { try { return el.labels; } catch (e) { return null; } }
    var index = labelIndex.get(root);
    if (!index) {
      index = new MapC();
      var all = queryIn(root, 'label');
      for (var i = 0; i < all.length; i++) {
        var c = labelControl(all[i]);
        if (!c) continue;
        var list = index.get(c);
        if (list) list.push(all[i]); else index.set(c, [all[i]]);
      }
      labelIndex.set(root, index);
    }
    return index.get(el) || null;
  };
  var nameOf = function (el, role) {
    var lb = attr(el, 'aria-labelledby');
    if (lb) {
      var parts = lb.split(/\s+/).map(function (id) {
        var ref = id ? byIdIn(el, id) : null;
        return ref ? (aria(ref, 'aria-label') || contentText(ref, 300, 0)) : '';
      }).join(' ');
      if (parts.trim()) return clip(parts, 200);
    }
    var al = aria(el, 'aria-label');
    if (al && al.trim()) return clip(al, 200);
    var t = tag(el), ty = low(attr(el, 'type'));
    if (t === 'INPUT' && (ty === 'submit' || ty === 'button' || ty === 'reset')) {
      var v = attr(el, 'value');
      return clip(v !== null ? v : (ty === 'submit' ? 'Submit' : ''), 200);
    }
    // An image input without alt is named by its labels as other inputs are.
    if (t === 'INPUT' && ty === 'image' && attr(el, 'alt')) return clip(attr(el, 'alt'), 200);
    if (/^(INPUT|TEXTAREA|SELECT|METER|PROGRESS|OUTPUT)$/.test(t)) {
      var labels = labelsFor(el);
      if (labels && labels.length) {
        var joined = Array.prototype.map.call(labels, function (l) { return contentText(l, 200, 0, el); }).join(' ');
        if (joined.trim()) return clip(joined, 200);
      }
      // The label around names only its labelled control: the first field inside it, or the one its for names.
      var wrap = parentEl(el) ? closest(parentEl(el), 'label') : null;
      if (wrap && labelControl(wrap) === el) { var wt = clip(contentText(wrap, 200, 0, el), 200); if (wt) return wt; }
      // An image input with no text of its own (its alt empty or missing) is a submit button: its title, else
      // the engine's own word for it.
      if (ty === 'image') return clip(attr(el, 'title') || 'Submit Query', 200);
    }
    if (t === 'IMG' || t === 'AREA') return clip(attr(el, 'alt') || attr(el, 'title') || '', 200);
    var first = { FIELDSET: 'legend', TABLE: 'caption', FIGURE: 'figcaption' }[t];
    if (first) { var f = qsaEl(el, first)[0]; if (f) return clip(contentText(f, 200, 0), 200); }
    if (t === 'IFRAME' || t === 'FRAME') return clip(attr(el, 'title') || attr(el, 'name') || '', 200);
    if (role && FROM_CONTENT[role]) {
      var c = clip(contentText(shadowOf(el) || el, 400, 0), 200);
      if (c) return c;
    }
    var own = attr(el, 'title') || attr(el, 'placeholder') || aria(el, 'aria-placeholder') || '';
    if (!own && (role === 'combobox' || role === 'listbox') && !/^(SELECT|INPUT|TEXTAREA)$/.test(t)) return twinSelectName(el, role);
    return clip(own, 200);
  };
  // A widget that draws its own select keeps the page's native one inside it or beside it, unseen, and the
  // page's label names that one: the control a person sees goes by the label's words. The twin is the one unseen
  // select inside the widget, else the one unseen select of the nearest of its three closest ancestors that holds
  // any (the page's other selects, in sight, do not count).
  var twinSelectOf = function (el) {
    var unseen = function (list) { return [].slice.call(list).filter(function (s) { return !seen(s); }); };
    var inside = unseen(qsaEl(el, 'select'));
    if (inside.length === 1) return inside[0];
    for (var p = parentEl(el), up = 0; p && up < 3; p = parentEl(p), up++) {
      var sels = qsaEl(p, 'select');
      if (!sels.length) continue;
      var twins = unseen(sels);
      return twins.length === 1 ? twins[0] : null;
    }
    return null;
  };
  var twinSelectName = function (el, role) {
    var twin = twinSelectOf(el);
    return twin ? nameOf(twin, role) : '';
  };
  var disabled = function (el) {
    if (el.disabled === true || aria(el, 'aria-disabled') === 'true') return true;
    return /^(INPUT|SELECT|TEXTAREA|BUTTON)$/.test(tag(el)) && !!closest(el, 'fieldset[disabled]');
  };
  var states = function (el, role, focused) {
    var out = [], t = tag(el), v;
    if (CHECKABLE[role]) {
      if (t === 'INPUT') v = indeterminate(el) ? 'mixed' : String(checkedOf(el));
      else v = aria(el, 'aria-checked') || 'false';
      out.push(v === 'true' ? '[checked]' : '[checked=' + v + ']');
    }
    if (aria(el, 'aria-selected') === 'true' || (t === 'OPTION' && optionSelected(el))) out.push('[selected]');
    var ex = aria(el, 'aria-expanded');
    if (ex === 'true') out.push('[expanded]');
    else if (ex === 'false') out.push('[expanded=false]');
    else if (t === 'SUMMARY' && parentEl(el) && tag(parentEl(el)) === 'DETAILS') out.push(parentEl(el).open ? '[expanded]' : '[expanded=false]');
    var pr = aria(el, 'aria-pressed');
    if (pr === 'true') out.push('[pressed]'); else if (pr === 'mixed') out.push('[pressed=mixed]');
    var cur = aria(el, 'aria-current');
    if (cur !== null && cur !== 'false') out.push(cur === 'true' ? '[current]' : '[current=' + cur + ']');
    if (disabled(el)) out.push('[disabled]');
    if (el.required === true || aria(el, 'aria-required') === 'true') out.push('[required]');
    var inv = aria(el, 'aria-invalid');
    if (inv !== null && inv !== 'false') out.push('[invalid]');
    if (((t === 'INPUT' || t === 'TEXTAREA') && el.readOnly) || aria(el, 'aria-readonly') === 'true') out.push('[readonly]');
    var lvl = aria(el, 'aria-level');
    if (role === 'heading') { lvl = lvl || (/^H[1-6]$/.test(t) ? t.charAt(1) : null); }
    if (lvl) out.push('[level=' + lvl + ']');
    var hp = aria(el, 'aria-haspopup');
    if (hp !== null && hp !== 'false') out.push(hp === 'true' ? '[haspopup]' : '[haspopup=' + hp + ']');
    if (role === 'textbox' && (t === 'TEXTAREA' || editableRoot(el) || attr(el, 'aria-multiline') === 'true')) out.push('[multiline]');
    if (focused) out.push('[focused]');
    return out;
  };
  var clickableGeneric = function (el, cs, parentCursor) {
    var t = tag(el);
    if (t === 'BODY' || t === 'HTML') return false;
    if (typeof el.onclick === 'function' || hasAttr(el, 'onclick')) return true;
    if (focusable(el) && t !== 'IFRAME') return true;
    return !!cs && cs.cursor === 'pointer' && parentCursor !== 'pointer';
  };

