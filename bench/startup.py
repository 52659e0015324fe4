#!/usr/bin/env python3
"""Start-up and idle figures under a display, observed from outside,
alternating runs of the real shell and of the reference program
(bench/reference_splash.cpp):

- exec -> first paint: a screen pixel inside the window, read through Xlib's
  XGetImage, shows a page (not black: no window; not #181818 or the
  toolkit's light grey: a window whose page has not painted);
- the splash's motion, in runs of their own whose stand-in backend listens
  only BACKEND_LATE seconds after it starts (one listening at once often
  takes the window over before the splash has painted): the mark's area and
  the progress track's row are read every few milliseconds from MOTION_FROM
  after the first paint (the mark starts drawing 0.15 s after it) until the
  hand-over (for the reference, which never hands over, for as long as the
  shell's splash showed in the run before, at least MOTION_LEAST); the figure
  is the longest time the area stood still, so a UI thread that stops
  painting shows;
- for the shell, exec -> backend started and exec -> GET /lumo, read from the
  stand-in backend's journal (it listens as soon as it starts);
- idle cost: after the hand-over, once the page has settled, the CPU time of
  the shell's own process (not the engine's helpers) and the wake-ups of its
  threads (context switches) over IDLE seconds; the same for the reference
  showing the same page of a stand-in backend it did not start.

Nothing in the shell is instrumented.

Usage: scripts/with-display python3 bench/startup.py [--runs N] [--idle-seconds S] [--json FILE]
Environment: LUMO_BUILD_DIR (default build), the folder holding orkano-lumo
(a test build, which takes its backend's port from LUMO_TEST_PORTS), orkano
and lumo-bench-reference-splash."""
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
BACKEND = os.path.join(BUILD, "orkano")
REFERENCE = os.path.join(BUILD, "lumo-bench-reference-splash")
PROBE = (40, 40)  # inside the window, away from the mark and the text
# The mark of the 1280x800 splash (drawn in from 0.15 s after the first
# paint) and the row of its progress track (its comet sweeps from 1.3 s).
MOTION_AREAS = ((585, 262, 110, 110), (540, 519, 200, 3))
MOTION_FROM = 0.2
BACKEND_LATE = 3.0
MOTION_LEAST = 0.5
LIMIT = 15.0
SETTLE = 6.0  # past the update check made 5 s after setup: a one-off, not idle cost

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


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("create_image", ctypes.c_void_p),
                ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


def area():
    """The bytes of MOTION_AREAS on the screen now (None if they cannot be read)."""
    data = b""
    for x, y, w, h in MOTION_AREAS:
        image = x11.XGetImage(DISPLAY, ROOT, x, y, w, h, ALL_PLANES, Z_PIXMAP)
        if not image:
            return None
        img = ctypes.cast(image, ctypes.POINTER(XImage)).contents
        data += ctypes.string_at(img.data, img.bytes_per_line * img.height)
        img.destroy_image(image)
    return data


def painted(colour):
    """Whether a probe pixel shows a page: not black (no window), not #181818
    (the view's background) and not the toolkit's light grey (a window whose
    view has not drawn yet). On a loaded machine the shell may hand over
    before the splash ever paints; the backend's page then counts."""
    return len(colour) == 6 and colour not in ("000000", "181818", "f6f5f4")


def still_for(changes, start, end):
    """The longest stretch within [start, end] without a change of the area."""
    marks = [start] + [t for t in changes if start < t < end] + [end]
    return max(b - a for a, b in zip(marks, marks[1:])) if end > start else None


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


def one_run(program, with_backend, motion_for=None, backend_late=None):
    """exec -> paint (and for the shell, -> backend started, -> GET /lumo), and
    the splash's longest stillness from MOTION_FROM after the paint until the
    hand-over, or for `motion_for` seconds after the paint."""
    wait_blank()
    tmp = tempfile.mkdtemp(prefix="lumo-startup-")
    journal_file = os.path.join(tmp, "journal.jsonl")
    env = dict(os.environ, ORKANO_JOURNAL=journal_file, XDG_DATA_HOME=os.path.join(tmp, "data"),
               XDG_CACHE_HOME=os.path.join(tmp, "cache"), XDG_RUNTIME_DIR=tmp,  # its own single-instance lock
               **shellproc.port_env())
    if backend_late:
        env["ORKANO_STUB_LISTEN_AFTER_MS"] = str(int(backend_late * 1000))
    t0 = time.monotonic()
    proc = subprocess.Popen(program, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = {"paint": None, "backend": None, "lumo": None, "still": None}
    changes, last = [], None
    while time.monotonic() - t0 < LIMIT:
        now = time.monotonic() - t0
        if result["paint"] is None:
            if painted(pixel()):
                result["paint"] = time.monotonic() - t0
        else:
            seen = area()
            if seen is not None and seen != last:
                changes.append(now)
                last = seen
        if with_backend and os.path.exists(journal_file):
            records = journal(journal_file)
            if result["backend"] is None and any(r.get("kind") == "start" for r in records):
                result["backend"] = now
            if result["lumo"] is None and any(r.get("path") == "/lumo" for r in records):
                result["lumo"] = now
        if result["paint"] is not None:
            if with_backend and result["lumo"] is not None and result["backend"] is not None:
                break
            if not with_backend and now >= result["paint"] + (motion_for or 0):
                break
        time.sleep(0.002)
    if result["paint"] is not None:
        start = result["paint"] + MOTION_FROM
        end = result["lumo"] if with_backend else result["paint"] + (motion_for or 0)
        if end is not None:
            result["still"] = still_for(changes, start, end)
    shellproc.stop(proc, tmp)
    return result


def cpu_and_wakeups(pid):
    """CPU seconds of the process, and the context switches of each of its
    threads so far (by thread id)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    switches = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                switches[task] = sum(int(line.split()[1]) for line in f
                                     if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            pass  # a thread that ended meanwhile
    return cpu, switches


def woken(before, after):
    """Wake-ups between two readings: each thread's growth, all of a new
    thread's (a thread that ended meanwhile is not seen)."""
    return sum(max(0, n - before.get(tid, 0)) for tid, n in after.items())


def idle_run(reference, seconds):
    """After the hand-over to the stand-in's page and SETTLE seconds: the share
    of one core the process used and its wake-ups per second over `seconds`.
    The reference shows the same page of a stand-in started here."""
    wait_blank()
    tmp = tempfile.mkdtemp(prefix="lumo-idle-")
    journal_file = os.path.join(tmp, "journal.jsonl")
    ports = shellproc.port_env()
    env = dict(os.environ, ORKANO_JOURNAL=journal_file, XDG_DATA_HOME=os.path.join(tmp, "data"),
               XDG_CACHE_HOME=os.path.join(tmp, "cache"), XDG_RUNTIME_DIR=tmp, **ports)
    backend = None
    if reference:
        port = ports["LUMO_TEST_PORTS"]
        backend = subprocess.Popen([BACKEND, "__web", "--port", port, "--no-open", "--dangerously-omit-auth",
                                    "--parent-pid", str(os.getpid())], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        program = [REFERENCE, "--url", f"http://127.0.0.1:{port}/lumo"]
        end = time.monotonic() + LIMIT
        while time.monotonic() < end and not any(r.get("kind") == "start" for r in journal(journal_file)):
            time.sleep(0.01)
    else:
        program = [SHELL]
    proc = subprocess.Popen(program, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = None
    end = time.monotonic() + LIMIT
    while time.monotonic() < end and not any(r.get("path") == "/lumo" for r in journal(journal_file)):
        time.sleep(0.02)
    if proc.poll() is None and any(r.get("path") == "/lumo" for r in journal(journal_file)):
        time.sleep(SETTLE)
        cpu0, wake0 = cpu_and_wakeups(proc.pid)
        t0 = time.monotonic()
        time.sleep(seconds)
        cpu1, wake1 = cpu_and_wakeups(proc.pid)
        took = time.monotonic() - t0
        result = {"cpu_percent": (cpu1 - cpu0) / took * 100, "wakeups_per_s": woken(wake0, wake1) / took}
    if backend:
        backend.terminate()
        backend.wait()
    shellproc.stop(proc, tmp)
    return result


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    parser.add_argument("--json")
    args = parser.parse_args()
    for program in (SHELL, BACKEND, REFERENCE):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program} is missing: build it first")
    # One run of each first, not counted: the page cache and the font cache
    # warm up for whichever program goes first.
    one_run([SHELL], True)
    one_run([REFERENCE], False, MOTION_LEAST)
    fmt = lambda v: "-" if v is None else f"{v:.3f}"
    ours, moving, reference, sandboxed = [], [], [], []
    for i in range(args.runs):
        ours.append(one_run([SHELL], True))
        r = ours[-1]
        moving.append(one_run([SHELL], True, backend_late=BACKEND_LATE))
        m = moving[-1]
        # The reference's motion is read over as long as the shell's splash showed.
        splash = m["lumo"] - m["paint"] if m["lumo"] is not None and m["paint"] is not None else None
        motion_for = max(MOTION_LEAST, splash or 0)
        reference.append(one_run([REFERENCE], False, motion_for))
        sandboxed.append(one_run([REFERENCE, "--sandbox"], False))
        print(f"run {i + 1}: shell paint {fmt(r['paint'])} s, backend started {fmt(r['backend'])} s, "
              f"GET /lumo {fmt(r['lumo'])} s; with the backend late, splash shown {fmt(splash)} s and "
              f"still at most {fmt(m['still'])} s; "
              f"reference paint {fmt(reference[-1]['paint'])} s, still at most {fmt(reference[-1]['still'])} s "
              f"(over {motion_for:.3f} s); sandboxed reference paint {fmt(sandboxed[-1]['paint'])} s", flush=True)
    idle = {"shell": [], "reference": []}
    for i in range(max(1, min(3, args.runs))):
        for name, is_reference in (("shell", False), ("reference", True)):
            idle[name].append(idle_run(is_reference, args.idle_seconds))
            m = idle[name][-1]
            print(f"idle run {i + 1}, {name}: " + ("no hand-over" if m is None else
                  f"{m['cpu_percent']:.2f} % of a core, {m['wakeups_per_s']:.1f} wake-ups/s"), flush=True)
    summary = {
        "runs": args.runs,
        "shell_paint": [r["paint"] for r in ours],
        "shell_backend_started": [r["backend"] for r in ours],
        "shell_lumo": [r["lumo"] for r in ours],
        "shell_splash_still": [r["still"] for r in moving],
        "backend_late": BACKEND_LATE,
        "reference_paint": [r["paint"] for r in reference],
        "reference_splash_still": [r["still"] for r in reference],
        "reference_sandboxed_paint": [r["paint"] for r in sandboxed],
        "idle_seconds": args.idle_seconds,
        "idle_shell": idle["shell"],
        "idle_reference": idle["reference"],
    }
    paint, ref, lumo = median(summary["shell_paint"]), median(summary["reference_paint"]), median(summary["shell_lumo"])
    print(f"median exec -> splash first paint: shell {fmt(paint)} s, reference {fmt(ref)} s")
    print(f"median exec -> sandboxed reference first paint: {fmt(median(summary['reference_sandboxed_paint']))} s")
    print(f"median exec -> backend started: {fmt(median(summary['shell_backend_started']))} s")
    print(f"median exec -> GET /lumo: {fmt(lumo)} s")
    stills = [v for v in summary["shell_splash_still"] if v is not None]
    print(f"splash still at most: {fmt(max(stills) if stills else None)} s (reference "
          f"{fmt(max([v for v in summary['reference_splash_still'] if v is not None], default=None))} s)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=1)


if __name__ == "__main__":
    main()
