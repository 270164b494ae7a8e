"""What the libvips module's tests share: the `vips` command with the build's module folder, the
built pallemo-host as the reference, and pictures made for them with numpy and Pillow (the Python
package's tests' own: `picture`, `host` and the `rng` fixture come from tests/python/conftest.py)."""
import importlib.util
import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
# The shared table of cases' reader (tests/hostkit/cases.py).
sys.path.insert(0, os.path.join(HERE, "..", "hostkit"))
_spec = importlib.util.spec_from_file_location("python_tests_conftest", os.path.join(HERE, "..", "python", "conftest.py"))
_shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_shared)
picture, host, rng = _shared.picture, _shared.host, _shared.rng

VIPS = os.environ.get("PALLEMO_VIPS_COMMAND", "vips")
HOME = os.environ.get("PALLEMO_VIPS_HOME")
HOST = os.environ.get("PALLEMO_HOST")
MODES = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}


def environment(**changes):
    """The environment the `vips` command runs in: the build's module folder, and no
    $PALLEMO_MODULE, so that the module is found as an installation finds it."""
    if not HOME:
        pytest.skip("PALLEMO_VIPS_HOME does not name the build's module folder (run through ctest)")
    env = dict(os.environ, VIPSHOME=HOME, PALLEMO_MODULE="")
    env.update(changes)
    return env


def vips(*args, env=None, check=True):
    """`vips ARGS...`; with `check`, fails the test where it fails. The finished process."""
    done = subprocess.run([VIPS, *map(str, args)], capture_output=True, text=True, env=env or environment())
    if check:
        assert done.returncode == 0, done.stderr
    return done


def save(array, path):
    Image.fromarray(array).save(path)
    return path


def load(path):
    """(mode, pixels) of an image file."""
    with Image.open(path) as image:
        return image.mode, np.asarray(image)


def operation(command):
    return "pallemo_" + command


def composite(tmp_path, command, upper, lower, *options, name="vips"):
    """The libvips operation's result for two arrays, through PNG files: (mode, pixels). The
    command line names the canvas first for blend, the upper layer first for merge, as
    pallemo-host's does."""
    u, l, out = tmp_path / f"{name}-upper.png", tmp_path / f"{name}-lower.png", tmp_path / f"{name}-out.png"
    save(upper, u)
    save(lower, l)
    vips(operation(command), *((l, u) if command == "blend" else (u, l)), out, *options)
    return load(out)


def host_result(tmp_path, command, func, upper, lower):
    """pallemo-host's result for two arrays of one size: (mode, pixels)."""
    u, l, out = tmp_path / "host-upper.png", tmp_path / "host-lower.png", tmp_path / "host-out.png"
    save(upper, u)
    save(lower, l)
    host(command, func, *((l, u) if command == "blend" else (u, l)), out)
    return load(out)


