"""pallemo on Dask arrays: the same blend and merge, lazy, a task a chunk of the lower array.

The result is chunked as the lower array is (its pixels' samples in one chunk), and nothing is
read or computed before it is. Each lower chunk's task joins the parts of the upper array that
the placement lays over it, however the upper array is chunked. Where the upper array's chunks
are read from a store (``da.from_zarr``, ``da.from_array``), each row of lower chunks reads the
upper chunks it needs itself, so that no part of one waits in memory for the next row: a
worker's memory stays a few chunks' size whatever the image's width. Upper chunks computed
otherwise are computed once and cut into the parts each lower chunk needs, by small tasks of
their own, so that only those parts move between workers. The graph holds only data and this
module's functions: each task loads the module in the process it runs in, on whatever scheduler
computes it (a ``distributed.Client``'s workers where one is current).

>>> import dask.array as da, numpy as np, pallemo.dask
>>> lower = da.zeros((6, 8, 4), dtype=np.uint8, chunks=(3, 4, 4)) + np.uint8(255)   # opaque white
>>> upper = da.from_array(np.array([[[0, 0, 0, 255]]], np.uint8))                   # one black pixel
>>> result = pallemo.dask.merge(upper, lower, "gray", x=3, y=2)
>>> result.chunks[:2]
((3, 3), (4, 4))
>>> result.compute()[2, 2:5, 0].tolist()
[255, 0, 255]
"""
from __future__ import annotations

import itertools
import math
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.core import istask
from dask.highlevelgraph import HighLevelGraph
from numpy.typing import NDArray

import pallemo
from pallemo import _native

if TYPE_CHECKING:
    import xarray

    #: What these functions take as an image: Dask arrays, numpy ones (one chunk), DataArrays.
    Image = Union[da.Array, NDArray[Any], xarray.DataArray]

__all__ = ["blend", "merge"]


def blend(canvas: Optional[Image] = None, layer: Optional[Image] = None, func: pallemo.Func = "gray", *,
          x: pallemo.Integer = 0, y: pallemo.Integer = 0, opacity: pallemo.Percent = 100, order: str = "rgb",
          threads: pallemo.Integer = 1, lower: Optional[Image] = None, upper: Optional[Image] = None) -> Any:
    """`pallemo.blend` on Dask arrays, lazily.

    Parameters
    ----------
    canvas, layer : dask.array.Array, numpy.ndarray or xarray.DataArray
        The canvas (also ``lower=``) and the layer (also ``upper=``), as `pallemo.blend` takes
        them; a numpy array is taken as one chunk, a DataArray by its data.
    func, x, y, opacity, order
        As `pallemo.blend`'s.
    threads : int, default 1
        Each task's threads, 1 to 1024 (Dask runs tasks side by side).

    Returns
    -------
    dask.array.Array or xarray.DataArray
        The canvas's chunks (its pixels' samples in one chunk), computed a task a chunk; a
        DataArray with the canvas's coordinates and attributes where the canvas is one.

    Raises
    ------
    TypeError, ValueError
        Everything a task would refuse, when the array is made (not when it is computed); an
        array of unknown chunk sizes (after boolean indexing) is told to call
        ``compute_chunk_sizes()``.

    Examples
    --------
    >>> import dask.array as da, numpy as np, pallemo.dask
    >>> canvas = da.full((4, 4, 3), 255, dtype=np.uint8, chunks=2)
    >>> layer = np.array([[[255, 0, 0, 128]]], np.uint8)
    >>> pallemo.dask.blend(canvas, layer, "gray", x=1, y=1).compute()[1, :, 0].tolist()
    [255, 165, 255, 255]
    """
    lower = pallemo._pick(canvas, lower, "canvas", "lower", "blend")
    upper = pallemo._pick(layer, upper, "layer", "upper", "blend")
    return _entry(pallemo._BLEND, upper, lower, func, x, y, opacity, order, threads, ("layer", "canvas"))


def merge(upper: Optional[Image] = None, lower: Optional[Image] = None, func: pallemo.Func = "gray", *,
          x: pallemo.Integer = 0, y: pallemo.Integer = 0, opacity: pallemo.Percent = 100, order: str = "rgb",
          threads: pallemo.Integer = 1, layer: Optional[Image] = None, canvas: Optional[Image] = None) -> Any:
    """`pallemo.merge` on Dask arrays, lazily.

    Parameters
    ----------
    upper, lower : dask.array.Array, numpy.ndarray or xarray.DataArray
        The upper layer (also ``layer=``) and the lower one (also ``canvas=``).
    func, x, y, opacity, order, threads
        As `blend`'s.

    Returns
    -------
    dask.array.Array or xarray.DataArray
        The lower array's chunks, always with an alpha.

    Raises
    ------
    TypeError, ValueError
        As `blend`'s, when the array is made.

    Examples
    --------
    >>> import dask.array as da, numpy as np, pallemo.dask
    >>> lower = da.zeros((2, 4, 2), dtype=np.uint8, chunks=(1, 2, 2))       # clear grey-alpha
    >>> upper = np.array([[[200, 255]]], np.uint8)
    >>> pallemo.dask.merge(upper, lower, x=3).compute()[0].tolist()
    [[0, 0], [0, 0], [0, 0], [200, 255]]
    """
    upper = pallemo._pick(upper, layer, "upper", "layer", "merge")
    lower = pallemo._pick(lower, canvas, "lower", "canvas", "merge")
    return _entry(pallemo._MERGE, upper, lower, func, x, y, opacity, order, threads, ("upper", "lower"))


def _entry(op: int, upper: Any, lower: Any, func: Any, x: Any, y: Any, opacity: Any, order: Any, threads: Any,
           roles: Tuple[str, str]) -> Any:
    upper, _ = pallemo._unwrap_xarray(upper)
    lower, lower_xr = pallemo._unwrap_xarray(lower)
    result = _compose(op, upper, lower, func, x, y, opacity, order, threads, roles)
    return result if lower_xr is None else pallemo._wrap_xarray(result, lower_xr)


def _compose(op: int, upper: Any, lower: Any, func: Any, x: Any, y: Any, opacity: Any, order: Any, threads: Any,
             roles: Tuple[str, str]) -> da.Array:
    for image, role in ((upper, roles[0]), (lower, roles[1])):
        if not isinstance(image, (da.Array, np.ndarray)):
            raise TypeError(f"{role} must be a Dask or numpy array, not {type(image).__name__}")
        pallemo._not_masked(image, role)
    upper, lower = da.asarray(upper), da.asarray(lower)
    for image, role in ((upper, roles[0]), (lower, roles[1])):
        if any(math.isnan(c) for sizes in image.chunks for c in sizes):
            raise ValueError(f"{role} has chunks of unknown size (as after indexing by a boolean mask): "
                             f"call its compute_chunk_sizes() first")
    # Everything a task would refuse is refused here, before any graph is made.
    shape = pallemo._result_shape(op, upper, lower, roles)
    index = pallemo._func_index(func)
    pallemo._opacity_byte(opacity)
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
                              tokenize(op, upper, lower, index, x, y, opacity, order, threads))
    pixel = (0,) if len(shape) == 3 else ()
    lower_pixel, upper_pixel = (0,) if lower.ndim == 3 else (), (0,) if upper.ndim == 3 else ()
    read = _store_reads(upper)
    tasks: Dict[Any, Any] = {}
    for (i, (r0, r1)), (j, (c0, c1)) in itertools.product(enumerate(_spans(rows)), enumerate(_spans(columns))):
        lower_block = (lower.name, i, j) + lower_pixel
        # The part of the chunk the upper image covers, in lower coordinates.
        top, bottom = (max(r0, covered[1]), min(r1, covered[3])) if covered else (0, 0)
        left, right = (max(c0, covered[0]), min(c1, covered[2])) if covered else (0, 0)
        if top < bottom and left < right:
            # Each upper chunk that holds some of it: the part it holds, cut out, and where it goes.
            keys: List[Any] = []
            cuts: List[Tuple[int, ...]] = []
            for (ii, (u0, u1)), (jj, (v0, v1)) in itertools.product(
                    _overlapping(upper_rows, top - y, bottom - y), _overlapping(upper_columns, left - x, right - x)):
                a0, a1, b0, b1 = max(u0, top - y), min(u1, bottom - y), max(v0, left - x), min(v1, right - x)
                chunk: Any = (upper.name, ii, jj) + upper_pixel
                if read is not None:
                    # This row of lower chunks reads the upper chunk once for itself.
                    chunk = ("%s-read" % name, i, ii, jj)
                    tasks.setdefault(chunk, read[(upper.name, ii, jj) + upper_pixel])
                piece = ("%s-piece" % name, i, j, len(keys))
                tasks[piece] = (_cut, chunk, a0 - u0, a1 - u0, b0 - v0, b1 - v0)
                keys.append(piece)
                cuts.append((0, a1 - a0, 0, b1 - b0, a0 - (top - y), b0 - (left - x)))
            tasks[(name, i, j) + pixel] = (_block, op, index, keys, cuts, (bottom - top, right - left), lower_block,
                                           left - c0, top - r0, opacity, order, threads)
        else:
            tasks[(name, i, j) + pixel] = (_block, op, index, [nothing], [(0, 1, 0, 1, 0, 0)], (1, 1), lower_block,
                                           -1, 0, opacity, order, threads)
    if read is None:
        graph = HighLevelGraph.from_collections(name, tasks, dependencies=[lower, upper])
    else:
        # The upper chunks' own tasks are not needed: only what they read from.
        layers = {**upper.dask.layers, **lower.dask.layers, name: tasks}
        dependencies = {**upper.dask.dependencies, **lower.dask.dependencies,
                        name: {lower.name} | set(upper.dask.dependencies[upper.name])}
        if upper.name not in lower.dask.layers:
            del layers[upper.name], dependencies[upper.name]
        graph = HighLevelGraph(layers, dependencies)
    chunks = (rows, columns) + (((shape[2],),) if len(shape) == 3 else ())
    return da.Array(graph, name, chunks, meta=np.empty((0,) * len(shape), np.uint8))


def _store_reads(upper: da.Array) -> Optional[Dict[Any, Any]]:
    """The tasks of the upper array's chunks where each only reads from data the graph holds (a
    zarr array, an array in memory), which are as well run again as kept; else None."""
    layers = upper.dask.layers
    if upper.name not in layers or upper.name not in upper.dask.dependencies:
        return None
    for dependency in upper.dask.dependencies[upper.name]:
        if dependency == upper.name or any(istask(v) for v in layers[dependency].values()):
            return None
    own = dict(layers[upper.name])
    return own if own and all(istask(v) for v in own.values()) else None


def _cut(chunk: NDArray[Any], a0: int, a1: int, b0: int, b1: int) -> NDArray[Any]:
    """The part of an upper chunk over one lower chunk, in memory of its own."""
    return np.ascontiguousarray(chunk[a0:a1, b0:b1])


def _block(op: int, func: int, pieces: List[NDArray[Any]], cuts: List[Tuple[int, ...]], size: Tuple[int, int],
           lower: NDArray[Any], x: int, y: int, opacity: Any, order: str, threads: int) -> Any:
    """One task: the composite of one chunk of the lower image, by the package's own blend or
    merge, with the part of the upper image over it joined from its pieces (taken as it is where
    there is one)."""
    roles = ("layer", "canvas") if op == pallemo._BLEND else ("upper", "lower")
    if 0 in lower.shape[:2]:
        # A chunk of no rows or no columns: a result of none, of the result's kind.
        samples = _native.result_samples(op, pallemo._samples_of(pieces[0], roles[0]),
                                         1 if lower.ndim == 2 else lower.shape[2])
        return np.empty(lower.shape[:2] + (() if samples == 1 else (samples,)), np.uint8)
    if len(pieces) == 1:
        a0, a1, b0, b1, _, _ = cuts[0]
        upper = pieces[0][a0:a1, b0:b1]
    else:
        upper = np.empty(tuple(size) + pieces[0].shape[2:], np.uint8)
        for piece, (a0, a1, b0, b1, to_row, to_column) in zip(pieces, cuts):
            upper[to_row:to_row + a1 - a0, to_column:to_column + b1 - b0] = piece[a0:a1, b0:b1]
    return pallemo._compose(op, upper, lower, func, x, y, opacity, None, order, threads, roles)


def _whole_pixels(a: da.Array) -> da.Array:
    return a.rechunk({2: -1}) if a.ndim == 3 and len(a.chunks[2]) > 1 else a


def _spans(sizes: Tuple[int, ...]) -> List[Tuple[int, int]]:
    """Each chunk's first and past-the-last index along an axis."""
    ends = list(itertools.accumulate(sizes))
    return [(end - size, end) for size, end in zip(sizes, ends)]


def _overlapping(spans: List[Tuple[int, int]], lo: int, hi: int) -> List[Tuple[int, Tuple[int, int]]]:
    """(index, span) of each chunk, not empty, that holds some of [lo, hi)."""
    return [(k, (a, b)) for k, (a, b) in enumerate(spans) if a < b and a < hi and lo < b]
