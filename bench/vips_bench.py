"""The libvips module's operation against `vips composite2` and ImageMagick on a JPEG pair, on one
thread and on four: the median wall time, the peak resident memory and the output's size of each,
as a Markdown table (bench/host_bench.py runs and measures). pallemo-host takes rows of its own
where it reads JPEG. With --large, the operation and composite2 once more on a pair of about 62
megapixels, for the memory.

usage: vips_bench.py PICTURES_PROGRAM VIPSHOME HOST WORKDIR [--size WxH] [--rounds N] [--large]
                     [--fresh]
"""
import argparse
import os
import platform
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_bench import cpu_model, measure, pictures  # noqa: E402

THREADS = (1, 4)
QUALITY = 90


def jpeg_pair(program, directory, width, height, fresh):
    """canvas.jpg and layer.jpg (the layer's strokes flattened onto white), drawn once and kept."""
    p = pictures(program, directory, width, height, 1, fresh)
    canvas, layer = os.path.join(directory, "canvas.jpg"), os.path.join(directory, "layer.jpg")
    if fresh or not os.path.exists(layer):
        subprocess.run(["vips", "copy", p["canvas"], "%s[Q=%d]" % (canvas, QUALITY)], check=True)
        subprocess.run(["vips", "flatten", p["layer"], "%s[Q=%d]" % (layer, QUALITY), "--background", "255"],
                       check=True)
    return canvas, layer


def image_magick():
    """ImageMagick's command: magick (7), else convert (6) as Debian installs it."""
    for candidate in ("magick", "/usr/bin/convert"):
        found = shutil.which(candidate)
        if found:
            return found
    return None


def commands(canvas, layer, out, home, host, threads):
    """(name, argv, output) of each command on `threads` threads."""
    vips_env = ["env", "VIPS_CONCURRENCY=%d" % threads, "VIPSHOME=" + home]
    jpeg = "%s[Q=%d]" % (out, QUALITY)
    found = [("vips pallemo_blend --func gray (the libvips module)",
              vips_env + ["vips", "pallemo_blend", canvas, layer, jpeg, "--func", "gray"], out),
             ("vips composite2 ... over", vips_env + ["vips", "composite2", canvas, layer, jpeg, "over"], out)]
    if host:
        found.insert(0, ("pallemo-host blend --func gray",
                         [host, "blend", "--func", "gray", "--threads", str(threads), "--quality", str(QUALITY), canvas,
                          layer, out], out))
    magick = image_magick()
    if magick:
        found.append(("ImageMagick %s -composite" % os.path.basename(magick),
                      ["env", "MAGICK_THREAD_LIMIT=%d" % threads, magick, canvas, layer, "-compose", "over",
                       "-composite", "-quality", str(QUALITY), out], out))
    return found


def reads_jpeg(host, canvas, layer, out):
    """Whether pallemo-host composites JPEG files here."""
    if not host or not os.path.exists(host):
        return False
    done = subprocess.run([host, "blend", "--func", "gray", canvas, layer, out], capture_output=True)
    if os.path.exists(out):
        os.remove(out)
    return done.returncode == 0


def table(rows):
    print("| command | threads | wall time (median) | peak memory | output |")
    print("|---|---|---|---|---|")
    for (name, wall, peak, size), threads in rows:
        print("| %s | %d | %.2f s | %.0f MB | %.1f MB |" % (name, threads, wall, peak * 1.048576, size))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pictures")
    parser.add_argument("vipshome")
    parser.add_argument("host")
    parser.add_argument("workdir")
    parser.add_argument("--size", default="6000x4000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--large", action="store_true", help="also a pair of about 62 megapixels, for the memory")
    parser.add_argument("--fresh", action="store_true", help="draw the pictures anew")
    args = parser.parse_args()
    if not shutil.which("vips"):
        sys.exit("vips not found (libvips-tools)")
    width, height = (int(v) for v in args.size.split("x"))
    canvas, layer = jpeg_pair(args.pictures, os.path.join(args.workdir, "%dx%d" % (width, height)), width, height,
                              args.fresh)
    out = os.path.join(args.workdir, "out.jpg")
    host = args.host if reads_jpeg(args.host, canvas, layer, out) else None

    print("%dx%d JPEG pair (%.1f megapixels, quality %d): a photo-like canvas and a layer of strokes; JPEG out "
          "at quality %d; %d runs each, in turn" % (width, height, width * height / 1e6, QUALITY, QUALITY,
                                                    args.rounds))
    print("machine: %s, %d cores, %s" % (cpu_model(), os.cpu_count(), platform.platform()))
    if not host:
        print("(pallemo-host does not read JPEG here: left out)")
    if not image_magick():
        print("(ImageMagick not installed: imagemagick)")
    print()
    rows = []
    for threads in THREADS:
        rows += [(row, threads) for row in measure(commands(canvas, layer, out, args.vipshome, host, threads),
                                                    args.rounds)]
    table(rows)

    if args.large:
        print()
        big = os.path.join(args.workdir, "large")
        os.makedirs(big, exist_ok=True)
        scaled = []
        for name in (canvas, layer):
            to = os.path.join(big, os.path.basename(name))
            if args.fresh or not os.path.exists(to):
                subprocess.run(["vips", "resize", name, "%s[Q=%d]" % (to, QUALITY), "1.61"], check=True)
            scaled.append(to)
        size = subprocess.run(["vipsheader", "-f", "width", scaled[0]], capture_output=True, text=True).stdout.strip()
        rows_of = subprocess.run(["vipsheader", "-f", "height", scaled[0]], capture_output=True, text=True)
        w, h = int(size), int(rows_of.stdout.strip())
        print("%dx%d JPEG pair (%.1f megapixels), 4 threads:" % (w, h, w * h / 1e6))
        print()
        large = [c for c in commands(scaled[0], scaled[1], out, args.vipshome, None, 4) if c[1][0] == "env"
                 and "vips" in c[1]]
        table([(row, 4) for row in measure(large, 1)])


if __name__ == "__main__":
    main()
