"""A frame the grants refuse, in the real web engine: it posts an 88 MiB body
and then twenty 4 MiB bodies at once, and asks for event channels without end,
while the top page keeps calling the shell and listening. Every refusal comes
from the head of the request; the top page's calls keep being answered
quickly and the shell's peak memory stays flat."""
import json
import os
import re
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lumo_e2e import SANITIZED, ShellTestCase, free_port, reports, wait_for

# The refused frame: waits for the go, then sends what it was told and reports
# how each call was answered and how long it took.
FRAME = r"""<!doctype html><meta charset="utf-8"><body><script>
(async function () {
  const report = (r) => fetch("/report", { method: "POST", body: JSON.stringify(r) });
  const ipc = (command, body) => {
    const started = performance.now();
    return fetch("lumo-ipc://localhost/" + command, { method: "POST", body }).then(
      async (r) => ({ status: r.status, text: await r.text(), ms: performance.now() - started }),
      (e) => ({ error: String(e), ms: performance.now() - started }));
  };
  while (!(await (await fetch("/go")).json())) await new Promise((r) => setTimeout(r, 50));
  // Channels first: each refused, none taken from the top page.
  const listens = [];
  for (let i = 0; i < 40; i++) listens.push(window.lumo.listen("updater:state", () => {}).then(() => "listening", (e) => String(e)));
  await report({ what: "listens", answers: await Promise.all(listens) });
  const key = "{\"key\":\"x\",\"args\":{\"rgba\":\"";
  const huge = await ipc("image.new", "[".repeat(88 << 20));
  await report({ what: "huge", answer: huge });
  const piece = key + "A".repeat(4 << 20) + "\"}}";
  const burst = await Promise.all(Array.from({ length: 20 }, () => ipc("image.from_bytes", piece)));
  await report({ what: "burst", answers: burst });
})();
</script>"""

# The top page (the backend's, granted): listens, then calls the shell every
# 20 ms until told to stop, and reports the longest wait.
TOP = r"""
(async function () {
  if (!window.lumo || location.search.includes("as=")) return;
  const base = "@BASE@";
  const report = (r) => fetch(base + "/report", { method: "POST", body: JSON.stringify(Object.assign({ from: "top" }, r)) });
  let heard = 0;
  await lumo.listen("stub:ping", () => heard++);
  await report({ what: "ready" });
  let longest = 0, calls = 0;
  for (;;) {
    const started = performance.now();
    const name = await lumo.invoke("app.name", {});
    longest = Math.max(longest, performance.now() - started);
    calls++;
    if (name !== "Orkano Lumo") await report({ what: "wrong", name });
    if (await (await fetch(base + "/stop")).json()) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  await lumo.emit("stub:ping", { n: 1 });
  const until = performance.now() + 5000;
  while (heard === 0 && performance.now() < until) await new Promise((r) => setTimeout(r, 20));
  await report({ what: "done", longest, calls, heard });
})();
"""


class Control:
    def __init__(self):
        self.records = []
        self.go = False
        self.stop = False
        self.lock = threading.Lock()
        control = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def send(self, body, kind):
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path.startswith("/frame"):
                    return self.send(FRAME, "text/html")
                if self.path.startswith("/top.js"):
                    return self.send(TOP.replace("@BASE@", control.base), "text/javascript")
                with control.lock:
                    flag = control.go if self.path.startswith("/go") else control.stop
                return self.send(json.dumps(flag), "application/json")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with control.lock:
                    control.records.append(json.loads(body))
                self.send("{}", "application/json")

        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def find(self, what):
        with self.lock:
            return [r for r in self.records if r.get("what") == what]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class RefusedFrames(ShellTestCase):
    def test_a_refused_frame_costs_the_shell_nothing(self):
        ctl = Control()
        self.addCleanup(ctl.close)
        run = self.shell(ORKANO_STUB_SCRIPT=ctl.base + "/top.js", ORKANO_STUB_FRAME=ctl.base + "/frame.html",
                         LUMO_TEST_UI_WAITS="1")
        self.assertTrue(wait_for(lambda: ctl.find("ready"), 30), "the top page never listened")
        before = peak_kib(run.proc.pid)
        started = time.monotonic()
        with ctl.lock:
            ctl.go = True
        burst = wait_for(lambda: ctl.find("burst"), 120, step=0.1)
        elapsed = time.monotonic() - started
        after = peak_kib(run.proc.pid)
        with ctl.lock:
            ctl.stop = True
        done = wait_for(lambda: ctl.find("done"), 30)
        self.assertTrue(burst, "the refused frame's burst was never answered")
        self.assertTrue(done, "the top page stopped answering")

        refused = {"ok": False, "error": "Command event.listen not allowed by ACL"}
        self.assertEqual(set(ctl.find("listens")[0]["answers"]), {refused["error"]})
        huge = ctl.find("huge")[0]["answer"]
        self.assertEqual(huge.get("status"), 200, huge)
        self.assertEqual(json.loads(huge["text"]), {"ok": False, "error": "Command image.new not allowed by ACL"})
        answers = burst[0]["answers"]
        self.assertEqual(len(answers), 20)
        for a in answers:
            self.assertEqual(json.loads(a["text"]), {"ok": False, "error": "Command image.from_bytes not allowed by ACL"})
        top = done[0]
        self.assertEqual(ctl.find("wrong"), [])
        # The top page's calls went on through the burst; how long each
        # waited is the measure (below), not how many a machine's speed allowed.
        self.assertGreater(top["calls"], 0)
        self.assertEqual(top["heard"], 1, "the top page no longer hears its events")
        grown = (after - before) / 1024
        code, _, err = run.stop()
        self.assertEqual(code, 0, err)
        waits = re.search(r"longest wait of a task posted to the UI thread: (\d+) ms", err)
        self.assertTrue(waits, err)
        ui_wait = int(waits.group(1))
        print(f"refused frame: 88 MiB body refused in {huge['ms']:.0f} ms, twenty 4 MiB bodies in "
              f"{max(a['ms'] for a in answers):.0f} ms, all within {elapsed:.1f} s; shell peak memory "
              f"{before / 1024:.0f} -> {after / 1024:.0f} MiB (+{grown:.0f}); longest wait of the top page's "
              f"{top['calls']} calls {top['longest']:.0f} ms; longest wait of the shell's UI thread "
              f"{ui_wait} ms", file=sys.stderr)
        # The engine hands the shell each body it was sent (the web process
        # sends it whole); the shell reads none of a refused one, parses
        # nothing and copies nothing: the peak grows by the bodies in transit,
        # not by gigabytes of trees.
        self.assertLess(grown, 600)
        # Debug builds on a shared machine: the engine still moves each body
        # from the web process on the UI thread; seconds, not the minute a
        # parse of the tree took.
        if not SANITIZED:
            self.assertLess(top["longest"], 5000)
            self.assertLess(ui_wait, 5000)


if __name__ == "__main__":
    unittest.main()
