"""The real shell under a display: once the backend's page has taken over from
the splash, Back by key, by the mouse's back button or by script leaves it in
place with its requests and events going, and a page's request for a new
window opens none."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lumo_e2e import ShellTestCase, wait_for, x
from page_control import PageControl


class NoWayBack(ShellTestCase):
    def setUp(self):
        self.ctl = PageControl()
        self.addCleanup(self.ctl.close)
        self.run_ = self.shell(ORKANO_STUB_SCRIPT=self.ctl.script_url)
        hello = self.ctl.wait(20, kind="hello", role="top")
        self.assertTrue(hello, "the backend's page never came up")
        self.doc = hello[0]["doc"]
        self.win = self.run_.window().splitlines()[0]

    def assert_page_stays(self, what):
        # Long enough for a Back to have loaded the splash and its script to run.
        time.sleep(1.5)
        answer = self.ctl.js("location.href")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["doc"], self.doc, f"{what}: another document answers")
        self.assertTrue(answer["value"].startswith(f"http://127.0.0.1:{self.run_.port}/"), f"{what}: {answer['value']}")

    def test_back_after_the_hand_over_keeps_the_backend_page(self):
        x("xdotool", "key", "--clearmodifiers", "alt+Left")
        self.assert_page_stays("Alt+Left")

        geometry = x("xdotool", "getwindowgeometry", "--shell", self.win)
        g = dict(line.split("=", 1) for line in geometry.splitlines() if "=" in line)
        x("xdotool", "mousemove", str(int(g["X"]) + 200), str(int(g["Y"]) + 200))
        time.sleep(0.3)
        x("xdotool", "click", "8")
        self.assert_page_stays("the back button")

        # A script's Back finds nothing behind the backend's page: the splash
        # gave way to it. The page's own requests go on, and so does its
        # event channel (a refused step back would have stopped both).
        self.ctl.js("history.back(); true")
        self.assert_page_stays("history.back()")
        heard = self.ctl.js("new Promise((done) => { setTimeout(() => done(false), 5000);"
                            " lumo.listen('history:ping', () => done(true)).then(() => lumo.emit('history:ping', {})); })")
        self.assertEqual(heard.get("value"), True, heard)

        # No window of the engine's own: a user's click on a link to a new
        # window (an address the bridge leaves to the engine) opens none, and
        # the shell's is still the only visible window of this process.
        self.ctl.js("const a = document.createElement('a'); a.href = 'lumo://localhost/index.html';"
                    "a.target = '_blank'; a.textContent = 'new';"
                    "a.style = 'position:fixed;left:0;top:0;width:120px;height:120px;display:block;z-index:99999';"
                    "document.body.appendChild(a); true")
        x("xdotool", "mousemove", str(int(g["X"]) + 60), str(int(g["Y"]) + 60))
        time.sleep(0.3)
        x("xdotool", "click", "1")
        self.assert_page_stays("a link to a new window")
        visible = x("xdotool", "search", "--onlyvisible", "--pid", str(self.run_.proc.pid)).split()
        self.assertEqual(visible, [self.win])

        code, _, err = self.run_.stop()
        self.assertEqual(code, 0, err)
        self.assertIn("a new window was asked for and not opened: lumo://localhost/index.html", err)


if __name__ == "__main__":
    import unittest

    unittest.main(verbosity=2)
