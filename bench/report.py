#!/usr/bin/env python3
"""Prints the ratio table of a colorize_bench JSON result.

Usage: report.py RESULT.json
Rows: shape and block count. Times are real time per call; ratios are against
find_loop in the same run.
"""
import json
import sys

VARIANTS = ["find_loop", "limit", "boost", "plain", "steps", "forest"]


def main(path):
    with open(path) as f:
        result = json.load(f)
    rows = {}
    for b in result["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        shape, count, variant = b["name"].split("/")[:3]
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        rows.setdefault((shape, int(count)), {})[variant] = dict(b, ms=b["real_time"] * scale)

    ctx = result.get("context", {})
    print(f"machine: {ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz, "
          f"built {ctx.get('library_build_type', '?')} benchmark library")
    header = ("shape", "blocks", "edges", "loop", "find_loop ms", "limit ms", "boost ms", "plain ms",
              "steps ms", "forest ms", "find/limit", "plain/find", "boost/find", "steps/find",
              "forest/find", "allocs/call",
              "peak KiB", "chart KiB", "peak/chart")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    failures = []
    for (shape, count) in sorted(rows, key=lambda k: (k[0], k[1])):
        r = rows[(shape, count)]
        if any(v not in r for v in VARIANTS):
            continue
        f = r["find_loop"]
        ms = {v: r[v]["ms"] for v in VARIANTS}
        ratio = lambda a, b: ms[a] / ms[b]
        cells = [shape, str(count), f"{int(f['edges'])}", f"{int(f['loop_blocks'])}"]
        cells += [f"{ms[v]:.3f}" for v in VARIANTS]
        cells += [f"{ratio('find_loop', 'limit'):.2f}", f"{ratio('plain', 'find_loop'):.2f}",
                  f"{ratio('boost', 'find_loop'):.2f}", f"{ratio('steps', 'find_loop'):.2f}",
                  f"{ratio('forest', 'find_loop'):.2f}"]
        cells += [f"{int(f['allocs'])}", f"{f['peak_bytes'] / 1024:.0f}", f"{f['chart_bytes'] / 1024:.0f}",
                  f"{f['peak_bytes'] / f['chart_bytes']:.2f}"]
        print("| " + " | ".join(cells) + " |")
        if count >= 100000:
            if ratio("find_loop", "limit") > 6:
                failures.append(f"{shape}/{count}: find_loop {ratio('find_loop', 'limit'):.1f}x the limit")
            if ratio("plain", "find_loop") < 3:
                failures.append(f"{shape}/{count}: only {ratio('plain', 'find_loop'):.1f}x faster than plain")
    print()
    print("goals (100k and 1M blocks: find_loop within 6x of the limit, 3x faster than plain): " +
          ("met" if not failures else "missed: " + "; ".join(failures)))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
