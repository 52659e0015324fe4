"""One shell per user session: a second launch brings the running window forward
and exits 0 without touching the running copy's backend (its port reclamation
would have killed it); a killed copy never blocks the next launch, which
reclaims the port as before."""
import os
import signal
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lumo_e2e import SANITIZED, TITLE, ShellTestCase, alive, lock_held, wait_for, x

COVER = """
import tkinter
root = tkinter.Tk()
root.title("cover")
root.geometry("1500x1000+0+0")
root.after(100, root.focus_force)
root.mainloop()
"""


def serves(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/lumo", timeout=3) as r:
            return r.status == 200
    except OSError:
        return False


def viewable(win):
    return "IsViewable" in x("xwininfo", "-id", win)


def focused():
    return x("xdotool", "getwindowfocus")


def stacking():
    """Top-level windows from the top of the stack down (xwininfo lists them so)."""
    ids = []
    for line in x("xwininfo", "-root", "-children").splitlines():
        line = line.strip()
        if line.startswith("0x"):
            ids.append(int(line.split()[0], 16))
    return ids


class SingleInstance(ShellTestCase):
    def second_launch(self, first, limit=1.0):
        """A launch beside `first`; asserts it exits 0 within `limit` seconds and starts nothing.
        Most of that time is the dynamic loader (about 0.1 s of GTK and WebKit on an idle
        machine; a median of 0.55 s with the load at 15 on two cores)."""
        started = time.monotonic()
        second = self.beside(first)
        code, out, err = second.finish(limit=10)
        took = time.monotonic() - started
        self.assertEqual(code, 0, err)
        if not SANITIZED:  # the sanitizers slow every start several times over
            self.assertLess(took, limit, "the second launch took %.2f s" % took)
        self.assertEqual(second.records(), [], "the second launch started programs")
        return second

    def cover(self):
        """A window over the shell's that has the focus, as another program's would."""
        tk = subprocess.Popen([sys.executable, "-c", COVER])
        self.addCleanup(lambda: (tk.kill(), tk.wait()))
        win = wait_for(lambda: x("xdotool", "search", "--onlyvisible", "--name", "^cover$"), 10)
        self.assertTrue(win, "the covering window did not appear")
        win = win.splitlines()[0]
        self.assertTrue(wait_for(lambda: focused() == win, 5), "the covering window never took the focus")
        return win

    def test_second_launch_raises_the_window_and_leaves_the_backend_alone(self):
        first = self.shell()
        self.assertTrue(wait_for(lambda: first.records(kind="request", path="/lumo"), 20), "no hand-over")
        win = first.window()
        self.assertTrue(win, "the window did not appear")
        win = win.splitlines()[0]
        backend = first.backend_pid()
        port = first.backend_port()
        self.assertTrue(lock_held(first.runtime))

        # The user minimises it (unmapped: iconic as X knows it) and works elsewhere.
        cover = self.cover()
        x("xdotool", "windowunmap", "--sync", win)
        self.assertFalse(viewable(win))

        self.second_launch(first)
        self.assertTrue(wait_for(lambda: viewable(win), 5), "the window was not restored")
        self.assertTrue(wait_for(lambda: focused() == win, 5), "the window did not get the focus")
        order = stacking()
        self.assertLess(order.index(int(win)), order.index(int(cover)), "the window is not above the other")

        # The running copy's backend is the one it had, and it still serves.
        self.assertTrue(alive(backend))
        self.assertEqual(first.backend_pid(), backend)
        self.assertEqual(len(first.records(kind="start", mode="web")), 1)
        self.assertEqual(first.records(kind="stop"), [])
        self.assertTrue(serves(port))
        self.assertIsNone(first.proc.poll())

        # Focus elsewhere, no minimising: a launch brings it back to the top.
        x("xdotool", "windowfocus", "--sync", cover)
        x("xdotool", "windowraise", cover)
        self.second_launch(first, limit=2.0)  # the one-second bound is held above; this is about the focus
        self.assertTrue(wait_for(lambda: focused() == win, 5), "the window did not get the focus")

        # Killed outright, it leaves its lock behind for nobody: the next launch
        # starts normally and reclaims the port from what holds it.
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait()
        self.assertTrue(wait_for(lambda: not alive(backend), 5))
        leftover = self.stub(port)
        self.assertTrue(serves(port))
        third = self.beside(first)
        self.assertTrue(wait_for(lambda: third.records(kind="request", path="/lumo"), 20),
                        "the launch after the kill did not start: %s" % (third.proc.poll(),))
        self.assertIsNotNone(wait_for(lambda: leftover.proc.poll(), 5), "the leftover listener was not ended")
        self.assertEqual(third.backend_port(), port)
        self.assertTrue(lock_held(first.runtime))
        self.second_launch(third, limit=2.0)
        self.assertEqual(len(third.records(kind="start", mode="web")), 1)
        code, _, err = third.stop()
        self.assertEqual(code, 0, err)

    def test_a_copy_in_its_splash_phase_is_shown_the_same_way(self):
        first = self.shell()
        # The lock is taken before anything is built; the request waits for the loop.
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(first.runtime, "ai.orkano.lumo.sock")), 10))
        self.second_launch(first, limit=2.0)
        self.assertEqual(first.records(kind="request", path="/lumo"), [],
                         "too late: the first copy had handed over already")
        self.assertTrue(wait_for(lambda: first.records(kind="request", path="/lumo"), 20), "no hand-over")
        win = first.window()
        self.assertTrue(win, "the window did not appear")
        self.assertTrue(wait_for(lambda: focused() == win.splitlines()[0], 5))
        self.assertEqual(len(first.records(kind="start", mode="web")), 1)
        self.assertIsNone(first.proc.poll())

    def test_after_the_window_is_closed_a_launch_starts_afresh(self):
        first = self.shell()
        self.assertTrue(wait_for(lambda: first.records(kind="request", path="/lumo"), 20), "no hand-over")
        first.proc.send_signal(signal.SIGTERM)  # the exit request, as at log-out or a window close
        code, _, err = first.finish()
        self.assertEqual(code, 0, err)
        self.assertFalse(lock_held(first.runtime))
        again = self.beside(first)
        self.assertTrue(wait_for(lambda: again.records(kind="request", path="/lumo"), 20), "no hand-over")
        code, _, err = again.stop()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
