"""Runs the libvips module's tests under pytest, in this interpreter: where a package they need is
not installed, says "skipped: " and why, and exits 77, which ctest reports as a skipped test. With
PALLEMO_VIPS_RUBY=1 it runs the test of the guide's Ruby example alone (which needs ruby-vips),
else every other test."""
import importlib.util
import os
import shutil
import subprocess
import sys

NEEDED = {"numpy": "python3-numpy", "PIL": "python3-pil", "pytest": "python3-pytest"}


def main():
    missing = [package for module, package in NEEDED.items() if importlib.util.find_spec(module) is None]
    if not shutil.which("vips"):
        missing.append("libvips-tools")
    # The guide's Ruby example, in an entry of its own.
    ruby = os.environ.get("PALLEMO_VIPS_RUBY") == "1"
    if ruby and (not shutil.which("ruby") or subprocess.run(["ruby", "-e", 'require "vips"'],
                                                           capture_output=True).returncode != 0):
        missing.append("ruby-vips")
    if missing:
        print(f"skipped: {', '.join(missing)} not installed (scripts/setup installs them)")
        return 77
    import pytest
    return pytest.main(["-q", "-p", "no:cacheprovider", "-rs", "-k", "ruby" if ruby else "not ruby", *sys.argv[1:]])


if __name__ == "__main__":
    sys.exit(main())
