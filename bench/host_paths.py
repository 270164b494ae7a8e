#!/usr/bin/env python3
"""Two builds of pallemo_host_paths (bench/host_paths.cpp) run in turn on one core, and a table of
their times: path, the first build's median, the second's, their ratio and each side's spread.

    bench/host_paths.py --before OLD/bin/pallemo_host_paths --after build/default/bin/pallemo_host_paths \
        --module build/default/bin/pallemo.so [--runs 12] [--rounds 15] [--cpu 2] [--filter gimp2]

Both builds load the same module, so that only the kit's part differs. The order of the two
alternates from run to run, and every run interleaves the paths round by round, so that a change
of the processor's clock falls on both sides alike. The builds must agree on every path's result
(the hash each prints), else the table would compare different work. A side's spread is the range
from the 10th to the 90th percentile of its rounds, as a share of its median; the ratio's is that
of the ratios of the two sides' medians in each pair of runs made one after the other.
"""
import argparse
import statistics
import subprocess
import sys


def run(binary, module, rounds, cpu, path_filter):
    command = ["taskset", "-c", str(cpu), binary, module, str(rounds)] + ([path_filter] if path_filter else [])
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    hashes, times = {}, {}
    for line in out.splitlines():
        fields = line.split("\t")
        if fields[0] == "hash":
            hashes[fields[1]] = fields[2]
        elif fields[0] == "time":
            times.setdefault(fields[1], []).append(float(fields[3]))
    return hashes, times


def percentile(values, share):
    ordered = sorted(values)
    at = share * (len(ordered) - 1)
    low = int(at)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (at - low)


def spread(values):
    return (percentile(values, 0.9) - percentile(values, 0.1)) / statistics.median(values)


def shown(ns):
    return "%.2f ms" % (ns / 1e6) if ns >= 1e6 else "%.2f us" % (ns / 1e3)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--runs", type=int, default=12)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--cpu", type=int, default=2)
    parser.add_argument("--filter", default="")
    args = parser.parse_args()
    sides = {"before": args.before, "after": args.after}
    times = {side: {} for side in sides}
    ratios = {}
    hashes = {}
    for r in range(args.runs):
        medians = {}
        for side in (("before", "after") if r % 2 == 0 else ("after", "before")):
            h, t = run(sides[side], args.module, args.rounds, args.cpu, args.filter)
            hashes.setdefault(side, h)
            for path, values in t.items():
                times[side].setdefault(path, []).extend(values)
                medians.setdefault(path, {})[side] = statistics.median(values)
        for path, m in medians.items():
            ratios.setdefault(path, []).append(m["after"] / m["before"])
    if hashes["before"] != hashes["after"]:
        wrong = sorted(p for p in hashes["before"] if hashes["before"][p] != hashes["after"].get(p))
        sys.exit("the builds' results differ: " + ", ".join(wrong))
    print("| path | before | after | after / before | ratio's spread | spread before | spread after |")
    print("|---|---|---|---|---|---|---|")
    for path, before in times["before"].items():
        after = times["after"][path]
        b, a = statistics.median(before), statistics.median(after)
        r = ratios[path]
        print("| %s | %s | %s | %.2f | %.2f-%.2f | %.0f%% | %.0f%% |" % (
            path, shown(b), shown(a), a / b, percentile(r, 0.1), percentile(r, 0.9), 100 * spread(before),
            100 * spread(after)))


if __name__ == "__main__":
    main()
