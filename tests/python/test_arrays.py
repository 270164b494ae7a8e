"""The package on arrays as numpy holds them: views of every kind of stride (crops, steps, negative
strides, channel slices, transposed and Fortran-ordered arrays) against the same pixels copied
into plain arrays; `out` in place and over memory the lower image shares; every refused argument,
with nothing written; the same bytes on one thread and on many, with the GIL released meanwhile;
the catalogue, and the module found by the kit's rule and refused with its messages."""
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from PIL import Image

import pallemo
from conftest import BUILD, picture


def both(a):
    """The array as it is, and its pixels copied into a plain C-ordered one."""
    return a, np.ascontiguousarray(a)


VIEWS = {
    "crop": lambda big: big[7:47, 5:66],
    "every other column, bottom up": lambda big: big[46:6:-1, 1:123:2],
    "mirrored": lambda big: big[7:47, 65:4:-1],
    "transposed": lambda big: big[5:66, 7:47].swapaxes(0, 1),
    "fortran": lambda big: np.asfortranarray(big[7:47, 5:66]),
}


@pytest.mark.parametrize("upper_view", VIEWS)
@pytest.mark.parametrize("lower_view", VIEWS)
@pytest.mark.parametrize("command", ("blend", "merge"))
def test_views_of_any_strides_give_what_their_copies_give(rng, upper_view, lower_view, command):
    upper_big, lower_big = picture(rng, 60, 130, 4), picture(rng, 60, 130, 4)
    upper, upper_copy = both(VIEWS[upper_view](upper_big))
    lower, lower_copy = both(VIEWS[lower_view](lower_big))
    f = pallemo.blend if command == "blend" else pallemo.merge
    for (u, l), (uc, lc) in (((upper, lower), (upper_copy, lower_copy)),
                             # a channel slice: colour without the alpha, 4 bytes a pixel
                             ((upper[..., :3], lower), (upper_copy[..., :3].copy(), lower_copy)),
                             # the colour samples reversed in place: blue-green-red read as red-green-blue
                             ((upper[..., 2::-1], lower[..., :3]), (upper_copy[..., 2::-1].copy(), lower_copy[..., :3].copy())),
                             # grey channel slices
                             ((upper[..., 1], lower[..., ::3]), (upper_copy[..., 1].copy(), lower_copy[..., ::3].copy()))):
        args = (l, u) if command == "blend" else (u, l)
        copies = (lc, uc) if command == "blend" else (uc, lc)
        want = f(*copies, "gray", x=-9, y=4, opacity=70)
        np.testing.assert_array_equal(f(*args, "gray", x=-9, y=4, opacity=70), want)
        # Into an out array that is itself a strided view.
        out = np.zeros((want.shape[1], want.shape[0]) + want.shape[2:], np.uint8).swapaxes(0, 1)
        assert f(*args, "gray", x=-9, y=4, opacity=70, out=out) is out
        np.testing.assert_array_equal(out, want)
    # Inputs are only read.
    np.testing.assert_array_equal(upper, upper_copy)
    np.testing.assert_array_equal(lower, lower_copy)


def test_a_layer_of_one_pixel_spread_by_stride_zero(rng):
    canvas = picture(rng, 50, 70, 3)
    pixel = np.array([[[200, 10, 60, 150]]], np.uint8)
    spread = np.broadcast_to(pixel, (30, 40, 4))
    np.testing.assert_array_equal(pallemo.blend(canvas, spread, x=11, y=-3),
                                  pallemo.blend(canvas, np.ascontiguousarray(spread), x=11, y=-3))


@pytest.mark.parametrize("command", ("blend", "merge"))
def test_out_in_place_over_the_lower_image(rng, command):
    lower = picture(rng, 40, 50, 4)
    upper = picture(rng, 30, 35, 4)
    f = pallemo.blend if command == "blend" else pallemo.merge
    call = (lambda **kw: f(lower, upper, "gray", x=5, y=-2, **kw)) if command == "blend" else \
        (lambda **kw: f(upper, lower, "gray", x=5, y=-2, **kw))
    want = call()
    assert call(out=lower) is lower
    np.testing.assert_array_equal(lower, want)
    # A view of the lower image composites in place too.
    lower2 = picture(rng, 40, 50, 4)
    view = lower2[:, ::-1]
    want = f(view, upper, "niti") if command == "blend" else f(upper, view, "niti")
    got = f(view, upper, "niti", out=view) if command == "blend" else f(upper, view, "niti", out=view)
    assert got is view
    np.testing.assert_array_equal(view, want)


def test_out_over_memory_the_lower_image_shares_is_composited_from_a_copy(rng):
    # out one row below the lower image in the same memory: each row written would be read next.
    memory = picture(rng, 41, 50, 4)
    lower, out = memory[:40], memory[1:]
    upper = picture(rng, 40, 50, 4)
    want = pallemo.merge(upper, lower.copy(), "gray", opacity=50)
    pallemo.merge(upper, lower, "gray", opacity=50, out=out)
    np.testing.assert_array_equal(out, want)


def test_pillow_in_pillow_out(rng):
    canvas, layer = Image.fromarray(picture(rng, 20, 30, 3)), picture(rng, 10, 10, 4)
    result = pallemo.blend(canvas, layer, x=3)
    assert isinstance(result, Image.Image) and result.mode == "RGB" and result.size == (30, 20)
    result = pallemo.merge(Image.fromarray(layer), np.asarray(canvas), x=3)
    assert isinstance(result, Image.Image) and result.mode == "RGBA"
    # Into an array, which is what comes back.
    out = np.zeros((20, 30, 3), np.uint8)
    assert pallemo.blend(canvas, layer, x=3, out=out) is out
    grey = pallemo.merge(Image.fromarray(picture(rng, 5, 5, 1)), Image.fromarray(picture(rng, 8, 9, 2)))
    assert grey.mode == "LA" and grey.size == (9, 8)


def test_functions():
    assert pallemo.functions() == [(0, "niti", "二値化（修正版）", "binarization (revised version)"),
                                   (1, "gray", "グレースケール化", "conversion to greyscale")]
    assert pallemo.functions()[1].key == "gray"


def errors(rng):
    """(what, call, exception, words of its message): every argument refused, the canvas and out
    filled beforehand so that the test can tell they were not written."""
    canvas, layer = picture(rng, 8, 9, 3), picture(rng, 5, 6, 4)
    out = np.zeros((8, 9, 3), np.uint8)
    big = picture(rng, 8, 18, 4)
    readonly = out.copy()
    readonly.flags.writeable = False
    wide = np.broadcast_to(np.zeros((1, 1, 3), np.uint8), (1, (1 << 32) + 1, 3))
    palette = Image.fromarray(picture(rng, 5, 6, 3)).convert("P")
    rgb = lambda **kw: pallemo.blend(canvas, layer, **kw)
    return [
        ("float canvas", lambda: pallemo.blend(canvas.astype(float), layer), TypeError, "canvas has dtype float64"),
        ("int16 layer", lambda: pallemo.blend(canvas, layer.astype(np.int16)), TypeError, "layer has dtype int16"),
        ("bool upper", lambda: pallemo.merge(layer > 0, canvas), TypeError, "upper has dtype bool"),
        ("1-d", lambda: pallemo.blend(canvas.ravel(), layer), ValueError, "canvas has shape (216,)"),
        ("one channel", lambda: pallemo.blend(canvas, layer[..., :1]), ValueError, "layer has shape (5, 6, 1)"),
        ("five channels", lambda: pallemo.blend(canvas, np.zeros((5, 6, 5), np.uint8)), ValueError, "(H, W, 4)"),
        ("4-d", lambda: pallemo.merge(layer[None], canvas), ValueError, "upper has shape (1, 5, 6, 4)"),
        ("no rows", lambda: pallemo.blend(canvas[:0], layer), ValueError, "its height must be from 1"),
        ("no columns", lambda: pallemo.blend(canvas, layer[:, :0]), ValueError, "its width must be from 1"),
        ("wider than 2^32", lambda: pallemo.blend(canvas, wide), ValueError, "its width must be from 1 to 4294967296"),
        ("list", lambda: pallemo.blend(canvas.tolist(), layer), TypeError,
         "canvas must be a numpy array, a Pillow image or an xarray DataArray, not list"),
        ("no upper", lambda: pallemo.merge(None, canvas), TypeError, "merge() needs the upper (upper= or layer=)"),
        ("canvas twice", lambda: pallemo.blend(canvas, layer, lower=canvas), TypeError,
         "blend() takes the canvas as canvas= or as lower=, not both"),
        ("masked layer", lambda: pallemo.blend(canvas, np.ma.masked_array(layer, layer == 0)), TypeError,
         "layer is a masked array, whose mask pallemo does not read"),
        ("masked canvas", lambda: pallemo.blend(np.ma.masked_array(canvas), layer), TypeError,
         "canvas is a masked array"),
        ("masked out", lambda: rgb(out=np.ma.masked_array(out)), TypeError, "out is a masked array"),
        ("palette image", lambda: pallemo.blend(canvas, palette), ValueError, "layer is a Pillow image of mode 'P'"),
        ("16-bit image", lambda: pallemo.merge(Image.new("I;16", (3, 3)), canvas), ValueError,
         "mode 'I;16'; pallemo takes modes L, LA, RGB and RGBA (convert it to 8 bits keeping its range first, "
         "e.g. Image.fromarray((np.asarray(image) >> 8).astype(np.uint8))"),
        ("unknown key", lambda: rgb(func="nope"), ValueError, "unknown blend function 'nope' (known: niti, gray)"),
        ("unknown index", lambda: rgb(func=2), ValueError, "unknown blend function 2"),
        ("negative index", lambda: rgb(func=-1), ValueError, "unknown blend function -1"),
        ("func of a float", lambda: rgb(func=1.0), TypeError, "func must be a key (str) or an index (int), not float"),
        ("func of a bool", lambda: rgb(func=True), TypeError, "func must be a key (str) or an index (int), not bool"),
        ("func of a numpy bool", lambda: rgb(func=np.True_), TypeError, "an index (int), not bool_"),
        ("func beyond 64 bits", lambda: rgb(func=1 << 64), ValueError, "unknown blend function 18446744073709551616"),
        ("unknown numpy index", lambda: rgb(func=np.uint8(2)), ValueError, "unknown blend function 2 "),
        ("opacity below", lambda: rgb(opacity=-0.5), ValueError, "opacity must be from 0 to 100, not -0.5"),
        ("opacity above", lambda: rgb(opacity=100.01), ValueError, "not 100.01"),
        ("opacity nan", lambda: rgb(opacity=float("nan")), ValueError, "not nan"),
        ("opacity text", lambda: rgb(opacity="50"), TypeError, "opacity must be a number from 0 to 100, not str"),
        ("opacity a bool", lambda: rgb(opacity=True), TypeError, "opacity must be a number from 0 to 100, not bool"),
        ("opacity a fraction", lambda: rgb(opacity=0.5), ValueError, "opacity is in percent (0-100): did you mean 50?"),
        ("opacity a numpy fraction", lambda: rgb(opacity=np.float32(0.25)), ValueError, "did you mean 25?"),
        ("opacity beyond floats", lambda: rgb(opacity=10 ** 400), ValueError,
         "opacity must be from 0 to 100, not 1000"),
        ("opacity of 5000 digits", lambda: rgb(opacity=10 ** 5000), ValueError, "not an integer of 16610 bits"),
        ("x float", lambda: rgb(x=1.5), TypeError, "x must be an integer, not float"),
        ("x a bool", lambda: rgb(x=True), TypeError, "x must be an integer, not bool"),
        ("y a numpy bool", lambda: rgb(y=np.False_), TypeError, "y must be an integer, not bool_"),
        ("y beyond 64 bits", lambda: rgb(y=1 << 63), ValueError, "y is out of range"),
        ("order", lambda: rgb(order="RGB"), ValueError, "order must be 'rgb' or 'bgr', not 'RGB'"),
        ("bgr Pillow", lambda: pallemo.blend(Image.fromarray(canvas), layer, order="bgr"), ValueError, "order='bgr' is for arrays"),
        ("no threads", lambda: rgb(threads=0), ValueError, "threads must be at least 1, not 0"),
        ("threads float", lambda: rgb(threads=2.0), TypeError, "threads must be an integer or None, not float"),
        ("threads a bool", lambda: rgb(threads=True), TypeError, "threads must be an integer or None, not bool"),
        ("threads beyond any machine", lambda: rgb(threads=2 ** 70), ValueError,
         "threads must be at most 1024, not 1180591620717411303424"),
        ("out float", lambda: rgb(out=out.astype(np.float32)), TypeError, "out has dtype float32"),
        ("out shape", lambda: rgb(out=np.zeros((8, 9, 4), np.uint8)), ValueError, "out has shape (8, 9, 4), but the result's is (8, 9, 3)"),
        ("out list", lambda: rgb(out=[]), TypeError, "out must be a numpy array, not list"),
        ("out read-only", lambda: rgb(out=readonly), ValueError, "out is read-only"),
        ("out is the layer", lambda: pallemo.blend(big[:, :9, :3], big[:5, 9:15], out=big[:, :9, :3]), None, None),
        ("out over the layer", lambda: pallemo.blend(canvas, big, out=big[:, 1:10, :3]), ValueError,
         "out shares memory with the layer"),
        ("merge out over an opaque lower", lambda: pallemo.merge(layer, canvas, out=canvas), ValueError,
         "out has shape (8, 9, 3), but the result's is (8, 9, 4)"),
    ], (canvas, layer, out, big)


def test_every_refused_argument_says_what_and_writes_nothing(rng):
    cases, arrays = errors(rng)
    before = [a.copy() for a in arrays]
    for what, call, exception, words in cases:
        if exception is None:
            # out beside the layer in the same memory, sharing none of it: taken.
            call()
            before[3] = arrays[3].copy()
            continue
        with pytest.raises(exception) as raised:
            call()
        assert words in str(raised.value), what
        for a, b in zip(arrays, before):
            np.testing.assert_array_equal(a, b, err_msg=what)


def test_one_thread_and_many_give_the_same_bytes(rng):
    canvas, layer = picture(rng, 700, 1100, 3), picture(rng, 650, 1000, 4)
    for f, args in ((pallemo.blend, (canvas, layer)), (pallemo.merge, (layer, canvas))):
        one = f(*args, "gray", x=77, y=-31, opacity=80, threads=1)
        for threads in (2, 7, None):
            np.testing.assert_array_equal(f(*args, "gray", x=77, y=-31, opacity=80, threads=threads), one)


def test_calls_from_several_threads_at_once(rng):
    # Each call wants the pool; those that find it taken run on their own thread: the same bytes.
    pairs = [(picture(rng, 300, 400, 3), picture(rng, 280, 390, 4)) for _ in range(4)]
    want = [pallemo.blend(c, l, "gray", x=3, threads=1) for c, l in pairs]
    got = [None] * len(pairs)

    def run(k):
        for _ in range(5):
            got[k] = pallemo.blend(*pairs[k], "gray", x=3, threads=4)

    workers = [threading.Thread(target=run, args=(k,)) for k in range(len(pairs))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_a_forked_child_composites_on_threads_of_its_own(rng):
    # The parent's pool has threads; the child has none of them and must start its own.
    canvas, layer = picture(rng, 600, 700, 3), picture(rng, 600, 700, 4)
    want = pallemo.blend(canvas, layer, "gray", threads=4)
    pid = os.fork()
    if pid == 0:
        signal.alarm(30)  # a child left waiting for threads it does not have ends, and fails
        try:
            same = np.array_equal(pallemo.blend(canvas, layer, "gray", threads=4), want)
        finally:
            os._exit(0 if same else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_the_gil_is_released_while_compositing(rng):
    canvas, layer = picture(rng, 3000, 3000, 3), picture(rng, 3000, 3000, 4)
    span = {}

    def composite():
        span["start"] = time.perf_counter()
        pallemo.blend(canvas, layer, threads=1)
        span["end"] = time.perf_counter()

    ticks = []
    worker = threading.Thread(target=composite)
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
    worker.join()
    # Python ran in this thread all through the call, not only at its ends.
    start, end = span["start"], span["end"]
    middle = [t for t in ticks if start + 0.2 * (end - start) < t < end - 0.2 * (end - start)]
    assert len(middle) > 100, (len(middle), end - start)


def run_python(code, **env):
    """Python code in a process of its own, with the environment given; its exit status and output."""
    environment = dict(os.environ, **env)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=environment)
    return done.returncode, done.stdout + done.stderr


@pytest.mark.skipif(not BUILD, reason="PALLEMO_BUILD_DIR does not name the build folder (run through ctest)")
def test_the_module_found_by_the_kits_rule_and_refused_with_its_messages(tmp_path):
    bin_dir = os.environ["PALLEMO_MODULE_DIR"]
    show = "import pallemo\ntry:\n    print(pallemo.functions())\nexcept OSError as e:\n    print('OSError:', e)"
    # $PALLEMO_MODULE is honoured: a copy of the module elsewhere, and files that are no module.
    module = tmp_path / "copy.so"
    shutil.copyfile(os.path.join(bin_dir, "pallemo.so"), module)
    status, output = run_python(show, PALLEMO_MODULE=str(module))
    assert "'gray'" in output, output
    truncated = tmp_path / "truncated.so"
    truncated.write_bytes(module.read_bytes()[:4096])
    checks = [
        (str(tmp_path / "missing.so"), f"OSError: cannot use module {tmp_path / 'missing.so'}"),
        (str(truncated), "truncated or damaged module"),
        (os.path.join(bin_dir, "odd_huge_count.so"), "claims 2147483647 blend functions"),
    ]
    for path, says in checks:
        status, output = run_python(show, PALLEMO_MODULE=path)
        assert says in output, (path, output)
    # A key with terminal controls comes escaped.
    status, output = run_python(show, PALLEMO_MODULE=os.path.join(bin_dir, "odd_terminal_key.so"))
    assert "\x1b" not in output and "\\\\x1B" in output, output
