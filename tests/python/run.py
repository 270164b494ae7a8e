"""Runs one test file of the Python package under pytest, in this interpreter: where a package the
tests need is not installed, says "skipped: " and why, and exits 77, which ctest reports as a
skipped test."""
import importlib.util
import sys

NEEDED = {"numpy": "python3-numpy", "PIL": "python3-pil", "pytest": "python3-pytest", "dask": "python3-dask",
          "distributed": "python3-distributed", "zarr": "python3-zarr", "build": "python3-build",
          "xarray": "python3-xarray", "mypy": "python3-mypy"}


def main():
    missing = [package for module, package in NEEDED.items() if importlib.util.find_spec(module) is None]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed (scripts/setup installs them)")
        return 77
    import pytest
    # distributed's own use of tornado warns on every cluster: not the package's to mend.
    return pytest.main(["-q", "-p", "no:cacheprovider", "-rs", "-W", "ignore:make_current is deprecated",
                        *sys.argv[1:]])


# Dask's worker processes start by importing this file again (multiprocessing's spawn): only the
# first process runs the tests.
if __name__ == "__main__":
    sys.exit(main())
