"""Drives a page of the shell from a test: a loopback HTTP server hands out a
script (loaded into the stand-in backend's page with ORKANO_STUB_SCRIPT) that
fetches commands from it, runs them through `window.lumo` and posts back the
answers and every `menu:chosen` and `tray:click` event the page hears. Each
document names itself: its role ("top" on 127.0.0.1, "frame" on localhost)
and a random number, so a test can tell a reloaded document from the old one."""
import json
import queue
import select
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

SCRIPT = r"""
(function () {
  if (!window.lumo) return;
  const base = "@BASE@";
  const role = location.hostname === "localhost" ? "frame" : "top";
  const doc = role + "-" + Math.random().toString(36).slice(2);
  const post = (record) => fetch(base + "/post", { method: "POST", body: JSON.stringify(Object.assign({ role, doc }, record)) });
  const hear = (e) => post({ kind: "event", event: e.event, payload: e.payload });
  Promise.all([lumo.listen("menu:chosen", hear), lumo.listen("tray:click", hear)]).then(async () => {
    await post({ kind: "hello" });
    for (;;) {
      let cmd;
      try {
        cmd = await (await fetch(base + "/next?role=" + role)).json();
      } catch (e) {
        // The page's own requests were stopped (a history step does that even
        // when the step is refused): the document is still here, ask again.
        await new Promise((r) => setTimeout(r, 100));
        continue;
      }
      if (!cmd) continue;
      let answer;
      try {
        const value = cmd.js ? await (0, eval)(cmd.js) : await lumo.invoke(cmd.op, cmd.args || {});
        answer = { ok: true, value: value === undefined ? null : value };
      } catch (error) {
        answer = { ok: false, error: String(error) };
      }
      await post(Object.assign({ kind: "answer", id: cmd.id }, answer));
    }
  });
})();
"""


class PageControl:
    def __init__(self):
        self.commands = {"top": queue.Queue(), "frame": queue.Queue()}
        self.records = []
        self.lock = threading.Lock()
        self.next_id = 1
        control = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, body, kind="application/json"):
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def hung_up(self):
                readable, _, _ = select.select([self.connection], [], [], 0)
                if not readable:
                    return False
                try:
                    return self.connection.recv(1, socket.MSG_PEEK) == b""
                except OSError:
                    return True

            def do_GET(self):
                url = urlparse(self.path)
                if url.path == "/control.js":
                    return self.answer(SCRIPT.replace("@BASE@", control.base), "text/javascript")
                if url.path == "/next":
                    role = parse_qs(url.query).get("role", ["top"])[0]
                    cmd = None
                    end = time.monotonic() + 2
                    # A request the page gave up meanwhile takes no command.
                    while cmd is None and time.monotonic() < end and not self.hung_up():
                        try:
                            cmd = control.commands[role].get(timeout=0.1)
                        except queue.Empty:
                            pass
                    try:
                        return self.answer(json.dumps(cmd))
                    except OSError:  # the document went while it waited: the next one gets it
                        if cmd:
                            control.commands[role].put(cmd)
                        return None
                self.send_response(404)
                self.end_headers()

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                record = json.loads(self.rfile.read(length))
                with control.lock:
                    control.records.append(record)
                self.answer("null")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def script_url(self):
        return self.base + "/control.js"

    def find(self, **match):
        with self.lock:
            return [r for r in self.records if all(r.get(k) == v for k, v in match.items())]

    def wait(self, limit=10, **match):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            found = self.find(**match)
            if found:
                return found
            time.sleep(0.05)
        return self.find(**match)

    def send(self, role, limit=10, **cmd):
        with self.lock:
            cmd["id"] = self.next_id
            self.next_id += 1
        self.commands[role].put(cmd)
        found = self.wait(limit, kind="answer", id=cmd["id"])
        if not found:
            raise AssertionError(f"the {role} page did not answer {cmd}")
        return found[0]

    def call(self, op, args=None, role="top"):
        """The answer's value; an error raises."""
        a = self.send(role, op=op, args=args or {})
        if not a["ok"]:
            raise AssertionError(f"{op} {args}: {a['error']}")
        return a["value"]

    def refused(self, op, args=None, role="top"):
        a = self.send(role, op=op, args=args or {})
        if a["ok"]:
            raise AssertionError(f"{op} {args} was not refused: {a['value']}")
        return a["error"]

    def js(self, code, role="top"):
        return self.send(role, js=code)

    def close(self):
        self.server.shutdown()
