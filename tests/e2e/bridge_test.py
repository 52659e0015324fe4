"""The page bridge in the real web engine: events to the backend's page, refusals
for pages the shell does not grant, forged keys, and a burst of 50,000 events."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lumo_e2e import SANITIZED, Burst, ShellTestCase, free_port, reports, wait_for

OTHER_PORT = free_port()  # a loopback port the grants do not name


class Bridge(ShellTestCase):
    stub_port = OTHER_PORT

    def test_the_backend_page_receives_shell_statuses_in_order(self):
        burst = self.burst(20)
        run = self.shell(**burst.env)
        subscribed = wait_for(lambda: reports(run, what="subscribed"), 10)
        self.assertEqual(subscribed[0].get("error"), None, subscribed)
        burst.fire()
        events = wait_for(lambda: len(reports(run, what="event")) >= 20 and reports(run, what="event"), 10)
        self.assertTrue(events, "the page received no statuses")
        self.assertEqual([e["event"] for e in events], ["updater:state"] * 20)
        self.assertEqual([e["payload"] for e in events],
                         [{"state": "downloading", "downloaded": i, "total": 20} for i in range(1, 21)])

    def test_a_burst_of_50000_events_keeps_the_page_painting(self):
        burst = self.burst(50000)
        run = self.shell(ORKANO_STUB_MEASURE="50000", **burst.env)
        self.assertTrue(wait_for(lambda: reports(run, what="subscribed"), 10), "the page never listened")
        # The page's own start-up work is not the channel's: the burst goes once it paints steadily.
        self.assertTrue(wait_for(lambda: reports(run, what="painting"), 20), "the page never painted steadily")
        burst.fire()
        m = wait_for(lambda: reports(run, what="measure"), 30)
        self.assertTrue(m, "the burst never arrived whole")
        m = m[0]
        print(f"burst: {m['received']} events in {m['duration_ms']:.0f} ms, "
              f"{m['received'] / m['duration_ms'] * 1000:.0f} events/s, "
              f"largest frame gap {m['max_frame_gap_ms']:.0f} ms", file=sys.stderr)
        self.assertEqual(m["received"], 50000)
        self.assertTrue(m["in_order"])
        # The target is 50 ms; a frozen page shows gaps of seconds. `make bench`
        # measures it over several runs; the sanitizers slow the shell too much.
        if not SANITIZED:
            self.assertLess(m["max_frame_gap_ms"], 100)

    def test_a_page_on_another_port_never_takes_the_window(self):
        # The backend's page goes to another port by itself: the window stays
        # on the backend's page (an ungranted page in a frame is refused, below).
        other = self.stub(ORKANO_STUB_PROBE="1", ORKANO_STUB_SPY="1")
        burst = self.burst(200)
        run = self.shell(ORKANO_STUB_GOTO=other.url, **burst.env)
        self.assertTrue(wait_for(lambda: reports(run, what="subscribed"), 10))
        self.assertEqual(wait_for(lambda: other.reports(), 3), [])
        burst.fire()
        self.assertEqual(other.reports(), [])
        code, _, err = run.stop()
        self.assertEqual(code, 0, err)
        self.assertIn(f"kept the page: a navigation of the window to {other.url} was refused", err)

    def test_a_cross_origin_frame_is_judged_by_its_own_origin(self):
        other = self.stub(ORKANO_STUB_PROBE="1")
        run = self.shell(ORKANO_STUB_FRAME=other.url)
        top = wait_for(lambda: reports(run, what="subscribed"), 10)
        self.assertEqual(top[0].get("error"), None, top)
        self.assert_refused(other)

    def test_a_call_with_a_forged_key_is_dropped(self):
        burst = self.burst(1)
        run = self.shell(ORKANO_STUB_BAD_KEY="1", **burst.env)
        answer = wait_for(lambda: reports(run, what="bad_key"), 10)
        self.assertEqual(answer[0].get("status"), 204, answer)
        self.assertTrue(wait_for(lambda: reports(run, what="subscribed"), 10), "the page never listened")
        burst.fire()
        events = wait_for(lambda: reports(run, what="event"), 10)
        self.assertEqual([e["payload"] for e in events], [{"state": "downloading", "downloaded": 1, "total": 1}])
        code, _, err = run.stop()
        lines = [l for l in err.splitlines() if "dropped a page call" in l]
        self.assertEqual(lines, ["orkano-lumo: dropped a page call without this run's key: event.emit from "
                                 f"http://127.0.0.1:{run.backend_port()}"])
        self.assertNotIn("forged", err)

    def test_a_page_emitting_past_the_limits_is_refused_and_its_listener_hears_on(self):
        run = self.shell(ORKANO_STUB_LISTEN_PING="1", ORKANO_STUB_FLOOD="1")
        after = wait_for(lambda: reports(run, what="answer", operation="emit_after"), 60)
        self.assertTrue(after, reports(run))
        big = reports(run, what="answer", operation="emit_big")
        self.assertEqual(big[0]["ok"], False, big)
        self.assertIn("may be at most 1048576 bytes", big[0]["error"])
        self.assertEqual(reports(run, what="flooded")[0]["sent"], 24)
        # However much of the burst the document could take, its channel stays
        # and the next event reaches its listener.
        heard = wait_for(lambda: [e for e in reports(run, what="event") if e["payload"] == {"n": "after"}], 10)
        self.assertEqual(len(heard), 1, [e["payload"] for e in reports(run, what="event")][-5:])
        fills = [e for e in reports(run, what="event") if e["event"] == "stub:ping" and "fill" in e["payload"]]
        self.assertTrue(all(e["payload"]["fill"] == 900 * 1024 for e in fills))
        self.assertLessEqual(len(fills), 24)
        code, _, err = run.stop()
        dropped = [l for l in err.splitlines() if "bytes of events for document" in l]
        print(f"flood: {len(fills)} of 24 large events heard, {len(dropped)} batches dropped", file=sys.stderr)

    def burst(self, count):
        b = Burst(count)
        self.addCleanup(b.cleanup)
        return b

    def assert_refused(self, other):
        sub = wait_for(lambda: other.reports(what="subscribed"), 10)
        self.assertTrue(sub, "the ungranted page never tried to subscribe")
        self.assertEqual(sub[0].get("error"), "Command event.listen not allowed by ACL")
        answers = wait_for(lambda: len(other.reports(what="answer")) >= 2 and other.reports(what="answer"), 10)
        self.assertTrue(answers, other.reports())
        got = {a["operation"]: (a["ok"], a.get("error")) for a in answers}
        self.assertEqual(got, {
            "start_update_download": (False, "Command start_update_download not allowed by ACL"),
            "restart_to_update": (False, "Command restart_to_update not allowed by ACL"),
        })


if __name__ == "__main__":
    unittest.main(verbosity=2)
