"""What the Python package's tests share: the built pallemo-host and pictures made for them."""
import os
import subprocess
import sys
import zlib

import numpy as np
import pytest

# The helpers beside this file, and the shared table of cases' reader (tests/hostkit/cases.py).
sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hostkit"))

HOST = os.environ.get("PALLEMO_HOST")
BUILD = os.environ.get("PALLEMO_BUILD_DIR")


def picture(rng, height, width, samples):
    """Pixels a composite meets in pictures: random samples with alpha 0 and 255 often, and some
    grey pixels among the colour ones."""
    shape = (height, width) if samples == 1 else (height, width, samples)
    a = rng.integers(0, 256, shape, dtype=np.uint8)
    if samples in (2, 4):
        alpha = a[..., -1]
        pick = rng.integers(0, 8, alpha.shape)
        alpha[pick == 0] = 0
        alpha[pick == 1] = 255
    if samples >= 3:
        grey = rng.integers(0, 5, (height, width)) == 0
        a[grey, 1] = a[grey, 0]
        a[grey, 2] = a[grey, 0]
    return a


@pytest.fixture
def rng(request):
    return np.random.default_rng(zlib.crc32(request.node.name.encode()))


def host(command, func, first, second, out):
    """pallemo-host COMMAND --func FUNC FIRST SECOND OUT, failing the test where it fails."""
    if not HOST:
        pytest.skip("PALLEMO_HOST does not name pallemo-host (run through ctest)")
    done = subprocess.run([HOST, command, "--func", func, str(first), str(second), str(out)], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
