"""pallemo on Dask arrays: the same blend and merge, lazy, a task a chunk of the lower array.

    >>> import dask.array as da, pallemo.dask
    >>> lower, upper = da.from_zarr("lower.zarr"), da.from_zarr("upper.zarr")
    >>> pallemo.dask.merge(upper, lower, "gray", x=-300, y=1200).to_zarr("result.zarr")

The result is chunked as the lower array is (its pixels' samples in one chunk). Each upper chunk
is cut into the parts that the placement lays over each lower chunk, by small tasks of their own
(so that only those parts move between workers, and the chunk is let go once cut), and each
lower chunk's task joins its parts, however the upper array is chunked. The graph holds only data
and this module's functions: each task
loads the module in the process it runs in, on whatever scheduler computes it (a
distributed.Client's workers where one is current).
"""
import itertools

import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

import pallemo
from pallemo import _native

__all__ = ["blend", "merge"]


def blend(canvas, layer, func="gray", *, x=0, y=0, opacity=100, order="rgb", threads=1):
    """pallemo.blend on Dask arrays (numpy arrays are taken as one chunk): a Dask array of the
    canvas's chunks. `threads` is each task's (Dask runs tasks side by side)."""
    return _compose(pallemo._BLEND, layer, canvas, func, x, y, opacity, order, threads, ("layer", "canvas"))


def merge(upper, lower, func="gray", *, x=0, y=0, opacity=100, order="rgb", threads=1):
    """pallemo.merge on Dask arrays: a Dask array of the lower array's chunks."""
    return _compose(pallemo._MERGE, upper, lower, func, x, y, opacity, order, threads, ("upper", "lower"))


def _compose(op, upper, lower, func, x, y, opacity, order, threads, roles):
    upper, lower = da.asarray(upper), da.asarray(lower)
    # Everything a task would refuse is refused here, before any graph is made.
    shape = pallemo.result_shape(op, upper, lower, roles)
    _native.func_index(func)
    _native.opacity_byte(opacity)
    pallemo._bgr(order, False)
    x, y = pallemo._place(x, "x"), pallemo._place(y, "y")
    pallemo._threads(threads)
    upper, lower = _whole_pixels(upper), _whole_pixels(lower)

    rows, columns = lower.chunks[:2]
    upper_rows, upper_columns = _spans(upper.chunks[0]), _spans(upper.chunks[1])
    covered = _native.place(upper.shape[1], upper.shape[0], lower.shape[1], lower.shape[0], x, y)
    # A task over a chunk the upper image misses gets a pixel of its kind placed beside it.
    nothing = np.zeros((1, 1) + upper.shape[2:], np.uint8)
    name = "pallemo-%s-%s" % ("merge" if op else "blend",
                              tokenize(op, upper, lower, func, x, y, opacity, order, threads))
    pixel = (0,) if len(shape) == 3 else ()
    lower_pixel, upper_pixel = (0,) if lower.ndim == 3 else (), (0,) if upper.ndim == 3 else ()
    tasks = {}
    for (i, (r0, r1)), (j, (c0, c1)) in itertools.product(enumerate(_spans(rows)), enumerate(_spans(columns))):
        lower_block = (lower.name, i, j) + lower_pixel
        # The part of the chunk the upper image covers, in lower coordinates.
        top, bottom = (max(r0, covered[1]), min(r1, covered[3])) if covered else (0, 0)
        left, right = (max(c0, covered[0]), min(c1, covered[2])) if covered else (0, 0)
        if top < bottom and left < right:
            # Each upper chunk that holds some of it: the part it holds, cut out, and where it goes.
            keys, cuts = [], []
            for (ii, (u0, u1)), (jj, (v0, v1)) in itertools.product(
                    _overlapping(upper_rows, top - y, bottom - y), _overlapping(upper_columns, left - x, right - x)):
                a0, a1, b0, b1 = max(u0, top - y), min(u1, bottom - y), max(v0, left - x), min(v1, right - x)
                piece = ("%s-piece" % name, i, j, len(keys))
                tasks[piece] = (_cut, (upper.name, ii, jj) + upper_pixel, a0 - u0, a1 - u0, b0 - v0, b1 - v0)
                keys.append(piece)
                cuts.append((0, a1 - a0, 0, b1 - b0, a0 - (top - y), b0 - (left - x)))
            tasks[(name, i, j) + pixel] = (_block, op, func, keys, cuts, (bottom - top, right - left), lower_block,
                                           left - c0, top - r0, opacity, order, threads)
        else:
            tasks[(name, i, j) + pixel] = (_block, op, func, [nothing], [(0, 1, 0, 1, 0, 0)], (1, 1), lower_block,
                                           -1, 0, opacity, order, threads)
    graph = HighLevelGraph.from_collections(name, tasks, dependencies=[lower, upper])
    chunks = (rows, columns) + (((shape[2],),) if len(shape) == 3 else ())
    return da.Array(graph, name, chunks, meta=np.empty((0,) * len(shape), np.uint8))


def _cut(chunk, a0, a1, b0, b1):
    """The part of an upper chunk over one lower chunk, in memory of its own."""
    return np.ascontiguousarray(chunk[a0:a1, b0:b1])


def _block(op, func, pieces, cuts, size, lower, x, y, opacity, order, threads):
    """One task: the composite of one chunk of the lower image, by the package's own blend or
    merge, with the part of the upper image over it joined from its pieces (taken as it is where
    there is one)."""
    if len(pieces) == 1:
        a0, a1, b0, b1, _, _ = cuts[0]
        upper = pieces[0][a0:a1, b0:b1]
    else:
        upper = np.empty(tuple(size) + pieces[0].shape[2:], np.uint8)
        for piece, (a0, a1, b0, b1, to_row, to_column) in zip(pieces, cuts):
            upper[to_row:to_row + a1 - a0, to_column:to_column + b1 - b0] = piece[a0:a1, b0:b1]
    roles = ("layer", "canvas") if op == pallemo._BLEND else ("upper", "lower")
    return pallemo._compose(op, upper, lower, func, x, y, opacity, None, order, threads, roles)


def _whole_pixels(a):
    return a.rechunk({2: -1}) if a.ndim == 3 and len(a.chunks[2]) > 1 else a


def _spans(sizes):
    """Each chunk's first and past-the-last index along an axis."""
    ends = list(itertools.accumulate(sizes))
    return [(end - size, end) for size, end in zip(sizes, ends)]


def _overlapping(spans, lo, hi):
    """(index, span) of each chunk that holds some of [lo, hi)."""
    return [(k, (a, b)) for k, (a, b) in enumerate(spans) if a < hi and lo < b]
