"""pallemo-host against the image tools people use, on the same photo-like pictures.

Runs each command ROUNDS times in turn (all of them once, then again), and prints the median wall
time, the peak resident memory and the output size of each as a Markdown table. Tools that are
not installed are left out, saying so.

usage: host_bench.py HOST PICTURES_PROGRAM RESAVE_PROGRAM WORKDIR [--size WxH] [--rounds N] [--large]
                     [--fresh]
"""
import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time


def run(argv, out):
    """Wall seconds and peak resident KiB of one run; the output file is removed after."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), err))
    size = os.path.getsize(out)
    os.remove(out)
    return wall, usage.ru_maxrss, size


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def pictures(program, directory, width, height, level, fresh=False):
    """The pictures of this size, drawn once and kept for later runs (drawn anew when fresh)."""
    os.makedirs(directory, exist_ok=True)
    stamp = os.path.join(directory, "made")
    if fresh or not os.path.exists(stamp):
        subprocess.run([program, str(width), str(height), directory, str(level)], check=True)
        open(stamp, "w").close()
    return {name: os.path.join(directory, name + ".png") for name in ("canvas", "layer", "lower")}


def measure(commands, rounds):
    results = {name: [] for name, _, _ in commands}
    for _ in range(rounds):
        for name, argv, out in commands:
            results[name].append(run(argv, out))
    rows = []
    for name, _, _ in commands:
        runs = results[name]
        rows.append((name, statistics.median(r[0] for r in runs), max(r[1] for r in runs) / 1024,
                     statistics.median(r[2] for r in runs) / 1e6))
    return rows


def table(rows, reference):
    ref = dict((r[0], r) for r in rows).get(reference)
    print("| command | wall time (median) | peak memory | output |" + (" time, memory vs vips |" if ref else ""))
    print("|---|---|---|---|" + ("---|" if ref else ""))
    for name, wall, peak, size in rows:
        line = "| %s | %.2f s | %.0f MB | %.1f MB |" % (name, wall, peak * 1.048576, size)
        if ref:
            line += " %.2fx, %.2fx |" % (wall / ref[1], peak / ref[2])
        print(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("pictures")
    parser.add_argument("resave")
    parser.add_argument("workdir")
    parser.add_argument("--size", default="4000x2800")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--large", action="store_true",
                        help="also blend 10 and 100 megapixels of one width, for the growth with height")
    parser.add_argument("--fresh", action="store_true",
                        help="draw the pictures anew even where an earlier run left them")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    out = os.path.join(args.workdir, "out.png")
    p = pictures(args.pictures, os.path.join(args.workdir, "%dx%d" % (width, height)), width, height, 6, args.fresh)

    print("%dx%d pictures (%.1f megapixels): RGB canvas, RGBA layer, RGBA lower layer; PNG out at "
          "zlib level 6; %d runs each, in turn" % (width, height, width * height / 1e6, args.rounds))
    print("machine: %s, %d cores, %s" % (cpu_model(), os.cpu_count(), platform.platform()))
    print()
    commands = [
        ("pallemo-host blend --func gray", [args.host, "blend", "--func", "gray", p["canvas"], p["layer"], out], out),
        ("pallemo-host blend --func niti", [args.host, "blend", "--func", "niti", p["canvas"], p["layer"], out], out),
        ("pallemo-host merge --func gray", [args.host, "merge", "--func", "gray", p["layer"], p["lower"], out], out),
    ]
    if shutil.which("vips"):
        commands.append(("vips composite2 ... over", ["vips", "composite2", p["canvas"], p["layer"],
                                                       out + "[compression=6]", "over"], out))
    else:
        print("(vips not installed: libvips-tools)")
    if shutil.which("composite"):
        commands.append(("ImageMagick composite", ["composite", "-quality", "65", p["layer"], p["canvas"], out], out))
    else:
        print("(ImageMagick's composite not installed: imagemagick)")
    table(measure(commands, args.rounds), "vips composite2 ... over")
    # The same pixels as blend gray wrote, written by libpng at its defaults.
    subprocess.run(commands[0][1], check=True)
    again = os.path.join(args.workdir, "libpng.png")
    subprocess.run([args.resave, out, again], check=True)
    print()
    print("blend --func gray's pixels written by libpng at its defaults: %d bytes; by pallemo-host: %d "
          "bytes (%.2f%% of libpng's)" % (os.path.getsize(again), os.path.getsize(out),
                                          100.0 * os.path.getsize(out) / os.path.getsize(again)))
    os.remove(again)
    os.remove(out)

    if args.large:
        print()
        print("blend --func gray, one width, ten times the height (inputs at zlib level 1):")
        print()
        large = []
        for h in (1000, 10000):
            q = pictures(args.pictures, os.path.join(args.workdir, "10000x%d" % h), 10000, h, 1, args.fresh)
            large.append(("pallemo-host blend, 10000x%d (%d MP)" % (h, h // 100),
                          [args.host, "blend", "--func", "gray", q["canvas"], q["layer"], out], out))
        rows = measure(large, args.rounds)
        table(rows, None)
        print()
        print("time per megapixel: %.1f ms at 10 MP, %.1f ms at 100 MP" % (rows[0][1] * 100, rows[1][1] * 10))


if __name__ == "__main__":
    main()
