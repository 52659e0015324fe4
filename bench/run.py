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
    ours_inline = med(d["ours_digest_inline"])
    verify, mini = med(d["verify"]), med(d["minisign"])
    peak, limit = d["peak_rss_mib"], d["memory_limit_mib"]
    drain, drain_cat, drain_growth = med(r["ours"]), med(r["cat"]), r["peak_rss_growth_mib"]
    paint, ref_paint = med(s["shell_paint"]), med(s["reference_paint"])
    sandboxed = med(s["reference_sandboxed_paint"])
    lumo, backend = med(s["shell_lumo"]), med(s["shell_backend_started"])
    gaps = [g for g in b["max_frame_gap_ms"] if g is not None]
    all_delivered = b["complete_in_order"] == b["runs"]
    gap = max(gaps) if gaps else None
    gap_med = med(gaps)
    rates = [b["events"] / t * 1000 for t in b["duration_ms"] if t]

    m = machine()
    lines = [
        "# Benchmark results",
        "",
        f"Written by `make bench` ({when}). Medians of the runs stated; every reference was measured in the",
        "same run, alternating with ours.",
        "",
        "| Machine | |",
        "|---|---|",
        f"| CPU | {m['cpu']} |",
        f"| Cores | {m['cores']} |",
        f"| Memory | {m['memory']} |",
        f"| Kernel | {m['kernel']} |",
        f"| Load average (1, 5, 15 min) at start | {load_start} |",
        f"| Load average at end | {load_end} |",
        "",
        "| Figure | Ours | Reference (same run) | Ratio | Goal | Result |",
        "|---|---|---|---|---|---|",
        f"| Update path: download + verify a {d['size_mib']} MiB signed bundle over loopback HTTPS "
        f"({d['runs']} runs) | {fmt(ours)} | `curl -o FILE && minisign -Vm FILE`: {fmt(pair)} | "
        f"{ours / pair:.2f} | ≤ 0.55 | {verdict(ours <= 0.55 * pair)} |",
        f"| Update path beside the transfer alone | {fmt(ours)} | `curl -o FILE`: {fmt(curl)} | "
        f"{ours / curl:.2f} | — | — |",
        f"| Update path: peak resident memory | {peak:.1f} MiB | bundle + 32 MiB: {limit:.0f} MiB | "
        f"{peak / limit:.2f} | ≤ 1.00 | {verdict(peak <= limit)} |",
        f"| Verification alone, bundle in memory ({d['runs']} runs) | {fmt(verify)} | `minisign -V`: {fmt(mini)} | "
        f"{verify / mini:.2f} | ≤ 0.70 | {verdict(verify <= 0.7 * mini)} |",
        f"| Output drain: {r['size_mib']} MiB written without a line feed ({r['runs']} runs) | {fmt(drain)} | "
        f"the same writer into `cat > /dev/null`: {fmt(drain_cat)} | {drain / drain_cat:.2f} | ≤ 1.50 | "
        f"{verdict(drain <= 1.5 * drain_cat)} |",
        f"| Output drain: growth of peak resident memory | {drain_growth:.1f} MiB | — | — | ≤ 32 MiB | "
        f"{verdict(drain_growth <= 32)} |",
        f"| Start-up: exec → splash first paint ({s['runs']} runs) | {fmt(paint)} | "
        f"minimal GTK + WebKitGTK program, same page: {fmt(ref_paint)} | {paint / ref_paint:.2f} | ≤ 1.05 | "
        f"{verdict(paint <= 1.05 * ref_paint)} |",
        f"| Hand-over: exec → GET /lumo, backend listening at once ({s['runs']} runs) | {fmt(lumo)} | — | — | "
        f"< 0.650 s | {verdict(lumo is not None and lumo < 0.65)} |",
        f"| Event channel: {b['events']:,} statuses as fast as possible ({b['runs']} runs) | "
        f"all delivered in order in {b['complete_in_order']} of {b['runs']} runs; largest frame gap "
        f"{fmt(gap, 'ms', 1)} (median {fmt(gap_med, 'ms', 1)}), {statistics.median(rates) if rates else 0:,.0f} "
        f"events/s | — | — | all in order, gap < 50 ms | {verdict(all_delivered and gap is not None and gap < 50)} |",
        "",
        "Details of the same run:",
        "",
        f"- Update path: curl alone {fmt(curl)}, minisign alone {fmt(mini)}; memory before "
        f"downloading {d['rss_before_mib']:.1f} MiB. With the digest taken on the transfer's own thread "
        f"instead of one behind it: {fmt(ours_inline)} ({ours_inline / pair:.2f} of curl + minisign, "
        f"{ours_inline / curl:.2f} of curl alone).",
        "- Every update-path run, ours (digest thread) / ours (digest on the transfer's thread) / curl / "
        "minisign: " + "; ".join(f"{a:.3f} / {b:.3f} / {c:.3f} / {e:.3f} s" for a, b, c, e in
                                 zip(d["ours"], d["ours_digest_inline"], d["curl"], d["minisign"])) + ".",
        f"- Start-up: the same reference with its web process sandboxed as the shell's is: {fmt(sandboxed)}; "
        f"exec → the backend started (its first journal line): {fmt(backend)}.",
        f"- Event channel: the largest frame gap of each run: "
        + ", ".join(fmt(g, "ms", 1) for g in b["max_frame_gap_ms"]) + ".",
        "",
        "What the hand-over always contains: the port reclamation's fixed 400 ms wait inside the setup step,",
        "and, when the backend has not bound its port by the readiness probe's first attempt (made at once),",
        "the probe's fixed 200 ms pause before the next one; then the window's navigation to /lumo.",
        "A loaded machine (load average above the core count) stretches every start-up figure, ours and the",
        "reference's alike.",
        "",
        "Run again with `make bench`; each program also runs alone (see the top of each file in bench/).",
        "",
    ]
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
