#!/usr/bin/env python3
"""Prints the benchmark figures as Markdown tables, one row per kernel, layout and kind of rows.

  table.py NATIVE.json [WASM.json]

NATIVE.json is pallemo_bench's Google Benchmark JSON: pixels per second of the path the exports
take and its ratios to the scalar kernel, to memcpy of the same bytes and to libyuv's nearest
function; the 128-bit path against AVX2. WASM.json, from wasm_bench.mjs in the same format, adds
a table of pallemo.wasm against pallemo-scalar.wasm and against the native 128-bit path."""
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


def native_table(rate, data):
    ctx = data["context"]
    cpu = ctx.get("cpu_model") or f'{ctx.get("num_cpus")} CPUs at {ctx.get("mhz_per_cpu")} MHz'
    reps = ctx.get("repetitions") or next((b.get("repetitions") for b in data["benchmarks"]), 1)
    print(f"pallemo_bench on {cpu}, one core; G pixels/s (median of {reps} runs), ratios measured in the same run\n")
    keys = sorted({k[:3] + (k[4],) for k in rate if k[5] == "dispatch"}, key=kernel_order)
    rows = []
    for op, func, layout, kind in keys:
        row = lambda size, v: rate.get((op, func, layout, size, kind, v))
        fast, big = row("1920", "dispatch"), row("4M", "dispatch")
        yuv = next(((k[5][7:], v) for k, v in rate.items()
                    if k[:5] == (op, func, layout, "1920", kind) and k[5].startswith("libyuv_")), None)
        rows.append([f"{op} {func}", layout, kind, gpx(fast), ratio(fast, row("1920", "c")),
                     ratio(native_128(rate, (op, func, layout, kind)), row("1920", "avx2")),
                     f"{ratio(fast, yuv[1])} {yuv[0]}" if yuv else "-",
                     gpx(big), ratio(big, row("4M", "c")), pct(big, row("4M", "memcpy"))])
    print(markdown(["kernel", "layout", "rows", "1920 px", "vs c", "128-bit / AVX2", "vs libyuv", "4M px", "vs c",
                    "of memcpy"], rows))


def wasm_table(rate, wasm, data):
    print(f"\n{data['context']['engine']}, one core, 1920 px; G pixels/s (median of "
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
    rate, data = load(args[0])
    native_table(rate, data)
    if len(args) > 1:
        wasm, wasm_data = load(args[1])
        wasm_table(rate, wasm, wasm_data)


if __name__ == "__main__":
    main(sys.argv[1:])
