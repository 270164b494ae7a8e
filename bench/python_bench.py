"""The Python package's benchmark (scripts/bench-python), printed as Markdown tables:

- 10 megapixels, blend gray (RGBA layer over an RGB canvas) and merge gray (RGBA over RGBA), on
  photo-like and random pixels: against an exact vectorised numpy expression of the same formula
  (checked to give the same bytes) on one thread, and against OpenCV's nearest chain (cvtColor to
  grey, then weighting by alpha: other bytes, its cost only) on one thread and on every core;
- the same pixels red-first and blue-first, calls in turn (what the colour order costs; this
  table alone with --order-only);
- the whole call on a 64 x 64 image, and on a 1 x 1 one (what the call costs beside its pixels);
- Dask: one gigapixel zarr-to-zarr merge on a LocalCluster of 1, 2 and 4 worker processes, its
  time and each worker's peak memory (--dask-side sets the side, --skip-dask leaves it out).

Each figure is the best of several runs. Run alone: other work on the machine moves them.
"""
import argparse
import os
import resource
import shutil
import sys
import time
import timeit

import numpy as np

import pallemo

H, W = 2500, 4000  # 10 megapixels


def best(f, runs=7):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def photo(seed, height, width, samples, y0=0, x0=0):
    """Smooth colours with a little noise, and an alpha in long mostly clear and mostly opaque
    runs: what pictures hold."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[y0:y0 + height, x0:x0 + width].astype(np.float32)
    r = 127 + 120 * np.sin(xx / 301 + seed)
    g = 127 + 120 * np.sin(yy / 217 - seed)
    b = 127 + 120 * np.sin((xx + yy) / 503)
    planes = [r, g, b][:3 if samples >= 3 else 1]
    if samples in (2, 4):
        planes.append(np.clip(np.sin(xx / 97 + yy / 131 + seed) * 600 + 128, 0, 255))
    a = np.stack(planes, axis=-1) + rng.integers(0, 12, (height, width, len(planes)))
    return np.clip(a, 0, 255).astype(np.uint8)


def random_pixels(seed, height, width, samples):
    return np.random.default_rng(seed).integers(0, 256, (height, width, samples), dtype=np.uint8)


# The module's formulas written out in numpy, exactly: every division truncates, widened first.
def numpy_blend_gray(canvas, layer):
    r, g, b, a = (layer[..., k].astype(np.uint16) for k in range(4))
    lum = (29 * b + 150 * g + 77 * r) >> 8
    mixed = (a[..., None] * lum[..., None] + canvas.astype(np.uint16) * (255 - a)[..., None]) // 255
    return mixed.astype(np.uint8)


def numpy_merge_gray(upper, lower):
    r, g, b, sa = (upper[..., k].astype(np.uint32) for k in range(4))
    da = lower[..., 3].astype(np.uint32)
    lum = (29 * b + 150 * g + 77 * r) >> 8
    ao = ((da + sa) * 255 - da * sa) // 255
    x = lower[..., :3].astype(np.uint32)
    mixed = (lum * sa)[..., None] + (x * (da * (255 - sa))[..., None]) // 255
    c = np.minimum(mixed // np.maximum(ao, 1)[..., None], 255)
    out = np.empty_like(lower)
    clear_upper, clear_lower = (sa == 0)[..., None], (da == 0)[..., None]
    out[..., :3] = np.where(clear_upper, x, np.where(clear_lower, lum[..., None], c))
    out[..., 3] = np.where(sa == 0, da, ao)
    return out


def opencv_blend_chain(cv2, canvas, layer):
    grey = cv2.cvtColor(layer, cv2.COLOR_BGRA2GRAY)
    alpha = cv2.extractChannel(layer, 3)
    grey3, alpha3 = cv2.merge([grey, grey, grey]), cv2.merge([alpha, alpha, alpha])
    return cv2.add(cv2.multiply(grey3, alpha3, scale=1 / 255),
                   cv2.multiply(canvas, cv2.bitwise_not(alpha3), scale=1 / 255))


def opencv_merge_chain(cv2, upper, lower):
    grey = cv2.cvtColor(upper, cv2.COLOR_BGRA2GRAY)
    sa, da = cv2.extractChannel(upper, 3), cv2.extractChannel(lower, 3)
    ao = cv2.subtract(cv2.add(sa, da), cv2.multiply(sa, da, scale=1 / 255))
    grey3, sa3, da3, ao3 = (cv2.merge([p, p, p]) for p in (grey, sa, da, ao))
    below = cv2.multiply(cv2.multiply(cv2.cvtColor(lower, cv2.COLOR_BGRA2BGR), da3, scale=1 / 255),
                         cv2.bitwise_not(sa3), scale=1 / 255)
    colour = cv2.divide(cv2.add(cv2.multiply(grey3, sa3, scale=1 / 255), below), ao3, scale=255)
    return cv2.merge(list(cv2.split(colour)) + [ao])


def table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(str(v) for v in row) + " |")
    print()


def in_memory(cores):
    try:
        import cv2
    except ImportError:
        cv2 = None
    print(f"## 10 megapixels ({W} x {H}), best of 7; {cores} cores\n")
    rows_numpy, rows_cv = [], []
    for content in ("photo", "random"):
        make = photo if content == "photo" else random_pixels
        canvas, layer, lower = make(1, H, W, 3), make(2, H, W, 4), make(3, H, W, 4)
        out3, out4 = np.empty_like(canvas), np.empty_like(lower)
        for name, f, numpy_f, args, out in (("blend gray", pallemo.blend, numpy_blend_gray, (canvas, layer), out3),
                                            ("merge gray", pallemo.merge, numpy_merge_gray, (layer, lower), out4)):
            exact = numpy_f(*args)
            assert np.array_equal(f(*args, "gray"), exact), f"{name}: numpy's expression gives other bytes"
            t_numpy = best(lambda: numpy_f(*args), runs=3)
            t_one = best(lambda: f(*args, "gray", threads=1))
            t_one_out = best(lambda: f(*args, "gray", threads=1, out=out))
            t_all = best(lambda: f(*args, "gray"))
            t_all_out = best(lambda: f(*args, "gray", out=out))
            rows_numpy.append((name, content, "%.1f" % (t_numpy * 1e3), "%.1f" % (t_one * 1e3),
                               "%.1f" % (t_one_out * 1e3), "%.0fx" % (t_numpy / t_one), "%.1f" % (t_all * 1e3),
                               "%.1f" % (t_all_out * 1e3)))
            if cv2 is not None:
                bgr = tuple(np.ascontiguousarray(a[..., [2, 1, 0, 3][:a.shape[2]]]) for a in args)
                chain = opencv_blend_chain if name.startswith("blend") else opencv_merge_chain
                timings = []
                for threads in (1, cores):
                    cv2.setNumThreads(threads)
                    t_cv = best(lambda: chain(cv2, *bgr))
                    t_p = best(lambda: f(*bgr, "gray", order="bgr", threads=threads))
                    timings += ["%.1f" % (t_cv * 1e3), "%.1f" % (t_p * 1e3), "%.1fx" % (t_cv / t_p)]
                rows_cv.append((name, content, *timings))
    table(("call", "pixels", "numpy ms", "pallemo 1 thread ms", "… into out", "vs numpy", "pallemo all cores ms",
           "… into out"), rows_numpy)
    if rows_cv:
        table(("call", "pixels", "OpenCV chain 1 thread ms", "pallemo 1 thread ms", "speed-up",
               f"OpenCV chain {cores} threads ms", f"pallemo {cores} threads ms", "speed-up"), rows_cv)
    else:
        print("OpenCV (python3-opencv) is not installed: its chain is left out\n")

    order_speeds()

    rows = []
    for side in (64, 1):
        canvas, layer = photo(4, side, side, 3), photo(5, side, side, 4)
        out = np.empty_like(canvas)
        n = 20000
        for what, call in (("new array", lambda: pallemo.blend(canvas, layer, "gray")),
                           ("into out", lambda: pallemo.blend(canvas, layer, "gray", out=out)),
                           ("Pillow", None)):
            if call is None:
                from PIL import Image
                c, l = Image.fromarray(canvas), Image.fromarray(layer)
                call = lambda: pallemo.blend(c, l, "gray")  # noqa: E731
            t = min(timeit.repeat(call, number=n, repeat=5)) / n
            rows.append((f"{side} x {side}", what, "%.2f" % (t * 1e6)))
    print("## One blend gray call (an RGBA layer over an RGB canvas), best of 5 x 20000\n")
    table(("image", "result", "µs a call"), rows)


def order_speeds(runs=15):
    """Red-first arrays against blue-first ones of the same pixels, one call of each in turn (so
    that whatever else the machine does weighs on both alike), best of `runs`: on one thread and on
    the default threads, with 4-byte and 3-byte upper pixels (blend: over an RGB canvas; merge: over
    a lower image of the same samples)."""
    print(f"## Colour order: the same pixels red-first and blue-first, best of {runs}, calls in turn\n")
    rows = []
    for content in ("photo", "random"):
        make = photo if content == "photo" else random_pixels
        canvas, layer, lower = make(1, H, W, 3), make(2, H, W, 4), make(3, H, W, 4)
        layer3, lower3 = np.ascontiguousarray(layer[..., :3]), np.ascontiguousarray(lower[..., :3])
        for name, f, args in (("blend gray", pallemo.blend, (canvas, layer)),
                              ("blend gray", pallemo.blend, (canvas, layer3)),
                              ("merge gray", pallemo.merge, (layer, lower)),
                              ("merge gray", pallemo.merge, (layer3, lower3))):
            bgr = tuple(np.ascontiguousarray(a[..., [2, 1, 0, 3][:a.shape[2]]]) for a in args)
            layer_samples = (args[1] if f is pallemo.blend else args[0]).shape[2]
            out = np.empty(f(*args, "gray", threads=1).shape, np.uint8)
            for into in (False, True):
                kw = {"out": out} if into else {}
                cells = []
                for threads in (1, None):
                    times = {"rgb": [], "bgr": []}
                    for _ in range(runs):
                        for order, a in (("rgb", args), ("bgr", bgr)):
                            t0 = time.perf_counter()
                            f(*a, "gray", order=order, threads=threads, **kw)
                            times[order].append(time.perf_counter() - t0)
                    rgb, bgr_t = min(times["rgb"]), min(times["bgr"])
                    cells += ["%.1f" % (rgb * 1e3), "%.1f" % (bgr_t * 1e3), "%.2f" % (rgb / bgr_t)]
                rows.append((name, content, layer_samples, "into out" if into else "new array", *cells))
    table(("call", "pixels", "upper samples", "result", "RGB ms 1 thread", "BGR ms", "RGB / BGR",
           "RGB ms default threads", "BGR ms", "RGB / BGR"), rows)


def make_inputs(folder, side, chunk, client):
    import dask.array as da
    import zarr
    for name, seed, samples in (("lower", 7, 4), ("upper", 8, 4)):
        path = os.path.join(folder, f"{name}.zarr")
        try:
            if zarr.open(path, mode="r").shape == (side, side, samples):
                continue
        except Exception:
            pass
        shutil.rmtree(path, ignore_errors=True)
        blank = da.zeros((side, side, samples), dtype=np.uint8, chunks=(chunk, chunk, samples))
        filled = blank.map_blocks(lambda b, block_info=None: photo(
            seed, b.shape[0], b.shape[1], samples, *block_info[0]["array-location"][0][:1],
            *block_info[0]["array-location"][1][:1]), dtype=np.uint8)
        print(f"writing {path} ...", file=sys.stderr)
        filled.to_zarr(path)


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def current_rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def on_dask(folder, side, chunk):
    import dask.array as da
    from distributed import Client, LocalCluster

    import pallemo.dask
    os.makedirs(folder, exist_ok=True)
    image_mb = side * side * 4 / 2 ** 20
    print(f"## Dask: {side} x {side} RGBA ({side * side / 1e9:.2f} gigapixels, {image_mb:.0f} MB an image) "
          f"zarr to zarr, merge gray at (1000, -700), chunks {chunk} x {chunk} ({chunk * chunk * 4 / 2 ** 20:.0f} MB)\n")
    with LocalCluster(n_workers=4, threads_per_worker=1, dashboard_address=None, silence_logs=40) as cluster, \
            Client(cluster) as client:
        make_inputs(folder, side, chunk, client)
    rows, times = [], {}
    for workers in (1, 2, 4):
        with LocalCluster(n_workers=workers, threads_per_worker=1, dashboard_address=None, silence_logs=40) as cluster, \
                Client(cluster) as client:
            client.run(lambda: __import__("pallemo").functions())  # the module loaded, as after any first task
            start = client.run(current_rss)
            upper = da.from_zarr(os.path.join(folder, "upper.zarr"))
            lower = da.from_zarr(os.path.join(folder, "lower.zarr"))
            out = os.path.join(folder, "result.zarr")
            shutil.rmtree(out, ignore_errors=True)
            t0 = time.perf_counter()
            pallemo.dask.merge(upper, lower, "gray", x=1000, y=-700).to_zarr(out)
            times[workers] = time.perf_counter() - t0
            peaks = client.run(peak_rss)
            mb = lambda b: "%.0f" % (b / 2 ** 20)  # noqa: E731
            rows.append((workers, "%.1f" % times[workers], "%.1fx" % (times[1] / times[workers]),
                         ", ".join(mb(v) for v in start.values()), ", ".join(mb(v) for v in peaks.values())))
    table(("workers", "seconds", "vs 1 worker", "each worker's memory before, MB", "each worker's peak, MB"), rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--skip-dask", action="store_true")
    parser.add_argument("--skip-memory", action="store_true", help="leave out the in-memory figures")
    parser.add_argument("--order-only", action="store_true",
                        help="only the colour-order table (red-first against blue-first arrays)")
    parser.add_argument("--dask-side", type=int, default=32768)
    parser.add_argument("--dask-chunk", type=int, default=2048)
    parser.add_argument("--folder", default="build/default/bench-results/python")
    a = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    if a.order_only:
        order_speeds()
        return
    if not a.skip_memory:
        in_memory(cores)
    if not a.skip_dask:
        on_dask(a.folder, a.dask_side, a.dask_chunk)


if __name__ == "__main__":
    main()
