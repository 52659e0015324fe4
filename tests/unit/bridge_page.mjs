// One document with the page bridge in it, for the Node tests of both roads:
// a clock the test moves (Date.now, performance.now, setTimeout), the bits of
// DOM the bridge touches when it starts, and whatever globals a road adds.
import { readFileSync } from "node:fs";
import vm from "node:vm";

export const KEY = "k3yOfThisRun";
export const IPC = "lumo-ipc://localhost/";
const SOURCE = readFileSync(new URL("../../frontend/bridge.js", import.meta.url), "utf8");

// `globals(clock)` adds the road's own (fetch, chrome.webview, ...); they may
// read `clock.now`.
export function loadBridge(globals, start = 0) {
  const clock = { now: start };
  let timers = [];
  class Element {
    attachShadow() {
      return { addEventListener() {} };
    }
  }
  const page = {
    Date: { now: () => clock.now },
    setTimeout: (fn, ms = 0) => timers.push({ at: clock.now + ms, fn }),
    performance: { now: () => clock.now },
    document: { readyState: "complete", addEventListener() {}, querySelector: () => null },
    Element,
    HTMLAnchorElement: class extends Element {},
    HTMLAreaElement: class extends Element {},
    SVGAElement: class extends Element {},
    TextDecoder,
    ...globals(clock),
  };
  page.window = page;
  vm.createContext(page);
  vm.runInContext(SOURCE.replace("@LUMO_KEY@", KEY), page);
  return {
    page,
    clock,
    // Runs the timer that falls due first, up to `end`; false when none does.
    runDue(end) {
      const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) return false;
      timers = timers.filter((t) => t !== due);
      clock.now = Math.max(clock.now, due.at);
      due.fn();
      return true;
    },
  };
}
