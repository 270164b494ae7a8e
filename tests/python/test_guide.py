"""The Python guide as a reader runs it: each of its Python examples saved as a script and run by
the interpreter, in order, in a folder holding what they read (`demo/` as scripts/demo draws it,
zarr arrays), and through standard input those that start no worker processes (which a script
without a file cannot start); and mypy --strict on the package's types, with a caller's mistake
it must find."""
import importlib.util
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import zarr

from conftest import HOST, picture

SOURCE = os.environ.get("PALLEMO_SOURCE_DIR")
pytestmark = pytest.mark.skipif(not (SOURCE and HOST), reason="run through ctest, which names the checkout")


def examples():
    with open(os.path.join(SOURCE, "docs", "python.md"), encoding="utf-8") as f:
        return re.findall(r"^```python\n(.*?)^```$", f.read(), re.S | re.M)


def test_every_example_runs_as_a_script(tmp_path, rng):
    found = examples()
    assert len(found) >= 5
    # What the examples read: scripts/demo's pictures, and two zarr arrays.
    subprocess.run([HOST, "demo", str(tmp_path / "demo")], check=True, capture_output=True)
    zarr.save_array(str(tmp_path / "scan-upper.zarr"), picture(rng, 150, 170, 4), chunks=(64, 64, 4))
    zarr.save_array(str(tmp_path / "scan-lower.zarr"), picture(rng, 210, 190, 4), chunks=(50, 80, 4))
    for k, code in enumerate(found):
        if "import cv2" in code and importlib.util.find_spec("cv2") is None:
            continue  # OpenCV (python3-opencv) is the benchmark's, not every machine has it
        script = tmp_path / f"example_{k}.py"
        script.write_text(code, encoding="utf-8")
        ways = [([sys.executable, str(script)], None)]
        if "LocalCluster" not in code:
            ways.append(([sys.executable, "-"], code))
        for command, stdin in ways:
            done = subprocess.run(command, input=stdin, capture_output=True, text=True, cwd=tmp_path, timeout=120)
            assert done.returncode == 0, f"example {k} ({command[-1]}):\n{code}\n{done.stdout}{done.stderr}"
            assert "bootstrapping phase" not in done.stderr
    # What they wrote is what the package makes.
    merged = zarr.open(str(tmp_path / "scan-merged.zarr"), mode="r")
    assert merged.attrs["complete"] is True
    import pallemo
    np.testing.assert_array_equal(merged[:], pallemo.merge(zarr.load(str(tmp_path / "scan-upper.zarr")),
                                                           zarr.load(str(tmp_path / "scan-lower.zarr")), "gray",
                                                           x=100, y=-70, opacity=80))


MYPY_CONFIG = """
[mypy]
strict = True
# Dask, xarray and Pillow's own types are theirs to check, not the package's.
[mypy-dask.*,distributed.*,xarray.*,pandas.*,PIL.*,zarr.*]
follow_imports = skip
ignore_missing_imports = True
"""

CALLER = """
import numpy as np
import pallemo
import pallemo.dask

canvas = np.zeros((4, 4, 3), np.uint8)
result = pallemo.blend(canvas, canvas[:2, :2], "gray", x=1, y=np.int64(2), opacity=50.5, threads=2)
names: list[str] = [f.key for f in pallemo.functions()]
pallemo.merge(upper=canvas, lower=canvas, func=1, x="3")
"""


def test_mypy_finds_the_types_whole_and_a_callers_mistake(tmp_path):
    package = os.path.dirname(os.path.dirname(os.path.abspath(importlib.util.find_spec("pallemo").origin)))
    (tmp_path / "mypy.ini").write_text(MYPY_CONFIG)
    (tmp_path / "caller.py").write_text(textwrap.dedent(CALLER))
    done = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(tmp_path / "mypy.ini"), "--cache-dir",
                           str(tmp_path / "cache"), os.path.join(package, "pallemo"), str(tmp_path / "caller.py")],
                          capture_output=True, text=True, cwd=tmp_path, env=dict(os.environ, MYPYPATH=package))
    lines = [line for line in done.stdout.splitlines() if ": error:" in line]
    # One mistake, the caller's place given as text; nothing in the package itself.
    assert len(lines) == 1, done.stdout + done.stderr
    assert "caller.py:9: error: Argument \"x\" to \"merge\" has incompatible type \"str\"" in lines[0]
