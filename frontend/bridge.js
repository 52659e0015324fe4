// The page side of the shell's bridge, injected at document start into every
// frame of the shell's window. Calls travel as POSTs to the IPC origin, so the
// shell judges each by the Origin header the engine sets, never by the page.
(function () {
  "use strict";
  if (window.lumo) return;
  // What the bridge uses, taken now, before the page's scripts run: a page
  // that later wraps fetch, JSON or the like sees nothing of the key or of
  // this document's channel through them.
  const fetchNow = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parseJson = JSON.parse;
  const encodeName = encodeURIComponent;
  const apply = Reflect.apply;
  const later = window.setTimeout.bind(window);
  const assign = Object.assign;
  const bare = Object.create.bind(Object, null);
  const Decoder = TextDecoder;
  const own = (type, name) => (typeof type === "function" && type.prototype ? type.prototype[name] : undefined);
  const decode = own(TextDecoder, "decode");
  const readJson = own(window.Response, "json");
  const getReader = own(window.ReadableStream, "getReader");
  const readChunk = own(window.ReadableStreamDefaultReader, "read");
  const cancelRead = own(window.ReadableStreamDefaultReader, "cancel");
  const cancelStream = own(window.ReadableStream, "cancel");
  const stopHere = own(window.Event, "stopImmediatePropagation");
  const topWindow = window.top;
  // A method taken at the start, where the engine has it.
  const invokeOwn = (method, target, name, args) => apply(method || target[name], target, args);
  const KEY = "@LUMO_KEY@";
  const IPC = "lumo-ipc://localhost/";
  // This document's listeners only: every frame has its own bridge, and the
  // shell keeps each document's handler ids apart.
  const listeners = new Map(); // handler id -> { event, handler }
  let nextId = 1;
  let channel = null; // Promise of this document's channel token
  let channelDocument = null; // the shell's handle of that channel, where it sends one
  // WebView2 gives each frame's document a message pipe of its own to the
  // shell; taken now, before the page's scripts run.
  const webview = window.chrome && window.chrome.webview ? window.chrome.webview : null;
  const postToShell = webview ? webview.postMessage.bind(webview) : null;

  // Objects without a prototype: no toJSON or getter a page puts on
  // Object.prototype is consulted while they carry the key.
  function post(command, args) {
    const message = bare();
    message.key = KEY;
    message.args = args === undefined ? {} : args;
    const init = bare();
    init.method = "POST";
    init.body = stringify(message);
    init.cache = "no-store";
    return fetchNow(IPC + encodeName(command), init);
  }

  function invoke(command, args) {
    return post(command, args).then((response) => {
      // A call the shell dropped is never answered.
      if (response.status === 204) return new Promise(() => {});
      return invokeOwn(readJson, response, "json", []).then((answer) => {
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    });
  }

  // Set when the shell refused this document a channel (its origin may not
  // listen): calls then go without one, and are answered as refused.
  let channelRefused = null;

  // Events come down this document's own request: the shell answers it with
  // a stream that stays open while the document lives, and the engine hands
  // that answer to no other document. The first line is the channel's token,
  // every further line one batch: [[event, payload, [handler ids]], ...].
  function openChannel() {
    if (channel) return channel;
    if (webview) return openMessageChannel();
    // The request for a channel, and where its answer stands. One asked for
    // while the engine stops the page's requests may never be answered: it
    // can be pointed at a new request instead (`redirect`).
    const attempt = { opened: null, redirect: null, reader: null, open: false, given_up: false };
    const redirected = new Promise((resolve) => (attempt.redirect = resolve));
    const asked = post("event.channel").then((response) => {
      if (attempt.given_up) {
        if (response.body) invokeOwn(cancelStream, response.body, "cancel", []).catch(() => {});
        return new Promise(() => {});
      }
      if (response.status === 204) return new Promise(() => {});
      if (response.status === 429) throw "too many event channels are open in this window";
      if (response.status === 403) {
        return invokeOwn(readJson, response, "json", []).then((answer) => {
          channelRefused = answer.error;
          throw answer.error;
        });
      }
      if (!response.ok || !response.body) throw "the event channel could not be opened";
      const reader = invokeOwn(getReader, response.body, "getReader", []);
      attempt.reader = reader;
      const decoder = new Decoder();
      return new Promise((resolve, reject) => {
        let token = null;
        let buffer = "";
        function lines(text) {
          buffer += text;
          let end;
          while ((end = buffer.indexOf("\n")) >= 0) {
            const line = buffer.slice(0, end);
            buffer = buffer.slice(end + 1);
            if (token === null) {
              const first = parseJson(line);
              token = first.channel;
              if (typeof first.document === "number") channelDocument = first.document;
              ackToken = token;
              attempt.open = true;
              resolve(token);
            } else {
              enqueue(line);
            }
          }
        }
        function ended() {
          if (attempt.given_up) return;
          if (token === null) reject("the event channel closed");
          else reopen(opened);
        }
        function pump() {
          invokeOwn(readChunk, reader, "read", []).then(({ value, done }) => {
            if (attempt.given_up) return;
            if (done) return ended();
            lines(invokeOwn(decode, decoder, "decode", [value, { stream: true }]));
            pump();
          }, ended);
        }
        pump();
      });
    });
    const opened = Promise.race([asked, redirected]);
    attempt.opened = opened;
    streaming = attempt;
    channel = opened;
    opened.catch(() => {
      if (channel === opened) channel = null; // the next listen tries again
    });
    return opened;
  }

  // The stream ended while this document lives (the shell closed it): a new
  // channel, and this document's listeners on it again. Not while the page
  // is being left, when every request ends; and not more than once a second.
  let leaving = false;
  // The latest channel asked for by request, and where it stands.
  let streaming = null;
  if (!webview) {
    window.addEventListener("pagehide", () => (leaving = true));
    window.addEventListener("pageshow", () => (leaving = false));
    // The engine stopped this page's requests but kept its documents (a
    // navigation of the window that was refused): the stream neither ends
    // nor fails, it just stops. The shell says so from the top window,
    // which no frame can pose as; the channel is given up and opened again.
    window.addEventListener("message", (e) => {
      if (e.source !== topWindow) return;
      const data = e.data;
      if (!data || typeof data !== "object" || data.lumoChannelLost !== true) return;
      invokeOwn(stopHere, e, "stopImmediatePropagation", []);
      channelLost();
    });
  }
  function channelLost() {
    const lost = streaming;
    // A channel asked for again while the requests were being stopped was
    // refused with them: ask again.
    if (channel === null) return reopen(null);
    if (!lost || channel !== lost.opened) return;
    streaming = null;
    lost.given_up = true;
    if (lost.reader) invokeOwn(cancelRead, lost.reader, "cancel", []).catch(() => {});
    if (lost.open) return reopen(lost.opened);
    // Not answered yet, and it may never be: whoever waits for it gets a new
    // channel instead (a second after the last reopening at the soonest),
    // and a reopening waiting on it registers the listeners there.
    channel = null;
    const wait = Math.max(0, lastReopen + 1000 - Date.now());
    lost.redirect(
      new Promise((resolve) => later(resolve, wait)).then(() => {
        lastReopen = Date.now();
        return openChannel();
      })
    );
  }
  let lastReopen = 0;
  function reopen(ended) {
    if (leaving || channel !== ended) return;
    channel = null;
    ackToken = null;
    batchesHandled = 0;
    if (listeners.size === 0) return; // the next listen opens one
    const wait = Math.max(0, lastReopen + 1000 - Date.now());
    later(() => {
      lastReopen = Date.now();
      if (leaving || channel) return;
      openChannel().then(
        (token) => {
          for (const [id, { event }] of listeners) {
            invoke("event.listen", { event, handler: id, channel: token }).catch(() => {});
          }
        },
        () => {}
      );
    }, wait);
  }

  // WebView2: the channel is this frame's message pipe. The engine routes the
  // answer and every batch to this document alone; the shell takes the
  // sender's origin from the engine, not from the message.
  // A frame the engine does not tell the shell of (a frame inside a frame on
  // an older runtime) is never answered: its listen fails after a while
  // instead of waiting for ever.
  const CHANNEL_WAIT_MS = 10000;
  let asked = null; // { request, resolve, reject } while the answer is awaited
  let requests = 0;
  function openMessageChannel() {
    const request = `${Date.now().toString(36)}-${++requests}-${Math.random().toString(36).slice(2)}`;
    channel = new Promise((resolve, reject) => {
      asked = { request, resolve, reject };
      later(() => {
        if (!asked || asked.request !== request) return;
        asked = null;
        reject("the event channel could not be opened");
      }, CHANNEL_WAIT_MS);
    });
    postToShell({ lumoChannel: true, key: KEY, request });
    channel.catch(() => {
      channel = null; // the next listen tries again
    });
    return channel;
  }
  if (webview) {
    webview.addEventListener("message", (e) => {
      const data = e.data;
      if (!data || typeof data !== "object") return;
      if (asked && data.request === asked.request) {
        const { resolve, reject } = asked;
        asked = null;
        if (typeof data.channel !== "string" || typeof data.document !== "number") {
          if (data.refused === true) channelRefused = data.error;
          reject(data.error || "the event channel could not be opened");
          return;
        }
        channelDocument = data.document;
        ackToken = data.channel;
        resolve(data.channel);
        return;
      }
      // A batch for another handle was meant for a document since gone.
      if (channelDocument !== null && data.document === channelDocument && Array.isArray(data.batch)) {
        enqueue(data.batch);
      }
    });
  }

  function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event, handler });
    return openChannel()
      .then((token) => invoke("event.listen", { event, handler: id, channel: token }))
      .then(
        () => id,
        (error) => {
          listeners.delete(id);
          throw error;
        }
      );
  }

  function unlisten(event, id) {
    listeners.delete(id);
    return openChannel().then((token) => invoke("event.unlisten", { event, handler: id, channel: token }));
  }

  function emit(event, payload) {
    return invoke("event.emit", { event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke("event.emit_to", { target, event, payload: payload === undefined ? null : payload });
  }

  // Events are handed to the listeners a few milliseconds' worth per task,
  // a batch over several tasks when it takes longer: the engine reads the
  // stream far faster than a page can handle a burst, and the page must
  // still get its frames painted in between. A batch is a line of the
  // stream, or an array already parsed from a web message; it counts as
  // handled (and is acknowledged) once its last event was handed out.
  const SLICE_MS = 5;
  const queue = [];
  let current = null; // the batch being handed out, and where it stands
  let at = 0;
  let draining = false;
  function enqueue(line) {
    queue.push(line);
    if (!draining) {
      draining = true;
      later(drain, 0);
    }
  }
  function drain() {
    const started = performance.now();
    const before = batchesHandled;
    do {
      if (current === null) {
        if (queue.length === 0) break;
        const batch = queue.shift();
        current = typeof batch === "string" ? parseJson(batch) : batch;
        at = 0;
      }
      // At least one event per task, however long a listener takes.
      do {
        if (at < current.length) deliver(current[at++]);
      } while (at < current.length && performance.now() - started < SLICE_MS);
      if (at >= current.length) {
        current = null;
        batchesHandled++;
      }
    } while (performance.now() - started < SLICE_MS);
    if (batchesHandled !== before) acknowledge();
    if (current !== null || queue.length > 0) later(drain, 0);
    else draining = false;
  }

  // The shell's exit waits (briefly) until every batch sent was handled here,
  // and it sends a document's next batch only then. The page tells it at its
  // next animation frame: a burst then brings one batch per frame and the
  // page is idle when each frame is due, so it keeps painting. A page that
  // is not painting (hidden) tells it after ACK_WAIT_MS instead.
  const ACK_WAIT_MS = 50;
  const frames = typeof window.requestAnimationFrame === "function" ? window.requestAnimationFrame.bind(window) : null;
  let batchesHandled = 0;
  let ackToken = null;
  let ackDue = false;
  function acknowledge() {
    if (ackToken === null || ackDue) return;
    ackDue = true;
    const send = () => {
      if (!ackDue) return;
      ackDue = false;
      if (ackToken === null) return;
      if (webview) postToShell({ lumoAck: batchesHandled, document: channelDocument });
      else post("event.ack", { channel: ackToken, count: batchesHandled }).catch(() => {});
    };
    if (frames) frames(send);
    later(send, frames ? ACK_WAIT_MS : 0);
  }

  function deliver([event, payload, ids]) {
    for (const id of ids) {
      const entry = listeners.get(id);
      if (!entry || entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (error) {
        later(() => {
          throw error;
        });
      }
    }
  }

  // Menus, tray icons and images belong to the document that makes them: their
  // calls carry this document's channel, by which the shell knows it.
  const OWNED = /^(menu|tray|image)\.|^resources\.close$/;
  function call(command, args) {
    if (!OWNED.test(command)) return invoke(command, args);
    return openChannel().then(
      (token) => invoke(command, assign({}, args, { channel: token })),
      (error) => {
        // No channel for this origin: the shell gives the call's own answer.
        if (channelRefused !== null) return invoke(command, args);
        throw error;
      }
    );
  }

  const api = Object.freeze({ invoke: call, listen, unlisten, emit, emitTo });
  Object.defineProperty(window, "lumo", { value: api, enumerable: true });

  // target="_blank" links to web, mail and phone addresses open in the
  // system's handler instead of navigating. Links are HTML <a> and <area>
  // and SVG <a>, also inside shadow roots; other _blank links are left to
  // the engine (a new window, as in a browser).
  function linkIn(path) {
    for (const node of path) {
      if (!(node instanceof Element)) continue;
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) {
        if (node.hasAttribute("href")) return { node, href: node.href, target: node.target };
      } else if (node instanceof SVGAElement) {
        const raw = node.href.baseVal;
        if (node.hasAttribute("href") || node.hasAttributeNS("http://www.w3.org/1999/xlink", "href")) {
          let href = "";
          try {
            href = new URL(raw, node.baseURI).href;
          } catch (_) {}
          return { node, href, target: node.target.baseVal };
        }
      }
    }
    return null;
  }

  function targetOf(link) {
    if (link.node.hasAttribute("target")) return link.target;
    const base = link.node.ownerDocument.querySelector("base[target]");
    return base ? base.target : "";
  }

  const handled = new WeakSet();
  function onClick(e) {
    if (handled.has(e)) return;
    const link = linkIn(e.composedPath());
    if (!link || targetOf(link).toLowerCase() !== "_blank") return;
    const href = link.href;
    if (!href || !/^(https?:\/\/|mailto:|tel:)/i.test(href)) return;
    handled.add(e);
    e.preventDefault();
    invoke("process.open", { path: href }).catch(() => {});
  }
  function watch(root) {
    root.addEventListener("click", onClick, true);
  }
  // A closed shadow root hides its insides from the document's listener, so
  // each one listens itself.
  const attachShadow = Element.prototype.attachShadow;
  Element.prototype.attachShadow = function (init) {
    const root = apply(attachShadow, this, [init]);
    if (init && init.mode === "closed") watch(root);
    return root;
  };
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", () => watch(document));
  } else {
    watch(document);
  }
})();
