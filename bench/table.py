#!/usr/bin/env python3
"""Prints Google Benchmark JSON from pallemo_bench as a table: one row per kernel, layout and kind
of rows, with pixels per second of the path the exports take and its ratios to the scalar kernel,
to memcpy of the same bytes and to libyuv's nearest function; the 128-bit path against AVX2."""
import json
import sys


def main(path):
    with open(path) as f:
        data = json.load(f)
    rate = {}
    for b in data["benchmarks"]:
        # With repetitions, only the medians count.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        op, func, layout, size, rows, variant = b["run_name"].split("/")[:6]
        rate[(op, func, layout, size, rows, variant)] = b["items_per_second"]
    ctx = data["context"]
    cpu = ctx.get("cpu_model") or f'{ctx.get("num_cpus")} CPUs at {ctx.get("mhz_per_cpu")} MHz'
    reps = ctx.get("repetitions") or next((b.get("repetitions") for b in data["benchmarks"]), 1)
    print(f"pallemo_bench on {cpu}, one core; G pixels/s (median of {reps} runs), ratios measured in the same run\n")

    def g(x):
        return f"{x / 1e9:.2f}" if x else "-"

    def ratio(a, b):
        return f"{a / b:.1f}x" if a and b else "-"

    keys = sorted({k[:3] + (k[4],) for k in rate}, key=lambda k: (k[0], k[1], order(k[2]), k[3]))
    print("| kernel | layout | rows | 1920 px | vs c | 128-bit / AVX2 | vs libyuv | 4M px | vs c | of memcpy |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for op, func, layout, rows in keys:
        row = lambda size, v: rate.get((op, func, layout, size, rows, v))
        fast = row("1920", "dispatch")
        narrow = row("1920", "ssse3") or row("1920", "sse2")
        libyuv = next((v for k, v in rate.items()
                       if k[:5] == (op, func, layout, "1920", rows) and k[5].startswith("libyuv_")), None)
        yuv_name = next((k[5][7:] for k in rate
                         if k[:5] == (op, func, layout, "1920", rows) and k[5].startswith("libyuv_")), "")
        big = row("4M", "dispatch")
        print(f"| {op} {func} | {layout} | {rows} | {g(fast)} | {ratio(fast, row('1920', 'c'))} "
              f"| {ratio(narrow, row('1920', 'avx2'))} "
              f"| {ratio(fast, libyuv) + (' ' + yuv_name if libyuv else '')} "
              f"| {g(big)} | {ratio(big, row('4M', 'c'))} "
              f"| {pct(big, row('4M', 'memcpy'))} |")


def order(layout):
    return ["mono", "monoa", "bgr", "bgra", "bgrx"].index(layout) if layout in ("mono", "monoa", "bgr", "bgra", "bgrx") else 9


def pct(a, b):
    return f"{100 * a / b:.0f}%" if a and b else "-"


if __name__ == "__main__":
    main(sys.argv[1])
