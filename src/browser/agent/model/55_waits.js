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
          case 'checked': ok = !!el && (tag(el) === 'INPUT' ? checkedOf(el) : aria(el, 'aria-checked') === 'true'); break;
          case 'unchecked': ok = !!el && !(tag(el) === 'INPUT' ? checkedOf(el) : aria(el, 'aria-checked') === 'true'); break;
          case 'focused': ok = !!el && deepActive(document) === el; break;
          case 'editable': ok = !!el && !disabled(el) && (!!editorOf(el) || ((tag(el) === 'INPUT' || tag(el) === 'TEXTAREA') && !el.readOnly)); break;
          case 'expanded': ok = !!el && aria(el, 'aria-expanded') === 'true'; break;
          case 'collapsed': ok = !!el && aria(el, 'aria-expanded') === 'false'; break;
          case 'selected': ok = !!el && (aria(el, 'aria-selected') === 'true' || el.selected === true); break;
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

