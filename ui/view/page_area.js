// The rectangle where a tab's page is drawn. The page is a web view of its own that lies over this window's
// interface; `browser_tab_show` lays it exactly over the area's box, hides it, or gives it the focus. The area
// keeps the page in place while the window resizes or the layout changes (a ResizeObserver on the box and the
// stage, the window's resize, a change of device pixel ratio, and a slow check for boxes that move without
// changing size), and hides it while the view is off screen or interface content covers the stage.
//
// Calls for one area go one after another; a call that is due while another runs waits and is sent with the
// state of that moment, so a burst of resizes sends at most two placements.

const CHECK_MS = 400;

export class PageArea {
  /// box: the element whose rectangle the page fills; covered(): whether interface content is above the stage.
  /// browser: the BrowserService that lays tab pages over the window.
  constructor({ browser, box, covered = () => false, onError = () => {} }) {
    this.browser = browser;
    this.box = box;
    this.covered = covered;
    this.onError = onError;
    this.tab = null;        // the tab this area shows
    this.onScreen = false;  // the view holding the area is visible
    this.sent = { tab: null, visible: false, rect: null };
    this.running = null;
    this.again = false;
    this.focusNext = false;
    this.observer = typeof ResizeObserver === "function" ? new ResizeObserver(() => this.sync()) : null;
    this.observer?.observe(box);
    this.onResize = () => this.sync();
    window.addEventListener("resize", this.onResize);
    this.watchRatio();
    this.timer = setInterval(() => { if (this.sent.visible) this.sync(); }, CHECK_MS);
  }

  // A new device pixel ratio (another screen, a zoom of the interface) moves the page too.
  watchRatio() {
    const query = window.matchMedia?.(`(resolution: ${window.devicePixelRatio}dppx)`);
    if (!query) return;
    const changed = () => { query.removeEventListener("change", changed); this.watchRatio(); this.sync(); };
    query.addEventListener("change", changed);
    this.ratioQuery = { query, changed };
  }

  /// Shows `tab` here (null: nothing); `focus` moves the keyboard into the page once it is placed.
  show(tab, { focus = false } = {}) {
    this.tab = tab ?? null;
    if (focus) this.focusNext = true;
    return this.sync();
  }

  /// The tab whose page this area has on screen now, or null.
  get shownTab() { return this.sent.visible ? this.sent.tab : null; }

  setOnScreen(on) {
    this.onScreen = on;
    return this.sync();
  }

  /// The box in the window's logical pixels (the interface is laid out at zoom 1), or null when it has no size.
  rect() {
    if (!this.box.isConnected) return null;
    const r = this.box.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return null;
    return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) };
  }

  /// Brings the page to the state the area wants; resolves once the core has placed it.
  sync() {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      try {
        do {
          this.again = false;
          await this.step();
        } while (this.again);
      } finally {
        this.running = null;
      }
    })();
    return this.running;
  }

  async step() {
    const rect = this.onScreen ? this.rect() : null;
    const covered = this.covered();
    const want = { tab: this.tab, visible: !!(this.tab && rect && !covered), rect };
    const sent = this.sent;
    // Another tab takes the area: the one shown before leaves the screen.
    if (sent.tab && sent.visible && sent.tab !== want.tab) {
      await this.call({ id: sent.tab, visible: false });
      this.sent = { tab: sent.tab, visible: false, rect: null };
    }
    if (!want.tab) {
      this.sent = { tab: null, visible: false, rect: null };
      return;
    }
    if (want.visible) {
      const same = this.sent.tab === want.tab && this.sent.visible && sameRect(this.sent.rect, rect);
      if (same && !this.focusNext) return;
      const focus = this.focusNext;
      this.focusNext = false;
      const ok = await this.call({ id: want.tab, ...rect, visible: true, focus });
      this.sent = ok ? { tab: want.tab, visible: true, rect } : { tab: want.tab, visible: false, rect: null };
      return;
    }
    if (this.sent.tab === want.tab && this.sent.visible) {
      // Covered for a moment: the tab still counts as on screen. Otherwise it leaves the screen.
      await this.call(covered && this.onScreen ? { id: want.tab, visible: false, reason: "covered" } : { id: want.tab, visible: false });
    }
    this.sent = { tab: want.tab, visible: false, rect: null };
  }

  async call(args) {
    try {
      await this.browser.showTab(args);
      return true;
    } catch (e) {
      this.onError(e, args);
      return false;
    }
  }

  /// Hides the page and stops watching; resolves once it is hidden.
  async dispose() {
    this.observer?.disconnect();
    window.removeEventListener("resize", this.onResize);
    clearInterval(this.timer);
    if (this.ratioQuery) this.ratioQuery.query.removeEventListener("change", this.ratioQuery.changed);
    this.onScreen = false;
    await this.sync();
  }
}

function sameRect(a, b) {
  return !!a && !!b && a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h;
}
