"""python3 -m pallemo: pallemo-host's blend, merge and list on any picture Pillow reads.

    python3 -m pallemo list
    python3 -m pallemo blend --func niti canvas.png layer.png out.png
    python3 -m pallemo merge --func gray --x 40 --y -10 --opacity 60 upper.webp lower.tif out.png

Inputs are read with Pillow and brought to 8 bits a sample (16-bit samples scaled as libpng
scales them, palettes expanded); the output's format follows its name (PNG for ``-``, standard
output). A failure prints one line on standard error and ends with status 1; a command line that
cannot be run ends with status 2.
"""
from __future__ import annotations

import argparse
import io
import os
import sys
import tempfile
from typing import Any, List, Optional

import pallemo

PROGRAM = "pallemo"


class Failure(Exception):
    """A run that cannot finish: its message, and the exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def eight_bits(image: Any) -> Any:
    """A Pillow image in one of the modes pallemo takes (L, LA, RGB, RGBA), its picture kept."""
    import numpy as np
    from PIL import Image
    if image.mode in ("L", "LA", "RGB", "RGBA"):
        return image
    if image.mode.startswith("I"):
        # 16-bit samples scaled to 8 as libpng scales them (what pallemo-host reads).
        wide = np.clip(np.asarray(image).astype(np.int64), 0, 65535)
        return Image.fromarray(((wide * 255 + 32895) >> 16).astype(np.uint8), "L")
    if image.mode == "F":
        raise Failure("32-bit floating-point samples have no 8-bit reading here: scale them first")
    if image.mode in ("P", "PA"):
        return image.convert("RGBA" if image.mode == "PA" or "transparency" in image.info else "RGB")
    if image.mode in ("1",):
        return image.convert("L")
    if image.mode == "La":
        return image.convert("LA")
    return image.convert("RGBA" if "A" in image.mode or "a" in image.mode else "RGB")


def read(name: str, stdin: Any) -> Any:
    from PIL import Image
    try:
        if name == "-":
            image = Image.open(io.BytesIO(stdin.read()))
        else:
            image = Image.open(name)
        image.load()
    except FileNotFoundError:
        raise Failure(f"{name}: No such file or directory") from None
    except OSError as e:
        raise Failure(f"{name}: {e}") from None
    info = dict(image.info)
    image = eight_bits(image)
    image.info = info
    return image


def write(image: Any, name: str, stdout: Any) -> None:
    if name == "-":
        buffer = io.BytesIO()
        image.save(buffer, "PNG")
        stdout.write(buffer.getvalue())
        stdout.flush()
        return
    if os.path.isdir(name):
        raise Failure(f"{name}: is a folder")
    folder = os.path.dirname(os.path.abspath(name))
    # Written beside the output and renamed into place: a failed run leaves no partial file.
    handle, staged = tempfile.mkstemp(prefix=".pallemo-", dir=folder)
    try:
        with os.fdopen(handle, "wb") as f:
            image.save(f, format=_format_of(name))
        os.replace(staged, name)
    except BaseException as e:
        os.unlink(staged)
        if isinstance(e, (OSError, ValueError, KeyError)):
            raise Failure(f"{name}: {e}") from None
        raise


def _format_of(name: str) -> str:
    from PIL import Image
    Image.init()
    extension = os.path.splitext(name)[1].lower()
    if extension not in Image.EXTENSION:
        raise Failure(f"{name}: no image format is known for a name ending in {extension or 'no extension'!r}")
    return str(Image.EXTENSION[extension])


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog=PROGRAM, description="Composites pictures through the pallemo module: "
                                "pallemo-host's commands on whatever Pillow reads.")
    p.add_argument("--version", action="version", version=f"{PROGRAM} {pallemo.__version__}")
    p.add_argument("--module", metavar="PATH", help="the module to load (default: $PALLEMO_MODULE, else the "
                   "one in the package)")
    p.add_argument("--threads", type=int, metavar="N", help="composite on N threads (default: one per core)")
    commands = p.add_subparsers(dest="command", metavar="COMMAND", required=True)
    commands.add_parser("list", help="the module's blend functions: index, key, display name")
    for command, first, second, about in (
            ("blend", "CANVAS", "LAYER", "apply LAYER (with its alpha) to the opaque CANVAS; CANVAS's own alpha "
                                         "is kept"),
            ("merge", "UPPER", "LOWER", "combine two layers with alpha, UPPER over LOWER, into OUT")):
        c = commands.add_parser(command, help=about, description=about,
                                epilog="F is a blend function's key or index; a FILE of - reads standard input "
                                       "or writes standard output (PNG).")
        c.add_argument("--func", required=True, metavar="F", help="the blend function")
        c.add_argument("--x", type=int, default=0, help="the layer's left edge in the lower picture (default 0)")
        c.add_argument("--y", type=int, default=0, help="the layer's top edge in the lower picture (default 0)")
        c.add_argument("--opacity", type=float, default=100, help="the layer's opacity in percent (default 100)")
        c.add_argument("first", metavar=first)
        c.add_argument("second", metavar=second)
        c.add_argument("out", metavar="OUT")
    return p


def run(argv: List[str], stdin: Any, stdout: Any) -> None:
    args = parser().parse_args(argv)
    if args.module is not None:
        os.environ["PALLEMO_MODULE"] = args.module
    try:
        functions = pallemo.functions()
    except OSError as e:
        raise Failure(str(e)) from None
    if args.command == "list":
        for f in functions:
            stdout.write(f"{f.index}  {f.key}  {f.name}\n".encode())
        return
    if [args.first, args.second].count("-") > 1:
        raise Failure("only one input can be standard input", 2)
    first, second = read(args.first, stdin), read(args.second, stdin)
    call = pallemo.blend if args.command == "blend" else pallemo.merge
    try:
        result = call(first, second, args.func, x=args.x, y=args.y, opacity=args.opacity,
                      threads=args.threads)
    except (TypeError, ValueError) as e:
        raise Failure(str(e), 2) from None
    write(result, args.out, stdout)


def main(argv: Optional[List[str]] = None) -> int:
    try:
        run(sys.argv[1:] if argv is None else argv, sys.stdin.buffer, sys.stdout.buffer)
    except Failure as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return e.status
    return 0


if __name__ == "__main__":
    sys.exit(main())
