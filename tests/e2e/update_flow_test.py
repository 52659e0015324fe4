"""A whole update in the real shell: a shell built with a loopback test feed, key
and CA announces the release, the page starts the download, sees every piece,
the verified bundle goes to a recording msiexec.exe and the shell exits with 0.
And a restart that replaces the shell and its backend."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import signal
import time

from lumo_e2e import BUILD, SOURCE, FileServer, ShellTestCase, alive, free_port, journal, lock_held, wait_for

FEED_PORT = 47480  # built into the test shell (scripts/build-update-test-shell)
OTHER_PORT = free_port()  # a frame on a loopback port the grants do not name
UPDATE = os.path.join(BUILD, "update-shell")
SHELL = os.path.join(UPDATE, "build", "orkano-lumo")
MSI_MAGIC = bytes.fromhex("D0CF11E0A1B11AE1")


class UpdateFlow(ShellTestCase):
    program = SHELL
    stub_port = OTHER_PORT

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not os.path.exists(SHELL):
            raise RuntimeError("the test-configured shell is missing: scripts/build-update-test-shell")
        cls.tmp = tempfile.mkdtemp(prefix="lumo-update-")
        cls.bundle = MSI_MAGIC + os.urandom(300_000)
        path = os.path.join(cls.tmp, "bundle.msi")
        with open(path, "wb") as f:
            f.write(cls.bundle)
        subprocess.run(["minisign", "-S", "-s", os.path.join(UPDATE, "keys", "test.key"), "-m", path,
                        "-t", "Orkano Lumo 1.45.0"], check=True, capture_output=True)
        with open(path + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        manifest = {"version": "v1.45.0", "notes": "test release", "pub_date": "2026-12-01T10:00:00Z",
                    "platforms": {"linux-x86_64": {"url": f"https://127.0.0.1:{FEED_PORT}/bundle.msi",
                                                   "signature": signature}}}
        files = {"/latest.json": json.dumps(manifest).encode(), "/bundle.msi": cls.bundle}
        pki = os.path.join(UPDATE, "pki")
        cls.feed = FileServer(FEED_PORT, files, (os.path.join(pki, "server.pem"), os.path.join(pki, "server.key")))
        cls.collector = FileServer(0, {})

        # A recording msiexec.exe first on PATH.
        cls.bin = os.path.join(cls.tmp, "bin")
        os.makedirs(cls.bin)
        shutil.copy(os.path.join(SOURCE, "tests", "tools", "record_args.py"), os.path.join(cls.bin, "msiexec.exe"))
        os.chmod(os.path.join(cls.bin, "msiexec.exe"), 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.feed.close()
        cls.collector.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def reports(self):
        # Each page numbers its own reports.
        with self.collector.lock:
            return sorted(self.collector.reports, key=lambda r: (r.get("page") or "", r["seq"]))

    def test_download_verify_and_hand_over_to_the_installer(self):
        record = os.path.join(self.tmp, "msiexec.jsonl")
        tmpdir = os.path.join(self.tmp, "tmp")
        os.makedirs(tmpdir)
        relaunch_journal = os.path.join(self.tmp, "relaunched.jsonl")
        report_to = f"http://127.0.0.1:{self.collector.port}/report"
        # The page holds a frame of the backend's other origin and one of a
        # port the grants do not name, both using the bridge.
        other = self.stub()
        frames = (f"http://localhost:@PORT@/lumo?as=granted&reportTo={quote(report_to, safe='')} "
                  f"http://127.0.0.1:{OTHER_PORT}/lumo?as=refused&reportTo={quote(report_to, safe='')}")
        run = self.shell(PATH=self.bin + os.pathsep + os.environ["PATH"], LUMO_RECORD_ARGS=record, TMPDIR=tmpdir,
                         ORKANO_STUB_AUTO_UPDATE="1", ORKANO_STUB_REPORT_TO=report_to, ORKANO_STUB_FRAME=frames,
                         LUMO_RELAUNCH=SHELL, LUMO_RELAUNCH_JOURNAL=relaunch_journal)
        code, _, err = run.finish(limit=40)
        self.assertEqual(code, 0, err)
        backend = run.backend_pid()
        self.assertFalse(alive(backend), "the backend outlived the update")

        # What the pages saw: the top page and the granted frame the whole road,
        # the refused frame nothing.
        def seen(page):
            return [r["payload"] for r in self.reports() if r.get("what") == "event" and r.get("page") == page]

        # The shell waits for the pages' handlers before the hand-off ends the
        # process, and each handler's report lands before it returns: both
        # the top page and the granted frame have heard the whole road.
        events = seen(None)
        self.assertEqual(seen("granted"), events)
        self.assertEqual(seen("refused"), [])
        refused = [r for r in self.reports() if r.get("page") == "refused" and r.get("what") == "subscribed"]
        self.assertEqual([r.get("error") for r in refused], ["Command event.listen not allowed by ACL"])
        self.assertGreaterEqual(len(events), 4, events)
        self.assertEqual(events[0], {"state": "available", "version": "1.45.0", "current": "1.44.30"})
        self.assertEqual(events[1], {"state": "downloading", "downloaded": 0, "total": None})
        pieces = events[2:-1]
        self.assertTrue(all(p["state"] == "downloading" and p["total"] == len(self.bundle) for p in pieces), pieces)
        self.assertEqual(sum(p["downloaded"] for p in pieces), len(self.bundle))
        self.assertEqual(events[-1], {"state": "ready", "version": "1.45.0"})
        answers = [r for r in self.reports() if r.get("what") == "answer"]
        self.assertEqual(answers, [], "the call never answers: the process ends")

        # What the installer was given, as Windows would split the parameter text.
        # It runs on after the shell has ended: its record may come later.
        self.assertTrue(wait_for(lambda: os.path.exists(record) and os.path.getsize(record) > 0, 20),
                        "the installer did not run")
        with open(record) as f:
            runs = [json.loads(l) for l in f]
        self.assertEqual(len(runs), 1)
        args = runs[0]["args"]
        self.assertEqual(len(args), 6, args)
        self.assertEqual(args[0], "/i")
        self.assertEqual(args[2:], ["/passive", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS="])
        installer = args[1]
        folder = os.path.basename(os.path.dirname(installer))
        self.assertRegex(folder, r"^Orkano Lumo-1\.45\.0-updater-[A-Za-z0-9]{6}$")
        self.assertEqual(os.path.basename(installer), "Orkano Lumo-1.45.0-installer.msi")
        self.assertEqual(runs[0]["files"].get(installer), hashlib.sha256(self.bundle).hexdigest())

        # The installer started the program again (AUTOLAUNCHAPP) before the old
        # shell had ended: the new copy came up as the running copy, not as a
        # second launch of the old one, and holds the single-instance lock.
        relaunched = runs[0]["relaunched_pid"]
        self.addCleanup(lambda: alive(relaunched) and os.kill(relaunched, signal.SIGKILL))
        started = wait_for(lambda: [r for r in journal(relaunch_journal)
                                    if r.get("kind") == "request" and r.get("path") == "/lumo"], 20)
        self.assertTrue(started, "the relaunched shell never handed over")
        # Its start cleared the folder of the installer that relaunched it.
        self.assertTrue(wait_for(lambda: not os.path.exists(os.path.dirname(installer)), 10),
                        "the update left its installer behind")
        self.assertTrue(alive(relaunched))
        relaunched_starts = [r for r in journal(relaunch_journal) if r.get("kind") == "start" and r.get("mode") == "web"]
        self.assertEqual([r["parent_pid"] for r in relaunched_starts], [relaunched])
        # The test's port came along through the installer, as the product's own would.
        self.assertEqual([int(r["argv"][3]) for r in relaunched_starts], [run.port])
        self.assertTrue(lock_held(run.runtime))
        os.kill(relaunched, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(relaunched), 10))

        # Telemetry of the check went through the backend program.
        checks = [r for r in run.records(kind="telemetry") if r["event"] == "update_check"]
        self.assertEqual(checks[0]["props"], [["install_method", "binary"], ["current_version", "1.44.30"],
                                              ["latest_version", "1.45.0"], ["outcome", "available"]])

    def test_an_installer_that_does_not_install_brings_the_program_back(self):
        # The installer ends without installing, as when the user declines its
        # elevation prompt (1602, "user cancelled"): the shell has handed off
        # and ended with 0, and the program comes back with its arguments. The
        # second copy's update finds an installer that installs (it ends with
        # 0 and starts nothing), so the road ends there.
        record = os.path.join(self.tmp, "cancelled.jsonl")
        tmpdir = os.path.join(self.tmp, "tmp-cancelled")
        os.makedirs(tmpdir)
        run = self.shell(PATH=self.bin + os.pathsep + os.environ["PATH"], LUMO_RECORD_ARGS=record, TMPDIR=tmpdir,
                         ORKANO_STUB_AUTO_UPDATE="1", LUMO_INSTALLER_EXIT_CODE="1602",
                         LUMO_INSTALLER_EXIT_ONCE=os.path.join(self.tmp, "cancelled-once"))
        code, _, err = run.finish(limit=40)
        self.assertEqual(code, 0, err)

        def runs():
            try:
                with open(record) as f:
                    return [json.loads(l) for l in f]
            except FileNotFoundError:
                return []

        starts = wait_for(lambda: (lambda s: s if len(s) >= 2 else None)(run.records(kind="start", mode="web")), 40)
        self.assertTrue(starts, "the program did not come back")
        self.assertNotEqual(starts[1]["parent_pid"], run.proc.pid)
        self.assertEqual(starts[1]["argv"][3], starts[0]["argv"][3])
        second = starts[1]["parent_pid"]
        self.addCleanup(lambda: alive(second) and os.kill(second, signal.SIGKILL))
        # The second copy went through its own hand-off, to an installer that
        # installed: it ended, and nothing came back after it.
        self.assertTrue(wait_for(lambda: len(runs()) >= 2, 40), runs())
        self.assertTrue(wait_for(lambda: not alive(second), 20), "the second copy did not hand off")
        time.sleep(1)
        self.assertEqual(len(run.records(kind="start", mode="web")), 2)

    def test_restart_replaces_the_shell_and_its_backend(self):
        run = self.shell(ORKANO_STUB_AUTO_RESTART="1")
        starts = wait_for(lambda: len(run.records(kind="start", mode="web")) >= 2 and
                          run.records(kind="start", mode="web"), 20)
        self.assertTrue(starts, "no second backend started")
        first, second = starts[0]["pid"], starts[1]["pid"]
        self.assertEqual(starts[1]["parent_pid"], run.proc.pid, "the shell kept its process")
        self.assertEqual([int(s["argv"][3]) for s in starts], [run.port, run.port])
        served = wait_for(lambda: [r for r in run.records(kind="request", path="/lumo") if r["pid"] == second], 10)
        self.assertTrue(served, "the new backend never served /lumo")
        self.assertFalse(alive(first), "the old backend outlived the restart")
        restarts = [r for r in run.records(kind="report") if r.get("what") == "restart_called"]
        self.assertEqual(len(restarts), 1)
        # The restarted copy owns the single-instance lock: a launch now is a
        # second launch, which ends at once and starts nothing.
        self.assertTrue(lock_held(run.runtime))
        other = self.beside(run)
        launched = time.monotonic()
        code, _, err = other.finish(limit=10)
        self.assertEqual(code, 0, err)
        self.assertLess(time.monotonic() - launched, 2.0)
        self.assertEqual(other.records(), [])
        self.assertEqual(len(run.records(kind="start", mode="web")), 2)
        self.assertTrue(alive(second))
        code, _, err = run.stop()
        self.assertEqual(code, 0, err)
        self.assertTrue(wait_for(lambda: not alive(second), 3))


if __name__ == "__main__":
    unittest.main(verbosity=2)
