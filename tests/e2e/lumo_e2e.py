"""Running the real shell under a display with the stand-in backend, for end-to-end tests."""
import fcntl
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

BUILD = os.environ.get("LUMO_BUILD_DIR", "build")
SOURCE = os.environ.get("LUMO_SOURCE_DIR", ".")
SHELL = os.path.join(BUILD, "orkano-lumo")
CLOSE = os.path.join(BUILD, "tests", "lumo-close-window")
TITLE = "Orkano Lumo"


def sanitized():
    """Whether the build under test has the sanitizers in: they slow the shell
    too much for a time limit to mean anything."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
            return any(line.startswith("LUMO_SANITIZE:") and line.strip().split("=", 1)[1] for line in f)
    except OSError:
        return False


SANITIZED = sanitized()


def product_ports():
    """The product's compiled-in candidate ports, read from its source."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "backend", "ports.hpp")
    with open(header, encoding="utf-8") as f:
        found = re.search(r"kCandidatePorts\{([0-9, ]+)\}", f.read())
    if not found:
        raise RuntimeError("no kCandidatePorts in " + header)
    return frozenset(int(p) for p in found.group(1).split(","))


PRODUCT_PORTS = product_ports()
_given = set()


def free_port():
    """A loopback port the system has just handed out, closed again, for a shell's
    backend (LUMO_TEST_PORTS) or a stand-in. The shell's setup kills whatever
    listens on its ports, so each run takes one of its own: never one of the
    product's (a copy in use reclaims those) nor one given before in this process."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in PRODUCT_PORTS and port not in _given:
            _given.add(port)
            return port


class Burst:
    """The shell's test burst of statuses, sent when the test says so: it waits
    (LUMO_TEST_BURST_WHEN) for a file the test creates once the pages listen."""

    def __init__(self, count):
        self.dir = tempfile.mkdtemp(prefix="lumo-burst-")
        self.path = os.path.join(self.dir, "go")
        self.env = {"LUMO_TEST_BURST_COUNT": str(count), "LUMO_TEST_BURST_WHEN": self.path}

    def fire(self):
        with open(self.path, "w"):
            pass

    def cleanup(self):
        shutil.rmtree(self.dir, True)


def journal(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def wait_for(pred, limit, step=0.02):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def x(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=20).stdout.strip()


class FileServer:
    """Files (path -> bytes) over HTTP, or HTTPS with `tls` (certificate, key
    files), on loopback; records each GET's path and each POSTed JSON body.
    Port 0 takes a free one (`port`)."""

    def __init__(self, port, files, tls=None):
        owner = self
        self.files, self.requests, self.reports, self.lock = files, [], [], threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with owner.lock:
                    owner.requests.append(self.path)
                body = owner.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with owner.lock:
                    owner.reports.append(json.loads(data))
                self.send_response(204)
                # Pages post reports from their own origin.
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            # The handshake runs in each request's thread, so one stalled
            # client does not hold up the others.
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


LOCK_NAME = "ai.orkano.lumo.lock"


class ShellRun:
    """One shell. Each run has a runtime folder of its own, so the single-instance
    lock of one test (or of a shell the developer has open) never meets another's;
    pass XDG_RUNTIME_DIR in extra_env to start a copy beside a running one. Its
    backend's port (`port`) is a free one of its own; pass LUMO_TEST_PORTS in
    extra_env to choose it."""

    def __init__(self, shell=SHELL, extra_env=None):
        self.dir = tempfile.mkdtemp(prefix="lumo-e2e-")
        self.journal = os.path.join(self.dir, "journal.jsonl")
        self.runtime = os.path.join(self.dir, "run")
        os.mkdir(self.runtime, 0o700)
        env = dict(os.environ, ORKANO_JOURNAL=self.journal, XDG_DATA_HOME=os.path.join(self.dir, "data"),
                   XDG_STATE_HOME=os.path.join(self.dir, "state"), XDG_RUNTIME_DIR=self.runtime)
        env.update(extra_env or {})
        if "LUMO_TEST_PORTS" not in (extra_env or {}):
            env["LUMO_TEST_PORTS"] = str(free_port())
        self.runtime = env["XDG_RUNTIME_DIR"]
        self.log = os.path.join(env["XDG_STATE_HOME"], "ai.orkano.lumo", "logs", "orkano-lumo.log")
        self.ports = env["LUMO_TEST_PORTS"]
        self.started = time.monotonic()
        self.proc = subprocess.Popen([shell], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def records(self, **match):
        return [r for r in journal(self.journal) if all(r.get(k) == v for k, v in match.items())]

    def backend_pid(self):
        starts = self.records(kind="start", mode="web")
        return starts[0]["pid"] if starts else None

    def window(self):
        return wait_for(lambda: x("xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$"), 10)

    def finish(self, limit=10):
        try:
            out, err = self.proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, out, err

    @property
    def port(self):
        """The first of the backend's candidate ports: the one it takes when nothing holds it."""
        return int(self.ports.split(",")[0])

    def backend_port(self):
        starts = self.records(kind="start", mode="web")
        return int(starts[0]["argv"][3]) if starts else None

    def stop(self):
        """Ends the shell as the system would at log-out; returns (code, stdout, stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.finish()

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        pid = self.backend_pid()
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)


class Stub:
    """A second stand-in backend on a test port (a free one unless given): a page
    on an origin the shell does not grant."""

    def __init__(self, port=None, **env):
        self.port = port or free_port()
        self.dir = tempfile.mkdtemp(prefix="lumo-stub-")
        self.journal = os.path.join(self.dir, "journal.jsonl")
        full = dict(os.environ, ORKANO_JOURNAL=self.journal, **env)
        args = [os.path.join(BUILD, "orkano"), "__web", "--port", str(port), "--no-open",
                "--dangerously-omit-auth", "--parent-pid", str(os.getpid())]
        self.proc = subprocess.Popen(args, env=full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: journal(self.journal), 5)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/lumo"

    def reports(self, **match):
        return [r for r in journal(self.journal)
                if r.get("kind") == "report" and all(r.get(k) == v for k, v in match.items())]

    def cleanup(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class ShellTestCase(unittest.TestCase):
    """Tests that start real shells: they need a display, and every shell or
    stand-in backend a test starts is ended when that test ends."""

    program = SHELL  # the shell program shell() starts
    stub_port = None  # the loopback port stub() serves on (None: a free one per stub)

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY"):
            raise RuntimeError("needs a display: run under scripts/with-display")

    def shell(self, program=None, **env):
        run = ShellRun(shell=program or self.program, extra_env=env)
        self.addCleanup(run.cleanup)
        return run

    def beside(self, first, **env):
        """Another launch in `first`'s session: its runtime folder and its ports,
        as every launch of one installed copy has them."""
        return self.shell(XDG_RUNTIME_DIR=first.runtime, LUMO_TEST_PORTS=first.ports, **env)

    def stub(self, port=None, **env):
        s = Stub(port or self.stub_port, **env)
        self.addCleanup(s.cleanup)
        return s


def lock_held(runtime):
    """Whether some process holds the single-instance lock in this runtime folder."""
    path = os.path.join(runtime, LOCK_NAME)
    if not os.path.exists(path):
        return False
    with open(path, "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(f, fcntl.LOCK_UN)
        return False


def reports(run, **match):
    return [r for r in run.records(kind="report") if all(r.get(k) == v for k, v in match.items())]
