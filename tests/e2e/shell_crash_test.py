"""A crashed web process in the real web engine: the page is loaded again, and
failures that keep coming back end the run with an error instead of a loop."""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lumo_e2e import ShellTestCase, reports, wait_for


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (FileNotFoundError, IndexError, ValueError):
        return 0


def web_processes(shell_pid):
    """The WebKit web processes started by this shell (through its sandbox)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
        except FileNotFoundError:
            continue
        pid = int(entry)
        ancestor = pid
        while ancestor > 1 and ancestor != shell_pid:
            ancestor = parent_of(ancestor)
        if ancestor == shell_pid:
            found.append(pid)
    return found


class CrashedWebProcess(ShellTestCase):
    def crash(self, run):
        pids = wait_for(lambda: web_processes(run.proc.pid), 10)
        self.assertTrue(pids, "no web process found")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)

    def test_the_page_is_loaded_again_and_a_crash_loop_ends_the_run(self):
        run = self.shell()
        self.assertTrue(wait_for(lambda: reports(run, what="subscribed"), 30), "the backend's page never loaded")
        for loads in (2, 3, 4):
            self.crash(run)
            self.assertTrue(wait_for(lambda: len(reports(run, what="subscribed")) >= loads, 30),
                            f"the page was not loaded again after crash {loads - 1}")
            self.assertIsNone(run.proc.poll())
        # The fourth within a minute: no more reloads, the run ends and says why.
        self.crash(run)
        code, _, err = run.finish(20)
        self.assertNotEqual(code, 0, err)
        self.assertIn("the page failed 4 times within a minute and was not loaded again", err)
        self.assertEqual(len(reports(run, what="subscribed")), 4)
        # The backend went with the shell.
        backend = run.backend_pid()
        self.assertIsNotNone(backend)
        self.assertTrue(wait_for(lambda: not os.path.exists(f"/proc/{backend}"), 10))


if __name__ == "__main__":
    unittest.main()
