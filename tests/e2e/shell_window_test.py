"""The real shell under a display with the stand-in backend: window, hand-over, exit."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lumo_e2e import CLOSE, SHELL, TITLE, ShellTestCase, alive, wait_for, x


class ShellWindow(ShellTestCase):
    def test_window_hand_over_and_close(self):
        run = self.shell()
        lumo = wait_for(lambda: run.records(kind="request", method="GET", path="/lumo"), 10)
        self.assertTrue(lumo, "the window never asked the backend for /lumo")
        self.assertEqual(run.backend_port(), run.port, "the backend is not on the port the test gave")
        # How soon that comes is a figure of `make bench` (bench/startup.py).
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
        run = self.shell()
        self.assertTrue(wait_for(lambda: run.records(kind="request", path="/lumo"), 10))
        pid = run.backend_pid()
        run.proc.send_signal(signal.SIGTERM)
        code, _, err = run.finish()
        self.assertEqual(code, 0, err)
        self.assertTrue(wait_for(lambda: not alive(pid), 3), "the backend outlived the shell")

    def test_closing_the_window_as_soon_as_it_shows_stops_the_backend(self):
        # A close that arrives while the setup step runs is handled after it:
        # the exit must still stop the backend that step started, not leave
        # it to notice its parent is gone.
        run = self.shell()
        self.assertTrue(run.window(), "the window did not appear")
        subprocess.run([CLOSE, TITLE], check=True, timeout=10)
        code, _, err = run.finish()
        self.assertEqual(code, 0, err)
        pid = run.backend_pid()
        if pid:
            self.assertTrue(wait_for(lambda: not alive(pid), 3), "the backend outlived the shell")
            self.assertEqual(run.records(kind="stop", reason="parent_gone"), [],
                             "the backend was left to find its parent gone")

    def test_a_malformed_port_list_ends_the_test_build_before_anything_starts(self):
        # Dropped silently, it would leave the shell on the product's own ports.
        for ports in ["", "0", "65536", "51894x", "1,,2", "2,", " 3", "-4", "many"]:
            with self.subTest(ports=ports):
                run = self.shell(LUMO_TEST_PORTS=ports)
                code, _, err = run.finish(limit=20)
                self.assertEqual(code, 2, err)
                self.assertIn(f'LUMO_TEST_PORTS is not a list of ports: "{ports}"', err)
                self.assertEqual(run.records(), [])

    def test_missing_backend_ends_the_shell_during_setup(self):
        lonely = tempfile.mkdtemp(prefix="lumo-lonely-")
        self.addCleanup(shutil.rmtree, lonely, True)
        shell = os.path.join(lonely, "orkano-lumo")
        shutil.copy(SHELL, shell)
        # The box a person would see is written to a file here.
        dialog = os.path.join(lonely, "dialog.txt")
        run = self.shell(program=shell, LUMO_TEST_DIALOG_FILE=dialog)
        code, _, err = run.finish(limit=20)
        self.assertNotEqual(code, 0)
        self.assertIn("Failed to setup app: error encountered during setup hook: ", err)
        self.assertIn("orkano", err)
        # The same text in the box, under the product's name, and in the run's log.
        line = next(l for l in err.splitlines() if l.startswith("Failed to setup app: "))
        with open(dialog, encoding="utf-8") as f:
            self.assertEqual(f.read(), "Orkano Lumo\n" + line)
        with open(run.log, encoding="utf-8") as f:
            logged = f.read().splitlines()
        self.assertEqual([l.split(" ", 1)[1] for l in logged if l.endswith(line)], [line])


if __name__ == "__main__":
    unittest.main(verbosity=2)
