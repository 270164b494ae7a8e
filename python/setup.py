"""Builds the wheel's two binaries with the project's CMake: the extension pallemo._native and the
module pallemo.so beside it, in the package's folder, where the package looks for the module first.

Without PALLEMO_BUILD_DIR, the checkout this folder is in is configured afresh (the package, its
module and the host kit only) in setuptools' temporary folder; with it, that build folder's
targets are brought up to date and taken. PALLEMO_SOURCE_DIR names the checkout where this folder
was copied out of it.
"""
import os
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("PALLEMO_SOURCE_DIR") or os.path.dirname(HERE)


def version():
    """The project's one version: its CMakeLists.txt's project() version."""
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(pallemo\s+VERSION\s+([0-9.]+)", f.read())
    if not found:
        raise RuntimeError(f"no project() version in {SOURCE}/CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.environ.get("PALLEMO_BUILD_DIR")
        if not build:
            build = os.path.join(os.path.abspath(self.build_temp), "cmake")
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            subprocess.check_call(["cmake", "-S", SOURCE, "-B", build, *generator, "-DCMAKE_BUILD_TYPE=Release",
                                   "-DPALLEMO_PYTHON=ON", f"-DPALLEMO_PYTHON_INTERPRETER={sys.executable}",
                                   "-DPALLEMO_BUILD_TESTS=OFF", "-DPALLEMO_BUILD_BENCH=OFF", "-DPALLEMO_GIMP=OFF",
                                   "-DPALLEMO_KRITA=OFF", "-DPALLEMO_WASM=OFF"])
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


setup(version=version(), ext_modules=[Extension("pallemo._native", sources=[])], cmdclass={"build_ext": CMakeBuild})
