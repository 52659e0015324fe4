// The page bridge's WebView2 road, run in Node against a scripted frame: the
// frame's message pipe (window.chrome.webview), the IPC fetches and a clock
// the test moves. The streamed (GTK) road: bridge_stream_test.mjs.
import { test } from "node:test";
import assert from "node:assert/strict";

import { IPC, KEY, loadBridge } from "./bridge_page.mjs";

// One document with the bridge in it.
function frame() {
  const toShell = []; // web messages the bridge posted
  const calls = []; // IPC calls: { command, key, args }
  const hearers = [];
  const webview = {
    postMessage: (message) => toShell.push(JSON.parse(JSON.stringify(message))),
    addEventListener: (type, fn) => type === "message" && hearers.push(fn),
  };
  const { page, clock, runDue } = loadBridge(() => ({
    chrome: { webview },
    fetch: async (url, init) => {
      assert.ok(url.startsWith(IPC), url);
      const { key, args } = JSON.parse(init.body);
      calls.push({ command: decodeURIComponent(url.slice(IPC.length)), key, args });
      return { status: 200, ok: true, json: async () => ({ ok: true, value: null }) };
    },
  }));

  const settle = () => new Promise((resolve) => setImmediate(resolve));
  return {
    lumo: page.lumo,
    toShell,
    calls,
    // A message from the shell, as the engine hands it to this frame.
    async hear(data) {
      for (const fn of hearers) fn({ data });
      await settle();
    },
    // Moves the clock, running what falls due in order.
    async advance(ms) {
      const end = clock.now + ms;
      for (;;) {
        await settle();
        if (!runDue(end)) break;
      }
      clock.now = end;
      await settle();
    },
  };
}

// Where a promise stands without waiting for it.
function state(promise) {
  const seen = { settled: false };
  promise.then(
    (value) => Object.assign(seen, { settled: true, value }),
    (error) => Object.assign(seen, { settled: true, error })
  );
  return seen;
}

test("listen opens the frame's channel from the answer to its own request, and batches reach it alone", async () => {
  const f = frame();
  const heard = [];
  const listening = state(f.lumo.listen("updater:state", (e) => heard.push(e.payload)));
  await f.advance(0);
  assert.equal(f.toShell.length, 1);
  const ask = f.toShell[0];
  assert.deepEqual(Object.keys(ask).sort(), ["key", "lumoChannel", "request"]);
  assert.equal(ask.lumoChannel, true);
  assert.equal(ask.key, KEY);

  // An answer to another request (an earlier document in this frame) is not taken.
  await f.hear({ request: ask.request + "x", channel: "theirs", document: 7 });
  assert.equal(listening.settled, false);
  assert.deepEqual(f.calls, []);

  await f.hear({ request: ask.request, channel: "ours", document: 3 });
  await f.advance(0);
  assert.deepEqual(listening, { settled: true, value: 1 });
  assert.deepEqual(f.calls, [
    { command: "event.listen", key: KEY, args: { event: "updater:state", handler: 1, channel: "ours" } },
  ]);

  // Calls that make things the document owns carry its channel; others do not.
  await f.lumo.invoke("menu.new", { items: [] });
  await f.lumo.invoke("app.version", {});
  assert.deepEqual(
    f.calls.slice(1).map((c) => [c.command, c.args]),
    [
      ["menu.new", { items: [], channel: "ours" }],
      ["app.version", {}],
    ]
  );

  // A batch named for another document is dropped; ours is handed out in
  // order, to the listener ids and events it names, then acknowledged.
  await f.hear({ document: 4, batch: [["updater:state", { n: 0 }, [1]]] });
  await f.hear({
    document: 3,
    batch: [
      ["updater:state", { n: 1 }, [1]],
      ["other:event", { n: 9 }, [1]],
      ["updater:state", { n: 2 }, [1, 5]],
    ],
  });
  await f.hear({ document: 3, batch: [["updater:state", { n: 3 }, [1]]] });
  await f.advance(0);
  assert.deepEqual(heard, [{ n: 1 }, { n: 2 }, { n: 3 }]);
  assert.deepEqual(f.toShell.slice(1), [{ lumoAck: 2, document: 3 }]);
});

test("a refused channel fails listen with the shell's text, and the next listen asks again", async () => {
  const f = frame();
  const first = state(f.lumo.listen("updater:state", () => {}));
  await f.advance(0);
  await f.hear({ request: f.toShell[0].request, error: "Command event.listen not allowed by ACL" });
  assert.deepEqual(first, { settled: true, error: "Command event.listen not allowed by ACL" });
  assert.deepEqual(f.calls, []);

  f.lumo.listen("updater:state", () => {}).catch(() => {});
  await f.advance(0);
  assert.equal(f.toShell.length, 2);
  assert.notEqual(f.toShell[1].request, f.toShell[0].request);
});

test("a frame the shell never answers fails its listen after ten seconds, and a late answer is not taken", async () => {
  const f = frame();
  const first = state(f.lumo.listen("updater:state", () => {}));
  await f.advance(9999);
  assert.equal(first.settled, false);
  await f.advance(1);
  assert.deepEqual(first, { settled: true, error: "the event channel could not be opened" });

  await f.hear({ request: f.toShell[0].request, channel: "late", document: 1 });
  const second = state(f.lumo.listen("updater:state", () => {}));
  await f.advance(0);
  assert.equal(f.toShell.length, 2, "the next listen asks again");
  await f.hear({ request: f.toShell[1].request, channel: "now", document: 2 });
  await f.advance(0);
  assert.deepEqual(second, { settled: true, value: 2 });
  assert.equal(f.calls.at(-1).args.channel, "now");
});
