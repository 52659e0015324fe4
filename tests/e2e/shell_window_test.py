"""The real shell under a display with the stand-in backend: window, hand-over, exit."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("LUMO_BUILD_DIR", "build")
SHELL = os.path.join(BUILD, "orkano-lumo")
CLOSE = os.path.join(BUILD, "tests", "lumo-close-window")
TITLE = "Orkano Lumo"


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


class ShellRun:
    def __init__(self, shell=SHELL, extra_env=None):
        self.dir = tempfile.mkdtemp(prefix="lumo-e2e-")
        self.journal = os.path.join(self.dir, "journal.jsonl")
        env = dict(os.environ, ORKANO_JOURNAL=self.journal, XDG_DATA_HOME=os.path.join(self.dir, "data"))
        env.update(extra_env or {})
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

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        pid = self.backend_pid()
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)


class ShellWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY"):
            raise RuntimeError("needs a display: run under scripts/with-display")

    def run_shell(self, **kw):
        run = ShellRun(**kw)
        self.addCleanup(run.cleanup)
        return run

    def test_window_hand_over_and_close(self):
        run = self.run_shell()
        lumo = wait_for(lambda: run.records(kind="request", method="GET", path="/lumo"), 10)
        self.assertTrue(lumo, "the window never asked the backend for /lumo")
        self.assertLess(time.monotonic() - run.started, 3.0)
        win = run.window()
        if not win:
            run.proc.kill()
            self.fail("the window did not appear: %s" % (run.finish()[2][-2000:],))
        win = win.splitlines()[0]
        self.assertEqual(x("xdotool", "getwindowname", win), TITLE)
        geometry = x("xdotool", "getwindowgeometry", win)
        self.assertIn("Geometry: 1280x800", geometry)
        hints = x("xprop", "-id", win, "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 800 by 600", hints)

        pid = run.backend_pid()
        self.assertTrue(alive(pid))

        subprocess.run([CLOSE, TITLE], check=True, timeout=10)
        code, _, err = run.finish()
        self.assertEqual(code, 0, err)
        self.assertTrue(wait_for(lambda: not alive(pid), 3), "the backend outlived the shell")

    def test_sigterm_stops_the_backend(self):
        run = self.run_shell()
        self.assertTrue(wait_for(lambda: run.records(kind="request", path="/lumo"), 10))
        pid = run.backend_pid()
        run.proc.send_signal(signal.SIGTERM)
        code, _, err = run.finish()
        self.assertEqual(code, 0, err)
        self.assertTrue(wait_for(lambda: not alive(pid), 3), "the backend outlived the shell")

    def test_missing_backend_ends_the_shell_during_setup(self):
        lonely = tempfile.mkdtemp(prefix="lumo-lonely-")
        self.addCleanup(shutil.rmtree, lonely, True)
        shell = os.path.join(lonely, "orkano-lumo")
        shutil.copy(SHELL, shell)
        run = self.run_shell(shell=shell)
        code, _, err = run.finish(limit=20)
        self.assertNotEqual(code, 0)
        self.assertIn("Failed to setup app: error encountered during setup hook: ", err)
        self.assertIn("orkano", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
