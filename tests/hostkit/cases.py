"""The shared table of cases (cases.txt) for Python tests: each line of a kind as its words, with
the line itself for messages, and its RGBA pixel lists as bytes."""
import os

_TEXT = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "cases.txt"), encoding="utf-8").read()


def of(kind):
    """(words, line) for every line of `kind`."""
    found = []
    for line in _TEXT.splitlines():
        words = line.split("#")[0].split()
        if words and words[0] == kind:
            found.append((words, line))
    return found


def pixels(text):
    """"r:g:b:a,r:g:b:a" as bytes."""
    return bytes(int(v) for p in text.split(",") for v in p.split(":"))


def bgra(rgba):
    """RGBA bytes with red and blue exchanged."""
    out = bytearray(rgba)
    out[0::4], out[2::4] = rgba[2::4], rgba[0::4]
    return bytes(out)
