"""The manual's commands, run as they stand, against the built tree.

1. The README's top two commands: the first is `scripts/demo`, which (run here into a folder of
   the test's own) writes the three pictures, the four results and the sheet the README shows,
   docs/demo.png, pixel for pixel; the second is `scripts/test`, the command .ci/run runs.
2. Every command block of README.md and docs/*.md marked `<!-- runnable -->` (or
   `<!-- runnable GROUP -->`, run with --group GROUP) runs in a fresh folder that holds
   build/default (the build tree) and demo/ (the demo pictures), with a fresh HOME. Where a block
   shows commands after "$ ", the lines after a command up to the next one are its output, and
   must be what it prints; otherwise every line of the block is a command. Each command must
   succeed. The folder persists from block to block, in the order of the files.

usage: commands_test.py SOURCE_DIR BUILD_DIR [--group GROUP]
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

FAILURES = []


def fail(what):
    FAILURES.append(what)
    print("FAILED: " + what)


def code_blocks(text):
    """(line number, marker group or None, lines) of each indented or fenced block of Markdown."""
    lines = text.split("\n")
    blocks, i, group = [], 0, None
    while i < len(lines):
        line = lines[i]
        marker = re.fullmatch(r"\s*<!-- runnable(?: (\w+))? -->\s*", line)
        if marker:
            group = marker.group(1) or ""
            i += 1
            continue
        fence = re.fullmatch(r"(\s*)```.*", line)
        indented = re.match(r"( {4,})\S", line)
        if indented and i > 0 and lines[i - 1].strip() and group is None:
            indented = None  # the continued line of a paragraph or list item
        if fence or indented:
            start, body = i, []
            if fence:
                i += 1
                while i < len(lines) and not re.fullmatch(r"\s*```\s*", lines[i]):
                    body.append(lines[i][len(fence.group(1)):])
                    i += 1
                i += 1
            else:
                depth = len(indented.group(1))
                while i < len(lines) and (not lines[i].strip() or lines[i].startswith(" " * depth)):
                    body.append(lines[i][depth:])
                    i += 1
                while body and not body[-1].strip():
                    body.pop()
            blocks.append((start + 1, group, body))
            group = None
            continue
        if line.strip():
            group = None
        i += 1
    return blocks


def commands(body):
    """(command, shown output or None) of a block."""
    if not any(line.startswith("$ ") for line in body):
        return [(line, None) for line in body if line.strip()]
    out = []
    for line in body:
        if line.startswith("$ "):
            out.append([line[2:], []])
        elif out:
            out[-1][1].append(line)
    return [(c, "\n".join(shown) if shown else None) for c, shown in out]


def png_pixels(path):
    """Width, height, colour type and the unfiltered rows of an 8-bit, non-interlaced PNG."""
    data = open(path, "rb").read()
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (n,), kind = struct.unpack(">I", data[pos:pos + 4]), data[pos + 4:pos + 8]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", data[pos + 8:pos + 21])
        elif kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + n]
        pos += 12 + n
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or interlace:
        raise ValueError("%s: not an 8-bit, non-interlaced PNG" % path)
    bpp = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    raw, stride, rows, above = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = row[x - bpp] if x >= bpp else 0
            b, c = above[x], above[x - bpp] if x >= bpp else 0
            if kind == 1:
                row[x] = (row[x] + a) & 255
            elif kind == 2:
                row[x] = (row[x] + b) & 255
            elif kind == 3:
                row[x] = (row[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[x] = (row[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(row))
        above = row
    return width, height, colour, b"".join(rows)


def check_top_commands(source, folder, env):
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    top = [body for _, _, body in code_blocks(readme)[:2]]
    if top != [["scripts/demo"], ["scripts/test"]]:
        fail("the README's first two commands are %r, not scripts/demo and scripts/test" % top)
    ci = [line for line in open(os.path.join(source, ".ci", "run")).read().split("\n") if line.startswith("exec ")]
    if ci != ["exec scripts/test"]:
        fail(".ci/run runs %r, not the README's test command, scripts/test" % ci)
    if "land in `demo/`" not in readme:
        fail("the README no longer says where scripts/demo writes")
    # scripts/demo DIR is scripts/demo into DIR instead of demo/.
    demo = os.path.join(folder, "demo")
    done = subprocess.run([os.path.join(source, "scripts", "demo"), demo], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if done.returncode != 0:
        fail("scripts/demo failed (%d):\n%s" % (done.returncode, done.stdout.decode(errors="replace")))
        return
    names = sorted(os.listdir(demo))
    want = sorted(["canvas.png", "layer.png", "lower.png", "blend-niti.png", "blend-gray.png", "merge-niti.png",
                   "merge-gray.png", "demo.png"])
    if names != want:
        fail("scripts/demo wrote %s, not %s" % (names, want))
    elif png_pixels(os.path.join(demo, "demo.png")) != png_pixels(os.path.join(source, "docs", "demo.png")):
        fail("the sheet scripts/demo draws is not docs/demo.png, the one the README shows")


def run_blocks(source, folder, env, group):
    files = ["README.md"] + sorted("docs/" + f for f in os.listdir(os.path.join(source, "docs")) if f.endswith(".md"))
    ran = 0
    for name in files:
        text = open(os.path.join(source, name), encoding="utf-8").read()
        for line, block_group, body in code_blocks(text):
            if block_group != group:
                continue
            for command, shown in commands(body):
                ran += 1
                done = subprocess.run(["bash", "-c", "set -eo pipefail; " + command], cwd=folder, env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out = done.stdout.decode("utf-8", "replace")
                where = "%s:%d: %s" % (name, line, command)
                if done.returncode != 0:
                    fail("%s exited with %d:\n%s" % (where, done.returncode, done.stderr.decode(errors="replace")))
                elif shown is not None and out.rstrip("\n") != shown.rstrip("\n"):
                    fail("%s printed\n%s\nwhere the guide shows\n%s" % (where, out, shown))
    return ran


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("build")
    parser.add_argument("--group", default="")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="pallemo-docs-")
    try:
        os.makedirs(os.path.join(folder, "build"))
        os.symlink(os.path.abspath(args.build), os.path.join(folder, "build", "default"))
        os.makedirs(os.path.join(folder, "home"))
        env = dict(os.environ, HOME=os.path.join(folder, "home"))
        if args.group:
            subprocess.run([os.path.join(args.build, "bin", "pallemo-host"), "demo", os.path.join(folder, "demo")],
                           check=True, stdout=subprocess.DEVNULL)
        else:
            check_top_commands(args.source, folder, env)
        ran = run_blocks(args.source, folder, env, args.group)
        if ran == 0:
            fail("no block is marked <!-- runnable%s -->" % (" " + args.group if args.group else ""))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if FAILURES:
        sys.exit("%d of the manual's claims failed" % len(FAILURES))
    print("the manual's commands: %d run as they stand%s" % (ran, " (group %s)" % args.group if args.group else
                                                             ", and the README's top two"))


if __name__ == "__main__":
    main()
