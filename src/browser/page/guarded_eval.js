(function () {
  var g = window.__q7pw;
  if (!g) throw new Error('this page has no password guard yet (it loaded before q7 added it) — reload the tab, then eval again');
  var run = g.run(function () { return (/*__Q7_EXPRESSION__*/
); });
  return Promise.resolve(run.value).then(function (r) {
    var t;
    try { t = JSON.stringify(r); } catch (e) { t = String(r); }
    run.finish(t === undefined ? 'undefined' : t);
    return r;
  }, function (e) { run.finish(''); throw e; });
})()