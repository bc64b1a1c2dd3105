// The agent page model: the outline an agent reads (roles, names, states, refs) and the page operations it
// asks for (click, type, press, ...). It runs inside the page helper's isolated script world of a tab's top
// document: it shares the DOM with the page, but none of the page's globals. Every DOM primitive it uses is
// taken once, here, from this world's own prototypes, so nothing the page defines later can answer for it.
//
// The host wraps this file so that it sees `__q7host` and leaves its API there as `api`.
var __q7model = (function () {
  var W = window;
  var EP = Element.prototype, NP = Node.prototype, DP = Document.prototype;
  // fn.call bound to fn: the page's own later changes to Function.prototype cannot reach it, and no argument
  // array is built per call (the walk makes millions of these calls).
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var getter = function (proto, key) {
    var d = Object.getOwnPropertyDescriptor(proto, key);
    return d && d.get ? uncurry(d.get) : function (self) { return self[key]; };
  };
  var setter = function (proto, key) {
    var d = Object.getOwnPropertyDescriptor(proto, key);
    return d && d.set ? uncurry(d.set) : null;
  };
  var attr = uncurry(EP.getAttribute), hasAttr = uncurry(EP.hasAttribute), setAttr = uncurry(EP.setAttribute);
  var rectOf = uncurry(EP.getBoundingClientRect), rectsOf = uncurry(EP.getClientRects);
  var matches = uncurry(EP.matches), closest = uncurry(EP.closest), qsaEl = uncurry(EP.querySelectorAll);
  var qsaDoc = uncurry(DP.querySelectorAll), elementFromPoint = uncurry(DP.elementFromPoint);
  var contains = uncurry(NP.contains), dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var tagOf = getter(EP, 'tagName'), childrenOf = getter(EP, 'children'), shadowOf = getter(EP, 'shadowRoot');
  var parentEl = getter(NP, 'parentElement'), parentNode = getter(NP, 'parentNode'), childNodes = getter(NP, 'childNodes');
  var nodeType = getter(NP, 'nodeType'), isConnected = getter(NP, 'isConnected'), textContent = getter(NP, 'textContent');
  var ownerDoc = getter(NP, 'ownerDocument'), rootOf = uncurry(NP.getRootNode);
  var nodeValue = getter(NP, 'nodeValue');
  var innerText = getter(HTMLElement.prototype, 'innerText');
  var focusEl = uncurry(HTMLElement.prototype.focus), clickEl = uncurry(HTMLElement.prototype.click);
  var activeOf = getter(DP, 'activeElement');
  var inputValue = getter(HTMLInputElement.prototype, 'value'), setInputValue = setter(HTMLInputElement.prototype, 'value');
  var areaValue = getter(HTMLTextAreaElement.prototype, 'value'), setAreaValue = setter(HTMLTextAreaElement.prototype, 'value');
  var selectValue = getter(HTMLSelectElement.prototype, 'value'), setSelectValue = setter(HTMLSelectElement.prototype, 'value');
  var inputType = getter(HTMLInputElement.prototype, 'type'), checkedOf = getter(HTMLInputElement.prototype, 'checked');
  var indeterminate = getter(HTMLInputElement.prototype, 'indeterminate');
  var labelsOf = getter(HTMLInputElement.prototype, 'labels');
  var formOf = getter(HTMLInputElement.prototype, 'form');
  var selectedIndex = getter(HTMLSelectElement.prototype, 'selectedIndex'), optionsOf = getter(HTMLSelectElement.prototype, 'options');
  var optionSelected = getter(HTMLOptionElement.prototype, 'selected'), setOptionSelected = setter(HTMLOptionElement.prototype, 'selected');
  var optionText = getter(HTMLOptionElement.prototype, 'text');
  var hrefOf = getter(HTMLAnchorElement.prototype, 'href');
  var labelControl = getter(HTMLLabelElement.prototype, 'control');
  var requestSubmit = HTMLFormElement.prototype.requestSubmit ? uncurry(HTMLFormElement.prototype.requestSubmit) : null;
  var formSubmit = uncurry(HTMLFormElement.prototype.submit);
  // The agent cursor's overlay is built with the DOM's own functions, so page script can neither look into it
  // nor change how it is drawn.
  var attachShadow = uncurry(EP.attachShadow), appendChild = uncurry(NP.appendChild);
  var setShadowHtml = setter(ShadowRoot.prototype, 'innerHTML');
  var fragQuery = uncurry(DocumentFragment.prototype.querySelector);
  var createEl = uncurry(DP.createElement), docElementOf = getter(DP, 'documentElement'), bodyOf = getter(DP, 'body');
  var classListOf = getter(EP, 'classList'), styleProp = getter(HTMLElement.prototype, 'style');
  var svgStyleProp = getter(SVGElement.prototype, 'style');  // the cursor picture is an SVG element
  var offsetWidth = getter(HTMLElement.prototype, 'offsetWidth'), visibility = getter(DP, 'visibilityState');
  var styleOf = function (el) { try { return W.getComputedStyle(el); } catch (e) { return null; } };
  var stringify = JSON.stringify, mathMin = Math.min, mathMax = Math.max, mathRound = Math.round;
  var MouseEv = W.MouseEvent, PointerEv = W.PointerEvent, KeyboardEv = W.KeyboardEvent, Ev = W.Event, InputEv = W.InputEvent;
  var setTimer = W.setTimeout.bind(W);
  var WeakMapC = WeakMap, MapC = Map, PromiseC = Promise, RegExpC = RegExp;

  var set = function (words) { var s = Object.create(null); words.split(' ').forEach(function (w) { s[w] = true; }); return s; };
  var KNOWN_ROLES = set('alert alertdialog application article banner blockquote button cell checkbox columnheader combobox complementary contentinfo definition dialog directory document feed figure form grid gridcell group heading img link list listbox listitem log main marquee math menu menubar menuitem menuitemcheckbox menuitemradio meter navigation note option paragraph progressbar radio radiogroup region row rowgroup rowheader scrollbar search searchbox separator slider spinbutton status switch tab table tablist tabpanel term textbox timer toolbar tooltip tree treegrid treeitem');
  var INTERACTIVE = set('link button textbox searchbox combobox checkbox radio slider spinbutton switch tab menuitem menuitemcheckbox menuitemradio option treeitem gridcell listbox tree grid treegrid menu menubar tablist scrollbar');
  var LEAF = set('button link heading tab menuitem menuitemcheckbox menuitemradio checkbox radio switch img textbox searchbox spinbutton slider progressbar meter separator scrollbar');
  var NAMED = set('treeitem row gridcell cell columnheader rowheader option');
  var FROM_CONTENT = set('button link heading tab menuitem menuitemcheckbox menuitemradio option treeitem row cell gridcell columnheader rowheader checkbox radio switch tooltip');
  var NOT_IN_NAME = set('group tree list listbox grid menu table treegrid');
  var PLAIN = set('paragraph rowgroup blockquote presentation none generic definition term note');
  var BOX_REF = set('navigation main region complementary banner contentinfo search form dialog alertdialog article list table toolbar tabpanel radiogroup feed log figure group iframe');
  var SKIP_TAG = set('SCRIPT STYLE NOSCRIPT TEMPLATE HEAD META LINK TITLE Q7-AGENT-CURSOR');
  var INLINE_TAG = set('A ABBR B BDI BDO CITE CODE DATA DFN EM FONT I KBD MARK Q S SAMP SMALL SPAN STRONG SUB SUP TIME U VAR WBR BR LABEL');
  var CHECKABLE = set('checkbox radio switch menuitemcheckbox menuitemradio');
  var CLICKABLE_SEL = 'a,button,input,select,textarea,summary,label,[role],[tabindex],[onclick],[contenteditable],h1,h2,h3,h4,h5,h6,li,td,th,tr,nav,main,aside,form,section,article,img,option,dialog,ul,ol,table,iframe';
  var ROW_SEL = 'tr,li,article,[role=row],[role=option],[role=listitem],[role=treeitem],[role=article]';
  var DOC = Math.random().toString(36).slice(2, 10);
  // Names a frame of another site for the host's frame table: the frame's window gets the token, and the helper
  // there names itself to the host under it. Null when the window could not be posted to.
  var frameWindowOf = getter(HTMLIFrameElement.prototype, 'contentWindow');
  var probeFrame = function (el) {
    var token = Math.random().toString(36).slice(2) + Math.random().toString(36).slice(2);
    try {
      var w = tag(el) === 'IFRAME' ? frameWindowOf(el) : el.contentWindow;
      if (!w) return null;
      w.postMessage({ __q7probe: token }, '*');
    } catch (e) { return null; }
    return token;
  };

  // ---- Text ----
  var clip = function (s, n) {
    var t = String(s == null ? '' : s).replace(/[\s\u00a0]+/g, ' ').trim();
    return t.length > n ? t.slice(0, n) + '…' : t;
  };
  var quote = function (s) { return '"' + String(s).replace(/"/g, '\\"') + '"'; };
  var low = function (s) { return s == null ? '' : String(s).toLowerCase(); };
  var tag = function (el) { try { return String(tagOf(el)).toUpperCase(); } catch (e) { return ''; } };
  var isEl = function (n) { try { return nodeType(n) === 1; } catch (e) { return false; } };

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
  var hitAt = function (doc, x, y) {
    var el = elementFromPoint(doc, x, y);
    for (var i = 0; el && i < 20; i++) {
      var sr = shadowOf(el);
      if (!sr || !sr.elementFromPoint) break;
      var inner = sr.elementFromPoint(x, y);
      if (!inner || inner === el) break;
      el = inner;
    }
    return el;
  };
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
    return attr(el, 'aria-valuetext') || attr(el, 'aria-valuenow') || '';
  };
  var contentText = function (node, budget, depth, skip) {
    var out = '';
    var kids = childNodes(node);
    for (var i = 0; i < kids.length && out.length < budget; i++) {
      var c = kids[i], nt = nodeType(c);
      if (nt === 3) { out += nodeValue(c); continue; }
      if (nt !== 1 || c === skip) continue;
      var t = tag(c);
      if (SKIP_TAG[t] || attr(c, 'aria-hidden') === 'true' || c.hidden) continue;
      var cs = styleOf(c);
      if (cs && (cs.display === 'none' || cs.visibility === 'hidden')) continue;
      if (depth > 0 && NOT_IN_NAME[roleOf(c)]) continue;
      var label = attr(c, 'aria-label');
      if (label) { out += ' ' + label + ' '; continue; }
      if (t === 'IMG') { out += ' ' + (attr(c, 'alt') || '') + ' '; continue; }
      if (t === 'INPUT' || t === 'TEXTAREA' || t === 'SELECT') { out += ' ' + valueOf(c) + ' '; continue; }
      var inner = contentText(shadowOf(c) || c, budget - out.length, depth + 1, skip);
      out += cs && !/^inline/.test(cs.display) ? ' ' + inner + ' ' : inner;
    }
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
        return ref ? (attr(ref, 'aria-label') || contentText(ref, 300, 0)) : '';
      }).join(' ');
      if (parts.trim()) return clip(parts, 200);
    }
    var al = attr(el, 'aria-label');
    if (al && al.trim()) return clip(al, 200);
    var t = tag(el), ty = low(attr(el, 'type'));
    if (t === 'INPUT' && (ty === 'submit' || ty === 'button' || ty === 'reset')) {
      var v = attr(el, 'value');
      return clip(v !== null ? v : (ty === 'submit' ? 'Submit' : ''), 200);
    }
    if (t === 'INPUT' && ty === 'image') return clip(attr(el, 'alt') || '', 200);
    if (/^(INPUT|TEXTAREA|SELECT|METER|PROGRESS|OUTPUT)$/.test(t)) {
      var labels = labelsFor(el);
      if (labels && labels.length) {
        var joined = Array.prototype.map.call(labels, function (l) { return contentText(l, 200, 0, el); }).join(' ');
        if (joined.trim()) return clip(joined, 200);
      }
      var wrap = parentEl(el) ? closest(parentEl(el), 'label') : null;
      if (wrap) { var wt = clip(contentText(wrap, 200, 0, el), 200); if (wt) return wt; }
    }
    if (t === 'IMG' || t === 'AREA') return clip(attr(el, 'alt') || attr(el, 'title') || '', 200);
    var first = { FIELDSET: 'legend', TABLE: 'caption', FIGURE: 'figcaption' }[t];
    if (first) { var f = qsaEl(el, first)[0]; if (f) return clip(contentText(f, 200, 0), 200); }
    if (t === 'IFRAME' || t === 'FRAME') return clip(attr(el, 'title') || attr(el, 'name') || '', 200);
    if (role && FROM_CONTENT[role]) {
      var c = clip(contentText(shadowOf(el) || el, 400, 0), 200);
      if (c) return c;
    }
    return clip(attr(el, 'title') || attr(el, 'placeholder') || attr(el, 'aria-placeholder') || '', 200);
  };
  var disabled = function (el) {
    if (el.disabled === true || attr(el, 'aria-disabled') === 'true') return true;
    return /^(INPUT|SELECT|TEXTAREA|BUTTON)$/.test(tag(el)) && !!closest(el, 'fieldset[disabled]');
  };
  var states = function (el, role, focused) {
    var out = [], t = tag(el), v;
    if (CHECKABLE[role]) {
      if (t === 'INPUT') v = indeterminate(el) ? 'mixed' : String(checkedOf(el));
      else v = attr(el, 'aria-checked') || 'false';
      out.push(v === 'true' ? '[checked]' : '[checked=' + v + ']');
    }
    if (attr(el, 'aria-selected') === 'true' || (t === 'OPTION' && optionSelected(el))) out.push('[selected]');
    var ex = attr(el, 'aria-expanded');
    if (ex === 'true') out.push('[expanded]');
    else if (ex === 'false') out.push('[expanded=false]');
    else if (t === 'SUMMARY' && parentEl(el) && tag(parentEl(el)) === 'DETAILS') out.push(parentEl(el).open ? '[expanded]' : '[expanded=false]');
    var pr = attr(el, 'aria-pressed');
    if (pr === 'true') out.push('[pressed]'); else if (pr === 'mixed') out.push('[pressed=mixed]');
    var cur = attr(el, 'aria-current');
    if (cur !== null && cur !== 'false') out.push(cur === 'true' ? '[current]' : '[current=' + cur + ']');
    if (disabled(el)) out.push('[disabled]');
    if (el.required === true || attr(el, 'aria-required') === 'true') out.push('[required]');
    var inv = attr(el, 'aria-invalid');
    if (inv !== null && inv !== 'false') out.push('[invalid]');
    if (((t === 'INPUT' || t === 'TEXTAREA') && el.readOnly) || attr(el, 'aria-readonly') === 'true') out.push('[readonly]');
    var lvl = attr(el, 'aria-level');
    if (role === 'heading') { lvl = lvl || (/^H[1-6]$/.test(t) ? t.charAt(1) : null); }
    if (lvl) out.push('[level=' + lvl + ']');
    var hp = attr(el, 'aria-haspopup');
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

  // ---- Refs ----
  var refs = new MapC(), refOfEl = new WeakMapC(), seq = 0, orphans = new MapC(), rowCache = null;
  var fpName = function (s) { return low(s).replace(/\d+/g, function (d) { return d.length < 3 ? '#' : d; }).replace(/\s+/g, ' ').trim().slice(0, 60); };
  var strictName = function (s) { return low(s).replace(/\s+/g, ' ').trim().slice(0, 60); };
  var keyOf = function (el, role) {
    if (!role || role === 'generic') {
      if (ownName(el)) return nameOf(el, null);
      if (scrollable(el)) return '';
      return clip(contentText(el, 120, 0), 80);
    }
    var n = nameOf(el, role);
    if (!n && !INTERACTIVE[role]) n = clip(contentText(el, 120, 0), 80);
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
    role = role || 'generic';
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
      var role = roleOf(el) || 'generic';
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
    var el = rec.el, role = roleOf(el) || 'generic', key = keyOf(el, role);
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
    if (id && isConnected(el)) remember(refs.get(id), el, face(el, roleOf(el) || 'generic', keyOf(el, roleOf(el) || 'generic')));
    var row = isConnected(el) ? closest(el, ROW_SEL) : null;
    if (!row) return;
    refs.forEach(function (rec) {
      if (rec.hasRow && isConnected(rec.el) && contains(row, rec.el)) remember(rec, rec.el, face(rec.el, rec.role, rec.name));
    });
  };
  var target = function (a, optional) {
    if (a.ref) return byRef(String(a.ref));
    if (a.role) {
      var want = low(a.role), cands = deepAll(CLICKABLE_SEL).filter(function (el) { return roleOf(el) === want && shown(el); });
      if (a.name == null) {
        if (cands.length) return cands[0];
        throw new Error('no ' + a.role + ' on the page — browser.find lists what there is');
      }
      var name = clip(low(a.name), 400);
      var pick = function (test) { for (var i = 0; i < cands.length; i++) { if (test(clip(low(nameOf(cands[i], want)), 400))) return cands[i]; } return null; };
      var hit = pick(function (n) { return n === name; }) || pick(function (n) { return n.indexOf(name) >= 0; });
      if (hit) return hit;
      throw new Error('no ' + a.role + ' named “' + a.name + '” on the page — browser.find lists what there is');
    }
    if (a.text != null && a.text !== '') {
      var text = clip(low(a.text), 400);
      var els = deepAll(CLICKABLE_SEL).filter(function (el) {
        if (!shown(el)) return false;
        var r = roleOf(el);
        return r || tag(el) === 'LABEL' || clickableGeneric(el, styleOf(el), '');
      });
      var labelOf = function (el) { var r = roleOf(el); return clip(low(r ? nameOf(el, r) : contentText(el, 400, 0)), 400); };
      var exact = els.filter(function (el) { return labelOf(el) === text; })[0] || els.filter(function (el) { return labelOf(el).indexOf(text) >= 0; })[0];
      if (exact) return exact;
      var best = null;
      roots().forEach(function (r) {
        var body = r.body || r;
        var all = body.querySelectorAll ? body.querySelectorAll('*') : [];
        for (var i = 0; i < all.length; i++) {
          var el = all[i];
          if (SKIP_TAG[tag(el)] || !shown(el)) continue;
          if (low(String(textContent(el) || '').slice(0, 2000)).indexOf(text) < 0) continue;
          if (!best || contains(best, el)) best = el;
        }
      });
      if (best) return best;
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

  // ---- The walk ----
  var isInline = function (el, cs) {
    if (cs && cs.display) {
      if (cs.display === 'inline') return true;
      return cs.display === 'inline-block' && INLINE_TAG[tag(el)] && childrenOf(el).length === 0;
    }
    return !!INLINE_TAG[tag(el)];
  };
  var childrenForWalk = function (node) {
    if (tag(node) === 'SLOT' && node.assignedNodes) {
      var assigned = node.assignedNodes({ flatten: true });
      if (assigned.length) return assigned;
    }
    var sr = isEl(node) ? shadowOf(node) : null;
    return childNodes(sr || node);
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
        giveRef(entry, el, r2, r2 === 'generic' ? keyOf(el, r2) : name);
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
      if (LEAF[r2] || (r2 === 'combobox' && (t === 'SELECT' || t === 'INPUT')) || (r2 === 'textbox' && editableRoot(el))) return;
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
  var diffLines = function (before, now) {
    var count = function (lines) {
      var m = new MapC();
      for (var i = 0; i < lines.length; i++) m.set(lines[i], (m.get(lines[i]) || 0) + 1);
      return m;
    };
    var had = count(before), has = count(now), out = [];
    var extra = function (lines, other, mark) {
      var seen = new MapC();
      for (var i = 0; i < lines.length; i++) {
        var l = lines[i], k = (seen.get(l) || 0) + 1;
        seen.set(l, k);
        if (k > (other.get(l) || 0)) out.push(mark + l);
      }
    };
    extra(now, had, '+ ');
    extra(before, has, '- ');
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
    if (!shown(el) && ty !== 'checkbox' && ty !== 'radio') {
      throw new Error(describe(el) + ' is not visible (hidden, collapsed or off the page) — open what holds it first, or pass force: true');
    }
  };
  var inside = function (outer, n) {
    for (var x = n; x; x = hostUp(x)) { if (x === outer) return true; }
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
  var clickAt = function (el, a, p) {
    var m = mods(a.modifiers), button = { middle: 1, right: 2 }[a.button] || 0;
    var count = a.double === true ? 2 : mathMin(3, mathMax(1, Number(a.clickCount) || 1));
    var hit = hitAt(ownerDoc(el), p.x, p.y), t = hit && inside(el, hit) ? hit : el;
    enter(t, p);
    for (var i = 1; i <= count; i++) {
      var extra = { button: button, detail: i, ctrlKey: m.ctrlKey, metaKey: m.metaKey, shiftKey: m.shiftKey, altKey: m.altKey };
      mouse(t, 'pointerdown', p, extra); mouse(t, 'mousedown', p, extra);
      if (i === 1 && button === 0) { try { focusEl(closest(t, 'a[href],button,input,select,textarea,[tabindex],[contenteditable]') || t, { preventScroll: true }); } catch (e) {} }
      mouse(t, 'pointerup', p, extra); mouse(t, 'mouseup', p, extra);
      if (button === 2) { mouse(t, 'contextmenu', p, extra); continue; }
      if (button === 1) { mouse(t, 'auxclick', p, extra); continue; }
      if (m.ctrlKey || m.metaKey || m.shiftKey || m.altKey) mouse(t, 'click', p, extra);
      else if (t.click) clickEl(t); else mouse(t, 'click', p, extra);
    }
    if (count === 2 && button === 0) mouse(t, 'dblclick', p, { detail: 2 });
    return t;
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
      actionable(el, a.force === true);
      scrollIn(el);
    }
    return showAt(el, p).then(function () {
      if (!p) {
        var box = rectOf(el);
        p = a.position && typeof a.position.x === 'number' ? { x: box.left + a.position.x, y: box.top + a.position.y } : center(el);
        if (a.force !== true) {
          var cover = coveredBy(el, p);
          if (cover) throw new Error(describe(el) + ' is covered by ' + describe(cover) + ' — close or move it first (or pass force: true)');
        }
      }
      var link = closest(el, 'a[href]');
      if (a.scope && a.double !== true && (!a.button || a.button === 'left') && link && !hasAttr(link, 'download')) {
        var abs = String(hrefOf(link));
        if (/^https?:/i.test(abs) && !inScope(abs, a.scope)) return { clicked: describe(el), outLink: abs };
      }
      var desc = describe(el);
      clickAt(el, a, p);
      ripple(p);
      refresh(el);
      return { clicked: desc };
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
    var make = function (type) {
      var ev = new win.KeyboardEvent(type, { key: k.key, code: k.code, bubbles: true, cancelable: true, composed: true,
        ctrlKey: m.ctrlKey, metaKey: m.metaKey, shiftKey: m.shiftKey, altKey: m.altKey });
      try {
        Object.defineProperty(ev, 'keyCode', { get: function () { return k.keyCode; } });
        Object.defineProperty(ev, 'which', { get: function () { return k.keyCode; } });
        if (type === 'keypress') Object.defineProperty(ev, 'charCode', { get: function () { return k.key.charCodeAt(0); } });
      } catch (e) {}
      return ev;
    };
    var through = dispatch(el, make('keydown'));
    var plain = !m.ctrlKey && !m.metaKey && !m.altKey, one = k.key.length === 1, t = tag(el);
    if (through && one && plain) dispatch(el, make('keypress'));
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
    dispatch(el, make('keyup'));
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
  ops.type = function (a) {
    var named = a.ref != null || a.selector != null || a.role != null;
    var el = named ? target(a) : deepActive(document);
    if (!el) throw new Error('no field: pass a ref / selector, or click a field first');
    var t = tag(el);
    if (t === 'IFRAME' || t === 'FRAME') return { inFrame: liveRef(el) || refFor(el, 'iframe') };
    var editor = editorOf(el);
    if (!editor && t !== 'INPUT' && t !== 'TEXTAREA') throw new Error(describe(el) + ' is not editable');
    var password = isPassword(el);
    if (password && a.passwordOk !== true) throw passwordRefused(el);
    var field = editor || el;
    actionable(field, a.force === true);
    if (!editor && el.readOnly) throw new Error(describe(el) + ' is read-only');
    scrollIn(field);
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
      var wantSubmit = a.submit === true || (typeof a.submit === 'string' && a.submit !== '');
      if (wantSubmit && matched) {
        var chord = a.submit === true ? 'Enter' : a.submit;
        pressOne(deepActive(document) || el, chord);
        answer.submitted = chord;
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
  ops.check = function (a) {
    var el = target(a), role = roleOf(el), t = tag(el);
    if (!CHECKABLE[role]) {
      var inner = qsaEl(el, 'input[type=checkbox],input[type=radio],[role=checkbox],[role=switch],[role=radio]')[0];
      if (tag(el) === 'LABEL' && el.control) inner = el.control;
      if (!inner) throw new Error(describe(el) + ' is not a checkbox or radio');
      el = inner; role = roleOf(el); t = tag(el);
    }
    actionable(el, a.force === true);
    var isOn = function () { return t === 'INPUT' ? checkedOf(el) : attr(el, 'aria-checked') === 'true'; };
    var want = a.checked === true;
    // The answer is the state read from the control, not what was asked for: a page may refuse the change.
    if (isOn() === want) return { checked: isOn() };
    var clickTarget = el;
    if (t === 'INPUT' && !shown(el)) { var lb = el.labels && el.labels[0]; if (lb && shown(lb)) clickTarget = lb; }
    scrollIn(clickTarget);
    return showAt(clickTarget).then(function () {
      var cp = center(clickTarget);
      clickAt(clickTarget, {}, cp);
      ripple(cp);
      refresh(el);
      var answer = { checked: isOn() };
      if (isOn() !== want) answer.hint = 'the page did not change the state (it handles the click differently): try browser.click on its visible part';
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
  var isCombobox = function (el) { return attr(el, 'role') === 'combobox' || !!attr(el, 'aria-autocomplete') || hasAttr(el, 'list'); };
  var comboboxOf = function (el) {
    if (roleOf(el) === 'combobox' || isCombobox(el)) return el;
    var pop = attr(el, 'aria-haspopup');
    if (pop === 'listbox' || (pop === 'true' && hasAttr(el, 'aria-controls'))) return el;
    return qsaEl(el, '[role=combobox],[aria-haspopup=listbox],input[aria-autocomplete]')[0] || null;
  };
  var namedBy = function (el, names) {
    var out = [];
    names.forEach(function (key) {
      String(attr(el, key) || '').split(/\s+/).forEach(function (id) { if (id) { var f = byIdIn(el, id); if (f) out.push(f); } });
    });
    return out;
  };
  var listOf = function (combo) {
    var named = namedBy(combo, ['aria-controls', 'aria-owns']);
    var holder = closest(combo, '[aria-owns],[aria-controls]');
    if (holder && holder !== combo) named = named.concat(namedBy(holder, ['aria-controls', 'aria-owns']));
    for (var i = 0; i < named.length; i++) {
      if (roleOf(named[i]) === 'listbox' || qsaEl(named[i], '[role=option]').length) return named[i];
    }
    var inner = [].slice.call(qsaEl(combo, '[role=listbox]')).filter(shown)[0];
    if (inner) return inner;
    var open = deepAll('[role=listbox],[role=menu],[role=tree],[role=grid]').filter(shown);
    return open.length ? open[open.length - 1] : null;
  };
  var optionName = function (el) {
    return clip(nameOf(el, roleOf(el) || 'option') || contentText(el, 200), 200);
  };
  var optionsIn = function (list) { return [].slice.call(qsaEl(list, OPTION_SEL)).filter(shown); };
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
    var el = controlOf(target(a));
    if (tag(el) === 'SELECT') return { kind: 'native', target: describe(el) };
    var role = roleOf(el);
    if (LIST_ROLES[role]) return { kind: 'list', target: describe(el), multi: attr(el, 'aria-multiselectable') === 'true' };
    var combo = comboboxOf(el);
    if (!combo) throw new Error(describe(el) + ' is not a select, combobox or listbox — click it and choose with browser.click, or pass the field that opens the list');
    var t = tag(combo), editable = t === 'INPUT' || t === 'TEXTAREA' || !!editableRoot(combo);
    var expanded = attr(combo, 'aria-expanded') === 'true', list = expanded ? listOf(combo) : null;
    var plan = { kind: 'combobox', target: describe(combo), combobox: liveRef(combo) || refFor(combo, roleOf(combo) || 'combobox'),
      expanded: expanded && !!list, editable: editable, multi: !!list && attr(list, 'aria-multiselectable') === 'true' };
    if (editable) plan.text = editableText(combo);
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
    trusted = { down: 0, up: 0, click: 0, downEl: null, upEl: null };
    return { x: p.x, y: p.y, target: describe(rows[row]) };
  };
  ops.chooseFind = function (a) {
    var el = controlOf(target(a)), wanted = wantedOf(a), role = roleOf(el);
    if (tag(el) === 'SELECT') return selectFind(el, wanted);
    var list = LIST_ROLES[role] ? el : listOf(comboboxOf(el) || el);
    if (!list) return { list: null, found: [], missing: wanted, available: [] };
    var opts = role === 'radiogroup' && list === el ? [].slice.call(qsaEl(el, '[role=radio],input[type=radio]')).filter(shown) : optionsIn(list);
    var found = [], missing = [];
    wanted.forEach(function (v) {
      var o = optionFor(opts, v);
      if (!o) { missing.push(v); return; }
      found.push({ value: v, ref: liveRef(o) || refFor(o, roleOf(o) || 'option'), name: optionName(o),
        selected: attr(o, 'aria-selected') === 'true' || attr(o, 'aria-checked') === 'true' });
    });
    return { list: describe(list), found: found, missing: missing, available: opts.slice(0, 30).map(optionName) };
  };
  ops.chooseState = function (a) {
    var el = controlOf(target(a)), wanted = wantedOf(a), out = {}, names = [], shows = '';
    if (tag(el) === 'SELECT') {
      names = [].slice.call(optionsOf(el)).filter(function (o) { return optionSelected(o); }).map(function (o) { return String(optionText(o)).replace(/\s+/g, ' ').trim(); });
      shows = String(selectValue(el));
    } else if (LIST_ROLES[roleOf(el)]) {
      names = [].slice.call(qsaEl(el, '[aria-selected=true],[aria-checked=true],input:checked')).map(optionName);
    } else {
      var control = comboboxOf(el) || el, t = tag(control);
      shows = t === 'INPUT' ? String(inputValue(control)) : t === 'TEXTAREA' ? String(areaValue(control)) : contentText(control, 400).slice(0, 400);
      var wrap = closest(control, '[role=group],[class*=picker],[class*=Picker],[class*=select],[class*=Select],[class*=combo],[class*=Combo]');
      if (wrap) shows += ' ' + contentText(wrap, 1000).slice(0, 1000);
      out.shows = clip(shows, 300);
      out.expanded = attr(control, 'aria-expanded') === 'true';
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
    else if (role === 'combobox' || attr(el, 'aria-haspopup') === 'listbox' || (attr(el, 'aria-haspopup') === 'true' && hasAttr(el, 'aria-controls')) ||
             qsaEl(el, '[role=combobox],[aria-haspopup=listbox],input[aria-autocomplete]').length) kind = 'combobox';
    else {
      var inner = qsaEl(el, 'input[type=checkbox],input[type=radio],[role=checkbox],[role=switch],[role=radio]')[0];
      if (inner) kind = (low(attr(inner, 'type')) === 'radio' || roleOf(inner) === 'radio') ? 'radio' : 'checkbox';
    }
    if (!kind) throw new Error(describe(el) + ' is not a form field (text, select, combobox, checkbox, radio) — use browser.click / browser.type on it');
    return { kind: kind, target: describe(el) };
  };
  // What the field just typed into holds now (the in-page half of native typing).
  var STRAY_BLOCKS = set('P DIV LI UL OL H1 H2 H3 H4 H5 H6 PRE BLOCKQUOTE TABLE SECTION ARTICLE');
  ops.readBack = function (a) {
    var el = null;
    if (a.ref != null) { var rec = refs.get(String(a.ref)); if (rec && rec.el && isConnected(rec.el)) el = rec.el; }
    if (!el && (a.ref != null || a.selector != null || a.text != null || a.role != null)) { try { el = target(a, true); } catch (e) { el = null; } }
    if (el) { try { refresh(el); } catch (e) {} }
    else {
      el = activeOf(document);
      for (var i = 0; el && i < 20; i++) { var sr = shadowOf(el); if (sr && sr.activeElement) el = sr.activeElement; else break; }
    }
    if (!el || el === document.body) return { field: null };
    var t = tag(el);
    if (isPassword(el)) return { field: 'input', password: true, length: String(inputValue(el)).length };
    if (t === 'INPUT' || t === 'TEXTAREA') return { field: t === 'TEXTAREA' ? 'textarea' : fieldKindOf(el) === 'input' ? 'input' : null, value: String(fieldValue(el)) };
    var root = editorOf(el);
    for (var up = root ? parentEl(root) : null; up; up = parentEl(up)) { if (editorOf(up)) root = editorOf(up); else break; }
    if (!root) return { field: null };
    var out = { field: 'editable', value: innerText(root) != null ? String(innerText(root)) : String(textContent(root) || '') };
    var blocks = false, loose = false, kids = childNodes(root);
    for (var k = 0; k < kids.length; k++) {
      var n = kids[k];
      if (nodeType(n) === 1 && STRAY_BLOCKS[tag(n)]) blocks = true;
      else if (nodeType(n) === 3 && String(nodeValue(n) || '').trim()) loose = true;
    }
    if (blocks && loose) out.stray = true;
    return out;
  };
  ops.wait = function (a) {
    var check = function () {
      if (a.target || a.state) {
        var el = null;
        try { el = a.target ? target(a.target, true) : null; } catch (e) { if (!/is gone|unknown here|no |nothing/.test(e.message)) throw e; }
        var st = a.state || 'visible', ok;
        switch (st) {
          case 'visible': ok = !!el && shown(el); break;
          case 'hidden': ok = !el || !shown(el); break;
          case 'attached': ok = !!el; break;
          case 'detached': ok = !el; break;
          case 'enabled': ok = !!el && !disabled(el); break;
          case 'disabled': ok = !!el && disabled(el); break;
          case 'checked': ok = !!el && (tag(el) === 'INPUT' ? checkedOf(el) : attr(el, 'aria-checked') === 'true'); break;
          case 'unchecked': ok = !!el && !(tag(el) === 'INPUT' ? checkedOf(el) : attr(el, 'aria-checked') === 'true'); break;
          case 'focused': ok = !!el && deepActive(document) === el; break;
          case 'editable': ok = !!el && !disabled(el) && (!!editorOf(el) || ((tag(el) === 'INPUT' || tag(el) === 'TEXTAREA') && !el.readOnly)); break;
          case 'expanded': ok = !!el && attr(el, 'aria-expanded') === 'true'; break;
          case 'collapsed': ok = !!el && attr(el, 'aria-expanded') === 'false'; break;
          case 'selected': ok = !!el && (attr(el, 'aria-selected') === 'true' || el.selected === true); break;
          default: throw new Error('unknown state ' + st + ' (visible, hidden, attached, detached, enabled, disabled, checked, unchecked, focused, editable, expanded, collapsed, selected)');
        }
        return { ok: ok, ref: el ? liveRef(el) || refFor(el, roleOf(el) || 'generic') : null };
      }
      if (a.selector) return { ok: deepQuery(a.selector).length > 0 };
      if (a.text) {
        var body = document.body, all = body ? (innerText(body) || textContent(body)) : '';
        if (String(all).indexOf(a.text) >= 0) return { ok: true };
        return { ok: roots().slice(1).some(function (r) { var b = r.body || r; return String(textContent(b) || '').indexOf(a.text) >= 0; }) };
      }
      if (a.gone) return { ok: deepQuery(a.gone).length === 0 };
      return { ok: document.readyState === 'complete' };
    };
    var done = function (r) { r.url = String(location.href); return r; };
    if (a.once) return done(check());
    var limit = mathMin(60000, Number(a.timeoutMs) || 10000), start = Date.now();
    return new PromiseC(function (resolve, reject) {
      var tick = function () {
        var r;
        try { r = check(); } catch (e) { reject(e); return; }
        if (r.ok) { resolve(done(r)); return; }
        if (Date.now() - start >= limit) { reject(new Error('timed out waiting for ' + (a.selector || a.text || a.gone || a.state || 'load'))); return; }
        setTimer(tick, 150);
      };
      tick();
    });
  };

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
    if (!dragEvent(from, 'dragstart', dt, start)) return { dropped: false, why: 'the page cancelled the drag' };
    dragEvent(to, 'dragenter', dt, end);
    var accepted = !dragEvent(to, 'dragover', dt, end);
    if (accepted) dragEvent(to, 'drop', dt, end);
    dragEvent(from, 'dragend', dt, end);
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

  // ---- Scrolling ----
  var MutationObs = W.MutationObserver;
  var scrollingEl = function () { return document.scrollingElement || document.documentElement; };
  var isPageScroller = function (sc) { return sc === scrollingEl() || sc === document.documentElement || sc === document.body; };
  // The document when it scrolls; otherwise the content pane of an application whose body does not scroll (a
  // chat or mail app): the shown scroller with the largest area in the viewport.
  var mainScroller = function () {
    var se = scrollingEl(), body = document.body;
    var bodyStyle = body ? styleOf(body) : null, seStyle = styleOf(se);
    var hidden = function (cs) { return !!cs && cs.overflowY === 'hidden'; };
    if (se.scrollHeight > W.innerHeight + 2 && (!bodyStyle || (!hidden(bodyStyle) && !hidden(seStyle)))) return se;
    var best = null, bestArea = 0, vw = W.innerWidth, vh = W.innerHeight;
    roots(document).forEach(function (root) {
      if (root !== document && nodeType(root) !== 11) return;  // the page and its shadow roots, not its frames
      var all = root.querySelectorAll('*');
      for (var i = 0; i < all.length; i++) {
        var el = all[i];
        if (el === se || !scrollable(el) || !shown(el)) continue;
        var r = rectOf(el);
        var area = mathMax(0, mathMin(r.right, vw) - mathMax(r.left, 0)) * mathMax(0, mathMin(r.bottom, vh) - mathMax(r.top, 0));
        if (area > bestArea) { best = el; bestArea = area; }
      }
    });
    return best || se;
  };
  var scrollerOf = function (el) {
    for (var e = el; e; e = hostUp(e)) { if (scrollable(e)) return e; }
    return mainScroller();
  };
  var offsetOf = function (sc) { return isPageScroller(sc) ? W.scrollY : sc.scrollTop; };
  var scrollState = function (sc) {
    var top = offsetOf(sc), seen = sc.clientHeight || W.innerHeight;
    return { scrollTop: mathRound(top), atStart: top <= 1, atEnd: top + seen >= sc.scrollHeight - 2 };
  };
  var scrollByAmount = function (sc, dx, dy) {
    if (isPageScroller(sc)) { W.scrollBy({ left: dx, top: dy, behavior: 'instant' }); return; }
    if (typeof sc.scrollBy === 'function') sc.scrollBy({ left: dx, top: dy, behavior: 'instant' });
    else { sc.scrollLeft += dx; sc.scrollTop += dy; }
  };
  // Ends 30 ms after the list first changes, or after `ms`.
  var quiet = function (node, ms) {
    return new PromiseC(function (done) {
      var observer = null, finish = function () { if (observer) observer.disconnect(); done(); };
      setTimer(finish, ms);
      try {
        observer = new MutationObs(function () { setTimer(finish, 30); });
        observer.observe(node === scrollingEl() ? (document.body || node) : node, { childList: true, subtree: true, characterData: true });
      } catch (e) { observer = null; }
    });
  };
  var findIn = function (sc, until) {
    var page = isPageScroller(sc);
    if (until.ref) {
      var el = null;
      try { el = byRef(String(until.ref)); } catch (e) { return null; }
      if (page) return el;
      for (var e = el; e; e = hostUp(e)) { if (e === sc) return el; }
      return null;
    }
    var wanted = low(clip(until.text != null ? until.text : (until.name != null ? until.name : ''), 400));
    var role = until.role != null ? low(until.role) : null;
    if (!role && !wanted) return null;
    var entries = walk(page ? (document.body || document.documentElement) : sc, {});
    for (var i = 0; i < entries.length; i++) {
      var en = entries[i];
      if (role && en.role !== role) continue;
      var label = en.kind === 'text' || en.kind === 'item' ? en.text : en.name;
      if (low(clip(label, 100000)).indexOf(wanted) >= 0 && en.el) return en.el;
    }
    return null;
  };
  var scrollUntil = function (a, sc, container) {
    var limit = Number(a.maxSteps);
    limit = !limit ? 20 : mathMin(100, mathMax(1, limit));
    var up = (a.dy != null && Number(a.dy) < 0) || a.to === 'top' || a.to === 'page-up';
    var step = (isPageScroller(sc) ? W.innerHeight : sc.clientHeight) * 0.8;
    var steps = 0;
    var pass = function () {
      var item = findIn(sc, a.until);
      if (item) {
        scrollIn(item);
        var role = roleOf(item) || 'generic';
        return { found: liveRef(item) || refFor(item, role), name: clip(nameOf(item, role) || contentText(item, 400, 0), 120), steps: steps, container: container };
      }
      var st = scrollState(sc);
      var atLimit = steps >= limit;
      if (atLimit || (up ? st.atStart : st.atEnd)) {
        return { found: null, steps: steps, atEnd: !up && st.atEnd, atStart: up && st.atStart, container: container,
          hint: atLimit ? 'not found after ' + steps + ' steps (maxSteps)' : 'reached the end of the list without finding it' };
      }
      steps++;
      scrollByAmount(sc, 0, up ? -step : step);
      return quiet(sc, 250).then(pass);
    };
    return PromiseC.resolve().then(pass);
  };
  ops.scroll = function (a) {
    var container = a.container ? byRef(String(a.container)) : null;
    var named = a.ref != null || a.selector != null || (a.text != null && a.text !== '') || a.role != null;
    var el = !container && named ? target(a) : null;
    if (el && a.dx == null && a.dy == null && !a.to && !a.until) {
      scrollIn(el);
      refresh(el);
      return showAt(el).then(function () { return { scrolledTo: describe(el) }; });
    }
    var sc = container || (el ? scrollerOf(el) : mainScroller());
    var page = isPageScroller(sc);
    var ref = page ? null : (liveRef(sc) || refFor(sc, roleOf(sc) || 'generic'));
    if (a.until) return scrollUntil(a, sc, ref);
    var step = (page ? W.innerHeight : sc.clientHeight) * 0.8;
    var before = offsetOf(sc);
    if (a.to === 'top') scrollByAmount(sc, 0, -1e9);
    else if (a.to === 'bottom') scrollByAmount(sc, 0, 1e9);
    else if (a.to === 'page-up') scrollByAmount(sc, 0, -step);
    else if (a.to === 'page-down') scrollByAmount(sc, 0, step);
    else scrollByAmount(sc, Number(a.dx) || 0, a.dy == null ? step : (Number(a.dy) || 0));
    var st = scrollState(sc);
    var answer = { scrolled: mathRound(offsetOf(sc) - before), atEnd: st.atEnd, atStart: st.atStart, container: ref };
    if (page) answer.scrollY = mathRound(W.scrollY);
    if (answer.scrolled === 0 && !container) answer.hint = 'nothing moved: this part does not scroll — pass container (a [scrollable] ref from the snapshot)';
    return answer;
  };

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
    var al = attr(el, 'aria-label');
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
    else if (attr(el, 'aria-checked') !== null) node.checked = axTri(attr(el, 'aria-checked'));
    if (t === 'OPTION') node.selected = !!optionSelected(el);
    else if (attr(el, 'aria-selected') !== null) node.selected = attr(el, 'aria-selected') === 'true';
    if (attr(el, 'aria-expanded') !== null) node.expanded = attr(el, 'aria-expanded') === 'true';
    else if (t === 'DETAILS') node.expanded = !!el.open;
    if (attr(el, 'aria-pressed') !== null) node.pressed = axTri(attr(el, 'aria-pressed'));
    if (disabled(el)) node.disabled = true;
    if (el.required === true || attr(el, 'aria-required') === 'true') node.required = true;
    var inv = attr(el, 'aria-invalid'), field = /^(INPUT|SELECT|TEXTAREA)$/.test(t);
    if ((inv !== null && inv !== 'false') || (field && valueOf(el) !== '' && el.validity && el.validity.valid === false)) node.invalid = true;
    if (((t === 'INPUT' || t === 'TEXTAREA') && el.readOnly) || attr(el, 'aria-readonly') === 'true') node.readonly = true;
    if (activeOf(ownerDoc(el)) === el) node.focused = true;
    var cur = attr(el, 'aria-current'), hp = attr(el, 'aria-haspopup');
    if (cur !== null && cur !== 'false') node.current = cur;
    if (hp !== null && hp !== 'false') node.haspopup = hp;
    var lvl = attr(el, 'aria-level');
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
    if (attr(el, 'aria-valuenow') !== null) return attr(el, 'aria-valuetext') || attr(el, 'aria-valuenow');
    return '';
  };
  ops.accessibility = function (a) {
    collectOrphans();
    var max = a.maxNodes == null ? 2000 : mathMin(10000, mathMax(50, Number(a.maxNodes) || 0));
    var all = a.all === true, count = 0, truncated = false;
    var kidsOf = function (n) {
      if (isEl(n) && shadowOf(n)) return childNodes(shadowOf(n));
      if (isEl(n) && tag(n) === 'SLOT' && n.assignedNodes) { var flat = n.assignedNodes({ flatten: true }); if (flat.length) return flat; }
      return childNodes(n);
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
      name: keyOf(el, role || 'generic'), description: clip(description, 300),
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
        if (isInline(c, styleOf(c))) { para += inlineOf(c); continue; }
        flushPara();
        if (md && /^H[1-6]$/.test(tg)) out += new Array(Number(tg.charAt(1)) + 1).join('#') + ' ' + clip(inlineText(c), 1000) + '\n\n';
        else if (md && tg === 'PRE') out += '```\n' + String(textContent(c)).replace(/\n$/, '') + '\n```\n\n';
        else if (md && (tg === 'UL' || tg === 'OL')) {
          var n = 0;
          Array.prototype.forEach.call(childrenOf(c), function (li) { if (tag(li) === 'LI' && shown(li)) out += (tg === 'OL' ? (++n) + '. ' : '- ') + clip(inlineText(li), 2000) + '\n'; });
          out += '\n';
        } else if (md && tg === 'HR') out += '---\n\n';
        else if (md && tg === 'TABLE') {
          Array.prototype.slice.call(qsaEl(c, 'tr'), 0, 200).forEach(function (tr, ri) {
            var cells = Array.prototype.map.call(qsaEl(tr, 'th,td'), function (td) { return clip(inlineText(td), 500).replace(/\|/g, '\\|'); });
            out += '| ' + cells.join(' | ') + ' |\n';
            if (ri === 0) out += '|' + cells.map(function () { return ' --- '; }).join('|') + '|\n';
          });
          out += '\n';
        } else block(c);
      }
      flushPara();
    };
    block(root);
    var text = out.replace(/\n{3,}/g, '\n\n').trim(), truncated = text.length > limit;
    if (truncated) text = text.slice(0, limit) + '…';
    return { url: String(location.href), title: document.title, mode: mode, text: text, truncated: truncated };
  };

  // ---- The user's element picker ----
  // A glass over the page takes the pointer: the element under it is outlined and a click picks it, while the
  // page sees none of the presses. Escape (caught on the window before the page) or pickCancel ends it.
  var addListener = uncurry(EventTarget.prototype.addEventListener);
  var removeListener = uncurry(EventTarget.prototype.removeEventListener);
  var elementsAt = uncurry(DP.elementsFromPoint), removeNode = uncurry(EP.remove);
  var preventDefault = uncurry(Ev.prototype.preventDefault), stopNow = uncurry(Ev.prototype.stopImmediatePropagation);
  // The next animation frame; a page that is not drawn gets none, so a short timer stands in for it.
  var nextFrame = function () {
    return new PromiseC(function (done) {
      setTimer(done, 100);
      try { W.requestAnimationFrame(function () { done(); }); } catch (e) { done(); }
    });
  };
  var picking = null;  // the running pick: {end(element or null)}
  var pickedAt = function (o, x, y) {
    var all = elementsAt(document, x, y), root = docElementOf(document), body = bodyOf(document);
    for (var i = 0; i < all.length; i++) {
      var el = all[i];
      if (el === o.host || el === root || el === body) continue;
      for (var k = 0; k < 20; k++) {
        var sr = shadowOf(el);
        if (!sr || !sr.elementFromPoint) break;
        var inner = sr.elementFromPoint(x, y);
        if (!inner || inner === el) break;
        el = inner;
      }
      return el;
    }
    return null;
  };
  var PICK_SWALLOWED = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'contextmenu', 'dblclick', 'auxclick'];
  ops.pick = function () {
    if (picking) picking.end(null);
    var own = !(overlay && isConnected(overlay.host));
    var o = ui(), hs = styleProp(o.host), cs = svgStyleProp(o.cursor), bs = styleProp(o.box);
    var saved = { host: hs.display, cursor: cs.display, transition: bs.transition };
    hs.display = ''; cs.display = 'none'; bs.transition = 'none'; bs.opacity = '0';
    var glass = createEl(document, 'div');
    setAttr(glass, 'style', 'position:fixed;inset:0;cursor:crosshair;pointer-events:auto;background:transparent');
    appendChild(o.root, glass);
    var last = null, point = null, queued = false;
    var outline = function () {
      queued = false;
      var el = point && pickedAt(o, point.x, point.y);
      if (!el || picking !== state) return;
      last = el;
      var r = rectOf(el);
      bs.left = (r.left - 3) + 'px'; bs.top = (r.top - 3) + 'px';
      bs.width = (r.width + 2) + 'px'; bs.height = (r.height + 2) + 'px';
      bs.opacity = '1';
    };
    var swallow = function (ev) { preventDefault(ev); stopNow(ev); };
    var onMove = function (ev) {
      point = { x: ev.clientX, y: ev.clientY };
      if (!queued) { queued = true; nextFrame().then(outline); }
    };
    var onClick = function (ev) { swallow(ev); state.end(pickedAt(o, ev.clientX, ev.clientY) || last); };
    var onKey = function (ev) { if (ev.key === 'Escape') { swallow(ev); state.end(null); } };
    var state = {};
    picking = state;
    return new PromiseC(function (resolve, reject) {
      state.end = function (el) {
        if (picking !== state) return;
        picking = null;
        removeListener(glass, 'pointermove', onMove); removeListener(glass, 'mousemove', onMove);
        removeListener(glass, 'click', onClick);
        PICK_SWALLOWED.forEach(function (t) { removeListener(glass, t, swallow); });
        removeListener(W, 'keydown', onKey, true);
        removeNode(glass);
        bs.opacity = '0';  // at once: the transition is still off
        cs.display = saved.cursor; hs.display = saved.host;
        if (own) { removeNode(o.host); if (overlay === o) overlay = null; }
        var drawn = nextFrame().then(nextFrame).then(function () { bs.transition = saved.transition; });
        if (!el) { reject(new Error('cancelled')); return; }
        try {
          collectOrphans();
          var ref = liveRef(el) || refFor(el, roleOf(el) || 'generic');
          var element = describe(el);
          drawn.then(function () { resolve({ ref: ref, element: element }); });
        } catch (e) {
          reject(e);
        }
      };
      addListener(glass, 'pointermove', onMove); addListener(glass, 'mousemove', onMove);
      addListener(glass, 'click', onClick);
      PICK_SWALLOWED.forEach(function (t) { addListener(glass, t, swallow); });
      addListener(W, 'keydown', onKey, true);
    });
  };
  ops.pickCancel = function () {
    if (!picking) return { cancelled: false };
    picking.end(null);
    return { cancelled: true };
  };

  // ---- Marks over a screenshot ----
  // Each interactive element in view gets a red box and its ref, drawn in the agent cursor's overlay (the page
  // cannot reach into it), until the host takes its picture and asks for the marks to go.
  var createTextNode = uncurry(DP.createTextNode);
  var marking = null;  // {layer, hidCursor, ownOverlay, hostDisplay}
  var MARK_LIMIT = 300;
  var unmark = function () {
    if (!marking) return;
    var m = marking;
    marking = null;
    try { removeNode(m.layer); } catch (e) {}
    if (!overlay) return;
    if (m.ownOverlay) { try { removeNode(overlay.host); } catch (e) {} overlay = null; return; }
    try {
      if (m.hidCursor) svgStyleProp(overlay.cursor).display = '';
      styleProp(overlay.host).display = m.hostDisplay;
    } catch (e) {}
  };
  // The element's box in the top viewport, through the same-origin frames it is in; null where a frame does
  // not show it.
  var topBox = function (el) {
    var r = rectOf(el);
    var p = ownerDoc(el) === document ? { x: r.left, y: r.top } : topPoint(el, { x: r.left, y: r.top });
    if (!p) return null;
    return { x: p.x, y: p.y, w: r.width, h: r.height };
  };
  ops.annotate = function (a) {
    if (a && a.show === false) { unmark(); return { ok: true }; }
    unmark();
    var prefix = a && typeof a.prefix === 'string' && /^f\d+$/.test(a.prefix) ? a.prefix : '';
    var own = !(overlay && isConnected(overlay.host));
    var o = ui(), cursor = svgStyleProp(o.cursor), hs = styleProp(o.host);
    marking = { layer: createEl(document, 'div'), hidCursor: cursor.display !== 'none', ownOverlay: own, hostDisplay: hs.display };
    cursor.display = 'none';
    hs.display = '';
    appendChild(o.root, marking.layer);
    collectOrphans();
    var vw = W.innerWidth, vh = W.innerHeight, marked = [], out = [], labels = [];
    var els = deepAll(CLICKABLE_SEL);
    for (var i = 0; i < els.length && out.length < MARK_LIMIT; i++) {
      var el = els[i];
      if (SKIP_TAG[tag(el)] || !shown(el)) continue;
      var role = roleOf(el);
      if (!INTERACTIVE[role] && !(!role && clickableGeneric(el, styleOf(el), 'auto'))) continue;
      var inside = false;
      for (var k = 0; k < marked.length && !inside; k++) inside = ownerDoc(marked[k]) === ownerDoc(el) && contains(marked[k], el);
      if (inside) continue;
      var b = topBox(el);
      if (!b || !(b.w > 0 && b.h > 0) || b.x + b.w <= 0 || b.y + b.h <= 0 || b.x >= vw || b.y >= vh) continue;
      marked.push(el);
      var ref = liveRef(el) || refFor(el, role || 'generic');
      var text = prefix + ref, lw = 6 * text.length + 6;
      // The label sits in the box's top-left corner, or its top-right one when another label has the first.
      var lx = b.x, ly = b.y;
      var taken = function (x, y) {
        for (var j = 0; j < labels.length; j++) {
          var l = labels[j];
          if (x < l.x + l.w && l.x < x + lw && y < l.y + 12 && l.y < y + 12) return true;
        }
        return false;
      };
      if (taken(lx, ly) && !taken(b.x + b.w - lw, ly)) lx = b.x + b.w - lw;
      labels.push({ x: lx, y: ly, w: lw });
      var box = createEl(document, 'div');
      setAttr(box, 'style', 'position:fixed;box-sizing:border-box;border:1.5px solid #e5484d;left:' + b.x + 'px;top:' + b.y +
        'px;width:' + b.w + 'px;height:' + b.h + 'px');
      var label = createEl(document, 'div');
      setAttr(label, 'style', 'position:fixed;left:' + lx + 'px;top:' + ly + 'px;height:12px;line-height:12px;padding:0 3px;' +
        'background:rgba(229,72,77,.88);color:#fff;font:bold 9px sans-serif;white-space:nowrap');
      appendChild(label, createTextNode(document, text));
      appendChild(marking.layer, box);
      appendChild(marking.layer, label);
      out.push({ ref: text, role: role || 'generic', name: clip(keyOf(el, role || 'generic'), 60),
        box: [mathRound(b.x), mathRound(b.y), mathRound(b.w), mathRound(b.h)] });
    }
    // Frames of another site in view draw their own marks when the host asks them: they are named here.
    var frames = [];
    for (var f = 0; f < els.length && frames.length < 12; f++) {
      var fe = els[f], ft = tag(fe);
      if ((ft !== 'IFRAME' && ft !== 'FRAME') || frameDoc(fe) || !shown(fe)) continue;
      var fb = topBox(fe);
      if (!fb || !(fb.w > 0 && fb.h > 0) || fb.x + fb.w <= 0 || fb.y + fb.h <= 0 || fb.x >= vw || fb.y >= vh) continue;
      frames.push({ ref: liveRef(fe) || refFor(fe, roleOf(fe) || 'iframe'), probe: probeFrame(fe), src: clip(attr(fe, 'src') || '', 500) });
    }
    var answer = { marks: out, viewport: [vw, vh], frames: frames };
    // The marks are on screen once the engine has drawn them: the host's picture comes after this answer.
    return nextFrame().then(nextFrame).then(function () { return answer; });
  };

  // ---- Trusted input ----
  // The host sends the window system's own pointer, wheel and key events to the view. These ops tell it where
  // they go and read back what the page made of them; the page never learns who sent them.
  var trusted = { down: 0, up: 0, click: 0, downEl: null, upEl: null }, trustedKeys = 0;
  var isTrustedOf = getter(Ev.prototype, 'isTrusted'), evTarget = getter(Ev.prototype, 'target');
  var countTrusted = function (e) {
    if (!isTrustedOf(e)) return;
    var type = e.type;
    if (type === 'keyup') { trustedKeys++; return; }
    if (type === 'mousedown') { trusted.down++; trusted.downEl = evTarget(e); }
    else if (type === 'mouseup') { trusted.up++; trusted.upEl = evTarget(e); }
    else trusted.click++;
  };
  ['mousedown', 'mouseup', 'click', 'auxclick', 'contextmenu', 'keyup'].forEach(function (t) { addListener(W, t, countTrusted, true); });
  // Trusted wheels since the last scrollStart, and the frames drawn since the first of them. The engine scrolls
  // apart from the page and the page sees the new position only at a later frame, which a busy machine draws late:
  // the host calls an unmoved pane one that does not scroll only after the wheel and a few frames.
  var trustedWheels = 0, wheelFrames = 0;
  var rafOf = W.requestAnimationFrame ? W.requestAnimationFrame.bind(W) : null;
  var countWheelFrame = function () { if (++wheelFrames < 6 && rafOf) rafOf(countWheelFrame); };
  addListener(W, 'wheel', function (e) {
    if (!isTrustedOf(e)) return;
    if (trustedWheels++ === 0 && rafOf) rafOf(countWheelFrame);
  }, { capture: true, passive: true });
  var pressedNow = function () {
    return { down: trusted.down, up: trusted.up, click: trusted.click, same: !!trusted.downEl && trusted.downEl === trusted.upEl, keys: trustedKeys };
  };
  var frameOrigin = function (fe) {
    var r = rectOf(fe), cs = styleOf(fe);
    return { x: r.left + fe.clientLeft + (cs ? parseFloat(cs.paddingLeft) || 0 : 0), y: r.top + fe.clientTop + (cs ? parseFloat(cs.paddingTop) || 0 : 0) };
  };
  var hitDeep = function (x, y) {
    var el = hitAt(document, x, y);
    for (var depth = 0; el && depth < 10; depth++) {
      var t = tag(el), d = (t === 'IFRAME' || t === 'FRAME') ? frameDoc(el) : null;
      if (!d) break;
      var o = frameOrigin(el);
      x -= o.x; y -= o.y;
      var inner = hitAt(d, x, y);
      if (!inner) break;
      el = inner;
    }
    return el;
  };
  // A point of the element's own document as a point of the top viewport; null where an enclosing frame does
  // not show it.
  var topPoint = function (el, p) {
    var q = { x: p.x, y: p.y }, d = ownerDoc(el);
    for (var depth = 0; d !== document && depth < 10; depth++) {
      var fe = null;
      try { fe = d.defaultView.frameElement; } catch (e) {}
      if (!fe) return null;
      var fr = rectOf(fe), o = frameOrigin(fe);
      q.x += o.x; q.y += o.y;
      if (q.x < fr.left || q.y < fr.top || q.x >= fr.right || q.y >= fr.bottom) return null;
      d = ownerDoc(fe);
    }
    return q;
  };
  var fieldKindOf = function (el) {
    var t = tag(el);
    if (t === 'TEXTAREA') return 'textarea';
    if (t === 'INPUT' && /^(text|search|email|url|tel|password|number|date|datetime-local|month|week|time)$/.test(low(attr(el, 'type') || 'text'))) return 'input';
    return editorOf(el) ? 'editable' : null;
  };
  var facts = function (el) {
    var t = tag(el), editor = editorOf(el), v = null;
    if (t === 'INPUT' || t === 'TEXTAREA') v = String(fieldValue(el));
    return {
      field: fieldKindOf(el), focused: deepActive(document) === el, frame: ownerDoc(el) !== document,
      empty: v != null ? v === '' : !!editor && !squash(textContent(editor)),
      combobox: roleOf(el) === 'combobox' || hasAttr(el, 'aria-autocomplete') || hasAttr(el, 'list'),
      password: isPassword(el), dragSource: !!closest(el, '[draggable="true"]'),
      file: t === 'INPUT' && low(attr(el, 'type')) === 'file'
    };
  };
  var pointEl = null;
  // The engine's own menu stays shut after a trusted right click that the page left alone.
  var quietMenu = function (el) {
    var win = ownerDoc(el).defaultView || W, until = Date.now() + 3000;
    var once = function (e) {
      removeListener(win, 'contextmenu', once, false);
      if (Date.now() <= until && !e.defaultPrevented) preventDefault(e);
    };
    addListener(win, 'contextmenu', once, false);
    setTimer(function () { removeListener(win, 'contextmenu', once, false); }, 3000);
  };
  ops.point = function (a) {
    var el, p, answer, vw = W.innerWidth, vh = W.innerHeight;
    var named = a.ref || a.selector || a.text || a.role;
    if (!named && a.at && typeof a.at === 'object') {
      var x = Number(a.at.x), y = Number(a.at.y);
      if (!isFinite(x) || !isFinite(y)) throw new Error('at is {x, y}: CSS px of the visible page');
      if (x < 0 || y < 0 || x >= vw || y >= vh) {
        throw new Error('(' + x + ', ' + y + ') is outside the visible page (' + vw + ' × ' + vh + ' CSS px) — scroll first, or take a new screenshot');
      }
      el = hitDeep(x, y);
      if (!el) throw new Error('nothing at (' + x + ', ' + y + ')');
      p = { x: x, y: y };
      var ft = tag(el);
      answer = { x: x, y: y, at: true, target: describe(el) + ' at (' + mathRound(x) + ', ' + mathRound(y) + ')',
        field: fieldKindOf(el), focused: false, frame: ownerDoc(el) !== document || ft === 'IFRAME' || ft === 'FRAME',
        empty: facts(el).empty, combobox: facts(el).combobox, password: isPassword(el), dragSource: false, file: false };
    } else {
      el = target(a);
      if (a.scroll !== false) scrollIn(el);
      var r = rectOf(el);
      if (!r.width && !r.height) throw new Error(describe(el) + ' has no box on the page (hidden) — take a new snapshot');
      if (a.force !== true && (disabled(el) || closest(el, '[aria-disabled="true"]'))) throw new Error(describe(el) + ' is disabled');
      var pos = a.pos || a.position;
      var own = pos && typeof pos === 'object' ? { x: r.left + Number(pos.x), y: r.top + Number(pos.y) }
        : { x: r.left + mathMin(r.width / 2, 40), y: r.top + mathMin(r.height / 2, 20) };
      p = topPoint(el, own);
      if (!p || !(p.x >= 0 && p.y >= 0 && p.x < vw && p.y < vh)) throw new Error(describe(el) + ' is outside the visible part of the page — scroll to it first');
      var hit = hitDeep(p.x, p.y), cover = null;
      if (hit && !inside(el, hit)) {
        var ok = false, labels = null;
        try { labels = el.labels; } catch (e) {}
        if (labels) { for (var i = 0; i < labels.length; i++) { if (inside(labels[i], hit)) ok = true; } }
        if (!ok && tag(el) === 'LABEL') { var c = labelControl(el); if (c && inside(c, hit)) ok = true; }
        if (!ok) cover = hit;
      }
      if (cover && a.force !== true) {
        throw new Error(describe(el) + ' is covered by ' + describe(cover) + ' at that point — close or move it first, or pass force: true');
      }
      answer = facts(el);
      answer.x = p.x; answer.y = p.y; answer.target = describe(el);
      if (cover) answer.covered = describe(cover);
      var link = closest(el, 'a[href]');
      if (a.scope && link && !hasAttr(link, 'download')) {
        var abs = String(hrefOf(link));
        if (/^https?:/i.test(abs) && !inScope(abs, a.scope)) answer.outLink = abs;
      }
    }
    if (a.button === 'right') quietMenu(el);
    if (a.button != null) trusted = { down: 0, up: 0, click: 0, downEl: null, upEl: null };
    pointEl = el;
    if (a.show === false) return answer;
    return showAt(el, ownerDoc(el) === document ? p : null).then(function () { return answer; });
  };
  // A point of a frame's own viewport as a point of this document's viewport, for trusted input that lands in a
  // frame of another site: the frame's origin plus the point, where the frame shows it uncovered.
  ops.framePoint = function (a) {
    collectOrphans();
    var fe = byRef(String(a.ref)), t = tag(fe);
    if (t !== 'IFRAME' && t !== 'FRAME') throw new Error(describe(fe) + ' is not a frame');
    var x = Number(a.x), y = Number(a.y);
    if (!isFinite(x) || !isFinite(y)) throw new Error('x and y are CSS px of the frame');
    var place = function () {
      var r = rectOf(fe), o = frameOrigin(fe), p = { x: o.x + x, y: o.y + y };
      if (p.x < r.left || p.y < r.top || p.x >= r.right || p.y >= r.bottom) {
        throw new Error('the element is outside the visible part of ' + describe(fe) + ' — scroll to it first');
      }
      return topPoint(fe, p);
    };
    var shows = function (p) { return !!p && p.x >= 0 && p.y >= 0 && p.x < W.innerWidth && p.y < W.innerHeight; };
    var p = place();
    if (!shows(p)) {
      if (a.noScroll === true) throw new Error(describe(fe) + ' is outside the visible part of the page');
      scrollIn(fe);
      p = place();
      if (!shows(p)) throw new Error(describe(fe) + ' is outside the visible part of the page — scroll to it first');
    }
    var hit = hitDeep(p.x, p.y);
    if (hit && hit !== fe && !inside(fe, hit) && a.force !== true) {
      throw new Error(describe(fe) + ' is covered by ' + describe(hit) + ' at that point — close or move it first, or pass force: true');
    }
    return { x: p.x, y: p.y };
  };
  // Where a frame's own viewport sits in this document's top viewport: its origin, and the part of the viewport
  // the iframe shows ([left, top, width, height]), for marks a frame of another site drew in its own viewport.
  ops.frameOrigin = function (a) {
    collectOrphans();
    var fe = byRef(String(a.ref)), t = tag(fe);
    if (t !== 'IFRAME' && t !== 'FRAME') throw new Error(describe(fe) + ' is not a frame');
    var r = rectOf(fe), o = frameOrigin(fe);
    var s = ownerDoc(fe) === document ? { x: 0, y: 0 } : topPoint(fe, { x: 0, y: 0 });
    if (!s) throw new Error(describe(fe) + ' is outside the visible part of the page');
    var l = mathMax(r.left + s.x, 0), tp = mathMax(r.top + s.y, 0);
    var rt = mathMin(r.right + s.x, W.innerWidth), bt = mathMin(r.bottom + s.y, W.innerHeight);
    return { x: o.x + s.x, y: o.y + s.y, clip: [l, tp, mathMax(rt - l, 0), mathMax(bt - tp, 0)] };
  };
  ops.ripple = function (a) {
    ripple({ x: Number(a.x), y: Number(a.y) });
    if (pointEl) { try { refresh(pointEl); } catch (e) {} }
    pointEl = null;
    return { ok: true, pressed: pressedNow() };
  };
  // A check with trusted input: whether the box already is as wanted, else the element a click should hit.
  ops.checkPlan = function (a) {
    var el = target(a), role = roleOf(el), t = tag(el);
    if (!CHECKABLE[role]) {
      var inner = qsaEl(el, 'input[type=checkbox],input[type=radio],[role=checkbox],[role=switch],[role=radio]')[0];
      if (tag(el) === 'LABEL' && el.control) inner = el.control;
      if (!inner) throw new Error(describe(el) + ' is not a checkbox or radio');
      el = inner; role = roleOf(el); t = tag(el);
    }
    actionable(el, a.force === true);
    var on = t === 'INPUT' ? checkedOf(el) : attr(el, 'aria-checked') === 'true';
    var clickTarget = el;
    if (t === 'INPUT' && !shown(el)) { var lb = el.labels && el.labels[0]; if (lb && shown(lb)) clickTarget = lb; }
    return { checked: describe(el), on: !!on, clickRef: liveRef(clickTarget) || refFor(clickTarget, roleOf(clickTarget) || 'generic') };
  };
  ops.pressedState = function () {
    var f = deepActive(document);
    return { pressed: pressedNow(), focused: f ? describe(f) : null };
  };
  // Typing with trusted keys: the field is found and checked as for in-page typing, focused, and what it
  // holds selected when it is to be replaced; the host then types and reads back with typeEnd.
  ops.typeStart = function (a) {
    var named = a.ref != null || a.selector != null || a.role != null;
    var el = named ? target(a) : deepActive(document);
    if (!el) throw new Error('no field: pass a ref / selector, or click a field first');
    var t = tag(el);
    if (t === 'IFRAME' || t === 'FRAME') return { inFrame: liveRef(el) || refFor(el, 'iframe') };
    var editor = editorOf(el);
    if (!editor && t !== 'INPUT' && t !== 'TEXTAREA') throw new Error(describe(el) + ' is not editable');
    if (isPassword(el) && a.passwordOk !== true) throw passwordRefused(el);
    var field = editor || el;
    actionable(field, a.force === true);
    if (!editor && el.readOnly) throw new Error(describe(el) + ' is read-only');
    scrollIn(field);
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
      return { typed: describe(field), password: isPassword(el), focused: deepActive(document) === field || deepActive(document) === el };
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
    var named = a.ref != null || a.selector != null, start = null;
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

  // ---- What the page made of a trusted key ----
  // Between sending a key and the next one the host asks whether the page saw it, whether a handler took it
  // and whether the engine edited, so that each key edits once. The record is taken before the page's own
  // handlers run (capture phase on the window, registered when this script starts).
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
  ['keydown', 'keypress', 'beforeinput', 'input', 'paste'].forEach(function (t) { addListener(W, t, onTrustedKey, true); });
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
      password: pw, empty: empty };
    // The focus is in a frame of another site, which answers for its own document.
    var pt = probe ? tag(probe) : '';
    if ((pt === 'IFRAME' || pt === 'FRAME') && !frameDoc(probe)) out.into = liveRef(probe) || refFor(probe, 'iframe');
    return out;
  };
  ops.pastes = function () { return { n: trustedPastes }; };

  var call = function (op, args) {
    var fn = ops[op];
    if (!fn) return PromiseC.reject(new Error('unknown page action ' + op));
    return PromiseC.resolve().then(function () { return fn(args || {}); });
  };
  var top = function () { try { return window.top === window; } catch (e) { return false; } };
  return Object.freeze({ call: call, doc: DOC, top: top() });
})();
if (typeof __q7host !== 'undefined') {
  __q7host.api = __q7model;
} else if (!window.__q7a) {
  Object.defineProperty(window, '__q7a', { value: __q7model });
}
