#!/usr/bin/env python3
"""Start-up figures under a display, observed from outside, alternating runs
of the real shell and of the reference program (bench/reference_splash.cpp):

- exec -> first paint: a screen pixel inside the window, read through Xlib's
  XGetImage, leaves black (no window) and #181818 (the window's background
  before the page paints);
- for the shell, exec -> backend started and exec -> GET /lumo, read from the
  stand-in backend's journal (it listens as soon as it starts).

Nothing in the shell is instrumented.

Usage: scripts/with-display python3 bench/startup.py [--runs N] [--json FILE]
Environment: LUMO_BUILD_DIR (default build), the folder holding orkano-lumo
(a test build, which takes its backend's port from LUMO_TEST_PORTS) and
lumo-bench-reference-splash."""
import argparse
import ctypes
import json
import os
import statistics
import subprocess
import tempfile
import time

import shellproc

BUILD = os.environ.get("LUMO_BUILD_DIR", "build")
SHELL = os.path.join(BUILD, "orkano-lumo")
REFERENCE = os.path.join(BUILD, "lumo-bench-reference-splash")
PROBE = (40, 40)  # inside the window, away from the mark and the text
LIMIT = 15.0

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
DISPLAY = x11.XOpenDisplay(None)
if not DISPLAY:
    raise SystemExit("no display: run under scripts/with-display")
ROOT = x11.XDefaultRootWindow(DISPLAY)
ALL_PLANES, Z_PIXMAP = 0xFFFFFFFF, 2
UNPAINTED = ("000000", "181818")


def pixel():
    # The 1x1 images are left to the process end (XDestroyImage is a macro).
    image = x11.XGetImage(DISPLAY, ROOT, PROBE[0], PROBE[1], 1, 1, ALL_PLANES, Z_PIXMAP)
    return "%06x" % (x11.XGetPixel(image, 0, 0) & 0xFFFFFF) if image else ""


def journal(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except (FileNotFoundError, json.JSONDecodeError):
        return []


def wait_blank():
    """The previous window is gone: the probe pixel shows the bare root again."""
    end = time.monotonic() + 5
    while time.monotonic() < end and pixel() != "000000":
        time.sleep(0.01)


def one_run(program, with_backend):
    wait_blank()
    tmp = tempfile.mkdtemp(prefix="lumo-startup-")
    journal_file = os.path.join(tmp, "journal.jsonl")
    env = dict(os.environ, ORKANO_JOURNAL=journal_file, XDG_DATA_HOME=os.path.join(tmp, "data"),
               XDG_CACHE_HOME=os.path.join(tmp, "cache"), XDG_RUNTIME_DIR=tmp,  # its own single-instance lock
               **shellproc.port_env())
    t0 = time.monotonic()
    proc = subprocess.Popen(program, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = {"paint": None, "backend": None, "lumo": None}
    wanted = ("paint", "backend", "lumo") if with_backend else ("paint",)
    while time.monotonic() - t0 < LIMIT and any(result[k] is None for k in wanted):
        now = time.monotonic() - t0
        if result["paint"] is None:
            colour = pixel()
            if colour and colour not in UNPAINTED:
                result["paint"] = time.monotonic() - t0
        if with_backend and os.path.exists(journal_file):
            records = journal(journal_file)
            if result["backend"] is None and any(r.get("kind") == "start" for r in records):
                result["backend"] = now
            if result["lumo"] is None and any(r.get("path") == "/lumo" for r in records):
                result["lumo"] = now
        time.sleep(0.002)
    shellproc.stop(proc, tmp)
    return result


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--json")
    args = parser.parse_args()
    for program in (SHELL, REFERENCE):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program} is missing: build it first")
    # One run of each first, not counted: the page cache and the font cache
    # warm up for whichever program goes first.
    one_run([SHELL], True)
    one_run([REFERENCE], False)
    ours, reference, sandboxed = [], [], []
    for i in range(args.runs):
        ours.append(one_run([SHELL], True))
        reference.append(one_run([REFERENCE], False))
        sandboxed.append(one_run([REFERENCE, "--sandbox"], False))
        fmt = lambda v: "-" if v is None else f"{v:.3f}"
        print(f"run {i + 1}: shell paint {fmt(ours[-1]['paint'])} s, backend started {fmt(ours[-1]['backend'])} s, "
              f"GET /lumo {fmt(ours[-1]['lumo'])} s; reference paint {fmt(reference[-1]['paint'])} s, "
              f"sandboxed reference paint {fmt(sandboxed[-1]['paint'])} s", flush=True)
    summary = {
        "runs": args.runs,
        "shell_paint": [r["paint"] for r in ours],
        "shell_backend_started": [r["backend"] for r in ours],
        "shell_lumo": [r["lumo"] for r in ours],
        "reference_paint": [r["paint"] for r in reference],
        "reference_sandboxed_paint": [r["paint"] for r in sandboxed],
    }
    paint, ref, lumo = median(summary["shell_paint"]), median(summary["reference_paint"]), median(summary["shell_lumo"])
    print(f"median exec -> splash first paint: shell {paint:.3f} s, reference {ref:.3f} s "
          f"(ratio {paint / ref:.2f}, goal <= 1.05: {'met' if paint <= 1.05 * ref else 'MISSED'})")
    print(f"median exec -> sandboxed reference first paint: {median(summary['reference_sandboxed_paint']):.3f} s")
    print(f"median exec -> backend started: {median(summary['shell_backend_started']):.3f} s")
    print(f"median exec -> GET /lumo: {lumo:.3f} s (goal < 0.650 s: {'met' if lumo < 0.65 else 'MISSED'})")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=1)


if __name__ == "__main__":
    main()
