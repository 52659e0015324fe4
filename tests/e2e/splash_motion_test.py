"""A system that asks for reduced motion gets a still splash page, except the comet."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import splash_browser as sb  # noqa: E402

IDENTITY = ("none", "matrix(1, 0, 0, 1, 0, 0)")


class ReducedMotion(unittest.TestCase):
    def test_still_page_slow_comet_same_narration(self):
        with sb.Site() as site, sb.Page(site.url(), reduced_motion=True) as page:
            self.assertTrue(page.eval("matchMedia('(prefers-reduced-motion: reduce)').matches"))
            origin = page.narration_origin()
            first = page.snapshot()
            # In place from the first frame: no entrance animation exists (below).
            style = first["style"]
            self.assertEqual(style["svg path"]["stroke-dashoffset"], "0px")
            for selector in ("h1", ".tag", "#status", ".track"):
                with self.subTest(selector=selector):
                    self.assertEqual(style[selector]["opacity"], "1")
                    self.assertIn(style[selector]["transform"], IDENTITY)
            self.assertIn(style[".atmos"]["transform"], IDENTITY)

            # The comet is the only thing with a clock, at half speed.
            names = page.eval("document.getAnimations().map(function (a) {"
                              " return a.animationName || a.transitionProperty; })")
            self.assertEqual(names, ["sweep"])
            sweep, = first["anims"][".comet"]
            self.assertEqual((sweep["duration"], sweep["iterations"]), (3000, "infinite"))

            page.advance_to(origin + 5000)
            later = page.snapshot()
            self.assertIn(later["style"][".atmos"]["transform"], IDENTITY)
            self.assertGreater(later["anims"][".comet"][0]["currentTime"],
                               sweep["currentTime"] + 3000)
            for selector in ("h1", ".tag", "#status", ".track", "svg"):
                self.assertEqual(later["boxes"][selector], first["boxes"][selector], selector)

            for when, text, classes in ((10000, "stage1", "status"),
                                        (45000, "stage2", "status warn"),
                                        (120000, "stage3", "status stuck")):
                with self.subTest(stage_at=when):
                    page.advance_to(origin + when - 300)
                    self.assertNotEqual(page.snapshot()["status"]["text"], sb.TEXTS[text])
                    page.advance_to(origin + when + 300)
                    shot = page.snapshot()
                    self.assertEqual(shot["status"]["text"], sb.TEXTS[text])
                    self.assertEqual(shot["status"]["className"], classes)
            comet, = shot["anims"][".comet"]
            self.assertEqual(comet["playState"], "paused")
            self.assertEqual(shot["style"][".comet"]["opacity"], "0.3")


if __name__ == "__main__":
    unittest.main()
