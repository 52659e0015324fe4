"""The shipped icon files: the right images at the right sizes, and not stale."""
import filecmp
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("LUMO_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
ICONS = os.path.join(SOURCE, "icons")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
WINDOWS_SIZES = (16, 20, 24, 32, 40, 48, 64, 256)  # every scale from 100 % to 250 %


def png_header(data):
    """(width, height, bit depth, colour type) of a PNG, or an assertion error."""
    assert data[:8] == PNG_SIGNATURE, "no PNG signature"
    assert data[12:16] == b"IHDR", "no IHDR first"
    return struct.unpack(">IIBB", data[16:26])


def image_size(data):
    """(width, height) of a PNG or JPEG 2000 payload (the two an icns may hold)."""
    if data[:8] == PNG_SIGNATURE:
        return png_header(data)[:2]
    assert data[:12] == b"\x00\x00\x00\x0cjP  \r\n\x87\n", "neither PNG nor JPEG 2000"
    at = data.index(b"ihdr")
    height, width = struct.unpack_from(">II", data, at + 4)
    return width, height


def read_ico(data):
    """[(directory width, height, planes, bpp, png bytes)] of an .ico file."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    assert (reserved, kind) == (0, 1), "not an icon file"
    entries = []
    for i in range(count):
        w, h, colours, res, planes, bpp, size, offset = struct.unpack_from("<BBBBHHII", data,
                                                                           6 + 16 * i)
        assert colours == 0 and res == 0, f"entry {i}: palette fields set"
        assert offset + size <= len(data), f"entry {i}: past the end of the file"
        entries.append((w or 256, h or 256, planes, bpp, data[offset:offset + size]))
    return entries


def read_icns(data):
    """{element type: payload} of an .icns file."""
    magic, total = struct.unpack_from(">4sI", data, 0)
    assert magic == b"icns", "not an icns file"
    assert total == len(data), "icns length field does not match the file"
    elements, pos = {}, 8
    while pos < total:
        kind, length = struct.unpack_from(">4sI", data, pos)
        assert length >= 8 and pos + length <= total, f"bad element {kind!r}"
        elements[kind.decode("ascii")] = data[pos + 8:pos + length]
        pos += length
    return elements


def load(name):
    with open(os.path.join(ICONS, name), "rb") as f:
        return f.read()


class Icons(unittest.TestCase):
    def test_bundle_pngs_are_rgba_at_their_sizes(self):
        for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256),
                           *((f"win/{s}.png", s) for s in WINDOWS_SIZES)):
            with self.subTest(name=name):
                self.assertEqual(png_header(load(name)), (size, size, 8, 6))

    def test_ico_holds_exactly_the_windows_png_entries(self):
        entries = read_ico(load("icon.ico"))
        self.assertEqual(sorted(e[0] for e in entries), list(WINDOWS_SIZES))
        for w, h, planes, bpp, png in entries:
            with self.subTest(size=w):
                self.assertEqual((w, h, planes, bpp), (w, w, 1, 32))
                self.assertEqual(png_header(png), (w, w, 8, 6))
                # The Windows resource is built from the same images.
                self.assertEqual(png, load(f"win/{w}.png"))

    def test_icns_is_well_formed_with_every_size(self):
        elements = read_icns(load("icon.icns"))
        # Packed RGB with an 8-bit mask for the small sizes.
        for image, mask in (("is32", "s8mk"), ("il32", "l8mk"), ("it32", "t8mk")):
            self.assertIn(image, elements)
            self.assertIn(mask, elements)
        self.assertEqual(len(elements["t8mk"]), 128 * 128)
        for kind, size in (("ic08", 256), ("ic09", 512)):
            with self.subTest(kind=kind):
                self.assertEqual(image_size(elements[kind]), (size, size))

    def test_committed_icons_match_a_fresh_render(self):
        for tool in ("rsvg-convert", "png2icns"):
            self.assertIsNotNone(shutil.which(tool), f"{tool} missing (scripts/setup)")
        out = tempfile.mkdtemp(prefix="lumo-icons-")
        try:
            subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "render-icons"),
                            "--out", out], check=True, timeout=120)
            names = ["32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.ico",
                     *(f"win/{s}.png" for s in WINDOWS_SIZES)]
            _, mismatch, errors = filecmp.cmpfiles(ICONS, out, names, shallow=False)
            self.assertEqual((mismatch, errors), ([], []),
                             "icons/ is stale: run scripts/render-icons")
        finally:
            shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
