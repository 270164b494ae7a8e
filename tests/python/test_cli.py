"""python3 -m pallemo against pallemo-host: list, blend and merge on PNG files of every kind
pallemo-host reads (8-bit, 16-bit grey, palette) give its pixels; standard input and output;
what Pillow reads beyond PNG; placement and opacity; and failures: the status, one line naming
the problem, and no file left behind."""
import io
import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import pallemo
from conftest import HOST, host, picture


def cli(*args, stdin=b"", cwd=None):
    """python3 -m pallemo ARGS: its status, standard output (bytes) and standard error."""
    done = subprocess.run([sys.executable, "-m", "pallemo", *map(str, args)], input=stdin, capture_output=True,
                          cwd=cwd)
    return done.returncode, done.stdout, done.stderr.decode()


def pixels(path_or_bytes):
    source = io.BytesIO(path_or_bytes) if isinstance(path_or_bytes, bytes) else path_or_bytes
    with Image.open(source) as image:
        return image.mode, np.asarray(image)


@pytest.mark.skipif(not HOST, reason="PALLEMO_HOST does not name pallemo-host (run through ctest)")
def test_list_is_pallemo_hosts():
    status, out, _ = cli("list")
    assert status == 0
    assert out == subprocess.run([HOST, "list"], capture_output=True, check=True).stdout


def pictures(rng, folder):
    """PNG files of the kinds pallemo-host reads, each with its name."""
    made = {}
    for name, array, mode in (("rgba", picture(rng, 17, 23, 4), None), ("rgb", picture(rng, 17, 23, 3), None),
                              ("la", picture(rng, 17, 23, 2), None), ("l", picture(rng, 17, 23, 1), None),
                              ("grey16", rng.integers(0, 65536, (17, 23), dtype=np.uint16), "I;16")):
        made[name] = folder / f"{name}.png"
        Image.fromarray(array, mode).save(made[name])
    made["palette"] = folder / "palette.png"
    Image.fromarray(picture(rng, 17, 23, 3)).convert("P", colors=16).save(made["palette"], transparency=3)
    return made


@pytest.mark.parametrize("command", ("blend", "merge"))
def test_the_pixels_pallemo_host_gives(tmp_path, rng, command):
    made = pictures(rng, tmp_path)
    for first, second in (("rgb", "rgba"), ("rgba", "la"), ("l", "grey16"), ("palette", "rgb"), ("grey16", "palette")):
        want, got = tmp_path / "want.png", tmp_path / "got.png"
        host(command, "gray", made[first], made[second], want)
        status, _, err = cli(command, "--func", "gray", made[first], made[second], got)
        assert status == 0, err
        assert pixels(got)[0] == pixels(want)[0], (first, second)
        np.testing.assert_array_equal(pixels(got)[1], pixels(want)[1], err_msg=f"{first} {second}")


def test_standard_input_and_output_and_other_formats(tmp_path, rng):
    upper, lower = picture(rng, 9, 11, 4), picture(rng, 20, 30, 3)
    Image.fromarray(upper).save(tmp_path / "upper.webp", lossless=True)
    Image.fromarray(lower).save(tmp_path / "lower.tif")
    status, out, err = cli("merge", "--func", "1", "--x", -2, "--y", 5, "--opacity", 40, "-", tmp_path / "lower.tif",
                           "-", stdin=(tmp_path / "upper.webp").read_bytes())
    assert status == 0, err
    mode, got = pixels(out)  # PNG on standard output
    assert mode == "RGBA"
    np.testing.assert_array_equal(got, pallemo.merge(upper, lower, "gray", x=-2, y=5, opacity=40))
    # The output's format from its name.
    status, _, err = cli("blend", "--func", "niti", tmp_path / "lower.tif", tmp_path / "upper.webp",
                         tmp_path / "out.bmp")
    assert status == 0, err
    with Image.open(tmp_path / "out.bmp") as image:
        assert image.format == "BMP"
        np.testing.assert_array_equal(np.asarray(image), pallemo.blend(lower, upper, "niti"))


def test_failures_say_what_and_leave_nothing(tmp_path, rng):
    Image.fromarray(picture(rng, 5, 5, 4)).save(tmp_path / "a.png")
    (tmp_path / "damaged.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 20)
    a = tmp_path / "a.png"
    cases = [
        (("blend", "--func", "nope", a, a, tmp_path / "o.png"), 2, "unknown blend function 'nope' (known: niti, gray)"),
        (("blend", a, a, tmp_path / "o.png"), 2, "the following arguments are required: --func"),
        (("merge", "--func", "gray", tmp_path / "missing.png", a, tmp_path / "o.png"), 1,
         f"{tmp_path / 'missing.png'}: No such file or directory"),
        (("merge", "--func", "gray", tmp_path / "damaged.png", a, tmp_path / "o.png"), 1, "damaged.png: "),
        (("merge", "--func", "gray", "-", "-", tmp_path / "o.png"), 2, "only one input can be standard input"),
        (("merge", "--func", "gray", "--opacity", "0.5", a, a, tmp_path / "o.png"), 2, "did you mean 50?"),
        # A JPEG holds no alpha: Pillow refuses to write merge's result, after it was composited.
        (("merge", "--func", "gray", a, a, tmp_path / "o.jpg"), 1, "o.jpg: cannot write mode RGBA as JPEG"),
        (("merge", "--func", "gray", a, a, tmp_path / "o.unknown"), 1, "no image format is known"),
        (("--module", tmp_path / "missing.so", "list"), 1, f"cannot use module {tmp_path / 'missing.so'}"),
    ]
    for args, status, words in cases:
        got_status, out, err = cli(*args, cwd=tmp_path)
        lines = err.splitlines()
        assert got_status == status and words in lines[-1], (args, got_status, err)
        # One line, but where the command line is wrong: its usage, then the problem.
        assert (len(lines), lines[0][:9]) == (1, "pallemo: ") or status == 2, err
    assert sorted(os.listdir(tmp_path)) == ["a.png", "damaged.png"]
