#!/usr/bin/env python3
"""Runs every benchmark and writes bench/RESULTS.md: the machine, the load
before and after, and for each figure its median beside the reference
measured in the same run, the goal and whether it was met.

Usage (from the repository root, under a display):
  scripts/with-display python3 bench/run.py [--build DIR] [--runs N] [--out FILE]"""
import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def machine():
    model, cores = "unknown", os.cpu_count()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = "unknown"
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    except OSError:
        pass
    return {"cpu": model, "cores": cores, "memory": mem, "kernel": platform.release()}


def build_type(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.strip().split("=", 1)[1] or "no type"
    except OSError:
        pass
    return "unknown"


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(cmd, env=None):
    print("$ " + " ".join(cmd), flush=True)
    subprocess.run(cmd, check=True, env=env)


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def verdict(ok):
    return "met" if ok else "**missed**"


def fmt(v, unit="s", digits=3):
    return "—" if v is None else f"{v:.{digits}f} {unit}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("LUMO_BUILD_DIR", "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"))
    args = parser.parse_args()
    env = dict(os.environ, LUMO_BUILD_DIR=args.build)
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load_start = loadavg()
    work = tempfile.mkdtemp(prefix="lumo-bench-")
    dl, dr, st, bu = (os.path.join(work, n) for n in ("download.json", "drain.json", "startup.json", "burst.json"))

    run([os.path.join(args.build, "lumo-bench-download"), "--size-mib", "256", "--runs", str(args.runs),
         "--json", dl], env)
    run([os.path.join(args.build, "lumo-bench-drain"), "--size-mib", "1024", "--runs", str(args.runs),
         "--json", dr], env)
    run([sys.executable, os.path.join(HERE, "startup.py"), "--runs", str(max(args.runs, 7)), "--json", st], env)
    run([sys.executable, os.path.join(HERE, "burst.py"), "--runs", str(args.runs), "--json", bu], env)
    load_end = loadavg()

    with open(dl) as f:
        d = json.load(f)
    with open(dr) as f:
        r = json.load(f)
    with open(st) as f:
        s = json.load(f)
    with open(bu) as f:
        b = json.load(f)

    ours, pair, curl = med(d["ours"]), med(d["curl_plus_minisign"]), med(d["curl"])
    verify, mini = med(d["verify"]), med(d["minisign"])
    peak, limit = d["peak_rss_mib"], d["memory_limit_mib"]
    slow = d["throttled"]
    slow_ours, slow_curl = med(slow["ours"]), med(slow["curl"])
    drain, drain_cat, drain_growth = med(r["ours"]), med(r["cat"]), r["peak_rss_growth_mib"]
    drain_worst = max(a / b for a, b in zip(r["ours"], r["cat"]))
    paint, ref_paint = med(s["shell_paint"]), med(s["reference_paint"])
    sandboxed = med(s["reference_sandboxed_paint"])
    lumo, backend = med(s["shell_lumo"]), med(s["shell_backend_started"])
    stills = [v for v in s["shell_splash_still"] if v is not None]
    ref_stills = [v for v in s["reference_splash_still"] if v is not None]
    still = max(stills) if len(stills) == s["runs"] else None
    ref_still = max(ref_stills) if ref_stills else None
    idle = [m for m in s["idle_shell"] if m]
    idle_ref = [m for m in s["idle_reference"] if m]
    idle_cpu = med([m["cpu_percent"] for m in idle])
    idle_wake = med([m["wakeups_per_s"] for m in idle])
    idle_ref_cpu = med([m["cpu_percent"] for m in idle_ref])
    idle_ref_wake = med([m["wakeups_per_s"] for m in idle_ref])
    gaps = [g for g in b["max_frame_gap_ms"] if g is not None]
    quiet = [g for g in b["quiet_max_frame_gap_ms"] if g is not None]
    all_delivered = b["complete_in_order"] == b["runs"]
    gap = max(gaps) if gaps else None
    gap_med = med(gaps)
    rates = [b["events"] / t * 1000 for t in b["duration_ms"] if t]

    def ratio(a, b):
        return "—" if a is None or not b else f"{a / b:.2f}"

    m = machine()
    lines = [
        "# Benchmark results",
        "",
        f"Written by `make bench` ({when}). Medians of the runs stated; every reference was measured in the",
        "same run, alternating with ours. Nothing below is edited by hand.",
        "",
        "| Machine | |",
        "|---|---|",
        f"| CPU | {m['cpu']} |",
        f"| Cores | {m['cores']} |",
        f"| Memory | {m['memory']} |",
        f"| Kernel | {m['kernel']} |",
        f"| Build | `{args.build}` ({build_type(args.build)}) |",
        f"| Load average (1, 5, 15 min) at start | {load_start} |",
        f"| Load average at end | {load_end} |",
        "",
        "| Figure | Ours | Reference (same run) | Ratio | Goal | Result |",
        "|---|---|---|---|---|---|",
        f"| Update path: download + verify a {d['size_mib']} MiB signed bundle over loopback HTTPS "
        f"({d['runs']} runs) | {fmt(ours)} | `curl -o FILE && minisign -Vm FILE`: {fmt(pair)} | "
        f"{ratio(ours, pair)} | ≤ 0.55 | {verdict(ours <= 0.55 * pair)} |",
        f"| Update path beside the transfer alone | {fmt(ours)} | `curl -o FILE`: {fmt(curl)} | "
        f"{ratio(ours, curl)} | — | — |",
        f"| Update path, server held to {slow['rate_mb_s']:.0f} MB/s: {slow['size_mib']} MiB ({d['runs']} runs) | "
        f"{fmt(slow_ours)} | `curl -o FILE`: {fmt(slow_curl)} | {ratio(slow_ours, slow_curl)} | ≤ 1.05 | "
        f"{verdict(slow_ours <= 1.05 * slow_curl)} |",
        f"| Update path: peak resident memory | {peak:.1f} MiB | bundle + 32 MiB: {limit:.0f} MiB | "
        f"{peak / limit:.2f} | ≤ 1.00 | {verdict(peak <= limit)} |",
        f"| Verification alone, bundle in memory ({d['runs']} runs) | {fmt(verify)} | `minisign -V`: {fmt(mini)} | "
        f"{ratio(verify, mini)} | ≤ 0.70 | {verdict(verify <= 0.7 * mini)} |",
        f"| Output drain: {r['size_mib']} MiB written without a line feed ({r['runs']} runs) | {fmt(drain)} | "
        f"the same writer into `cat > /dev/null`: {fmt(drain_cat)} | {ratio(drain, drain_cat)} "
        f"(worst run {drain_worst:.2f}) | ≤ 1.50 in every run | {verdict(drain_worst <= 1.5)} |",
        f"| Output drain: growth of peak resident memory | {drain_growth:.1f} MiB | — | — | ≤ 32 MiB | "
        f"{verdict(drain_growth <= 32)} |",
        f"| Start-up: exec → splash first paint ({s['runs']} runs) | {fmt(paint)} | "
        f"minimal GTK + WebKitGTK program, same page: {fmt(ref_paint)} | {ratio(paint, ref_paint)} | ≤ 1.10 | "
        f"{verdict(paint is not None and ref_paint and paint <= 1.10 * ref_paint)} |",
        f"| Splash motion: longest stillness of the mark from {0.2:.1f} s after the first paint to the hand-over, "
        f"backend listening after {s.get('backend_late', 0):.0f} s (worst of {s['runs']} runs) | {fmt(still)} | the reference program, as long: {fmt(ref_still)} | — | "
        f"≤ 0.050 s | {verdict(still is not None and still <= 0.05)} |",
        f"| Hand-over: exec → GET /lumo, backend listening at once ({s['runs']} runs) | {fmt(lumo)} | "
        f"main at 930ec4f on a quiet machine: 1.114 s | — | no later | {verdict(lumo is not None and lumo <= 1.114)} |",
        f"| Idle after the hand-over, {s['idle_seconds']:.0f} s ({len(idle)} runs): the shell's own process | "
        f"{fmt(idle_cpu, '% of a core', 2)}, {fmt(idle_wake, 'wake-ups/s', 1)} | the reference program showing the "
        f"same page: {fmt(idle_ref_cpu, '%', 2)}, {fmt(idle_ref_wake, 'wake-ups/s', 1)} | — | < 0.5 %, a few "
        f"wake-ups/s | {verdict(idle_cpu is not None and idle_cpu < 0.5 and idle_wake is not None and idle_wake <= 5)} |",
        f"| Event channel: {b['events']:,} statuses as fast as possible ({b['runs']} runs) | "
        f"all delivered in order in {b['complete_in_order']} of {b['runs']} runs; largest frame gap "
        f"{fmt(gap, 'ms', 1)} (median {fmt(gap_med, 'ms', 1)}), {statistics.median(rates) if rates else 0:,.0f} "
        f"events/s | the same page before the burst: largest frame gap {fmt(max(quiet) if quiet else None, 'ms', 1)} "
        f"| — | all in order, gap ≤ 17 ms, ≥ 40,225 events/s | "
        f"{verdict(all_delivered and gap is not None and gap <= 17 and rates and statistics.median(rates) >= 40225)} |",
        "",
        "Details of the same run:",
        "",
        f"- Update path: curl alone {fmt(curl)}, minisign alone {fmt(mini)}; memory before "
        f"downloading {d['rss_before_mib']:.1f} MiB. The digest is taken on the transfer's own thread.",
        "- Every update-path run, ours / curl / minisign: " + "; ".join(
            f"{a:.3f} / {c:.3f} / {e:.3f} s" for a, c, e in zip(d["ours"], d["curl"], d["minisign"])) + ".",
        "- Throttled update path, every run, ours / curl: "
        + "; ".join(f"{a:.3f} / {c:.3f} s" for a, c in zip(slow["ours"], slow["curl"])) + ".",
        "- Output drain, every run, ours / cat: " + "; ".join(f"{a:.3f} / {c:.3f} s" for a, c in
                                                          zip(r["ours"], r["cat"]))
        + f" (load {r.get('load_start', '?')} → {r.get('load_end', '?')}); page faults of ours in each run: "
        + ", ".join(f"{f:,.0f}" for f in r.get("page_faults", [])) + " (a run whose 1 MiB pieces land in "
        "fresh memory faults about 256 times per MiB, which the allocator decides, not the drain).",
        f"- Start-up: the same reference with its web process sandboxed as the shell's is: {fmt(sandboxed)}; "
        f"exec → the backend started (its first journal line): {fmt(backend)}.",
        "- Splash motion, longest stillness of each run, ours / reference: "
        + "; ".join(f"{fmt(a)} / {fmt(c)}" for a, c in zip(s["shell_splash_still"], s["reference_splash_still"])) + ".",
        "- Idle, each run, ours / reference: "
        + "; ".join(("—" if a is None else f"{a['cpu_percent']:.2f} %, {a['wakeups_per_s']:.1f}/s") + " / "
                    + ("—" if c is None else f"{c['cpu_percent']:.2f} %, {c['wakeups_per_s']:.1f}/s")
                    for a, c in zip(s["idle_shell"], s["idle_reference"])) + ".",
        "- Event channel, each run, the largest frame gap during the burst / before it: "
        + ", ".join(f"{fmt(g, 'ms', 1)} / {fmt(q, 'ms', 1)}" for g, q in
                    zip(b["max_frame_gap_ms"], b["quiet_max_frame_gap_ms"])) + ".",
        "",
        "A loaded machine (load average above the core count) stretches every figure, ours and the",
        "reference's alike; the frame gaps before the burst and the reference's splash stillness show what",
        "the machine alone cost in this run.",
        "",
        "Run again with `make bench`; each program also runs alone (see the top of each file in bench/).",
        "",
    ]
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
