#!/usr/bin/env python3
"""Event channel under a burst: the shell (a build with LUMO_TEST_BUILD, whose
test hook emits N "updater:state" statuses back to back once told to)
delivers them to the stand-in backend's page, which counts them, checks their
order and keeps the longest gap between animation frames while they arrive,
then reports once into the stand-in's journal. The burst is started QUIET
seconds after the page says it paints steadily; the page's longest frame gap
in that quiet time (nothing arriving) is the figure's reference: what the
machine's own load costs the page's frames.

Usage: scripts/with-display python3 bench/burst.py [--runs N] [--events N] [--json FILE]
Environment: LUMO_BUILD_DIR (default build)."""
import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time

import shellproc

BUILD = os.environ.get("LUMO_BUILD_DIR", "build")
SHELL = os.path.join(BUILD, "orkano-lumo")
QUIET = 1.0


def measure_once(events):
    tmp = tempfile.mkdtemp(prefix="lumo-burst-")
    journal_file = os.path.join(tmp, "journal.jsonl")
    go = os.path.join(tmp, "go")
    env = dict(os.environ, ORKANO_JOURNAL=journal_file, XDG_DATA_HOME=os.path.join(tmp, "data"),
               XDG_CACHE_HOME=os.path.join(tmp, "cache"), XDG_RUNTIME_DIR=tmp, LUMO_TEST_BURST_COUNT=str(events),
               LUMO_TEST_BURST_WHEN=go, ORKANO_STUB_MEASURE=str(events), **shellproc.port_env())
    proc = subprocess.Popen([SHELL], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    found = None
    painting = None
    end = time.monotonic() + 60
    while found is None and time.monotonic() < end and proc.poll() is None:
        time.sleep(0.05)
        try:
            with open(journal_file) as f:
                for line in f:
                    record = json.loads(line) if line.strip() else {}
                    if record.get("kind") == "report" and record.get("what") == "painting" and painting is None:
                        painting = time.monotonic()
                    if record.get("kind") == "report" and record.get("what") == "measure":
                        found = record
        except (FileNotFoundError, json.JSONDecodeError):
            pass
        if painting is not None and time.monotonic() >= painting + QUIET and not os.path.exists(go):
            open(go, "w").close()
    shellproc.stop(proc, tmp)
    # No report means the page never saw the whole burst.
    return found or {"received": None, "in_order": False, "max_frame_gap_ms": None, "duration_ms": None,
                     "quiet_max_frame_gap_ms": None}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--events", type=int, default=50000)
    parser.add_argument("--json")
    args = parser.parse_args()
    runs = []
    for i in range(args.runs):
        m = measure_once(args.events)
        runs.append(m)
        if m["duration_ms"] is None:
            print(f"run {i + 1}: the whole burst never arrived", flush=True)
        else:
            print(f"run {i + 1}: {m['received']} events in order: {m['in_order']}, {m['duration_ms']:.0f} ms "
                  f"({m['received'] / m['duration_ms'] * 1000:.0f}/s), largest frame gap {m['max_frame_gap_ms']:.1f} ms "
                  f"(before the burst {m.get('quiet_max_frame_gap_ms') or 0:.1f} ms)", flush=True)
    complete = [m for m in runs if m["received"] == args.events and m["in_order"]]
    summary = {
        "events": args.events,
        "runs": args.runs,
        "complete_in_order": len(complete),
        "duration_ms": [m["duration_ms"] for m in runs],
        "max_frame_gap_ms": [m["max_frame_gap_ms"] for m in runs],
        "quiet_max_frame_gap_ms": [m.get("quiet_max_frame_gap_ms") for m in runs],
    }
    if complete:
        gap = statistics.median(m["max_frame_gap_ms"] for m in complete)
        rate = statistics.median(m["received"] / m["duration_ms"] * 1000 for m in complete)
        print(f"{len(complete)} of {args.runs} runs delivered all {args.events} in order; median largest frame gap "
              f"{gap:.1f} ms, "
              f"median {rate:.0f} events/s")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=1)


if __name__ == "__main__":
    main()
