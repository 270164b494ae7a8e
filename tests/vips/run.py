"""Runs the libvips module's tests under pytest, in this interpreter: where a package they need is
not installed, says "skipped: " and why, and exits 77, which ctest reports as a skipped test."""
import importlib.util
import shutil
import sys

NEEDED = {"numpy": "python3-numpy", "PIL": "python3-pil", "pytest": "python3-pytest"}


def main():
    missing = [package for module, package in NEEDED.items() if importlib.util.find_spec(module) is None]
    if not shutil.which("vips"):
        missing.append("libvips-tools")
    if missing:
        print(f"skipped: {', '.join(missing)} not installed (scripts/setup installs them)")
        return 77
    import pytest
    return pytest.main(["-q", "-p", "no:cacheprovider", "-rs", *sys.argv[1:]])


if __name__ == "__main__":
    sys.exit(main())
