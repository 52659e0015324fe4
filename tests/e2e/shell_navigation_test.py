"""The top window stays with the backend's page in the real web engine: a frame
of an origin the grants refuse sets `top.location` to its own site, with no
input of the user's, and the window neither moves nor opens anything. The
engine has stopped the page's requests by the time it is refused; the page
still hears the events it listens for."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lumo_e2e import ShellTestCase, free_port, reports, wait_for
from page_control import PageControl

OTHER_PORT = free_port()  # a loopback port the grants do not name


class TopNavigation(ShellTestCase):
    stub_port = OTHER_PORT

    def test_a_refused_frame_cannot_move_the_top_window(self):
        other = self.stub()
        took_over = f"http://127.0.0.1:{OTHER_PORT}/lumo?as=took-over"
        mover = f"http://127.0.0.1:{OTHER_PORT}/lumo?as=mover&moveTop={took_over.replace('&', '%26').replace('?', '%3F')}"
        run = self.shell(ORKANO_STUB_FRAME=mover)

        self.assertTrue(wait_for(lambda: reports(run, what="subscribed"), 30), "the backend's page never loaded")
        self.assertTrue(wait_for(lambda: other.reports(page="mover", what="moving_top"), 30),
                        "the frame never tried to move the window")
        # The page the frame wanted never loads, in the window or anywhere,
        # and the backend's page is neither replaced nor loaded again.
        self.assertFalse(wait_for(lambda: other.reports(page="took-over"), 3))
        self.assertEqual(len(run.records(kind="request", path="/lumo")), 1, "the window navigated")
        self.assertEqual(len(reports(run, what="subscribed")), 1, "the backend's page was loaded again")

        code, _, err = run.stop()
        self.assertEqual(code, 0, err)
        self.assertIn(f"kept the page: a navigation of the window to {took_over} was refused", err)
        # No input of the user's: not even the system's browser was asked.
        self.assertNotIn("not opened", err)

    def test_the_page_still_hears_its_events_after_a_refused_move(self):
        other = self.stub()
        ctl = PageControl()
        self.addCleanup(ctl.close)
        run = self.shell(ORKANO_STUB_SCRIPT=ctl.script_url)
        hello = ctl.wait(20, kind="hello", role="top")
        self.assertTrue(hello, "the backend's page never came up")
        doc = hello[0]["doc"]
        # Registered before any move: the bridge must bring it along.
        answer = ctl.js("lumo.listen('nav:ping', () => { window.navHeard = (window.navHeard || 0) + 1; }).then(() => true)")
        self.assertTrue(answer["ok"], answer)

        def refusals():
            try:
                with open(run.log) as f:
                    return f.read().count("kept the page: a navigation of the window to")
            except OSError:
                return 0

        def heard():
            """Emits until one is heard (before the channel is back each is
            lost); the count heard and the answering document."""
            end = time.monotonic() + 10
            while True:
                a = ctl.js("lumo.emit('nav:ping', {}).then(() => new Promise((done) =>"
                           " setTimeout(() => done(window.navHeard || 0), 250)))")
                count = a.get("value") if a.get("ok") else 0
                if count or time.monotonic() > end:
                    return count, a.get("doc")
                time.sleep(0.1)

        self.assertGreater(heard()[0], 0, "the page never heard its own event")
        # Each move waits a moment, so the answer to the command gets out first.
        mover = f"http://127.0.0.1:{OTHER_PORT}/lumo?as=mover&moveTop="
        moves = [
            ("a refused frame", lambda away: "setTimeout(() => { const f = document.createElement('iframe');"
                                             f" f.src = {json.dumps(mover)} + encodeURIComponent({json.dumps(away)});"
                                             " document.body.appendChild(f); }, 200); true"),
            ("the page's own script", lambda away: f"setTimeout(() => {{ top.location.href = {json.dumps(away)}; }}, 200); true"),
        ]
        for n, (what, script) in enumerate(moves, start=1):
            with self.subTest(what):
                away = f"http://127.0.0.1:{OTHER_PORT}/lumo?as=took-over-{n}"
                self.assertTrue(ctl.js("window.navHeard = 0; true")["ok"])
                self.assertTrue(ctl.js(script(away))["ok"])
                self.assertTrue(wait_for(lambda: refusals() >= n, 20), f"{what}: the move was never refused")
                count, answered_by = heard()
                self.assertGreater(count, 0, f"{what}: the page no longer hears its events")
                self.assertEqual(answered_by, doc, f"{what}: another document answers")
        self.assertEqual(other.reports(page="took-over-1") + other.reports(page="took-over-2"), [])
        self.assertEqual(len(run.records(kind="request", path="/lumo")), 1, "the window navigated")
        code, _, err = run.stop()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
