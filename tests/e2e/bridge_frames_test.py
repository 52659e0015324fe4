"""The page bridge in frames, in the real web engine: a granted frame hears the
shell's events beside the top page, a refused frame hears nothing, no frame can
touch the top page's listeners, removed frames leave nothing behind, pages'
own emissions follow the same rules, and every kind of _blank link opens."""
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lumo_e2e import Burst, ShellTestCase, free_port, reports, wait_for, x

OTHER_PORT = free_port()  # a loopback port the grants do not name
BURST = 100


def top(run, **match):
    return [r for r in reports(run, **match) if "page" not in r]


def hosted(run, name, **match):
    return [r for r in reports(run, **match) if r.get("page") == name]


def payloads(records, event="updater:state"):
    return [r["payload"] for r in records if r.get("event") == event]


def burst(n):
    return [{"state": "downloading", "downloaded": i, "total": n} for i in range(1, n + 1)]


class BridgeFrames(ShellTestCase):
    stub_port = OTHER_PORT

    def test_top_page_and_granted_frame_hear_every_status_refused_frame_none(self):
        other = self.stub()
        frames = " ".join([
            "http://localhost:@PORT@/lumo?as=granted",
            f"http://127.0.0.1:{OTHER_PORT}/lumo?as=refused",
            # subscribes, then reloads and subscribes again as a new document
            "http://localhost:@PORT@/lumo?as=reloader&reload=1",
            # the top page's own origin in a frame: a document of its own all the same
            "http://127.0.0.1:@PORT@/lumo/inner?as=same-origin",
        ])
        burst_ = self.burst(BURST)
        run = self.shell(ORKANO_STUB_FRAME=frames, **burst_.env)

        for name in ("granted", "same-origin"):
            sub = wait_for(lambda: hosted(run, name, what="subscribed"), 30)
            self.assertEqual([s.get("id") for s in sub], [1], (name, sub))
        resubscribed = wait_for(lambda: len(hosted(run, "reloader", what="subscribed")) >= 2 and
                                hosted(run, "reloader", what="subscribed"), 30)
        self.assertTrue(resubscribed, "the reloading frame never subscribed twice")
        self.assertEqual([s.get("id") for s in resubscribed], [1, 1])
        self.assertEqual(top(run, what="subscribed")[0].get("id"), 1)
        refused = wait_for(lambda: other.reports(what="subscribed"), 10)
        self.assertEqual(refused[0].get("error"), "Command event.listen not allowed by ACL")

        # Every document has reported its listener: now the burst.
        burst_.fire()
        for who in ("top", "granted", "reloader", "same-origin"):
            wait_for(lambda: len(self.events(run, who)) >= BURST, 30, step=0.2)
            self.assertEqual(self.events(run, who), burst(BURST), f"{who} did not hear the whole burst in order")
        time.sleep(0.5)
        self.assertEqual(payloads(top(run, what="event")), burst(BURST), "the top page heard something twice")
        self.assertEqual(other.reports(what="event"), [])

    def burst(self, count):
        b = Burst(count)
        self.addCleanup(b.cleanup)
        return b

    def events(self, run, who):
        records = top(run, what="event") if who == "top" else hosted(run, who, what="event")
        return payloads(records)

    def test_a_frame_unlistening_every_id_cannot_silence_the_top_page(self):
        frames = "http://localhost:@PORT@/lumo?as=guesser&unlisten=1000&reload=1"
        burst_ = self.burst(BURST)
        run = self.shell(ORKANO_STUB_FRAME=frames, **burst_.env)
        # The guesser removes ids 1..1000, reloads, and removes them all again;
        # then the burst.
        done = wait_for(lambda: len(hosted(run, "guesser", what="unlistened")) >= 2, 40, step=0.2)
        self.assertTrue(done, hosted(run, "guesser"))
        self.assertTrue(wait_for(lambda: top(run, what="subscribed"), 10), "the top page never listened")
        burst_.fire()
        wait_for(lambda: len(self.events(run, "top")) >= BURST, 30, step=0.2)
        self.assertEqual(self.events(run, "top"), burst(BURST))
        self.assertEqual(self.events(run, "guesser"), [], "the guesser removed its own listener")

    def test_removed_frames_leave_the_listener_table_as_it_was(self):
        run = self.shell(ORKANO_STUB_FRAME_CHURN="200", LUMO_TEST_CHANNEL_STATS="1")
        churned = wait_for(lambda: top(run, what="churned"), 150, step=0.2)
        self.assertTrue(churned, "the page never finished adding and removing frames")
        self.assertEqual(churned[0]["count"], 200)
        self.assertEqual(len(hosted(run, "churn", what="subscribed")), 200)
        # Every frame subscribed before it went; the table must be back to the
        # top page's one document with its one listener.
        time.sleep(1)
        _, _, err = run.stop()
        stats = re.findall(r"event channel at exit: (\d+) documents, (\d+) listeners", err)
        self.assertEqual(stats, [("1", "1")], err[-2000:])

    def test_emissions_from_frames_follow_the_same_rules(self):
        other = self.stub()
        frames = " ".join([
            "http://localhost:@PORT@/lumo?as=pinger&listenPing=1&ping=1500",
            f"http://127.0.0.1:{OTHER_PORT}/lumo?as=refused&ping=1500",
        ])
        run = self.shell(ORKANO_STUB_FRAME=frames, ORKANO_STUB_LISTEN_PING="1")
        expected = [{"from": "pinger"}, {"from": "pinger", "to": "main"}]
        for who in ("top", "pinger"):
            got = wait_for(lambda: len(self.pings(run, who)) >= 2 and self.pings(run, who), 15)
            self.assertEqual(got, expected, who)
        answers = wait_for(lambda: len(other.reports(what="answer")) >= 2 and other.reports(what="answer"), 10)
        self.assertEqual({a["operation"]: a.get("error") for a in answers},
                         {"event.emit": "Command event.emit not allowed by ACL",
                          "event.emit_to": "Command event.emit_to not allowed by ACL"})
        time.sleep(0.5)
        self.assertEqual(self.pings(run, "top"), expected, "a ping arrived twice or from the refused frame")

    def pings(self, run, who):
        records = top(run, what="event") if who == "top" else hosted(run, who, what="event")
        return payloads(records, "stub:ping")

    def test_blank_links_open_outside_or_nowhere(self):
        tmp = tempfile.mkdtemp(prefix="lumo-links-")
        self.addCleanup(shutil.rmtree, tmp, True)
        opened = os.path.join(tmp, "opened.txt")
        fake = os.path.join(tmp, "xdg-open")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "$LUMO_TEST_OPENED"\n')
        os.chmod(fake, 0o755)
        run = self.shell(ORKANO_STUB_LINKS="1", LUMO_TEST_OPENED=opened,
                         PATH=tmp + os.pathsep + os.environ["PATH"])
        self.assertTrue(wait_for(lambda: top(run, what="links"), 15), "the links never showed")
        self.assertTrue(wait_for(lambda: top(run, what="subscribed"), 10))
        win = run.window()
        self.assertTrue(win)
        win = win.splitlines()[0]

        def lines():
            if not os.path.exists(opened):
                return []
            with open(opened) as f:
                return f.read().splitlines()

        rows = ["area", "svg", "shadow-open", "shadow-closed", "upper"]
        for i, name in enumerate(rows):
            # At a person's pace: the shell opens at most three addresses a second.
            time.sleep(0.4)
            x("xdotool", "mousemove", "--window", win, "200", str(40 * i + 20), "click", "1")
            self.assertTrue(wait_for(lambda: len(lines()) > i, 5), f"clicking the {name} link opened nothing")
        self.assertEqual(lines(), [f"https://links.example/{name}" for name in rows])

        # A _blank link to a scheme the system handler does not take (a blob:
        # page) opens nothing: no window of the engine's own, the shell's
        # window stays on its page, and the refusal is said.
        x("xdotool", "mousemove", "--window", win, "200", str(40 * len(rows) + 20), "click", "1")
        time.sleep(1.5)
        self.assertEqual(x("xdotool", "search", "--onlyvisible", "--name", "^Stub popup$"), "")
        self.assertEqual(x("xdotool", "search", "--onlyvisible", "--pid", str(run.proc.pid)).split(), [win])
        self.assertEqual(x("xdotool", "getwindowname", win), "Orkano Lumo")
        self.assertEqual(len(lines()), len(rows))
        self.assertEqual(len(run.records(kind="request", path="/lumo")), 1, "the window navigated")
        code, _, err = run.stop()
        self.assertEqual(code, 0, err)
        self.assertIn("a new window was asked for and not opened: blob:", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
