#!/usr/bin/env python3
"""Prints the benchmark figures as Markdown tables, one row per kernel, layout and kind of rows.

  table.py [--run TEXT] NATIVE.json [WASM.json]

NATIVE.json is pallemo_bench's Google Benchmark JSON: pixels per second of the path the exports
take and its ratios to the scalar kernel, to the AVX2 path, to libyuv's nearest function and to a
read+write pass over the same streams, in cache and from memory; then the targets the kernels
are held to, each with its figure from this run. WASM.json, from wasm_bench.mjs in the same
format, adds a table of pallemo.wasm against pallemo-scalar.wasm and against the native 128-bit
path. --run names the run (the commit and date), printed above each table."""
import json
import sys

LAYOUTS = ["mono", "monoa", "bgr", "bgra", "bgrx"]


def kernel_order(key):
    """Sort key of (op, func, layout, rows, ...): blend before merge, layouts as the README lists them."""
    op, func, layout, rows = key[:4]
    return (op, func, LAYOUTS.index(layout) if layout in LAYOUTS else len(LAYOUTS), rows)


def ratio(a, b):
    return f"{a / b:.1f}x" if a and b else "-"


def pct(a, b):
    return f"{100 * a / b:.0f}%" if a and b else "-"


def gpx(x):
    return f"{x / 1e9:.2f}" if x else "-"


def markdown(header, rows):
    """A Markdown table of a header and rows of cells."""
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def load(path):
    """Medians of a Google Benchmark JSON file by (op, func, layout, size, rows, variant), and its context."""
    with open(path) as f:
        data = json.load(f)
    rate = {}
    for b in data["benchmarks"]:
        # With repetitions, only the medians count.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        op, func, layout, size, rows, variant = b["run_name"].split("/")[:6]
        rate[(op, func, layout, size, rows, variant)] = b["items_per_second"]
    return rate, data


def native_128(rate, key, size="1920"):
    """The SSE2 or SSSE3 path a CPU without AVX2 takes for a kernel, layout and kind of rows."""
    op, func, layout, rows = key
    return rate.get((op, func, layout, size, rows, "ssse3")) or rate.get((op, func, layout, size, rows, "sse2"))


def peer(rate, op, func, layout, size, kind):
    """(name, rate) of the libyuv function timed beside a kernel, or None."""
    return next(((k[5][7:], v) for k, v in rate.items()
                 if k[:5] == (op, func, layout, size, kind) and k[5].startswith("libyuv_")), None)


def native_table(rate, data, run):
    ctx = data["context"]
    cpu = ctx.get("cpu_model") or f'{ctx.get("num_cpus")} CPUs at {ctx.get("mhz_per_cpu")} MHz'
    reps = ctx.get("repetitions") or next((b.get("repetitions") for b in data["benchmarks"]), 1)
    print(f"{run}pallemo_bench on {cpu}, one core; G pixels/s (median of {reps} runs), ratios measured in the "
          "same run; r+w: a pass that reads every byte the kernel reads and writes every byte it writes\n")
    keys = sorted({k[:3] + (k[4],) for k in rate if k[5] == "dispatch"}, key=kernel_order)
    rows = []
    for op, func, layout, kind in keys:
        row = lambda size, v: rate.get((op, func, layout, size, kind, v))
        fast, big = row("1920", "dispatch"), row("10M", "dispatch")
        yuv, big_yuv = peer(rate, op, func, layout, "1920", kind), peer(rate, op, func, layout, "10M", kind)
        rows.append([f"{op} {func}", layout, kind, gpx(fast), ratio(fast, row("1920", "c")),
                     ratio(fast, row("1920", "avx2")), f"{ratio(fast, yuv[1])} {yuv[0]}" if yuv else "-",
                     ratio(fast, row("1920", "readwrite")), gpx(big),
                     f"{ratio(big, big_yuv[1])} {big_yuv[0]}" if big_yuv else "-", ratio(big, row("10M", "readwrite"))])
    print(markdown(["kernel", "layout", "rows", "1920 px", "vs c", "vs AVX2", "vs libyuv", "vs r+w", "10M px",
                    "vs libyuv", "vs r+w"], rows))


# The targets: (what, variant, (op, func, layout, rows), peer's (op, func, layout), least ratio).
TARGETS = [
    ("blend gray bgr, AVX2, photo, vs RGB24ToJ400", "avx2", ("blend", "gray", "bgr", "photo"), ("blend", "niti", "bgr"), 2.0),
    ("blend gray bgr, AVX2, random, vs RGB24ToJ400", "avx2", ("blend", "gray", "bgr", "random"), ("blend", "niti", "bgr"), 0.7),
    ("blend gray bgra, random, vs ARGBGray", "dispatch", ("blend", "gray", "bgra", "random"), ("blend", "gray", "bgra"), 1.0),
    ("blend niti bgr, random, vs RGB24ToJ400", "dispatch", ("blend", "niti", "bgr", "random"), ("blend", "niti", "bgr"), 0.6),
    ("merge gray bgra, random, vs ARGBBlend", "dispatch", ("merge", "gray", "bgra", "random"), ("merge", "gray", "bgra"), 0.6),
]


def targets(rate):
    """Each target with this run's figure, met or not; and, from memory, every kernel against 0.85x
    of the read+write pass or of its own speed in cache, the lower."""
    lines = []
    for what, variant, (op, func, layout, kind), (pop, pfunc, playout), least in TARGETS:
        mine = rate.get((op, func, layout, "1920", kind, variant))
        theirs = peer(rate, pop, pfunc, playout, "1920", kind)
        if not mine or not theirs:
            lines.append(f"- {what} >= {least}x: not measured here")
            continue
        r = mine / theirs[1]
        lines.append(f"- {what} >= {least}x: {r:.2f}x ({mine / 1e9:.2f} against {theirs[1] / 1e9:.2f}), "
                     f"{'met' if r >= least else 'NOT met'}")
    # From memory a kernel should lose at most 15% to the traffic: 0.85x the interleaved
    # read+write pass of the same bytes, or 0.85x its own speed in cache where that is the lower
    # (a kernel whose arithmetic or narrow stores run below the pass even in cache).
    under = []
    for k, v in sorted(rate.items()):
        if k[3] == "10M" and k[5] == "dispatch":
            rw = rate.get(k[:5] + ("readwrite",))
            cached = rate.get((k[0], k[1], k[2], "1920", k[4], "dispatch"))
            floor = min(rw, cached) if rw and cached else rw
            if floor and v < 0.85 * floor:
                under.append(f"{k[0]} {k[1]} {k[2]} {k[4]} {v / floor:.2f}x "
                             f"({'r+w' if floor == rw else 'in cache'})")
    if any(k[3] == "10M" for k in rate):
        lines.append("- 10M pixels, every kernel >= 0.85x the lower of the read+write pass and its own 1920-pixel "
                     "speed: " + ("met" if not under else "NOT met: " + ", ".join(under)))
    print("\nTargets, from this run:\n" + "\n".join(lines))


def wasm_table(rate, wasm, data, run):
    print(f"\n{run}{data['context']['engine']}, one core, 1920 px; G pixels/s (median of "
          f"{data['context']['repetitions']} runs), the native figures from the run above\n")
    keys = sorted({k[:3] + (k[4],) for k in wasm}, key=kernel_order)
    rows = []
    for key in keys:
        op, func, layout, kind = key
        simd = wasm.get((op, func, layout, "1920", kind, "simd128"))
        scalar = wasm.get((op, func, layout, "1920", kind, "scalar"))
        narrow = native_128(rate, key)
        rows.append([f"{op} {func}", layout, kind, gpx(simd), gpx(scalar), ratio(simd, scalar), gpx(narrow),
                     ratio(simd, narrow)])
    print(markdown(["kernel", "layout", "rows", "SIMD128", "scalar wasm", "SIMD128 / scalar", "native 128-bit",
                    "SIMD128 / native"], rows))


def main(args):
    run = ""
    if args[:1] == ["--run"]:
        run, args = args[1] + ": ", args[2:]
    if not args or args[0] in ("-h", "--help"):
        sys.exit(__doc__)
    rate, data = load(args[0])
    native_table(rate, data, run)
    targets(rate)
    if len(args) > 1:
        wasm, wasm_data = load(args[1])
        wasm_table(rate, wasm, wasm_data, run)


if __name__ == "__main__":
    main(sys.argv[1:])
