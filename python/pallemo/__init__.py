"""pallemo for Python: the module's two blend functions on numpy arrays and Pillow images.

    >>> import pallemo
    >>> pallemo.functions()
    [Function(index=0, key='niti', name='二値化（修正版）'), Function(index=1, key='gray', name='グレースケール化')]
    >>> result = pallemo.blend(canvas, layer, "gray", x=10, y=-5, opacity=60)
    >>> result = pallemo.merge(upper, lower, "niti", out=lower)          # in place

Images are uint8 arrays of shape (H, W) (grey), (H, W, 2) (grey, alpha), (H, W, 3) (colour) or
(H, W, 4) (colour, alpha), in red-green-blue order or, with order="bgr", blue-green-red (what
OpenCV holds); or Pillow images of mode L, LA, RGB or RGBA. The module is the file $PALLEMO_MODULE
names where it is set, else the pallemo.so in this package's folder; it is loaded by the first call that needs it.
`pallemo.dask` does the same on Dask arrays.
"""
import collections
import operator
import sys

import numpy as np

from . import _native

__all__ = ["Function", "functions", "blend", "merge"]

Function = collections.namedtuple("Function", "index key name")
Function.__doc__ = "One blend function of the module: its catalogue index, its key and its display name."

_BLEND, _MERGE = 0, 1
_PIL_MODES = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}
_MODE_OF = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}
_INT64 = 1 << 63


def functions():
    """The module's blend functions, in catalogue order: [Function(index, key, name)], the display
    name decoded from Shift_JIS; a key or name that would drive a terminal comes escaped."""
    return [Function(*entry) for entry in _native.functions()]


def blend(canvas, layer, func="gray", *, x=0, y=0, opacity=100, out=None, order="rgb", threads=None):
    """The canvas with the layer applied: the layer at (x, y) in the canvas's pixels (negative
    allowed; what lies outside the canvas is dropped, and where the layer does not reach the canvas
    stays as it was), its alpha scaled by `opacity` (0 to 100), through blend function `func` (a
    key or an index). The canvas is opaque: its alpha, where it has one, comes out as it was.

    The result has the canvas's size; its pixels are colour where either image is colour (a grey
    one is widened), grey where both are, with an alpha where the canvas has one. It is written
    into `out` where given (an array of the result's shape; the canvas itself composites in place)
    and returned; else into a new array, or a new Pillow image where an input was one.
    `threads` (default: one per core) share the rows; the GIL is released meanwhile."""
    return _compose(_BLEND, layer, canvas, func, x, y, opacity, out, order, threads, ("layer", "canvas"))


def merge(upper, lower, func="gray", *, x=0, y=0, opacity=100, out=None, order="rgb", threads=None):
    """Two layers with alpha merged, `upper` at (x, y) over `lower`, both alphas counted (an image
    without alpha is opaque), through blend function `func`: the result has the lower image's size
    and always an alpha, colour where either image is colour. Arguments as blend's; `out` may be
    the lower image itself where it has the result's shape (grey-alpha or colour-alpha)."""
    return _compose(_MERGE, upper, lower, func, x, y, opacity, out, order, threads, ("upper", "lower"))


def _compose(op, upper, lower, func, x, y, opacity, out, order, threads, roles):
    upper, upper_pil = _array(upper, roles[0])
    lower, lower_pil = _array(lower, roles[1])
    bgr = _bgr(order, upper_pil or lower_pil)
    shape = result_shape(op, upper, lower, roles)
    index = _native.func_index(func)
    x, y = _place(x, "x"), _place(y, "y")
    opacity = _native.opacity_byte(opacity)
    threads = _threads(threads)
    if out is None:
        result = np.empty(shape, np.uint8)
    else:
        lower = _check_out(out, shape, upper, lower, roles)
        result = out
    _native.compose(op, index, upper, lower, result, x, y, opacity, bgr, threads)
    if out is None and (upper_pil or lower_pil):
        mode = _MODE_OF[1 if result.ndim == 2 else result.shape[2]]
        return _pil().frombuffer(mode, (result.shape[1], result.shape[0]), result, "raw", mode, 0, 1)
    return result


def _pil():
    import PIL.Image
    return PIL.Image


def _is_pil(image):
    pil = sys.modules.get("PIL.Image")
    return pil is not None and isinstance(image, pil.Image)


def _array(image, role):
    """The image as an array, and whether it came as a Pillow image."""
    if isinstance(image, np.ndarray):
        return image, False
    if _is_pil(image):
        if image.mode not in _PIL_MODES:
            raise ValueError(f"{role} is a Pillow image of mode {image.mode!r}; pallemo takes modes L, LA, RGB "
                             f"and RGBA (convert it first: image.convert('RGBA'))")
        w, h = image.size
        samples = _PIL_MODES[image.mode]
        return np.frombuffer(image.tobytes(), np.uint8).reshape((h, w) + (() if samples == 1 else (samples,))), True
    raise TypeError(f"{role} must be a numpy array or a Pillow image, not {type(image).__name__}")


def samples_of(image, role):
    """The samples of each pixel of an array (numpy or Dask) of uint8 of shape (H, W), (H, W, 2),
    (H, W, 3) or (H, W, 4); TypeError or ValueError naming the problem otherwise."""
    if image.dtype != np.uint8:
        raise TypeError(f"{role} has dtype {image.dtype}; pallemo takes uint8")
    shape = image.shape
    if len(shape) not in (2, 3) or (len(shape) == 3 and shape[2] not in (2, 3, 4)):
        raise ValueError(f"{role} has shape {shape}; an image is (H, W), (H, W, 2), (H, W, 3) or (H, W, 4)")
    for side, name in ((shape[0], "height"), (shape[1], "width")):
        if not 1 <= side <= _native.MAX_SIDE:
            raise ValueError(f"{role} has shape {shape}: its {name} must be from 1 to {_native.MAX_SIDE}")
    return 1 if len(shape) == 2 else shape[2]


def result_shape(op, upper, lower, roles):
    """The shape of the composite of two arrays: the lower one's size, with the samples of
    each pixel that the host kit gives the result."""
    samples = _native.result_samples(op, samples_of(upper, roles[0]), samples_of(lower, roles[1]))
    return tuple(lower.shape[:2]) + (() if samples == 1 else (samples,))


def _bgr(order, pil):
    if order not in ("rgb", "bgr"):
        raise ValueError(f"order must be 'rgb' or 'bgr', not {order!r}")
    if pil and order == "bgr":
        raise ValueError("order='bgr' is for arrays: Pillow images hold red, green, blue")
    return order == "bgr"


def _place(v, name):
    try:
        v = operator.index(v)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(v).__name__}") from None
    if not -_INT64 <= v < _INT64:
        raise ValueError(f"{name} is out of range: {v} is not from {-_INT64} to {_INT64 - 1}")
    return v


def _threads(threads):
    if threads is None:
        return 0
    try:
        n = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be an integer or None, not {type(threads).__name__}") from None
    if n < 1:
        raise ValueError(f"threads must be at least 1, not {n}")
    return n


def _check_out(out, shape, upper, lower, roles):
    """Checks an `out` array; returns the lower array to read, a copy of it where `out` overlaps it
    without being it (the rows written would be read after)."""
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy array, not {type(out).__name__}")
    if out.dtype != np.uint8:
        raise TypeError(f"out has dtype {out.dtype}; pallemo takes uint8")
    if out.shape != shape:
        raise ValueError(f"out has shape {out.shape}, but the result's is {shape}")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    if _shares(out, upper):
        raise ValueError(f"out shares memory with the {roles[0]}, whose pixels would be written over before "
                         f"they are read")
    if out is lower or not _shares(out, lower):
        return lower
    same = (out.__array_interface__["data"][0] == lower.__array_interface__["data"][0]
            and out.strides == lower.strides and out.shape == lower.shape)
    return lower if same else lower.copy()


def _shares(a, b):
    if not np.may_share_memory(a, b):
        return False
    try:
        return np.shares_memory(a, b, max_work=1 << 20)
    except np.TooHardError:
        return True  # not worth the time to tell: taken as shared
