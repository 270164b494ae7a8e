"""The libvips module through the `vips` command, against pallemo-host byte for byte on PNG files
made with Pillow: every function through blend and merge on every pair of grey, grey-alpha, colour
and colour-alpha pictures, by key and by index; the placements, opacities and rows of the shared
table of cases (tests/hostkit/cases.txt); the images it refuses and why; a picture large enough
for many regions on many threads; a JPEG in and a WebP out; the memory a tall pair takes; and the
install a user makes without root; and the guide's Ruby example."""
import itertools
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import cases
import table_checks
from conftest import MODES, composite, environment, host_result, load, operation, picture, save, vips

FUNCS = ("niti", "gray")


def test_vips_lists_both_operations():
    listed = vips("-l").stdout
    for name, words in (("pallemo_blend", "apply a layer to an opaque canvas"),
                        ("pallemo_merge", "merge two layers with alpha")):
        assert f"({name}), {words} through the pallemo module" in listed, listed
    usage = vips("pallemo_blend", check=False).stdout
    for argument in ("canvas", "layer", "out", "func", "x", "y", "opacity"):
        assert f"   {argument} " in usage, usage
    assert "pallemo_merge upper lower out" in vips("pallemo_merge", check=False).stdout


@pytest.mark.parametrize("command,upper_mode,lower_mode", itertools.product(("blend", "merge"), MODES, MODES))
def test_every_function_and_kind_of_picture_equals_the_host(tmp_path, rng, command, upper_mode, lower_mode):
    upper = picture(rng, 23, 37, MODES[upper_mode])
    lower = picture(rng, 23, 37, MODES[lower_mode])
    for index, func in enumerate(FUNCS):
        want = host_result(tmp_path, command, func, upper, lower)
        got = composite(tmp_path, command, upper, lower, "--func", func)
        assert got[0] == want[0], func
        np.testing.assert_array_equal(got[1], want[1], err_msg=func)
        # The function by its index.
        np.testing.assert_array_equal(composite(tmp_path, command, upper, lower, "--func", index)[1], want[1])


def test_the_default_function_is_gray(tmp_path, rng):
    upper, lower = picture(rng, 5, 9, 4), picture(rng, 5, 9, 3)
    np.testing.assert_array_equal(composite(tmp_path, "blend", upper, lower)[1],
                                  host_result(tmp_path, "blend", "gray", upper, lower)[1])


# Sides the tests can hold (the table's widest images are 2^32 pixels wide: the kit's own tests
# take those), and places an int holds; and places beyond libvips's own largest coordinate.
PLACES = [case for case in cases.of("place")
          if max(int(w) for w in case[0][1:5]) <= 4096 and max(abs(int(w)) for w in case[0][5:7]) < 2**31]
PLACES += [(line.split(), line) for line in ("place 10 10 100 100 -20000000 0 -> none",
                                             "place 10 10 100 100 2147483647 -2147483648 -> none")]


def shown(case):
    return case[1]


@pytest.mark.parametrize("case", PLACES, ids=shown)
@pytest.mark.parametrize("command,upper_mode,lower_mode", [("blend", "RGBA", "RGB"), ("merge", "LA", "L"),
                                                           ("merge", "RGBA", "RGBA")])
def test_placements_of_the_table(tmp_path, rng, case, command, upper_mode, lower_mode):
    uw, uh, lw, lh = (int(w) for w in case[0][1:5])
    table_checks.check_placement(
        case, picture(rng, uh, uw, MODES[upper_mode]), picture(rng, lh, lw, MODES[lower_mode]),
        lambda u, l, x, y: composite(tmp_path, command, u, l, f"--x={x}", f"--y={y}")[1],
        lambda u, l: host_result(tmp_path, command, "gray", u, l)[1])


@pytest.mark.parametrize("case", cases.of("opacity"), ids=shown)
@pytest.mark.parametrize("command", ("blend", "merge"))
def test_opacities_of_the_table(tmp_path, rng, case, command):
    percent, o = case[0][1], int(case[0][2])
    table_checks.check_opacity(o, rng, picture, lambda u, l: composite(tmp_path, command, u, l, "--opacity", percent)[1],
                               lambda u, l: host_result(tmp_path, command, "gray", u, l)[1])


@pytest.mark.parametrize("case", cases.of("row"), ids=shown)
def test_rows_of_the_table(tmp_path, case):
    words = case[0]
    command, func, percent = words[1], words[2], words[3]

    def row(text):
        return np.frombuffer(cases.pixels(text), np.uint8).reshape(1, -1, 4).copy()

    _, got = composite(tmp_path, command, row(words[4]), row(words[5]), "--func", func, "--opacity", percent)
    np.testing.assert_array_equal(got, row(words[7]))


# Images the operations refuse, each by what libvips makes of a colour picture, and the words that
# say why.
REFUSED = [
    ("16-bit", ["cast", "{rgb}", "{out}", "ushort"], "has 16-bit samples (ushort); pallemo composites 8-bit samples"),
    ("float", ["cast", "{rgb}", "{out}", "float"], "has floating-point samples (float)"),
    ("signed", ["cast", "{rgb}", "{out}", "char"], "has signed 8-bit samples (char)"),
    ("five bands", ["bandjoin_const", "{rgb}", "{out}", "1 2"], "has 5 bands; pallemo takes 1 to 4"),
    ("CMYK", ["copy", "{rgba}", "{out}", "--interpretation", "cmyk"], "holds cmyk pixels; pallemo takes grey or RGB"),
    ("HSV", ["sRGB2HSV", "{rgb}", "{out}"], "holds hsv pixels"),
    ("coded", ["Lab2LabQ", "{lab}", "{out}"], "is coded as labq; pallemo takes uncoded 8-bit images"),
]


@pytest.mark.parametrize("what,make,words", REFUSED, ids=[r[0] for r in REFUSED])
@pytest.mark.parametrize("command,role", [("blend", 0), ("blend", 1), ("merge", 0), ("merge", 1)])
def test_images_it_cannot_take_are_refused_in_words(tmp_path, rng, what, make, words, command, role):
    rgb, rgba = save(picture(rng, 6, 8, 3), tmp_path / "rgb.png"), save(picture(rng, 6, 8, 4), tmp_path / "rgba.png")
    lab = tmp_path / "lab.v"
    vips("colourspace", rgb, lab, "lab")
    odd = tmp_path / "odd.v"
    vips(*(a.format(rgb=rgb, rgba=rgba, lab=lab, out=odd) for a in make))
    images = [rgba, rgb]
    images[role] = odd
    out = tmp_path / "out.png"
    done = vips(operation(command), *images, out, check=False)
    assert done.returncode != 0
    name = (("canvas", "layer") if command == "blend" else ("upper", "lower"))[role]
    assert f"{operation(command)}: {name} {words}" in done.stderr, done.stderr
    assert not out.exists()


@pytest.mark.parametrize("options,words", [
    (["--func", "bogus"], "unknown blend function bogus (known: niti, gray)"),
    (["--func", "2"], "unknown blend function 2 (known: niti, gray)"),
    (["--func", "\x1b[31m"], "unknown blend function \\x1B[31m (known"),
    (["--opacity", "101"], "pallemo_blend: opacity must be from 0 to 100, not 101"),
    (["--opacity=-0.5"], "pallemo_blend: opacity must be from 0 to 100, not -0.5"),
])
def test_arguments_it_cannot_take_are_refused(tmp_path, rng, options, words):
    canvas, layer = save(picture(rng, 4, 4, 3), tmp_path / "c.png"), save(picture(rng, 4, 4, 4), tmp_path / "l.png")
    done = vips("pallemo_blend", canvas, layer, tmp_path / "out.png", *options, check=False)
    assert done.returncode != 0
    assert words in done.stderr, done.stderr
    assert not (tmp_path / "out.png").exists()


def test_a_module_that_cannot_be_used_is_named(tmp_path, rng):
    canvas, layer = save(picture(rng, 4, 4, 3), tmp_path / "c.png"), save(picture(rng, 4, 4, 4), tmp_path / "l.png")
    for module, words in ((tmp_path / "missing.so", "cannot open shared object file"),
                          (os.environ["PALLEMO_PARTIAL_MODULE"], "blend")):
        done = vips("pallemo_blend", canvas, layer, tmp_path / "out.png", check=False,
                    env=environment(PALLEMO_MODULE=str(module)))
        assert done.returncode != 0
        assert f"pallemo_blend: cannot use module {module}: " in done.stderr, done.stderr
        assert words in done.stderr, done.stderr


def test_many_regions_on_many_threads_equal_one_thread_and_the_host(tmp_path, rng):
    # Taller and wider than libvips's strips and tiles, the layer placed across the canvas's edges.
    upper, lower = picture(rng, 1100, 700, 4), picture(rng, 1000, 900, 3)
    x, y = -37, 91
    results = []
    for threads in (1, 4):
        out = tmp_path / f"out-{threads}.png"
        vips("pallemo_blend", save(lower, tmp_path / "canvas.png"), save(upper, tmp_path / "layer.png"), out,
             "--func", "gray", f"--x={x}", f"--y={y}", "--opacity", "70",
             env=environment(VIPS_CONCURRENCY=str(threads)))
        results.append(load(out)[1])
    np.testing.assert_array_equal(results[0], results[1])
    # The covered part as pallemo-host makes it, the rest the canvas.
    prescaled = upper.copy()
    prescaled[..., 3] = table_checks.scaled_alpha(prescaled[..., 3], 179)
    _, want = host_result(tmp_path, "blend", "gray", prescaled[:1000 - y, -x:], lower[y:, :700 + x])
    np.testing.assert_array_equal(results[0][y:, :700 + x], want)
    np.testing.assert_array_equal(results[0][:y], lower[:y])
    np.testing.assert_array_equal(results[0][:, 700 + x:], lower[:, 700 + x:])


def test_a_jpeg_canvas_and_a_lossless_webp_result(tmp_path, rng):
    lower, upper = picture(rng, 40, 60, 3), picture(rng, 40, 60, 4)
    Image.fromarray(lower).save(tmp_path / "canvas.jpg", quality=90)
    out = tmp_path / "out.webp"
    vips("pallemo_blend", tmp_path / "canvas.jpg", save(upper, tmp_path / "layer.png"), f"{out}[lossless]")
    # The canvas as libvips decodes it, through pallemo-host.
    decoded = tmp_path / "canvas-decoded.png"
    vips("copy", tmp_path / "canvas.jpg", decoded)
    mode, want = host_result(tmp_path, "blend", "gray", upper, load(decoded)[1])
    got_mode, got = load(out)
    assert (got_mode, mode) == ("RGB", "RGB")
    np.testing.assert_array_equal(got, want)


def peak_kib(*args):
    """The peak memory of `vips ARGS...`, in KiB, measured in a process of its own."""
    measure = ("import resource, subprocess, sys; done = subprocess.run(sys.argv[1:]); "
               "print(done.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    done = subprocess.run([sys.executable, "-c", measure, "vips", *map(str, args)], capture_output=True, text=True,
                          env=environment(VIPS_CONCURRENCY="2"))
    status, peak = done.stdout.split()
    assert status == "0", done.stderr
    return int(peak)


def test_peak_memory_does_not_grow_with_height(tmp_path):
    width, peaks = 2000, []
    for height in (1000, 8000):
        canvas, layer, out = tmp_path / "canvas.png", tmp_path / "layer.png", tmp_path / "out.png"
        vips("xyz", tmp_path / "xyz.v", width, height)
        vips("cast", tmp_path / "xyz.v", canvas, "uchar")
        vips("bandjoin_const", canvas, layer, "128 200")
        peaks.append(peak_kib("pallemo_merge", layer, canvas, f"{out}[compression=1]"))
        assert load(out)[1].shape == (height, width, 4)
    # Eight times the rows (the larger pair holds 80 MB of pixels) in about the same memory.
    assert peaks[1] < peaks[0] + 16 * 1024, peaks


def test_a_user_install_without_root(tmp_path, rng):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", os.environ["PALLEMO_BUILD_DIR"], "--component", "vips", "--prefix",
                    str(prefix)], check=True, capture_output=True)
    home = prefix / os.environ["PALLEMO_VIPS_HOME_DIR"]
    upper, lower = picture(rng, 9, 11, 4), picture(rng, 9, 11, 1)
    env = dict(environment(), VIPSHOME=str(home))
    out = tmp_path / "out.png"
    vips("pallemo_merge", save(upper, tmp_path / "u.png"), save(lower, tmp_path / "l.png"), out, env=env)
    np.testing.assert_array_equal(load(out)[1], host_result(tmp_path, "merge", "gray", upper, lower)[1])


def test_the_guides_ruby_example(tmp_path, rng):
    guide = open(os.path.join(os.environ["PALLEMO_SOURCE_DIR"], "docs", "vips.md"), encoding="utf-8").read()
    example = re.search(r"```ruby\n(.*?)```", guide, re.S).group(1)
    canvas, layer, lower = picture(rng, 30, 50, 3), picture(rng, 30, 50, 4), picture(rng, 30, 50, 4)
    for name, image in (("canvas", canvas), ("layer", layer), ("lower", lower)):
        save(image, tmp_path / f"{name}.png")
    done = subprocess.run(["ruby", "-e", example], cwd=tmp_path, env=environment(), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    # What the command line makes of the same arguments.
    for out, args in (("blended.png", ["pallemo_blend", "canvas.png", "layer.png", "want.png", "--func", "gray",
                                       "--x", "40", "--y=-10", "--opacity", "60"]),
                      ("merged.png", ["pallemo_merge", "layer.png", "lower.png", "want.png", "--func", "niti"])):
        vips(*(tmp_path / a if a.endswith(".png") else a for a in args))
        np.testing.assert_array_equal(load(tmp_path / out)[1], load(tmp_path / "want.png")[1], err_msg=out)
