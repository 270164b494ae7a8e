"""pallemo on Dask arrays: the same blend and merge, lazy, a task a chunk of the lower array.

    >>> import dask.array as da, pallemo.dask
    >>> lower, upper = da.from_zarr("lower.zarr"), da.from_zarr("upper.zarr")
    >>> pallemo.dask.merge(upper, lower, "gray", x=-300, y=1200).to_zarr("result.zarr")

The result is chunked as the lower array is (its pixels' samples in one chunk); the upper array is
cut at the lower one's chunk boundaries as the placement puts them, so each task gets the part of
the upper image over its chunk. The graph holds only data and this module's functions: each task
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
    row_starts, column_starts = _starts(rows), _starts(columns)
    covered = _native.place(upper.shape[1], upper.shape[0], lower.shape[1], lower.shape[0], x, y)
    part = None
    if covered:
        x0, y0, x1, y1, ux, uy = covered
        # The covered part of the upper image, cut where the lower chunks' edges fall on it.
        row_cuts, row_index = _cuts(row_starts, rows, y0, y1)
        column_cuts, column_index = _cuts(column_starts, columns, x0, x1)
        part = upper[uy:uy + (y1 - y0), ux:ux + (x1 - x0)]
        part = part.rechunk((tuple(row_cuts), tuple(column_cuts)) + part.chunks[2:])
    # A task over a chunk the upper image misses gets a pixel of its kind placed beside it.
    nothing = np.zeros((1, 1) + upper.shape[2:], np.uint8)

    name = "pallemo-%s-%s" % ("merge" if op else "blend",
                              tokenize(op, part, lower, func, x, y, opacity, order, threads, upper.shape[2:]))
    pixel = (0,) if len(shape) == 3 else ()
    lower_pixel, upper_pixel = (0,) if lower.ndim == 3 else (), (0,) if upper.ndim == 3 else ()
    tasks = {}
    for (i, r0), (j, c0) in itertools.product(enumerate(row_starts), enumerate(column_starts)):
        lower_block = (lower.name, i, j) + lower_pixel
        if part is not None and i in row_index and j in column_index:
            upper_block = (part.name, row_index[i], column_index[j]) + upper_pixel
            at = (max(c0, x0) - c0, max(r0, y0) - r0)
        else:
            upper_block, at = nothing, (-1, 0)
        tasks[(name, i, j) + pixel] = (_block, op, func, upper_block, lower_block, at[0], at[1], opacity, order,
                                       threads)
    graph = HighLevelGraph.from_collections(name, tasks, dependencies=[lower] + ([part] if part is not None else []))
    chunks = (rows, columns) + (((shape[2],),) if len(shape) == 3 else ())
    return da.Array(graph, name, chunks, meta=np.empty((0,) * len(shape), np.uint8))


def _block(op, func, upper, lower, x, y, opacity, order, threads):
    """One task: the composite of one chunk, by the package's own blend or merge."""
    roles = ("layer", "canvas") if op == pallemo._BLEND else ("upper", "lower")
    return pallemo._compose(op, upper, lower, func, x, y, opacity, None, order, threads, roles)


def _whole_pixels(a):
    return a.rechunk({2: -1}) if a.ndim == 3 and len(a.chunks[2]) > 1 else a


def _starts(sizes):
    return list(itertools.accumulate(sizes[:-1], initial=0))


def _cuts(starts, sizes, lo, hi):
    """The lengths of the chunks' parts within [lo, hi), and each such chunk's index among them."""
    cuts, index = [], {}
    for k, (start, size) in enumerate(zip(starts, sizes)):
        a, b = max(start, lo), min(start + size, hi)
        if a < b:
            index[k] = len(cuts)
            cuts.append(b - a)
    return cuts, index
