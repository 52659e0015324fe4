"""The splash status line tells the truth about a slow start, on time, and then rests."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import splash_browser as sb  # noqa: E402

T = sb.TEXTS
NEUTRAL = "rgba(232, 235, 244, 0.55)"
AMBER = "rgb(224, 166, 74)"
RED = "rgb(240, 97, 122)"


class DumpedDomNarration(unittest.TestCase):
    """Chromium's own virtual clock, no test code in the page.

    Its budget can run some hundred milliseconds ahead of the page's clock, so
    these points keep two seconds from each stage; the live test looks closer.
    """

    CASES = [
        (1000, T["load"], "status"),
        (8000, T["load"], "status"),
        (12000, T["stage1"], "status"),
        (43000, T["stage1"], "status"),
        (47000, T["stage2"], "status warn"),
        (118000, T["stage2"], "status warn"),
        (122000, T["stage3"], "status stuck"),
        (200000, T["stage3"], "status stuck"),
    ]

    def test_text_and_exact_classes_over_time(self):
        with sb.Site() as site:
            for budget, text, classes in self.CASES:
                with self.subTest(page_ms=budget):
                    found = sb.status_in(sb.dump_dom(site.url(), budget))
                    self.assertEqual(len(found), 1, "exactly one element with id status")
                    self.assertEqual(found[0]["text"], text)
                    self.assertEqual(found[0]["class"], classes)


class LiveNarration(unittest.TestCase):
    """Colours, class replacement and the comet, step by step in one page."""

    def test_stages_colours_comet_and_rest(self):
        with sb.Site() as site, sb.Page(site.url()) as page:
            origin = page.narration_origin()

            def at(ms):
                page.advance_to(origin + ms)
                return page.snapshot()

            def comet(shot):
                anim = shot["anims"][".comet"]
                self.assertEqual(len(anim), 1)
                return anim[0], shot["style"][".comet"]

            # Each stage sets the classes outright: a stray class put on just
            # before a stage must be gone after it.
            stages = [(10000, T["load"], T["stage1"], "status", NEUTRAL),
                      (45000, T["stage1"], T["stage2"], "status warn", AMBER),
                      (120000, T["stage2"], T["stage3"], "status stuck", RED)]
            before_colour = NEUTRAL
            for when, old_text, new_text, classes, colour in stages:
                with self.subTest(stage_at=when):
                    shot = at(when - 300)
                    self.assertEqual(shot["status"]["text"], old_text)
                    self.assertEqual(shot["style"]["#status"]["color"], before_colour)
                    anim, style = comet(shot)
                    self.assertEqual(anim["playState"], "running")
                    self.assertEqual(style["opacity"], "1")
                    running_from = anim["currentTime"]
                    page.eval("document.getElementById('status').classList.add('stray')")

                    shot = at(when + 300)
                    self.assertEqual(shot["status"]["text"], new_text)
                    self.assertEqual(shot["status"]["className"], classes)
                    self.assertEqual(shot["status"]["count"], 1)

                    shot = at(when + 1000)
                    self.assertEqual(shot["style"]["#status"]["color"], colour)
                    before_colour = colour
                    anim, style = comet(shot)
                    if classes == "status stuck":
                        self.assertEqual(anim["playState"], "paused")
                        self.assertEqual(style["animation-play-state"], "paused")
                        self.assertEqual(style["opacity"], "0.3")
                    else:
                        self.assertEqual(anim["playState"], "running")
                        self.assertGreater(anim["currentTime"], running_from + 1000)

            # Stopped where it was, and nothing moves or changes any more.
            rest = at(121000)
            later = at(200000)
            self.assertEqual(later["status"], rest["status"])
            self.assertEqual(later["style"]["#status"]["color"], RED)
            (a1, s1), (a2, s2) = comet(rest), comet(later)
            self.assertEqual(a2["currentTime"], a1["currentTime"])
            self.assertEqual(s2["transform"], s1["transform"])
            self.assertEqual(s2["opacity"], "0.3")


if __name__ == "__main__":
    unittest.main()
