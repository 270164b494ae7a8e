"""The package against pallemo-host, byte for byte, on PNG files read and written with Pillow: every
function through blend and merge, every pair of grey, grey-alpha, colour and colour-alpha
pictures, in both colour orders; the placements and opacities of the shared table of cases
(tests/hostkit/cases.txt) against pallemo-host on the covered part and the pre-scaled alpha the
table gives; and the table's rows."""
import itertools

import numpy as np
import pytest
from PIL import Image

import cases
import pallemo
import table_checks
from conftest import host, picture

MODES = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}


def composite(command, upper, lower, func, **options):
    if command == "blend":
        return pallemo.blend(lower, upper, func, **options)
    return pallemo.merge(upper, lower, func, **options)


def host_result(tmp_path, command, func, upper, lower):
    """pallemo-host's result for two arrays, as an array, through PNG files Pillow writes."""
    u, l, out = tmp_path / "upper.png", tmp_path / "lower.png", tmp_path / "out.png"
    Image.fromarray(upper).save(u)
    Image.fromarray(lower).save(l)
    # The command line names the canvas first for blend, the upper layer first for merge.
    host(command, func, *((l, u) if command == "blend" else (u, l)), out)
    with Image.open(out) as result:
        return result.mode, np.asarray(result)


def pixels_of(text):
    """A pixel list of the table as one row of RGBA pixels, shape (1, N, 4)."""
    return np.frombuffer(cases.pixels(text), np.uint8).reshape(1, -1, 4).copy()


def shown(case):
    return case[1]


def bgr(a):
    """An RGB(A) array in blue-green-red order; grey ones as they are."""
    return a if a.ndim == 2 or a.shape[2] == 2 else a[..., [2, 1, 0] + ([3] if a.shape[2] == 4 else [])]


@pytest.mark.parametrize("command,func,upper_mode,lower_mode",
                         itertools.product(("blend", "merge"), ("niti", "gray"), MODES, MODES))
def test_every_function_and_kind_of_picture_equals_the_host(tmp_path, rng, command, func, upper_mode, lower_mode):
    upper = picture(rng, 23, 37, MODES[upper_mode])
    lower = picture(rng, 23, 37, MODES[lower_mode])
    mode, want = host_result(tmp_path, command, func, upper, lower)
    # Pillow images in, a Pillow image out, of the mode pallemo-host wrote.
    got = composite(command, Image.fromarray(upper), Image.fromarray(lower), func)
    assert isinstance(got, Image.Image)
    assert got.mode == mode
    np.testing.assert_array_equal(np.asarray(got), want)
    # Arrays, the function by its index.
    index = [f.key for f in pallemo.functions()].index(func)
    np.testing.assert_array_equal(composite(command, upper, lower, index), want)
    # Blue-green-red arrays, as OpenCV holds them.
    np.testing.assert_array_equal(composite(command, bgr(upper), bgr(lower), func, order="bgr"), bgr(want))


# Sides the tests can hold (the table's widest images are 2^32 pixels wide: the kit's own tests
# take those).
PLACES = [case for case in cases.of("place") if max(int(w) for w in case[0][1:5]) <= 4096]


@pytest.mark.parametrize("case", PLACES, ids=shown)
@pytest.mark.parametrize("command,upper_mode,lower_mode", [("blend", "RGBA", "RGB"), ("merge", "LA", "L"),
                                                           ("merge", "RGBA", "RGBA")])
def test_placements_of_the_table(tmp_path, rng, case, command, upper_mode, lower_mode):
    uw, uh, lw, lh = (int(w) for w in case[0][1:5])
    table_checks.check_placement(
        case, picture(rng, uh, uw, MODES[upper_mode]), picture(rng, lh, lw, MODES[lower_mode]),
        lambda u, l, x, y: composite(command, u, l, "gray", x=x, y=y),
        lambda u, l: host_result(tmp_path, command, "gray", u, l)[1])


@pytest.mark.parametrize("case", cases.of("opacity"), ids=shown)
@pytest.mark.parametrize("command", ("blend", "merge"))
def test_opacities_of_the_table(tmp_path, rng, case, command):
    percent, o = float(case[0][1]), int(case[0][2])
    if 0 < percent < 1:
        # Taken for a fraction of 1, as Pillow and OpenCV write opacities: refused, with the percent meant.
        with pytest.raises(ValueError, match=r"opacity is in percent \(0-100\): did you mean %g\?" % (percent * 100)):
            composite(command, picture(rng, 1, 1, 4), picture(rng, 1, 1, 4), "gray", opacity=percent)
        return
    table_checks.check_opacity(o, rng, picture, lambda u, l: composite(command, u, l, "gray", opacity=percent),
                               lambda u, l: host_result(tmp_path, command, "gray", u, l)[1])


@pytest.mark.parametrize("case", cases.of("row"), ids=shown)
def test_rows_of_the_table(case):
    words = case[0]
    command, func, percent = words[1], words[2], float(words[3])
    upper, lower, want = pixels_of(words[4]), pixels_of(words[5]), pixels_of(words[7])
    np.testing.assert_array_equal(composite(command, upper, lower, func, opacity=percent), want)
    np.testing.assert_array_equal(composite(command, bgr(upper), bgr(lower), func, opacity=percent, order="bgr"),
                                  bgr(want))
    # In place over the lower row.
    result = composite(command, upper, lower, func, opacity=percent, out=lower)
    assert result is lower
    np.testing.assert_array_equal(lower, want)
