"""Many real shell starts and closes in a row: after each, no backend of that run is alive.

Each run ends one of four ways: the window closed as a window manager would, or
SIGTERM, each either after the hand-over to /lumo or while the splash is still
showing (right after the backend has started).
"""
import os
import signal
import statistics
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lumo_e2e import CLOSE, TITLE, ShellRun, ShellTestCase, alive, wait_for

CYCLES = int(os.environ.get("LUMO_CYCLES", "200"))

# (when, how): the four ways a run ends, taken in turn.
ENDINGS = [
    ("after hand-over", "close"),
    ("after hand-over", "sigterm"),
    ("during splash", "close"),
    ("during splash", "sigterm"),
]


class ShellCycles(ShellTestCase):
    def close_window(self, run):
        # The window may not be mapped yet during the splash; ask until it is found.
        def closed():
            if run.proc.poll() is not None:
                return True
            return subprocess.run([CLOSE, TITLE], timeout=10).returncode == 0
        return wait_for(closed, 10, step=0.01)

    def explain(self, run):
        """The shell's error output and the journal, for a cycle that went wrong."""
        pid = run.backend_pid()
        backend = "backend %s %s" % (pid, "alive" if pid and alive(pid) else "gone")
        if run.proc.poll() is None:
            run.proc.kill()
        _, _, err = run.finish()
        return "\n%s\nshell stderr:\n%s\njournal:\n%s" % (
            backend, err[-3000:], "\n".join(map(str, run.records())))

    def one_cycle(self, index):
        when, how = ENDINGS[index % len(ENDINGS)]
        run = ShellRun()
        try:
            if when == "after hand-over":
                ready = wait_for(lambda: run.records(kind="request", path="/lumo"), 15, step=0.01)
                if not ready:
                    self.fail("cycle %d: no hand-over to /lumo%s" % (index, self.explain(run)))
            else:
                ready = wait_for(run.backend_pid, 15, step=0.005)
                if not ready:
                    self.fail("cycle %d: the backend never started%s" % (index, self.explain(run)))
            pid = run.backend_pid()
            self.assertTrue(pid, "cycle %d: the backend never started" % index)
            if how == "close":
                self.assertTrue(self.close_window(run), "cycle %d: no window to close" % index)
            else:
                run.proc.send_signal(signal.SIGTERM)
            code, _, err = run.finish(limit=15)
            self.assertEqual(code, 0, "cycle %d (%s, %s): %s" % (index, when, how, err[-2000:]))
            # The shell has ended: its backend must be gone too, promptly.
            gone = wait_for(lambda: not alive(pid), 3, step=0.005)
            self.assertTrue(gone, "cycle %d (%s, %s): backend %d outlived the shell" % (index, when, how, pid))
            starts = run.records(kind="start", mode="web")
            self.assertEqual(len(starts), 1, "cycle %d: %d backends started" % (index, len(starts)))
        finally:
            run.cleanup()

    def test_start_and_close_cycles(self):
        times = {ending: [] for ending in ENDINGS}
        begin = time.monotonic()
        for i in range(CYCLES):
            started = time.monotonic()
            self.one_cycle(i)
            times[ENDINGS[i % len(ENDINGS)]].append(time.monotonic() - started)
        total = time.monotonic() - begin
        print("\n%d cycles in %.1f s" % (CYCLES, total), file=sys.stderr)
        for (when, how), t in times.items():
            if t:
                print("  %-16s %-8s %3d runs, median %.2f s, max %.2f s"
                      % (when, how, len(t), statistics.median(t), max(t)), file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
