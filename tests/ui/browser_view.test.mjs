// What every Browser view of a window shares (ui/view/browser.js), over a stand-in bridge.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BrowserArea } from "../../ui/view/browser.js";
import { PageModel } from "../../ui/lib/model.js";
import { forwardCoreEvents } from "../../ui/lib/services/core_events.js";
import { makeServices } from "../../ui/lib/services/index.js";
import { FakeQ7 } from "./fake_q7.mjs";

test("a site's question goes from every view once it is answered, wherever that was", async () => {
  const q7 = new FakeQ7({
    browser_state: () => ({ tabs: [] }),
    browser_downloads: () => [],
    browser_bookmarks: () => ({ roots: [] }),
  });
  const model = new PageModel({ q7 });
  forwardCoreEvents(q7, model);
  const area = new BrowserArea({ services: makeServices(q7), model, stage: null });
  const changes = [];
  area.views.add({ areaChanged: (what) => changes.push(what) });
  await area.start();

  const asked = (kind, top = null) => ({ tab: "t1", origin: "https://a.test", top, kind });
  q7.emit("browser:permission", { ...asked("camera"), session: { kind: "profile", id: "default" } });
  q7.emit("browser:permission", { ...asked("camera", "https://top.test"), session: { kind: "profile", id: "default" } });
  q7.emit("browser:permission", { ...asked("microphone"), session: { kind: "profile", id: "default" } });
  assert.equal(area.questions.length, 3);

  // Answered by an agent or another window: only that question goes, and the views redraw once.
  changes.length = 0;
  q7.emit("browser:permission-answered", asked("camera"));
  assert.deepEqual(area.questions.map((q) => [q.kind, q.top]), [["camera", "https://top.test"], ["microphone", null]]);
  assert.deepEqual(changes, ["questions"]);
  q7.emit("browser:permission-answered", asked("camera"));
  assert.deepEqual(changes, ["questions"]);
});

test("a failed tab keeps the address typed for it until a page of its own has loaded there", () => {
  const q7 = new FakeQ7({});
  const area = new BrowserArea({ services: makeServices(q7), model: new PageModel({ q7 }), stage: null });
  const target = "http://127.0.0.1:6000/app";
  area.typed.set("t1", target);
  const seen = (state) => area.typedFor({ id: "t1", title: "", loading: false, loadError: null, ...state });
  // Under way; then the blank page's cut-short load ends quietly with the new address shown; then the failure.
  assert.equal(seen({ url: target, loading: true }), null);
  assert.equal(seen({ url: target }), null);
  assert.equal(seen({ url: "about:blank", loadError: "Could not connect" }), target);
  // A page loaded there: the address is forgotten, and a later failure with no address shows none.
  assert.equal(seen({ url: target, title: "App" }), null);
  assert.equal(seen({ url: "about:blank", loadError: "Could not connect" }), null);
  // A failed load from a page shown before shows the address asked for, not the earlier page's.
  area.typed.set("t1", "http://127.0.0.1:1/refused");
  assert.equal(seen({ url: target, title: "App", loadError: "Could not connect" }), "http://127.0.0.1:1/refused");
});
