  // ---- Scrolling ----
  var MutationObs = W.MutationObserver;
  // The next animation frame; a page that is not drawn gets none, so a timer (100 ms unless told) stands in.
  var nextFrame = function (wait) {
    return new PromiseC(function (done) {
      setTimer(done, wait > 0 ? wait : 100);
      try { W.requestAnimationFrame(function () { done(); }); } catch (e) { done(); }
    });
  };
  // A frame drawn in full: the engine looks at what observers watch after a frame's callbacks, so the second
  // frame's callback comes once the first frame's observations are made. A tab just shown draws its first frame
  // after a few hundred milliseconds, seconds on a busy machine: a shown tab waits for its frames (5 s at most
  // each, for a view that is shown yet not drawn). One off screen draws none (and its timers run late): no wait.
  var drawnFrame = function () {
    if (pageVisibility(document) === 'hidden') return PromiseC.resolve();
    return nextFrame(5000).then(function () { return nextFrame(5000); });
  };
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
    return drawnFrame().then(pass);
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
    // The page has drawn what the last action changed before this one moves: an endless list that watches its
    // end in sight (an intersection observer) notes it out of sight after its last load, and so sees it return.
    // A tab off screen draws no frames (and its timers run late): it moves at once.
    return drawnFrame().then(function () { return scrollBy(a, sc, ref, container, page); });
  };
  var scrollBy = function (a, sc, ref, container, page) {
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
    // A tab off screen is not laid out where a person sees it: an endless list that loads its next part when its
    // end comes in sight does not load it there.
    var scrollable = (isPageScroller(sc) ? scrollingEl().scrollHeight > W.innerHeight + 1 : sc.scrollHeight > sc.clientHeight + 1);
    if (answer.atEnd && scrollable && pageVisibility(document) === 'hidden') {
      answer.hint = 'this tab is not on screen, and a page may load more only when its end is seen — show it with browser.select {tab}, then scroll again';
    }
    return answer;
  };
  var pageVisibility = getter(DP, 'visibilityState');

