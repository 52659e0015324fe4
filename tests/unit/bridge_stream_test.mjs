// The page bridge's GTK road, run in Node against a scripted document: the IPC
// fetches, the event channel's streamed answer (chunks the test hands over one
// by one) and a clock the test moves. The WebView2 road: bridge_webview_test.mjs.
import { test } from "node:test";
import assert from "node:assert/strict";

import { IPC, KEY, loadBridge } from "./bridge_page.mjs";

const encoder = new TextEncoder();

// The body of a streamed answer: reads wait until the test sends a chunk.
function stream() {
  const chunks = [];
  let waiting = null;
  const settleNext = () => {
    if (!waiting || chunks.length === 0) return;
    const { resolve, reject } = waiting;
    waiting = null;
    const next = chunks.shift();
    if (next.error) reject(next.error);
    else resolve(next);
  };
  const s = {
    cancelled: false,
    body: {
      getReader: () => ({
        read: () =>
          new Promise((resolve, reject) => {
            waiting = { resolve, reject };
            settleNext();
          }),
        cancel: async () => {
          s.cancelled = true;
        },
      }),
    },
    send(bytes) {
      chunks.push({ value: typeof bytes === "string" ? encoder.encode(bytes) : bytes, done: false });
      settleNext();
    },
    end() {
      chunks.push({ value: undefined, done: true });
      settleNext();
    },
    fail() {
      chunks.push({ error: new TypeError("network error") });
      settleNext();
    },
  };
  return s;
}

// One document with the bridge in it. `answer(command, args)` scripts the
// shell's reply to each call other than the channel: a value for
// { ok: true, value }, or a response-like object when it has a `status`.
function document({ answer = () => null, channel, frames = false, top } = {}) {
  const calls = []; // { command, key, args }
  const streams = []; // one per channel request
  const windowListeners = []; // [type, fn]
  const frameCallbacks = []; // requestAnimationFrame's, when the page paints
  const globals = () => ({
    ...(frames ? { requestAnimationFrame: (fn) => frameCallbacks.push(fn) } : {}),
    ...(top ? { top } : {}),
    addEventListener: (type, fn) => windowListeners.push([type, fn]),
    fetch: async (url, init) => {
      assert.ok(url.startsWith(IPC), url);
      assert.equal(init.method, "POST");
      const { key, args } = JSON.parse(init.body);
      const command = decodeURIComponent(url.slice(IPC.length));
      calls.push({ command, key, args });
      if (command === "event.channel") {
        if (channel) return channel(calls.filter((c) => c.command === command).length - 1);
        const s = stream();
        streams.push(s);
        return { status: 200, ok: true, body: s.body };
      }
      const a = answer(command, args);
      if (a && typeof a === "object" && "status" in a) return a;
      return { status: 200, ok: true, json: async () => ({ ok: true, value: a }) };
    },
  });
  // Date.now() and performance.now() read this clock.
  const { page, clock, runDue } = loadBridge(globals, 1_700_000_000_000);

  const settle = async () => {
    for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
  };
  return {
    lumo: page.lumo,
    calls,
    streams,
    settle,
    // The page being left (pagehide) or shown again (pageshow).
    windowEvent(type) {
      for (const [t, fn] of windowListeners) if (t === type) fn({});
    },
    // A window message from `source`; true when the bridge kept it from the page.
    message(source, data) {
      let stopped = false;
      const e = { source, data, stopImmediatePropagation: () => (stopped = true) };
      for (const [t, fn] of windowListeners) if (t === "message") fn(e);
      return stopped;
    },
    // The page paints a frame: what waited for it runs.
    frame() {
      for (const fn of frameCallbacks.splice(0)) fn(clock.now);
    },
    // Spends `ms` of page time (a handler at work, say).
    spend(ms) {
      clock.now += ms;
    },
    // Runs the one task that falls due next, if any is due now.
    async task() {
      await settle();
      const ran = runDue(clock.now);
      await settle();
      return ran;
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

const line = (batch) => JSON.stringify(batch) + "\n";
// A value made in the page's realm, as plain data of this one.
const plain = (value) => JSON.parse(JSON.stringify(value));

test("the channel's token is the stream's first line, even in pieces, and listen registers with it", async () => {
  const d = document();
  const listening = state(d.lumo.listen("updater:state", () => {}));
  await d.settle();
  assert.deepEqual(d.calls, [{ command: "event.channel", key: KEY, args: {} }]);
  assert.equal(d.streams.length, 1);

  d.streams[0].send('{"chan');
  await d.settle();
  assert.equal(listening.settled, false, "a token before its line ends");
  d.streams[0].send('nel":"tok-1","document":12}\n');
  await d.advance(0);
  assert.deepEqual(listening, { settled: true, value: 1 });
  assert.deepEqual(d.calls.slice(1), [
    { command: "event.listen", key: KEY, args: { event: "updater:state", handler: 1, channel: "tok-1" } },
  ]);

  // One channel for the document: later listens and owned calls use it.
  await d.lumo.listen("other:event", () => {});
  await d.lumo.invoke("tray.new", { tooltip: "t" });
  await d.lumo.invoke("resources.close", { rid: 4 });
  await d.lumo.invoke("app.version");
  assert.deepEqual(
    d.calls.slice(2).map((c) => [c.command, c.args]),
    [
      ["event.listen", { event: "other:event", handler: 2, channel: "tok-1" }],
      ["tray.new", { tooltip: "t", channel: "tok-1" }],
      ["resources.close", { rid: 4, channel: "tok-1" }],
      ["app.version", {}],
    ]
  );
  assert.equal(d.streams.length, 1);
});

test("batches split across chunks reach the listeners they name, in order, and are acknowledged", async () => {
  const d = document();
  const heard = [];
  await Promise.all([
    (async () => {
      await d.settle();
      d.streams[0].send('{"channel":"tok-2"}\n');
    })(),
    d.lumo.listen("updater:state", (e) => heard.push(plain(["a", e.event, e.id, e.payload]))),
  ]);
  await d.lumo.listen("other:event", (e) => heard.push(plain(["b", e.event, e.id, e.payload])));

  // Lines cut anywhere, a multi-byte character cut between its bytes, and
  // entries for ids or events no listener here has.
  const text =
    line([["updater:state", { n: 1 }, [1]]]) +
    line([
      ["updater:state", { n: 2, note: "caf\u00e9 \u2014 \u2026" }, [1, 2, 99]],
      ["other:event", { n: 3 }, [2]],
      ["other:event", { n: 4 }, [1]],
    ]) +
    line([["updater:state", { n: 5 }, [1]]]);
  const bytes = encoder.encode(text);
  const dash = bytes.indexOf(0xe2); // the first byte of the em dash
  const cuts = [5, dash + 1, dash + 2, bytes.length - 3];
  let from = 0;
  for (const cut of [...cuts, bytes.length]) {
    d.streams[0].send(bytes.slice(from, cut));
    from = cut;
    await d.settle();
  }
  await d.advance(0);
  assert.deepEqual(heard, [
    ["a", "updater:state", 1, { n: 1 }],
    ["a", "updater:state", 1, { n: 2, note: "caf\u00e9 \u2014 \u2026" }],
    ["b", "other:event", 2, { n: 3 }],
    ["a", "updater:state", 1, { n: 5 }],
  ]);
  const acks = d.calls.filter((c) => c.command === "event.ack");
  assert.ok(acks.length >= 1, "no acknowledgement");
  assert.deepEqual(acks.at(-1), { command: "event.ack", key: KEY, args: { channel: "tok-2", count: 3 } });
  for (let i = 1; i < acks.length; i++) assert.ok(acks[i].args.count > acks[i - 1].args.count, "counts only grow");

  // An unlistened handler hears nothing more; the others still do.
  await d.lumo.unlisten("updater:state", 1);
  assert.deepEqual(d.calls.at(-1), {
    command: "event.unlisten",
    key: KEY,
    args: { event: "updater:state", handler: 1, channel: "tok-2" },
  });
  d.streams[0].send(line([["updater:state", { n: 6 }, [1]], ["other:event", { n: 7 }, [2]]]));
  await d.advance(0);
  assert.deepEqual(heard.slice(4), [["b", "other:event", 2, { n: 7 }]]);
});

test("a burst is handed out a few milliseconds' worth per task, and a failing listener stops no other", async () => {
  const d = document();
  const heard = [];
  const listening = d.lumo.listen("updater:state", (e) => {
    d.spend(3); // each status takes the page 3 ms
    heard.push(e.payload.n);
    if (e.payload.n === 2) throw new Error("listener fault");
  });
  await d.settle();
  d.streams[0].send('{"channel":"tok-3"}\n');
  await listening;
  d.streams[0].send(Array.from({ length: 10 }, (_, i) => line([["updater:state", { n: i + 1 }, [1]]])).join(""));
  await d.settle();

  // 5 ms per task: two 3-ms statuses, then the page gets its turn.
  const perTask = [];
  let thrown = 0;
  for (let guard = 0; guard < 50 && heard.length < 10; guard++) {
    const before = heard.length;
    try {
      await d.task();
    } catch (error) {
      assert.equal(error.message, "listener fault"); // rethrown in a task of its own
      thrown++;
    }
    if (heard.length > before) perTask.push(heard.length - before);
  }
  assert.deepEqual(heard, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
  assert.deepEqual(perTask, [2, 2, 2, 2, 2]);
  await d.advance(0).catch((error) => {
    assert.equal(error.message, "listener fault");
    thrown++;
  });
  assert.equal(thrown, 1);
  assert.deepEqual(d.calls.filter((c) => c.command === "event.ack").at(-1).args, { channel: "tok-3", count: 10 });
});

test("a batch longer than a task is handed out over several, in order, and acknowledged after its last event", async () => {
  const d = document();
  const heard = [];
  const listening = d.lumo.listen("updater:state", (e) => {
    d.spend(2); // each status takes the page 2 ms
    heard.push(e.payload.n);
  });
  await d.settle();
  d.streams[0].send('{"channel":"tok-9"}\n');
  await listening;
  const acks = () => d.calls.filter((c) => c.command === "event.ack").map((c) => c.args.count);
  // One batch of ten, then one of two.
  d.streams[0].send(line(Array.from({ length: 10 }, (_, i) => ["updater:state", { n: i + 1 }, [1]])));
  d.streams[0].send(line([["updater:state", { n: 11 }, [1]], ["updater:state", { n: 12 }, [1]]]));
  await d.settle();

  const perTask = [];
  const acked = [];
  for (let guard = 0; guard < 50 && heard.length < 12; guard++) {
    const before = heard.length;
    await d.task();
    if (heard.length > before) {
      perTask.push(heard.length - before);
      acked.push(acks().at(-1) ?? 0);
    }
  }
  assert.deepEqual(heard, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
  assert.deepEqual(perTask, [3, 3, 3, 3]);
  // Nothing is acknowledged while the first batch is still being handed out;
  // the last task finished both, and that is said once, right after it.
  assert.deepEqual(acked, [0, 0, 0, 0]);
  await d.advance(0);
  assert.deepEqual(acks(), [2]);
});

test("a page that paints acknowledges at its next frame, and one that paints none after 50 ms", async () => {
  const d = document({ frames: true });
  const heard = [];
  const listening = d.lumo.listen("updater:state", (e) => heard.push(e.payload.n));
  await d.settle();
  d.streams[0].send('{"channel":"tok-10"}\n');
  await listening;
  const acks = () => d.calls.filter((c) => c.command === "event.ack").map((c) => c.args.count);

  d.streams[0].send(line([["updater:state", { n: 1 }, [1]]]) + line([["updater:state", { n: 2 }, [1]]]));
  await d.advance(0);
  assert.deepEqual(heard, [1, 2]);
  assert.deepEqual(acks(), [], "told before the page painted");
  d.frame();
  await d.settle();
  assert.deepEqual(acks(), [2], "one acknowledgement for what the frame found handled");
  await d.advance(100);
  assert.deepEqual(acks(), [2], "the fallback does not tell it twice");

  // No frame comes (the window is hidden): the acknowledgement still does.
  d.streams[0].send(line([["updater:state", { n: 3 }, [1]]]));
  await d.advance(49);
  assert.deepEqual(acks(), [2]);
  await d.advance(1);
  assert.deepEqual(acks(), [2, 3]);
  d.frame();
  await d.settle();
  assert.deepEqual(acks(), [2, 3]);
});

test("calls resolve with the shell's value, reject with its error as sent, and a dropped call never settles", async () => {
  const d = document({
    answer: (command) =>
      ({
        "app.version": "1.44.30",
        "refused.call": { status: 200, ok: true, json: async () => ({ ok: false, error: "Command refused.call not allowed by ACL" }) },
        "failing.call": { status: 200, ok: true, json: async () => ({ ok: false, error: { kind: "io", message: "disk full" } }) },
        "dropped.call": { status: 204, ok: true },
      })[command] ?? null,
  });
  assert.equal(await d.lumo.invoke("app.version"), "1.44.30");
  await assert.rejects(d.lumo.invoke("refused.call", { a: 1 }), (e) => e === "Command refused.call not allowed by ACL");
  await assert.rejects(d.lumo.invoke("failing.call"), (e) => {
    assert.deepEqual(plain(e), { kind: "io", message: "disk full" });
    return true;
  });
  const dropped = state(d.lumo.invoke("dropped.call"));
  await d.advance(60_000);
  assert.equal(dropped.settled, false);
  assert.deepEqual(
    d.calls.map((c) => [c.command, c.key, c.args]),
    [
      ["app.version", KEY, {}],
      ["refused.call", KEY, { a: 1 }],
      ["failing.call", KEY, {}],
      ["dropped.call", KEY, {}],
    ]
  );

  // Emissions carry null for a missing payload.
  await d.lumo.emit("page:hello");
  await d.lumo.emitTo("main", "page:hello", { x: 1 });
  assert.deepEqual(
    d.calls.slice(4).map((c) => [c.command, c.args]),
    [
      ["event.emit", { event: "page:hello", payload: null }],
      ["event.emit_to", { target: "main", event: "page:hello", payload: { x: 1 } }],
    ]
  );
});

test("a channel that cannot open fails listen with a text of its own, and the next listen asks again", async () => {
  const outcomes = [
    () => ({ status: 500, ok: false, body: null }),
    () => ({ status: 429, ok: false, body: null }),
    "ended",
    "failed",
    () => ({ status: 204, ok: true, body: null }),
  ];
  let live = null;
  const d = document({
    channel: (n) => {
      if (typeof outcomes[n] === "function") return outcomes[n]();
      live = stream();
      return { status: 200, ok: true, body: live.body };
    },
  });
  const expectations = [
    ["refused by the shell", "the event channel could not be opened"],
    ["one too many in the window", "too many event channels are open in this window"],
    ["ended before its token", "the event channel closed"],
    ["broken before its token", "the event channel closed"],
  ];
  for (const [i, [what, text]] of expectations.entries()) {
    const heard = [];
    const listening = state(d.lumo.listen("updater:state", (e) => heard.push(e)));
    await d.settle();
    if (outcomes[i] === "ended") live.end();
    if (outcomes[i] === "failed") live.fail();
    await d.advance(0);
    assert.deepEqual(listening, { settled: true, error: text }, what);
    assert.equal(d.calls.filter((c) => c.command === "event.channel").length, i + 1, what);
    assert.equal(d.calls.filter((c) => c.command === "event.listen").length, 0, what);
  }
  // A channel the shell dropped (no key) leaves listen waiting.
  const waiting = state(d.lumo.listen("updater:state", () => {}));
  await d.advance(60_000);
  assert.equal(waiting.settled, false);
});

// Opens the document's channel with a listener on it; returns what it heard.
async function listening(d, token) {
  const heard = [];
  const done = d.lumo.listen("updater:state", (e) => heard.push(e.payload.n));
  await d.settle();
  d.streams.at(-1).send(JSON.stringify({ channel: token }) + "\n");
  await done;
  return heard;
}

test("a stream that ends while the document lives is reopened and every listener registered on it again", async () => {
  const d = document();
  const heard = await listening(d, "tok-a");
  await d.lumo.listen("other:event", () => {});
  d.streams[0].send(line([["updater:state", { n: 1 }, [1]]]));
  await d.advance(0);
  const before = d.calls.length;

  d.streams[0].end();
  await d.advance(0);
  assert.equal(d.streams.length, 2, "no new channel");
  d.streams[1].send('{"channel":"tok-b"}\n');
  await d.advance(0);
  assert.deepEqual(
    d.calls.slice(before).map((c) => [c.command, c.args]),
    [
      ["event.channel", {}],
      ["event.listen", { event: "updater:state", handler: 1, channel: "tok-b" }],
      ["event.listen", { event: "other:event", handler: 2, channel: "tok-b" }],
    ]
  );
  // Batches on the new stream are heard and counted afresh for its token.
  d.streams[1].send(line([["updater:state", { n: 2 }, [1]]]));
  await d.advance(0);
  assert.deepEqual(heard, [1, 2]);
  assert.deepEqual(d.calls.at(-1), { command: "event.ack", key: KEY, args: { channel: "tok-b", count: 1 } });

  // A broken stream is reopened too, but not sooner than a second after the
  // last reopening.
  d.streams[1].fail();
  await d.advance(999);
  assert.equal(d.streams.length, 2, "reopened within the second");
  await d.advance(1);
  assert.equal(d.streams.length, 3);
});

test("the top window's word that the page's requests were cut gives the document a new channel with every listener; nobody else's does", async () => {
  const top = {}; // this document is a frame; the shell speaks from the top window
  const sibling = {};
  const d = document({ top });
  const heard = await listening(d, "tok-a");
  await d.lumo.listen("other:event", () => {});
  const before = d.calls.length;

  // Another frame, or a message that is not the shell's: nothing happens.
  for (const [source, data] of [
    [sibling, { lumoChannelLost: true }],
    [top, { lumoChannelLost: "true" }],
    [top, { lumoChannelLost: false }],
    [top, null],
    [top, "lumoChannelLost"],
  ])
    d.message(source, data);
  await d.advance(5000);
  assert.equal(d.streams.length, 1, "a new channel for someone else's word");
  assert.equal(d.streams[0].cancelled, false);

  // The stream neither ended nor failed; the shell's word gives it up.
  assert.equal(d.message(top, { lumoChannelLost: true }), true, "the page saw the shell's word");
  await d.advance(0);
  assert.equal(d.streams[0].cancelled, true, "the cut stream is still read");
  assert.equal(d.streams.length, 2, "no new channel");
  d.streams[1].send('{"channel":"tok-b"}\n');
  await d.advance(0);
  assert.deepEqual(
    d.calls.slice(before).map((c) => [c.command, c.args]),
    [
      ["event.channel", {}],
      ["event.listen", { event: "updater:state", handler: 1, channel: "tok-b" }],
      ["event.listen", { event: "other:event", handler: 2, channel: "tok-b" }],
    ]
  );
  d.streams[1].send(line([["updater:state", { n: 2 }, [1]]]));
  await d.advance(0);
  assert.deepEqual(heard, [2]);
  // The old stream ending late opens nothing more; a second word within the
  // second waits for its end.
  d.streams[0].end();
  await d.advance(0);
  assert.equal(d.streams.length, 2, "the old stream's end opened another channel");
  d.message(top, { lumoChannelLost: true });
  await d.advance(500);
  assert.equal(d.streams.length, 2, "reopened within the second");
  await d.advance(500);
  assert.equal(d.streams.length, 3);

  // Cut before its first line (a channel asked for while the engine stopped
  // the page's requests is never answered): the listen waiting for it gets a
  // new channel.
  const e = document({ top });
  const waiting = state(e.lumo.listen("updater:state", () => {}));
  await e.settle();
  e.message(top, { lumoChannelLost: true });
  await e.advance(0);
  assert.equal(e.streams[0].cancelled, true);
  assert.equal(e.streams.length, 2, "no new channel for the listen that waits");
  e.streams[1].send('{"channel":"tok-f"}\n');
  await e.advance(0);
  assert.deepEqual(waiting, { settled: true, value: 1 });
  assert.deepEqual(e.calls.at(-1).args, { event: "updater:state", handler: 1, channel: "tok-f" });
  // A late first line on the stream given up opens nothing and is not heard.
  e.streams[0].send('{"channel":"tok-late"}\n');
  await e.advance(5000);
  assert.equal(e.streams.length, 2);
  assert.equal(e.calls.filter((c) => c.args.channel === "tok-late").length, 0);
});

test("a channel asked for again after its stream ended, and never answered, is asked for again on the shell's word", async () => {
  const top = {};
  const d = document({ top });
  const heard = await listening(d, "tok-a");
  // The stream ended (the engine stopped the page's requests); the new
  // request for a channel is never answered.
  d.streams[0].end();
  await d.advance(0);
  assert.equal(d.streams.length, 2);
  const stuck = d.streams[1];
  d.message(top, { lumoChannelLost: true });
  await d.advance(999);
  assert.equal(d.streams.length, 2, "asked again within the second");
  await d.advance(1);
  assert.equal(stuck.cancelled, true);
  assert.equal(d.streams.length, 3);
  d.streams[2].send('{"channel":"tok-c"}\n');
  await d.advance(0);
  assert.deepEqual(d.calls.at(-1).args, { event: "updater:state", handler: 1, channel: "tok-c" });
  d.streams[2].send(line([["updater:state", { n: 3 }, [1]]]));
  await d.advance(0);
  assert.deepEqual(heard, [3]);
});

test("a channel asked for again after its stream ended, and refused with the page's requests, is asked for again on the shell's word", async () => {
  const top = {};
  const mine = [];
  const d = document({
    top,
    channel: (i) => {
      if (i === 1) return Promise.reject(new TypeError("Load request cancelled"));
      const s = stream();
      mine.push(s);
      return { status: 200, ok: true, body: s.body };
    },
  });
  const heard = [];
  const done = d.lumo.listen("updater:state", (e) => heard.push(e.payload.n));
  await d.settle();
  mine[0].send('{"channel":"tok-a"}\n');
  await done;
  mine[0].end();
  await d.advance(0);
  assert.equal(d.calls.filter((c) => c.command === "event.channel").length, 2, "not asked again after the end");
  d.message(top, { lumoChannelLost: true });
  await d.advance(999);
  assert.equal(mine.length, 1, "asked again within the second");
  await d.advance(1);
  assert.equal(mine.length, 2);
  mine[1].send('{"channel":"tok-b"}\n');
  await d.advance(0);
  assert.deepEqual(d.calls.at(-1).args, { event: "updater:state", handler: 1, channel: "tok-b" });
  mine[1].send(line([["updater:state", { n: 4 }, [1]]]));
  await d.advance(0);
  assert.deepEqual(heard, [4]);
});

test("a stream that ends as the page is left, or with no listener left, is not reopened", async () => {
  const d = document();
  await listening(d, "tok-c");
  d.windowEvent("pagehide");
  d.streams[0].end();
  await d.advance(5000);
  assert.equal(d.streams.length, 1, "reopened while the page was being left");

  // Nobody listens any more: the end of the stream waits for the next listen.
  const e = document();
  await listening(e, "tok-d");
  await e.lumo.unlisten("updater:state", 1);
  e.streams[0].end();
  await e.advance(5000);
  assert.equal(e.streams.length, 1, "reopened with no listener");
  const next = state(e.lumo.listen("updater:state", () => {}));
  await e.settle();
  assert.equal(e.streams.length, 2, "the next listen opens a channel");
  e.streams[1].send('{"channel":"tok-e"}\n');
  await e.advance(0);
  assert.deepEqual(next, { settled: true, value: 2 });
  assert.equal(e.calls.at(-1).args.channel, "tok-e");
});
