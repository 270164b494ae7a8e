"""The package as a user installs it: a wheel built offline with Debian's tools (python3 -m build
--no-isolation) and installed into a virtual environment, the same from a source package built
from nothing but itself, and `cmake --install` of the build's python component under a prefix;
each imported from where it was put, with no $PALLEMO_MODULE, in a folder of no importance,
finding the module inside itself and knowing its version."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

BUILD = os.environ.get("PALLEMO_BUILD_DIR")
SOURCE = os.environ.get("PALLEMO_SOURCE_DIR")
SITE = os.environ.get("PALLEMO_PYTHON_SITE")
pytestmark = pytest.mark.skipif(not (BUILD and SOURCE and SITE), reason="run through ctest, which names the build folder")

# A composite, and the files the process has mapped for the package and the module.
USE = """
import numpy as np, pallemo
canvas = np.full((2, 2, 3), 255, np.uint8)
layer = np.zeros((1, 1, 4), np.uint8); layer[..., 0] = 255; layer[..., 3] = 128
print(pallemo.blend(canvas, layer, "gray", x=1).tolist())
print(pallemo.__file__, pallemo.__version__)
print([line.split()[-1] for line in open("/proc/self/maps") if line.rstrip().endswith("/pallemo.so")][0])
"""


def use(python, where, **env):
    environment = {k: v for k, v in os.environ.items() if k not in ("PALLEMO_MODULE", "PYTHONPATH")}
    environment.update(env)
    done = subprocess.run([python, "-c", USE], capture_output=True, text=True, env=environment, cwd=where)
    assert done.returncode == 0, done.stderr
    result, package_and_version, module = done.stdout.splitlines()
    # Red at alpha 128 over white: 165 in every sample, the other pixels as they were.
    assert result == str([[[255, 255, 255], [165, 165, 165]], [[255, 255, 255], [255, 255, 255]]])
    package, version = package_and_version.rsplit(" ", 1)
    assert version == project_version()
    return package, module


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(pallemo\s+VERSION\s+([0-9.]+)", f.read()).group(1)


def package_folder(tmp_path):
    """The package's folder alone, as a source tree of its own."""
    source = tmp_path / "source"
    shutil.copytree(os.path.join(SOURCE, "python"), source, ignore=shutil.ignore_patterns("build", "dist", "*.egg-info",
                                                                                             "__pycache__"))
    return source


def venv_with(tmp_path, wheel):
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", str(venv))
    run(sys.executable, "-m", "pip", "--python", str(venv / "bin" / "python"), "install", "--no-index", "--no-deps",
        "--quiet", wheel)
    return venv


def run(*command, **kw):
    done = subprocess.run(command, capture_output=True, text=True, **kw)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def test_a_wheel_built_offline_and_installed(tmp_path):
    # The package's folder alone, built from the build folder.
    source = package_folder(tmp_path)
    env = dict(os.environ, PALLEMO_BUILD_DIR=BUILD, PALLEMO_SOURCE_DIR=SOURCE)
    run(sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", str(tmp_path / "dist"), str(source),
        env=env)
    wheels = glob.glob(str(tmp_path / "dist" / "pallemo-*.whl"))
    assert len(wheels) == 1, wheels
    tag = "cp%d%d" % sys.version_info[:2]
    assert os.path.basename(wheels[0]).startswith("pallemo-") and f"-{tag}-{tag}-linux_" in wheels[0]
    names = zipfile.ZipFile(wheels[0]).namelist()
    for name in ("pallemo/__init__.py", "pallemo/__main__.py", "pallemo/dask.py", "pallemo/pallemo.so",
                 "pallemo/py.typed", "pallemo/_native.pyi"):
        assert name in names
    assert any(n.startswith("pallemo/_native.") and n.endswith(".so") for n in names), names

    venv = venv_with(tmp_path, wheels[0])
    package, module = use(str(venv / "bin" / "python"), str(tmp_path))
    installed = os.path.dirname(package)
    assert installed.startswith(str(venv)), package
    assert os.path.dirname(module) == installed, module


def test_cmake_install_under_a_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    run("cmake", "--install", BUILD, "--component", "python", "--prefix", str(prefix))
    site = prefix / SITE
    names = sorted(os.listdir(site / "pallemo"))
    assert [n for n in names if not n.startswith("_native.") or n == "_native.pyi"] == \
        ["__init__.py", "__main__.py", "_native.pyi", "dask.py", "pallemo.so", "py.typed"]
    assert len([n for n in names if n.startswith("_native.") and n.endswith(".so")]) == 1, names
    package, module = use(sys.executable, str(tmp_path), PYTHONPATH=str(site))
    assert os.path.dirname(package) == str(site / "pallemo")
    assert os.path.dirname(module) == str(site / "pallemo")


def test_a_source_package_builds_from_itself(tmp_path):
    # build's default: the source package, then the wheel built from it alone (no build folder, and
    # the checkout named only for the source package's making).
    source = package_folder(tmp_path)
    env = {k: v for k, v in os.environ.items() if k not in ("PALLEMO_BUILD_DIR", "PALLEMO_MODULE")}
    env["PALLEMO_SOURCE_DIR"] = SOURCE
    run(sys.executable, "-m", "build", "--no-isolation", "--outdir", str(tmp_path / "dist"), str(source), env=env)
    sdists = glob.glob(str(tmp_path / "dist" / "pallemo-*.tar.gz"))
    assert len(sdists) == 1, sdists
    root = "pallemo-%s/" % project_version()
    with tarfile.open(sdists[0]) as t:
        names = t.getnames()
    for name in ("setup.py", "pyproject.toml", "pallemo/__init__.py", "pallemo/py.typed", "pallemo/_native.pyi",
                 "project/CMakeLists.txt", "project/hostkit/images.cpp", "project/python/src/native.cpp",
                 "project/src/CMakeLists.txt", "project/include/pallemo.h"):
        assert root + name in names, name
    # Only what a build needs: no tests, guides or build folders.
    assert not [n for n in names if n.startswith(tuple(root + "project/" + d for d in ("tests", "docs", "build")))]
    # The wheel was configured from the source package's own copy of the project.
    wheels = glob.glob(str(tmp_path / "dist" / "pallemo-*.whl"))
    assert len(wheels) == 1, wheels
    venv = venv_with(tmp_path, wheels[0])
    package, module = use(str(venv / "bin" / "python"), str(tmp_path))
    assert package.startswith(str(venv)) and os.path.dirname(module) == os.path.dirname(package)
    # The command line, installed as a script.
    listed = run(str(venv / "bin" / "pallemo"), "list", cwd=str(tmp_path)).stdout
    assert listed.splitlines()[1].split()[:2] == ["1", "gray"], listed


def test_a_source_package_without_the_project_is_refused(tmp_path):
    source = package_folder(tmp_path)
    env = {k: v for k, v in os.environ.items() if k not in ("PALLEMO_BUILD_DIR", "PALLEMO_SOURCE_DIR")}
    done = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--sdist", "--outdir",
                           str(tmp_path / "dist"), str(source)], capture_output=True, text=True, env=env)
    assert done.returncode != 0
    assert f"no project sources in {tmp_path}" in done.stdout + done.stderr
    assert not glob.glob(str(tmp_path / "dist" / "*.tar.gz"))
