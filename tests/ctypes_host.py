"""A host that is not ours: Python's ctypes loads the module by path and calls every export.

Results are judged against the formulas written out here in Python. Every check says what it
found and runs under python -O too (no assert statement); the program exits 1 after the first
twenty failures it prints, or at the end if there are fewer.
Usage: ctypes_host.py PATH/TO/pallemo.so
"""
import ctypes
import random
import sys

u8p = ctypes.POINTER(ctypes.c_uint8)


def load(path):
    lib = ctypes.CDLL(path)
    lib.get_blend_func_count.restype = ctypes.c_int32
    lib.get_blend_func_key.restype = ctypes.c_char_p
    lib.get_blend_func_key.argtypes = [ctypes.c_int32]
    lib.get_blend_func_name.restype = ctypes.c_char_p
    lib.get_blend_func_name.argtypes = [ctypes.c_int32]
    lib.blend.restype = None
    lib.blend.argtypes = [u8p, u8p, u8p, ctypes.c_uint32, ctypes.c_int32, ctypes.c_int32,
                          ctypes.c_uint32, ctypes.c_int32]
    lib.merge.restype = None
    lib.merge.argtypes = [u8p, u8p, u8p, u8p, u8p, ctypes.c_uint32, ctypes.c_int32,
                          ctypes.c_int32, ctypes.c_int32, ctypes.c_uint32, ctypes.c_int32]
    return lib


def lum(px):
    return px[0] if len(px) == 1 else (29 * px[0] + 150 * px[1] + 77 * px[2]) // 256


def blend_pixel(func, layer, a, canvas):
    l = lum(layer)
    if func == 0:
        return [0] * len(canvas) if l < a else list(canvas)
    return [(a * l + d * (255 - a)) // 255 for d in canvas]


def merge_pixel(func, upper, a_s, lower, a_d):
    l = lum(upper)
    if func == 0:
        return [0] * len(lower) + [255] if l < a_s else list(lower) + [a_d]
    if a_s == 0:
        return list(lower) + [a_d]
    if len(lower) == 3 and a_d == 0:
        return [l, l, l, a_s]
    a_o = ((a_d + a_s) * 255 - a_d * a_s) // 255
    return [min(255, (l * a_s + (x * a_d * (255 - a_s)) // 255) // a_o) for x in lower] + [a_o]


FAILURES = []


def check(ok, what):
    """Records a failed check with what was found, and stops once there are enough to go on."""
    if ok:
        return
    FAILURES.append(what)
    print("FAILED: " + what, file=sys.stderr)
    if len(FAILURES) >= 20:
        sys.exit("ctypes host: stopped after %d failures" % len(FAILURES))


def expect_equal(got, want, what):
    check(got == want, "%s: got %r, want %r" % (what, got, want))


def buf(values):
    return (ctypes.c_uint8 * max(1, len(values)))(*values)


def main():
    lib = load(sys.argv[1])
    expect_equal(lib.get_blend_func_count(), 2, "get_blend_func_count()")
    expect_equal(lib.get_blend_func_key(0), b"niti", "get_blend_func_key(0)")
    expect_equal(lib.get_blend_func_key(1), b"gray", "get_blend_func_key(1)")
    expect_equal(lib.get_blend_func_key(2), None, "get_blend_func_key(2)")
    expect_equal(lib.get_blend_func_name(0), "二値化（修正版）".encode("cp932"), "get_blend_func_name(0)")
    expect_equal(lib.get_blend_func_name(1), "グレースケール化".encode("cp932"), "get_blend_func_name(1)")
    expect_equal(lib.get_blend_func_name(-1), b"", "get_blend_func_name(-1)")

    rng = random.Random(932)
    edge = [0, 1, 254, 255]
    sample = lambda: rng.choice(edge) if rng.random() < 0.4 else rng.randrange(256)
    checked = 0
    for func in (0, 1):
        for ch in (1, 3):
            for _ in range(150):
                n, step = rng.randrange(1, 12), ch + rng.randrange(0, 3)
                src = [sample() for _ in range(n * step)]
                dst = [sample() for _ in range(n * step)]
                sa = [sample() for _ in range(n)]
                da = [sample() for _ in range(n)]
                canvas = buf(dst)
                lib.blend(canvas, buf(src), buf(sa), step, 1, ch, n, func)
                out = buf([0] * (n * (ch + 1)))
                lib.merge(out, buf(src), buf(dst), buf(sa), buf(da), step, 1, 1, ch, n, func)
                for i in range(n):
                    layer, lower = src[i * step:i * step + ch], dst[i * step:i * step + ch]
                    where = "func %d, channels %d, layer %r" % (func, ch, layer)
                    expect_equal(list(canvas[i * step:i * step + ch]), blend_pixel(func, layer, sa[i], lower),
                                 "blend of %s, alpha %d over %r" % (where, sa[i], lower))
                    expect_equal(list(canvas[i * step + ch:(i + 1) * step]), dst[i * step + ch:(i + 1) * step],
                                 "bytes between canvas pixels after blend of %s" % where)
                    expect_equal(list(out[i * (ch + 1):(i + 1) * (ch + 1)]),
                                 merge_pixel(func, layer, sa[i], lower, da[i]),
                                 "merge of %s, alpha %d, over %r, alpha %d" % (where, sa[i], lower, da[i]))
                    checked += 1
    if FAILURES:
        sys.exit("ctypes host: %d failures" % len(FAILURES))
    print(f"ctypes host: catalogue and {checked} pixels of blend and merge exact")


if __name__ == "__main__":
    main()
