#!/usr/bin/env python3
"""Start-up figures of the real shell under a display, observed from outside:
from exec to the splash's first paint (a screen pixel inside the window, read
through Xlib's XGetImage, leaves black and the window background #181818) and
from exec to the backend's GET /lumo (read from the stand-in backend's
journal). Nothing in the shell is instrumented. Prints the median of N runs.

Usage: scripts/with-display python3 bench/startup.py [RUNS]"""
import ctypes
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("LUMO_BUILD_DIR", "build")
RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
PROBE = (40, 40)  # inside the window, away from the mark and the text

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XGetPixel.restype = ctypes.c_ulong
x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
x11.XDestroyImage = None  # a macro in Xlib; the 1x1 images are left to the process end
DISPLAY = x11.XOpenDisplay(None)
ROOT = x11.XDefaultRootWindow(DISPLAY)
ALL_PLANES, Z_PIXMAP = 0xFFFFFFFF, 2


def pixel():
    image = x11.XGetImage(DISPLAY, ROOT, PROBE[0], PROBE[1], 1, 1, ALL_PLANES, Z_PIXMAP)
    return "%06x" % (x11.XGetPixel(image, 0, 0) & 0xFFFFFF) if image else ""


def one_run():
    tmp = tempfile.mkdtemp(prefix="lumo-startup-")
    journal = os.path.join(tmp, "journal.jsonl")
    env = dict(os.environ, ORKANO_JOURNAL=journal, XDG_DATA_HOME=tmp)
    t0 = time.monotonic()
    proc = subprocess.Popen([os.path.join(BUILD, "orkano-lumo")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    first_paint = handed_over = None
    samples = 0
    while time.monotonic() - t0 < 15 and (first_paint is None or handed_over is None):
        now = time.monotonic() - t0
        if first_paint is None:
            samples += 1
            colour = pixel()
            if colour and colour not in ("000000", "181818"):
                first_paint = time.monotonic() - t0
        if handed_over is None and os.path.exists(journal):
            with open(journal) as f:
                if any(json.loads(l).get("path") == "/lumo" for l in f if l.strip()):
                    handed_over = now
        time.sleep(0.002 if first_paint is None else 0.01)
    proc.send_signal(signal.SIGTERM)
    proc.wait()
    shutil.rmtree(tmp, ignore_errors=True)
    return first_paint, handed_over, samples


def main():
    runs = [one_run() for _ in range(RUNS)]
    paints = [r[0] for r in runs if r[0] is not None]
    handovers = [r[1] for r in runs if r[1] is not None]
    for i, (p, h, n) in enumerate(runs, 1):
        print(f"run {i}: first paint {p:.3f} s ({n} samples), GET /lumo {h:.3f} s")
    print(f"median exec -> splash first paint: {statistics.median(paints):.3f} s over {len(paints)} runs")
    print(f"median exec -> GET /lumo from the window: {statistics.median(handovers):.3f} s over {len(handovers)} runs")


if __name__ == "__main__":
    main()
