// The page side of the shell's bridge, injected at document start into every
// frame of the shell's window. Calls travel as POSTs to the IPC origin, so the
// shell judges each by the Origin header the engine sets, never by the page.
(function () {
  "use strict";
  if (window.lumo) return;
  const KEY = "@LUMO_KEY@";
  const IPC = "lumo-ipc://localhost/";
  const listeners = new Map(); // handler id -> { event, handler }
  let nextId = 1;

  function invoke(command, args) {
    const body = JSON.stringify({ key: KEY, args: args === undefined ? {} : args });
    return fetch(IPC + encodeURIComponent(command), { method: "POST", body, cache: "no-store" }).then(
      (response) => {
        // A call the shell dropped is never answered.
        if (response.status === 204) return new Promise(() => {});
        return response.json().then((answer) => {
          if (answer.ok) return answer.value;
          throw answer.error;
        });
      }
    );
  }

  function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event, handler });
    return invoke("event.listen", { event, handler: id }).then(
      () => id,
      (error) => {
        listeners.delete(id);
        throw error;
      }
    );
  }

  function unlisten(event, id) {
    listeners.delete(id);
    return invoke("event.unlisten", { event, handler: id });
  }

  function emit(event, payload) {
    return invoke("event.emit", { event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke("event.emit_to", { target, event, payload: payload === undefined ? null : payload });
  }

  // Batches from the shell: [[event, payload, [handler ids]], ...].
  function deliver(batch) {
    for (const [event, payload, ids] of batch) {
      for (const id of ids) {
        const entry = listeners.get(id);
        if (!entry || entry.event !== event) continue;
        try {
          entry.handler({ event, id, payload });
        } catch (error) {
          setTimeout(() => {
            throw error;
          });
        }
      }
    }
  }

  const api = Object.freeze({ invoke, listen, unlisten, emit, emitTo });
  Object.defineProperty(window, "lumo", { value: api, enumerable: true });
  Object.defineProperty(window, "__lumoDeliver", { value: deliver });

  // target="_blank" links to web, mail and phone addresses open in the
  // system's handler instead of navigating.
  function onClick(e) {
    const link = e.target instanceof Element ? e.target.closest("a") : null;
    if (!link || link.target !== "_blank") return;
    const href = link.href;
    if (!href || !/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    e.preventDefault();
    invoke("process.open", { path: href }).catch(() => {});
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", () => document.addEventListener("click", onClick, true));
  } else {
    document.addEventListener("click", onClick, true);
  }
})();
