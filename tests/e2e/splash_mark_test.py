"""The product mark: one open stroked path that a 340-unit dash hides and reveals whole."""
import os
import re
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import splash_browser as sb  # noqa: E402

SVG_NS = "{http://www.w3.org/2000/svg}"


def icon_paths():
    tree = ET.parse(os.path.join(sb.SOURCE, "icons", "mark.svg"))
    return [p.get("d") for p in tree.iter(SVG_NS + "path")]


class Mark(unittest.TestCase):
    def test_one_open_path_no_longer_than_the_dash(self):
        with sb.Site() as site, sb.Page(site.url()) as page:
            mark = page.snapshot()["mark"]
            box = page.eval("(function () { var b = document.querySelector('svg path').getBBox();"
                            " return [b.x, b.y, b.x + b.width, b.y + b.height]; })()")
        self.assertEqual((mark["svgs"], mark["paths"], mark["shapes"]), (1, 1, 0))
        self.assertEqual(mark["viewBox"], "0 0 100 100")
        self.assertEqual(mark["ariaHidden"], "true")
        self.assertLessEqual(mark["length"], 340)
        # Long enough to read as a drawing, not a dot.
        self.assertGreater(mark["length"], 100)
        # A single subpath, never closed: one moveto and no closepath.
        commands = re.findall(r"[A-Za-z]", mark["d"])
        self.assertEqual([c for c in commands if c in "Mm"], ["M"])
        self.assertFalse([c for c in commands if c in "Zz"])
        self.assertEqual(commands[0], "M")
        # Inside the view box, stroke caps included.
        x0, y0, x1, y1 = box
        self.assertGreaterEqual(min(x0, y0) - 3.5, 0)
        self.assertLessEqual(max(x1, y1) + 3.5, 100)

    def test_app_icon_draws_the_same_path(self):
        with open(sb.PAGE, encoding="utf-8") as f:
            page = f.read()
        splash_d = re.findall(r'<path d="([^"]+)"', page)
        self.assertEqual(len(splash_d), 1)
        paths = icon_paths()
        self.assertTrue(paths)
        for d in paths:
            self.assertEqual(d, splash_d[0])


if __name__ == "__main__":
    unittest.main()
