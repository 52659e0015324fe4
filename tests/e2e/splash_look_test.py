"""What the splash page shows and how it enters, read back from a real browser engine."""
import os
import sys
import unittest
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import splash_browser as sb  # noqa: E402

EASE_OUT = "cubic-bezier(0.16, 1, 0.3, 1)"
IDENTITY = ("none", "matrix(1, 0, 0, 1, 0, 0)")

# Computed values once the entrance is over (selector -> property -> value).
SETTLED = {
    "html": {"margin-top": "0px", "height": "800px", "overflow-x": "hidden",
             "overflow-y": "hidden", "background-color": "rgb(10, 14, 24)",
             "color-scheme": "dark"},
    "body": {"margin-top": "0px", "margin-left": "0px", "height": "800px",
             "overflow-x": "hidden", "overflow-y": "hidden",
             "background-color": "rgb(10, 14, 24)", "color": "rgb(232, 235, 244)",
             "font-size": "14px", "line-height": "22.4px",
             "font-family": '"Bricolage Grotesque", system-ui, sans-serif',
             "display": "grid", "justify-items": "center", "align-items": "center"},
    ".atmos": {"position": "fixed", "top": "-160px", "bottom": "-160px", "left": "-256px",
               "right": "-256px", "pointer-events": "none",
               "background-image": (
                   "radial-gradient(48% 42% at 22% 8%, rgba(91, 124, 250, 0.16), "
                   "rgba(0, 0, 0, 0) 70%), "
                   "radial-gradient(42% 38% at 96% 14%, rgba(154, 108, 255, 0.12), "
                   "rgba(0, 0, 0, 0) 70%), "
                   "radial-gradient(70% 55% at 50% 108%, rgba(20, 39, 78, 0.55), "
                   "rgba(0, 0, 0, 0) 75%)")},
    ".atmos::after": {"position": "absolute", "top": "0px", "bottom": "0px", "left": "0px",
                      "right": "0px", "background-size": "120px 120px", "opacity": "0.028",
                      "mix-blend-mode": "overlay"},
    "main": {"display": "flex", "flex-direction": "column", "align-items": "center",
             "row-gap": "18px"},
    "svg": {"width": "76px", "height": "76px",
            "filter": "drop-shadow(rgba(91, 124, 250, 0.55) 0px 0px 14px)"},
    "svg path": {"fill": "none", "stroke": "rgb(91, 124, 250)", "stroke-width": "7px",
                 "stroke-linecap": "round", "stroke-linejoin": "round",
                 "stroke-dasharray": "340px", "stroke-dashoffset": "0px"},
    "h1": {"font-size": "26px", "font-weight": "650", "letter-spacing": "-0.39px",
           "opacity": "1"},
    "h1 em": {"font-style": "normal", "color": "rgb(126, 155, 255)"},
    ".tag": {"font-size": "12.5px", "font-weight": "400", "color": "rgba(232, 235, 244, 0.52)",
             "letter-spacing": "0.125px", "opacity": "1"},
    "#status": {"font-size": "12.5px", "color": "rgba(232, 235, 244, 0.55)",
                "min-height": "20px", "max-width": "340px", "text-align": "center",
                "opacity": "1", "transition-property": "color", "transition-duration": "0.4s"},
    ".track": {"width": "190px", "height": "2px", "border-top-left-radius": "2px",
               "background-color": "rgba(232, 235, 244, 0.08)", "overflow-x": "hidden",
               "overflow-y": "hidden", "margin-top": "10px", "opacity": "1"},
    ".comet": {"width": "64.5938px", "height": "2px", "border-top-left-radius": "2px",
               "background-image": ("linear-gradient(90deg, rgba(0, 0, 0, 0), "
                                    "rgb(91, 124, 250) 55%, rgb(154, 108, 255))"),
               "opacity": "1", "animation-play-state": "running"},
}

# Entrance: element -> (duration, delay, easing, first keyframe, last keyframe).
RISE = ({"opacity": "0", "transform": "translateY(8px)"}, {"opacity": "1", "transform": "none"})
FADE = ({"opacity": "0"}, {"opacity": "1"})
ENTRANCE = {
    "svg path": (1500, 150, EASE_OUT, {"strokeDashoffset": "340px"}, {"strokeDashoffset": "0px"}),
    "h1": (600, 1000, EASE_OUT, *RISE),
    ".tag": (600, 1150, EASE_OUT, *RISE),
    ".track": (500, 1300, "ease", *FADE),
    "#status": (500, 1350, "ease", *FADE),
}


def props(frame):
    return {k: v for k, v in frame.items() if k not in ("offset", "easing")}


class Look(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with sb.Site() as site, sb.Page(site.url()) as page:
            cls.origin = site.origin
            page.advance_to(3000)
            cls.settled = page.snapshot()
            page.seek_finite_animations(0)
            cls.at_zero = page.snapshot()
            cls.requested = list(site.server.requested)

    def test_document_and_texts(self):
        s = self.settled
        self.assertEqual(s["doc"], {"title": "Orkano Lumo", "lang": "en", "charset": "UTF-8"})
        self.assertEqual(s["word"]["text"].split(), ["Orkano", "Lumo"])
        self.assertEqual(s["word"]["em"], "Lumo")
        self.assertEqual(s["tagline"], sb.TEXTS["tagline"])
        self.assertEqual(s["status"]["text"], sb.TEXTS["load"])
        self.assertEqual(s["status"]["className"], "status")
        self.assertEqual(s["order"], ["svg.mark", "h1.word", "p.tag", "#status", "div.track"])

    def test_settled_styles(self):
        for selector, expected in SETTLED.items():
            style = self.settled["style"][selector]
            self.assertIsNotNone(style, selector)
            for prop, value in expected.items():
                with self.subTest(selector=selector, prop=prop):
                    self.assertEqual(style[prop], value)
        for selector in ("h1", ".tag", "#status", ".track"):
            with self.subTest(selector=selector, prop="transform"):
                self.assertIn(self.settled["style"][selector]["transform"], IDENTITY)

    def test_grain_is_a_fractal_noise_tile(self):
        image = self.settled["style"][".atmos::after"]["background-image"]
        for part in ("fractalNoise", "baseFrequency='0.9'", "numOctaves='2'",
                     "stitchTiles='stitch'", "opacity='0.4'", "width='120'", "height='120'"):
            self.assertIn(part, image)
        # It rides on the atmosphere and has no clock of its own.
        self.assertEqual([a["name"] for a in self.settled["anims"][".atmos"]], ["drift"])

    def test_entrance_timings(self):
        for selector, (duration, delay, easing, first, last) in ENTRANCE.items():
            with self.subTest(selector=selector):
                anims = self.settled["anims"][selector]
                self.assertEqual(len(anims), 1)
                a = anims[0]
                self.assertEqual((a["duration"], a["delay"], a["iterations"]), (duration, delay, 1))
                self.assertIn(a["fill"], ("both", "forwards"))
                frames = a["keyframes"]
                self.assertEqual(frames[0]["easing"], easing)
                self.assertEqual(props(frames[0]), first)
                self.assertEqual(props(frames[-1]), last)

    def test_hidden_until_the_entrance_starts(self):
        style = self.at_zero["style"]
        self.assertEqual(style["svg path"]["stroke-dashoffset"], "340px")
        for selector in ("h1", ".tag"):
            self.assertEqual(style[selector]["opacity"], "0", selector)
            self.assertEqual(style[selector]["transform"], "matrix(1, 0, 0, 1, 0, 8)", selector)
        for selector in ("#status", ".track"):
            self.assertEqual(style[selector]["opacity"], "0", selector)
            self.assertIn(style[selector]["transform"], IDENTITY, selector)

    def test_continuous_motion(self):
        drift, = self.settled["anims"][".atmos"]
        self.assertEqual((drift["duration"], drift["iterations"], drift["direction"]),
                         (16000, "infinite", "alternate"))
        self.assertEqual(drift["keyframes"][0]["easing"], "ease-in-out")
        self.assertEqual([props(f) for f in (drift["keyframes"][0], drift["keyframes"][-1])],
                         [{"transform": "translate(-1.5%, -1%) scale(1)"},
                          {"transform": "translate(1.5%, 1.5%) scale(1.04)"}])
        sweep, = self.settled["anims"][".comet"]
        self.assertEqual((sweep["duration"], sweep["iterations"], sweep["direction"]),
                         (1500, "infinite", "normal"))
        self.assertEqual(sweep["keyframes"][0]["easing"], "cubic-bezier(0.4, 0, 0.2, 1)")
        self.assertEqual([props(f) for f in (sweep["keyframes"][0], sweep["keyframes"][-1])],
                         [{"transform": "translateX(-110%)"}, {"transform": "translateX(560%)"}])

    def test_font_face_and_no_outside_requests(self):
        self.assertEqual(self.settled["fontFaces"], [{
            "family": '"Bricolage Grotesque"',
            "src": 'url("./bricolage-grotesque.woff2") format("woff2")',
            "weight": "200 800", "display": "swap"}])
        loaded = [f for f in self.settled["fonts"] if f["family"] == "Bricolage Grotesque"]
        self.assertEqual([f["status"] for f in loaded], ["loaded"])
        self.assertIn("/" + sb.FONT_NAME, self.requested)
        for url in self.settled["resources"]:
            parts = urlsplit(url)
            self.assertEqual(f"{parts.scheme}://{parts.netloc}", self.origin, url)


class MissingFont(unittest.TestCase):
    def test_text_shows_in_the_fallback_and_narration_runs(self):
        with sb.Site(with_font=False) as site, sb.Page(site.url()) as page:
            origin = page.narration_origin()
            page.advance_to(3000)
            shot = page.snapshot()
            self.assertEqual([f["status"] for f in shot["fonts"]], ["error"])
            for selector in ("h1", ".tag", "#status"):
                self.assertEqual(shot["style"][selector]["opacity"], "1", selector)
                self.assertGreater(shot["boxes"][selector]["width"], 50, selector)
            page.advance_to(origin + 10500)
            self.assertEqual(page.snapshot()["status"]["text"], sb.TEXTS["stage1"])


if __name__ == "__main__":
    unittest.main()
