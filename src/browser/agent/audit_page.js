;
if (typeof axe === 'undefined' || typeof axe.run !== 'function') throw new Error('the audit engine is not built into this version of q7');
const options = { resultTypes: ['violations', 'incomplete'], iframes: false, elementRef: false, selectors: true,
  ancestry: false, xpath: false };
if (request.rules.length) options.runOnly = { type: 'rule', values: request.rules };
else if (request.tags.length) options.runOnly = { type: 'tag', values: request.tags };
let context = document;
if (request.selector != null) {
  context = document.querySelector(request.selector);
  if (!context) throw new Error('no element matches ' + request.selector);
}
const ranks = { minor: 1, moderate: 2, serious: 3, critical: 4 };
const flat = (target) => [].concat(...target.map((t) => Array.isArray(t) ? t : [t]));
const clipped = (t, n) => t == null ? null : String(t).slice(0, n);
const shape = (rule, chain) => ({ id: rule.id, impact: rule.impact || null, help: rule.help, helpUrl: rule.helpUrl,
  tags: rule.tags, total: rule.nodes.length, nodes: rule.nodes.slice(0, request.limit).map((n) => ({
    target: [chain.concat(flat(n.target)).join(' >>> ')], html: clipped(n.html, 400),
    failure: clipped(n.failureSummary, 1200) })) });
const merge = (into, rules, chain) => {
  for (const rule of rules) {
    const s = shape(rule, chain), have = into.find((r) => r.id === s.id);
    if (!have) { into.push(s); continue; }
    have.total += s.total;
    have.nodes.push(...s.nodes.slice(0, Math.max(0, request.limit - have.nodes.length)));
    if ((ranks[s.impact] || 0) > (ranks[have.impact] || 0)) have.impact = s.impact;
  }
};
const selectorOf = (el) => {
  const doc = el.ownerDocument;
  if (el.id && doc.querySelectorAll('#' + CSS.escape(el.id)).length === 1) return '#' + CSS.escape(el.id);
  const steps = [];
  for (let e = el; e && e.nodeType === 1 && e !== doc.documentElement; e = e.parentElement) {
    let n = 1;
    for (let s = e.previousElementSibling; s; s = s.previousElementSibling) if (s.localName === e.localName) n++;
    steps.unshift(e.localName + ':nth-of-type(' + n + ')');
  }
  return steps.join(' > ');
};
const violations = [], incomplete = [], frames = [];
let engine = '';
const auditIn = async (win, root, chain, depth) => {
  const found = await win.axe.run(root, options);
  engine = engine || ((found.testEngine && found.testEngine.version) || '');
  merge(violations, found.violations, chain);
  if (request.incomplete) merge(incomplete, found.incomplete, chain);
  const scope = root.querySelectorAll ? root : root.documentElement;
  for (const el of Array.from(scope ? scope.querySelectorAll('iframe, frame') : [])) {
    const path = chain.concat([selectorOf(el)]);
    let inner = null;
    try { inner = el.contentDocument; } catch (e) { inner = null; }
    if (!inner || !inner.documentElement) { frames.push({ selector: path.join(' >>> '), sameOrigin: false }); continue; }
    if (depth >= 5) { frames.push({ selector: path.join(' >>> '), sameOrigin: true, error: 'nested too deep' }); continue; }
    const w = inner.defaultView;
    try {
      if (!w.axe) w.eval(axe.source);
      await auditIn(w, inner, path, depth + 1);
      frames.push({ selector: path.join(' >>> '), sameOrigin: true });
    } catch (e) {
      frames.push({ selector: path.join(' >>> '), sameOrigin: true, error: String((e && e.message) || e) });
    }
  }
};
await auditIn(window, context, [], 0);
return { url: String(location.href), engine: 'axe-core ' + engine, violations, incomplete, frames };
