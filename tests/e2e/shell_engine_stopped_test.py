"""The real shell under a display: a backend that dies after the hand-over is
noticed; the window shows the shell's own notice instead of the engine's error
page, nothing restarts by itself, and the notice's button restarts the program
with a new backend."""
import glob
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lumo_e2e import ShellTestCase, alive, wait_for, x

BUTTON = (0x5B, 0x7C, 0xFA)  # the notice's restart button
NOTICE_BACKGROUND = (0x0A, 0x0E, 0x18)
NOTICE_LINE = "the backend program ended by itself"


def screenshot(win):
    """(width, height, RGB bytes) of the window as it is drawn now."""
    ppm = subprocess.run(["import", "-window", win, "-depth", "8", "ppm:-"], check=True, timeout=20,
                         capture_output=True).stdout
    # P6, width, height, maximum, then the pixels after one white-space byte.
    fields, at = [], 0
    while len(fields) < 4:
        while ppm[at:at + 1].isspace():
            at += 1
        end = at
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[at:end])
        at = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    return int(fields[1]), int(fields[2]), ppm[at + 1:]


def aligned(rgb, wanted, backwards=False):
    """The index of the first (or last) pixel of exactly `wanted`, or None."""
    start, end = 0, len(rgb)
    while True:
        i = rgb.rfind(wanted, 0, end) if backwards else rgb.find(wanted, start)
        if i < 0:
            return None
        if i % 3 == 0:
            return i // 3
        if backwards:
            end = i + len(wanted) - 1
        else:
            start = i + 1


def find_colour(shot, colour):
    """About the centre of the pixels of exactly `colour` (a compact shape such
    as a button), and roughly how many there are."""
    width, _, rgb = shot
    wanted = bytes(colour)
    first, last = aligned(rgb, wanted), aligned(rgb, wanted, backwards=True)
    if first is None:
        return None, 0
    centre = ((first % width + last % width) // 2, (first // width + last // width) // 2)
    return centre, rgb.count(wanted)


def logged(run, text):
    """Lines holding `text` in this run's logs, the rotated ones included."""
    folder = os.path.dirname(run.log)
    lines = []
    for path in glob.glob(os.path.join(folder, "*.log")):
        with open(path, encoding="utf-8", errors="replace") as f:
            lines += [line for line in f if text in line]
    return lines


class EngineStopped(ShellTestCase):
    def test_a_backend_killed_after_the_hand_over_is_told_and_the_button_restarts(self):
        run = self.shell()
        self.assertTrue(wait_for(lambda: run.records(kind="request", path="/lumo"), 30), "no hand-over")
        first = run.backend_pid()
        win = run.window().splitlines()[0]
        os.kill(first, signal.SIGKILL)

        self.assertTrue(wait_for(lambda: logged(run, NOTICE_LINE), 10), "the end was not noticed")
        self.assertIn("(signal 9)", logged(run, NOTICE_LINE)[0])
        # The window shows the notice: its dark page and its button, where the
        # stand-in's light page was.
        button = wait_for(lambda: find_colour(screenshot(win), BUTTON)[0], 10, step=0.3)
        self.assertTrue(button, "no restart button in the window")
        shot = screenshot(win)
        _, background = find_colour(shot, NOTICE_BACKGROUND)
        self.assertGreater(background, shot[0] * shot[1] // 2, "the notice's page does not fill the window")

        # Nothing restarts by itself.
        time.sleep(1.5)
        self.assertEqual(len(run.records(kind="start", mode="web")), 1)
        self.assertIsNone(run.proc.poll())

        # The user's click restarts the program: the same process image anew
        # (Linux replaces it), a new backend, the window handed to it.
        x("xdotool", "mousemove", "--window", win, str(button[0]), str(button[1]))
        time.sleep(0.2)
        x("xdotool", "click", "1")
        starts = wait_for(lambda: len(run.records(kind="start", mode="web")) >= 2 and
                          run.records(kind="start", mode="web"), 20)
        self.assertTrue(starts, "the button started no new backend")
        second = starts[1]["pid"]
        self.assertNotEqual(second, first)
        self.assertEqual(starts[1]["parent_pid"], run.proc.pid)
        served = wait_for(lambda: [r for r in run.records(kind="request", path="/lumo") if r["pid"] == second], 20)
        self.assertTrue(served, "the new backend never served /lumo")
        self.assertFalse(alive(first))
        self.assertEqual(len(logged(run, NOTICE_LINE)), 1)

        # An ordinary end is no death: the restarted copy (on the same
        # standard error) ends with 0, says nothing more of a stopped
        # engine, and takes its backend along.
        code, _, err = run.stop()
        self.assertEqual(code, 0, err)
        self.assertEqual(err.count(NOTICE_LINE), 1, err)
        self.assertEqual(len(logged(run, NOTICE_LINE)), 1)
        self.assertTrue(wait_for(lambda: not alive(second), 5))


if __name__ == "__main__":
    unittest.main(verbosity=2)
