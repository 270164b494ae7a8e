"""The shared table of cases (tests/hostkit/cases.txt) for the Python tests: each line of a kind as
its words, with the line itself for messages, and its RGBA pixel lists as arrays."""
import os

import numpy as np

PATH = os.environ.get("PALLEMO_CASES") or os.path.join(os.path.dirname(__file__), "..", "hostkit", "cases.txt")


class Line:
    def __init__(self, text):
        self.text = text
        self.words = text.split("#", 1)[0].split()

    def __repr__(self):
        return self.text


def cases_of(kind):
    """The lines of `kind` ("opacity", "coverage", "place", "row"), in the table's order."""
    with open(PATH, encoding="utf-8") as f:
        lines = [Line(text.rstrip("\n")) for text in f]
    return [line for line in lines if line.words and line.words[0] == kind]


def pixels_of(text):
    """"r:g:b:a,r:g:b:a" as one row of RGBA pixels, shape (1, N, 4)."""
    pixels = [[int(s) for s in p.split(":")] for p in text.split(",")]
    return np.array([pixels], np.uint8)
