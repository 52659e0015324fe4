"""The top window stays with the backend's page in the real web engine: a frame
of an origin the grants refuse sets `top.location` to its own site, with no
input of the user's, and the window neither moves nor opens anything."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lumo_e2e import ShellTestCase, free_port, reports, wait_for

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


if __name__ == "__main__":
    unittest.main()
