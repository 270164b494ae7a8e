"""The package's surface as Python users meet it: its docstrings' examples under doctest and their
numpydoc sections, what dir() shows, the version, the keywords that name each image in both
calls, numpy scalars where numbers are meant, an integer func always an index, Pillow results
keeping the lower image's info, and xarray DataArrays (numpy- and Dask-backed) in and out."""
import doctest
import io
import os
import re
import subprocess
import sys

import dask.array as da
import numpy as np
import pytest
import xarray as xr
from PIL import Image

import pallemo
import pallemo.dask
from conftest import picture

SOURCE = os.environ.get("PALLEMO_SOURCE_DIR")


@pytest.mark.parametrize("module", (pallemo, pallemo.dask), ids=("pallemo", "pallemo.dask"))
def test_the_docstrings_examples_run(module):
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.failed == 0 and result.attempted >= 10, result


@pytest.mark.parametrize("f", (pallemo.blend, pallemo.merge, pallemo.dask.blend, pallemo.dask.merge,
                               pallemo.functions), ids=lambda f: f.__module__ + "." + f.__name__)
def test_each_function_documented_in_numpydoc_sections(f):
    sections = ("Returns", "Raises", "Examples") if f is pallemo.functions else \
        ("Parameters", "Returns", "Raises", "Examples")
    for section in sections:
        assert re.search(rf"^\s*{section}\n\s*-{{{len(section)}}}\n", f.__doc__, re.M), section
    assert ">>> " in f.__doc__


def test_only_the_public_names_are_shown():
    assert dir(pallemo) == ["Function", "__version__", "blend", "dask", "functions", "merge"]
    assert [n for n in pallemo.__all__ if n.startswith("_")] == []
    # pallemo.dask is there without importing it first.
    done = subprocess.run([sys.executable, "-c", "import pallemo; print(pallemo.dask.merge.__name__)"],
                          capture_output=True, text=True)
    assert done.stdout.strip() == "merge", done.stderr


@pytest.mark.skipif(not SOURCE, reason="PALLEMO_SOURCE_DIR does not name the checkout (run through ctest)")
def test_the_version_is_the_projects():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        version = re.search(r"project\(pallemo\s+VERSION\s+([0-9.]+)", f.read()).group(1)
    assert pallemo.__version__ == version


def test_the_images_named_by_keyword_in_both_calls(rng):
    canvas, layer = picture(rng, 12, 14, 3), picture(rng, 6, 9, 4)
    lower = picture(rng, 12, 14, 4)
    for f, (first, second), calls in (
            (pallemo.blend, (canvas, layer), (
                lambda **kw: pallemo.blend(canvas=canvas, layer=layer, **kw),
                lambda **kw: pallemo.blend(layer=layer, canvas=canvas, **kw),
                lambda **kw: pallemo.blend(lower=canvas, upper=layer, **kw),
                lambda **kw: pallemo.blend(upper=layer, lower=canvas, **kw),
                lambda **kw: pallemo.blend(canvas, upper=layer, **kw))),
            (pallemo.merge, (layer, lower), (
                lambda **kw: pallemo.merge(upper=layer, lower=lower, **kw),
                lambda **kw: pallemo.merge(lower=lower, upper=layer, **kw),
                lambda **kw: pallemo.merge(layer=layer, canvas=lower, **kw),
                lambda **kw: pallemo.merge(layer, canvas=lower, **kw))),
            (pallemo.dask.blend, (canvas, layer), (
                lambda **kw: pallemo.dask.blend(lower=canvas, upper=layer, **kw).compute(),
                lambda **kw: pallemo.dask.blend(layer=layer, canvas=canvas, **kw).compute())),
            (pallemo.dask.merge, (layer, lower), (
                lambda **kw: pallemo.dask.merge(lower=lower, upper=layer, **kw).compute(),
                lambda **kw: pallemo.dask.merge(canvas=lower, layer=layer, **kw).compute()))):
        want = np.asarray(f(first, second, func="niti", x=3, y=-2))
        for call in calls:
            np.testing.assert_array_equal(call(func="niti", x=3, y=-2), want)
    with pytest.raises(TypeError, match=r"merge\(\) takes the lower as lower= or as canvas=, not both"):
        pallemo.merge(layer, lower, canvas=lower)
    with pytest.raises(TypeError, match=r"blend\(\) needs the layer \(layer= or upper=\)"):
        pallemo.dask.blend(canvas=canvas)


def test_numpy_scalars_where_numbers_are_meant(rng):
    canvas, layer = picture(rng, 30, 40, 3), picture(rng, 20, 25, 4)
    want = pallemo.blend(canvas, layer, 1, x=7, y=-3, opacity=60, threads=2)
    for kind in (np.int64, np.uint8, np.int16, np.intp):
        got = pallemo.blend(canvas, layer, kind(1), x=kind(7), y=np.int64(-3), opacity=kind(60), threads=kind(2))
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(pallemo.blend(canvas, layer, "gray", x=7, y=-3, opacity=np.float32(60)), want)
    np.testing.assert_array_equal(pallemo.dask.blend(canvas, layer, np.int64(1), x=np.int32(7), y=-3,
                                                     opacity=np.float64(60), threads=np.int8(2)).compute(), want)


@pytest.mark.skipif(not os.environ.get("PALLEMO_MODULE_DIR"), reason="run through ctest, which names the modules")
def test_an_integer_func_is_an_index_and_text_a_key():
    code = "import numpy as np, pallemo\nprint([pallemo._func_index(f) for f in (0, 1, np.int64(1), np.uint8(0), '1', 'niti')])"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.stdout.strip() == "[0, 1, 1, 0, 1, 0]", done.stdout + done.stderr
    # A module whose keys read as each other's index ("1" at index 0, "0" at index 1) would make
    # one of them unreachable: the kit refuses it at load, and the package says why.
    module = os.path.join(os.environ["PALLEMO_MODULE_DIR"], "odd_digit_keys.so")
    done = subprocess.run([sys.executable, "-c", "import pallemo\npallemo.functions()"], capture_output=True,
                          text=True, env=dict(os.environ, PALLEMO_MODULE=module))
    assert done.returncode != 0, done.stdout
    assert "must be its own function's index" in done.stderr, done.stderr


def test_pillow_results_keep_the_lower_images_info(rng, tmp_path):
    profile = b"\0\0\2\0profile bytes of the canvas" * 8
    canvas = Image.fromarray(picture(rng, 10, 12, 3))
    canvas.info.update(icc_profile=profile, dpi=(300, 300))
    layer = Image.fromarray(picture(rng, 5, 6, 4))
    layer.info.update(icc_profile=b"the layer's own", dpi=(72, 72))
    for result in (pallemo.blend(canvas, layer, x=2), pallemo.merge(layer, canvas, x=2)):
        assert result.info["icc_profile"] == profile and result.info["dpi"] == (300, 300)
        # And kept where the result is saved, as Image.alpha_composite's is.
        saved = io.BytesIO()
        result.save(saved, "PNG")
        with Image.open(saved) as again:
            assert again.info["icc_profile"] == profile
    # The lower image's info, not the upper one's; none where the lower image is an array.
    assert "icc_profile" not in pallemo.merge(layer, np.asarray(canvas)).info
    # A colour key of an RGB image means nothing in RGBA: left out of merge's result.
    keyed = Image.fromarray(picture(rng, 4, 4, 3))
    keyed.info["transparency"] = (1, 2, 3)
    assert pallemo.blend(keyed, layer).info["transparency"] == (1, 2, 3)
    assert "transparency" not in pallemo.merge(layer, keyed).info


def scan(rng, samples, chunks=None):
    """A DataArray as a scan is held: y and x coordinates, a band coordinate, attributes."""
    a = picture(rng, 20, 30, samples)
    dims = ("y", "x") + (("band",) if samples > 1 else ())
    coords = {"y": np.arange(20) * 0.5, "x": 100 + np.arange(30), "time": "2026-12-26"}
    if samples > 1:
        coords["band"] = list("rgba"[:samples]) if samples > 2 else ["grey", "alpha"]
    array = xr.DataArray(a, dims=dims, coords=coords, attrs={"units": "counts", "source": "scanner 2"}, name="scan")
    return array.chunk({"y": 7, "x": 11}) if chunks else array


@pytest.mark.parametrize("dask_backed", (False, True), ids=("numpy", "dask"))
def test_xarray_in_and_out(rng, dask_backed):
    for call, upper_samples, lower_samples, band_kept in (
            (pallemo.blend, 4, 3, True),     # the canvas's three bands come out as they were
            (pallemo.merge, 4, 3, False),    # an alpha added: the band coordinate cannot stay
            (pallemo.merge, 2, 2, True),
            (pallemo.merge, 1, 1, False)):   # grey in, grey-alpha out: a band dimension of its own
        lower = scan(rng, lower_samples, dask_backed)
        upper = xr.DataArray(picture(rng, 8, 9, upper_samples))
        args = (lower, upper) if call is pallemo.blend else (upper, lower)
        result = call(*args, "gray", x=4, y=-1)
        assert isinstance(result, xr.DataArray)
        assert isinstance(result.data, da.Array) == dask_backed  # lazy where the input was
        plain = (lower.values, upper.values) if call is pallemo.blend else (upper.values, lower.values)
        np.testing.assert_array_equal(result.values, call(*plain, "gray", x=4, y=-1))
        assert result.dims[:2] == ("y", "x") and result.attrs == lower.attrs and result.name == "scan"
        np.testing.assert_array_equal(result["x"], lower["x"])
        assert result["time"] == lower["time"]
        assert ("band" in result.coords) == band_kept
        if band_kept:
            np.testing.assert_array_equal(result["band"], lower["band"])
        if lower_samples == 1:
            assert result.dims == ("y", "x", "band")
    # pallemo.dask takes them too; out is for arrays in memory.
    lower = scan(rng, 4, True)
    assert isinstance(pallemo.dask.merge(lower, lower).data, da.Array)
    with pytest.raises(ValueError, match="out is for arrays in memory"):
        pallemo.merge(lower, lower, out=np.empty(lower.shape, np.uint8))
