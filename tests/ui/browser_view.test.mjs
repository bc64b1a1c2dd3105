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
