(function (q, b) {
  var t = ((document.body && document.body.innerText) || '').toLowerCase(), l = q.toLowerCase(), n = 0, i = 0;
  while (n < 9999 && (i = t.indexOf(l, i)) !== -1) { n++; i += l.length; }
  var f = document.visibilityState === 'hidden' ? n > 0 : window.find(q, false, b, true, false, false, false);
  var h = window.CSS && CSS.highlights, s = getSelection();
  if (h) {
    h.delete('q7-find');
    if (f && s.rangeCount && typeof Highlight === 'function') {
      h.set('q7-find', new Highlight(s.getRangeAt(0).cloneRange()));
      if (!document.getElementById('q7-find-mark')) {
        var m = document.createElement('style');
        m.id = 'q7-find-mark';
        m.textContent = '::highlight(q7-find){background-color:#ffd400;color:#000}';
        (document.head || document.documentElement).appendChild(m);
      }
    }
  }
  return JSON.stringify([f, n]);
})