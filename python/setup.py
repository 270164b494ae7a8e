"""Builds the wheel's two binaries with the project's CMake: the extension pallemo._native and the
module pallemo.so beside it, in the package's folder, where the package looks for the module first.

The project's sources are found in the folder `project/` beside this file (a source package
carries them there, and builds from itself), else in PALLEMO_SOURCE_DIR where it is set, else in
the checkout this folder is in. Without PALLEMO_BUILD_DIR they are configured afresh (the package, its module and
the host kit only) in setuptools' temporary folder; with it, that build folder's targets are
brought up to date and taken.

A source package (sdist) carries the sources its wheel is built from, so that it builds offline
with Debian's tools alone; made from a folder with no project beside it, it is refused.
"""
import os
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
EMBEDDED = os.path.join(HERE, "project")
# The project's parts that a build of the package configures (its tests, benchmarks, scripts and
# guides stay out).
PARTS = ("CMakeLists.txt", "LICENSE", "cmake", "include", "exports", "src", "hostkit", "host", "gimp", "gimp3",
         "krita", "python", "vips", "web")
# What a build leaves in a source folder, never carried.
LEFT_BY_BUILDS = shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__", "node_modules", "project")


def source():
    """The folder of the project's sources."""
    if os.path.isdir(EMBEDDED):
        return EMBEDDED
    return os.environ.get("PALLEMO_SOURCE_DIR") or os.path.dirname(HERE)


def project_sources():
    """The project's sources, or SystemExit saying why there are none."""
    folder = source()
    if not os.path.isfile(os.path.join(folder, "CMakeLists.txt")):
        raise SystemExit(f"pallemo: no project sources in {folder} (its CMakeLists.txt): build from the project's "
                         f"checkout (its python/ folder), a source package made there, or name the checkout in "
                         f"PALLEMO_SOURCE_DIR")
    return folder


def version():
    """The project's one version: its CMakeLists.txt's project() version."""
    folder = project_sources()
    with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(pallemo\s+VERSION\s+([0-9.]+)", f.read())
    if not found:
        raise SystemExit(f"pallemo: no project() version in {folder}/CMakeLists.txt")
    return found.group(1)


class SourcePackage(sdist):
    """The package's own files and, under project/, the project's sources its wheel is built from."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        folder = project_sources()
        missing = [part for part in PARTS if not os.path.exists(os.path.join(folder, part))]
        if missing:
            raise SystemExit(f"pallemo: {folder} lacks {', '.join(missing)}: not the project's checkout")
        target = os.path.join(base_dir, "project")
        for part in PARTS:
            path = os.path.join(folder, part)
            if os.path.isdir(path):
                shutil.copytree(path, os.path.join(target, part), ignore=LEFT_BY_BUILDS)
            else:
                os.makedirs(target, exist_ok=True)
                shutil.copyfile(path, os.path.join(target, part))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.environ.get("PALLEMO_BUILD_DIR")
        if not build:
            build = os.path.join(os.path.abspath(self.build_temp), "cmake")
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            subprocess.check_call(["cmake", "-S", project_sources(), "-B", build, *generator,
                                   "-DCMAKE_BUILD_TYPE=Release", "-DPALLEMO_PYTHON=ON",
                                   f"-DPALLEMO_PYTHON_INTERPRETER={sys.executable}", "-DPALLEMO_BUILD_TESTS=OFF",
                                   "-DPALLEMO_BUILD_BENCH=OFF", "-DPALLEMO_GIMP=OFF", "-DPALLEMO_KRITA=OFF",
                                   "-DPALLEMO_WASM=OFF", "-DPALLEMO_VIPS=OFF"])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(6, os.cpu_count() or 1))
        subprocess.check_call(["cmake", "--build", build, "--target", "pallemo_python_package", "--parallel", jobs])
        package = os.path.join(build, "python", "pallemo")
        extension = os.path.join(package, "_native" + sysconfig.get_config_var("EXT_SUFFIX"))
        if not os.path.exists(extension):
            raise RuntimeError(f"{build} holds no extension for this Python ({extension}): it was configured for "
                               f"another interpreter (PALLEMO_PYTHON_INTERPRETER)")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(extension, target)
        shutil.copyfile(os.path.join(package, "pallemo.so"), os.path.join(os.path.dirname(target), "pallemo.so"))


setup(version=version(), ext_modules=[Extension("pallemo._native", sources=[])],
      cmdclass={"build_ext": CMakeBuild, "sdist": SourcePackage})
