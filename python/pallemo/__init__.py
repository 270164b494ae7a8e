"""pallemo for Python: the module's two blend functions on numpy arrays, Pillow images and xarray.

The module offers two blend functions, each laying an upper layer over a lower image with the
layer's alpha:

- ``"niti"`` (二値化（修正版）, binarization, revised version): a threshold. Where the layer's
  luminance lies below its alpha, the result is black; elsewhere the lower image shows through
  unchanged.
- ``"gray"`` (グレースケール化, conversion to greyscale): the layer's luminance, its grey, laid over
  the lower image with the layer's alpha.

The luminance of a pixel is ``(29 * blue + 150 * green + 77 * red) >> 8``. `blend` applies a
layer to an opaque canvas; `merge` combines two layers that both have alpha.

>>> import numpy as np, pallemo
>>> [(f.key, f.description) for f in pallemo.functions()]
[('niti', 'binarization (revised version)'), ('gray', 'conversion to greyscale')]
>>> canvas = np.full((1, 3, 3), 200, np.uint8)             # light grey, opaque
>>> layer = np.array([[[255, 0, 0, 255]]], np.uint8)        # one opaque red pixel
>>> pallemo.blend(canvas, layer, "gray", x=1).tolist()      # red's grey is 76
[[[200, 200, 200], [76, 76, 76], [200, 200, 200]]]
>>> pallemo.blend(canvas, layer, "niti", x=1).tolist()      # 76 lies below alpha 255: black
[[[200, 200, 200], [0, 0, 0], [200, 200, 200]]]

Images are uint8 arrays of shape (H, W) (grey), (H, W, 2) (grey, alpha), (H, W, 3) (colour) or
(H, W, 4) (colour, alpha), in red-green-blue order or, with ``order="bgr"``, blue-green-red (what
OpenCV holds); Pillow images of mode L, LA, RGB or RGBA; or xarray DataArrays holding either
kind of array (numpy or Dask). The module is the file ``$PALLEMO_MODULE`` names where it is set,
else the pallemo.so in this package's folder; it is loaded by the first call that needs it.
`pallemo.dask` does the same on Dask arrays, lazily.
"""
from __future__ import annotations

import decimal as _decimal
import math as _math
import numbers as _numbers
import operator as _operator
import sys as _sys
from typing import TYPE_CHECKING, Any, NamedTuple, Optional, Tuple, Union

import numpy as _np
from numpy.typing import NDArray as _NDArray

from . import _native

if TYPE_CHECKING:
    import PIL.Image
    import xarray

    #: What blend and merge take as an image.
    Image = Union[_NDArray[Any], PIL.Image.Image, xarray.DataArray]

__all__ = ["Function", "functions", "blend", "merge"]
__version__: str = _native.VERSION

#: What a function may be named by: its key, or its catalogue index.
Func = Union[str, int, _np.integer]
#: A place or a count: a Python or numpy integer.
Integer = Union[int, _np.integer]
#: An opacity in percent, 0 to 100.
Percent = Union[float, int, _np.integer, _np.floating, _decimal.Decimal]


class Function(NamedTuple):
    """One blend function of the module.

    Attributes
    ----------
    index : int
        Its catalogue index, what ``func=`` takes as an integer.
    key : str
        Its key, what ``func=`` takes as text.
    name : str
        Its display name, Japanese, as the module gives it (decoded from Shift_JIS).
    description : str
        What the name says, in English; empty for a function this package does not know.
    """

    index: int  # type: ignore[assignment]  # a field, where a tuple has a method
    key: str
    name: str
    description: str


# The English for each display name of the module's two functions.
_DESCRIPTIONS = {"niti": "binarization (revised version)", "gray": "conversion to greyscale"}

_BLEND, _MERGE = 0, 1
_PIL_MODES = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}
_MODE_OF = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}
_INT64 = 1 << 63
_MAX_THREADS = 1024  # the most a call shares its rows among


def functions() -> list[Function]:
    """The module's blend functions, in catalogue order.

    Returns
    -------
    list of Function
        ``Function(index, key, name, description)`` for each: the display name decoded from
        Shift_JIS (a key or name that would drive a terminal comes escaped) and its English.

    Raises
    ------
    OSError
        Where the module cannot be used (missing, damaged, of another machine, lacking an
        export, or claiming a catalogue beyond bounds), saying which file and why.

    Examples
    --------
    >>> import pallemo
    >>> for f in pallemo.functions():
    ...     print(f.index, f.key, f.name, f.description, sep=" | ")
    0 | niti | 二値化（修正版） | binarization (revised version)
    1 | gray | グレースケール化 | conversion to greyscale
    """
    return [Function(index, key, name, _DESCRIPTIONS.get(key, "")) for index, key, name in _native.functions()]


def blend(canvas: Optional[Image] = None, layer: Optional[Image] = None, func: Func = "gray", *, x: Integer = 0,
          y: Integer = 0, opacity: Percent = 100, out: Optional[_NDArray[_np.uint8]] = None, order: str = "rgb",
          threads: Optional[Integer] = None, lower: Optional[Image] = None, upper: Optional[Image] = None) -> Any:
    """Apply a layer to an opaque canvas through a blend function.

    Each canvas pixel the layer covers becomes the function's result for the layer pixel over
    it: ``"gray"`` lays the layer's grey over the canvas, ``c' = (a * lum + c * (255 - a)) / 255``
    (each sample, truncated); ``"niti"`` makes the canvas pixel black where the layer's luminance
    lies below its alpha and leaves it as it was elsewhere. ``a`` is the layer's alpha scaled by
    `opacity` (255 where the layer has no alpha).

    Parameters
    ----------
    canvas : numpy.ndarray, PIL.Image.Image or xarray.DataArray
        The lower image, taken as opaque: its alpha, where it has one, comes out as it was. Also
        given as ``lower=``.
    layer : numpy.ndarray, PIL.Image.Image or xarray.DataArray
        The upper image, with or without alpha. Also given as ``upper=``. Note that blend takes
        the canvas first and merge the upper layer first; the keywords say which is which.
    func : str or int, default "gray"
        The blend function: a key (``"niti"``, ``"gray"``) or a catalogue index (an int or a
        numpy integer, always taken as an index).
    x, y : int, default 0
        Where the layer's top left pixel lies in the canvas, negative allowed. What lies outside
        the canvas is dropped; where the layer does not reach, the canvas stays as it was.
    opacity : float, default 100
        The layer's opacity in percent, 0 to 100: its alpha becomes
        ``(a * o + 127) // 255`` with ``o = round(opacity * 255 / 100)``.
    out : numpy.ndarray, optional
        An array of the result's shape to write into (the canvas itself composites in place).
    order : {"rgb", "bgr"}, default "rgb"
        The colour order of every array of the call (``"bgr"``: OpenCV's).
    threads : int, optional
        How many threads share the rows, 1 to 1024 (default: one per core; small images use
        one). The GIL is released meanwhile.

    Returns
    -------
    numpy.ndarray, PIL.Image.Image or xarray.DataArray
        The canvas's size; colour where either image is colour (a grey one is widened), grey
        where both are, with an alpha where the canvas has one. `out` where given; else a Pillow
        image where an input was one (keeping the canvas's ``info``: ICC profile, dpi), a
        DataArray with the canvas's coordinates and attributes where the canvas was one (lazy
        where it holds a Dask array), a new array otherwise.

    Raises
    ------
    TypeError
        An argument of the wrong kind: an image that is not uint8 or not an image at all, a
        func, place, opacity or threads of another type (a bool included).
    ValueError
        A value out of range: a shape no image has, a Pillow mode other than the four, an
        unknown function, an opacity outside 0-100 or between 0 and 1 (a fraction: opacity is
        in percent), threads outside 1-1024, an `out` that does not fit. Nothing is written.
    OSError
        Where the module cannot be used.

    Examples
    --------
    >>> import numpy as np, pallemo
    >>> canvas = np.full((2, 2, 3), 255, np.uint8)                  # white
    >>> layer = np.array([[[255, 0, 0, 128]]], np.uint8)             # red at alpha 128
    >>> pallemo.blend(canvas=canvas, layer=layer, func="gray", x=1).tolist()
    [[[255, 255, 255], [165, 165, 165]], [[255, 255, 255], [255, 255, 255]]]
    >>> pallemo.blend(canvas, layer, 1, x=1, opacity=50)[0, 1].tolist()
    [210, 210, 210]
    """
    lower = _pick(canvas, lower, "canvas", "lower", "blend")
    upper = _pick(layer, upper, "layer", "upper", "blend")
    return _compose(_BLEND, upper, lower, func, x, y, opacity, out, order, threads, ("layer", "canvas"))


def merge(upper: Optional[Image] = None, lower: Optional[Image] = None, func: Func = "gray", *, x: Integer = 0,
          y: Integer = 0, opacity: Percent = 100, out: Optional[_NDArray[_np.uint8]] = None, order: str = "rgb",
          threads: Optional[Integer] = None, layer: Optional[Image] = None, canvas: Optional[Image] = None) -> Any:
    """Merge two layers with alpha through a blend function.

    Both alphas count (an image without alpha is opaque): the result's alpha is their union,
    ``ao = sa + da - sa * da / 255``, and its colour the function's result over the lower
    pixel's, weighted by the alphas. ``"gray"`` lays the upper layer's grey over the lower
    layer; ``"niti"`` makes the pixel black where the upper luminance lies below its alpha. A
    clear upper pixel leaves the lower one as it was.

    Parameters
    ----------
    upper : numpy.ndarray, PIL.Image.Image or xarray.DataArray
        The upper layer. Also given as ``layer=``. Note that merge takes the upper layer first
        and blend the canvas first; the keywords say which is which.
    lower : numpy.ndarray, PIL.Image.Image or xarray.DataArray
        The lower layer. Also given as ``canvas=``.
    func, x, y, opacity, order, threads
        As `blend`'s.
    out : numpy.ndarray, optional
        An array of the result's shape to write into; the lower image itself where it has that
        shape (grey-alpha or colour-alpha).

    Returns
    -------
    numpy.ndarray, PIL.Image.Image or xarray.DataArray
        The lower image's size, always with an alpha: ``(H, W, 2)`` where both are grey,
        ``(H, W, 4)`` otherwise; of the kind `blend` gives (a Pillow image keeps the lower
        image's ``info``, a DataArray the lower one's coordinates and attributes).

    Raises
    ------
    TypeError, ValueError, OSError
        As `blend`'s. Nothing is written.

    Examples
    --------
    >>> import numpy as np, pallemo
    >>> lower = np.array([[[0, 0, 255, 255], [0, 0, 255, 0]]], np.uint8)   # opaque blue, clear
    >>> upper = np.array([[[255, 255, 255, 128]]], np.uint8)                # white at alpha 128
    >>> pallemo.merge(upper=upper, lower=lower, func="gray").tolist()
    [[[128, 128, 255, 255], [0, 0, 255, 0]]]
    """
    upper = _pick(upper, layer, "upper", "layer", "merge")
    lower = _pick(lower, canvas, "lower", "canvas", "merge")
    return _compose(_MERGE, upper, lower, func, x, y, opacity, out, order, threads, ("upper", "lower"))


def __dir__() -> list[str]:
    return sorted(__all__ + ["__version__", "dask"])


def __getattr__(name: str) -> Any:
    # pallemo.dask without importing it first (it needs Dask).
    if name == "dask":
        import importlib
        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _pick(value: Any, alias: Any, name: str, alias_name: str, call: str) -> Any:
    """An image given by its name or by its other name, not both, not neither."""
    if alias is None and value is not None:
        return value
    if value is not None and alias is not None:
        raise TypeError(f"{call}() takes the {name} as {name}= or as {alias_name}=, not both")
    if value is None and alias is None:
        raise TypeError(f"{call}() needs the {name} ({name}= or {alias_name}=)")
    return value if value is not None else alias


def _compose(op: int, upper: Any, lower: Any, func: Any, x: Any, y: Any, opacity: Any, out: Any, order: Any,
             threads: Any, roles: Tuple[str, str]) -> Any:
    xr = _sys.modules.get("xarray")
    if xr is not None and (isinstance(upper, xr.DataArray) or isinstance(lower, xr.DataArray)):
        upper, _ = _unwrap_xarray(upper)
        lower, lower_xr = _unwrap_xarray(lower)
        if _is_dask(upper) or _is_dask(lower):
            if out is not None:
                raise ValueError("out is for arrays in memory: a Dask array's result is made lazily")
            from . import dask as _dask
            result = _dask._compose(op, upper, lower, func, x, y, opacity, order, 1 if threads is None else threads,
                                    roles)
        else:
            result = _compose(op, upper, lower, func, x, y, opacity, out, order, threads, roles)
        return result if lower_xr is None else _wrap_xarray(result, lower_xr)
    upper_image, lower_image = upper, lower
    upper, upper_pil = _array(upper, roles[0])
    lower, lower_pil = _array(lower, roles[1])
    bgr = _bgr(order, upper_pil or lower_pil)
    shape = _result_shape(op, upper, lower, roles)
    index = _func_index(func)
    x, y = _place(x, "x"), _place(y, "y")
    opacity = _opacity_byte(opacity)
    threads = _threads(threads)
    if out is None:
        result = _np.empty(shape, _np.uint8)
    else:
        lower = _check_out(out, shape, upper, lower, roles)
        result = out
    _native.compose(op, index, upper, lower, result, x, y, opacity, bgr, threads)
    if out is None and (upper_pil or lower_pil):
        mode = _MODE_OF[1 if result.ndim == 2 else result.shape[2]]
        image = _pil().frombuffer(mode, (result.shape[1], result.shape[0]), result, "raw", mode, 0, 1)
        if lower_pil:
            # What the lower image says of itself (its ICC profile, dpi, ...), as
            # Image.alpha_composite keeps it; a colour key means nothing in another mode.
            image.info = {k: v for k, v in lower_image.info.items() if k != "transparency" or mode == lower_image.mode}
        return image
    return result


def _pil() -> Any:
    import PIL.Image
    return PIL.Image


def _is_pil(image: Any) -> bool:
    pil = _sys.modules.get("PIL.Image")
    return pil is not None and isinstance(image, pil.Image)


def _is_dask(a: Any) -> bool:
    array = _sys.modules.get("dask.array")
    return array is not None and isinstance(a, array.Array)


def _unwrap_xarray(image: Any) -> Tuple[Any, Any]:
    """A DataArray's data, and the DataArray (None for anything else)."""
    xr = _sys.modules.get("xarray")
    if xr is not None and isinstance(image, xr.DataArray):
        return image.data, image
    return image, None


def _wrap_xarray(result: Any, lower: Any) -> Any:
    """The result as a DataArray of the lower one's dimensions, coordinates (those along a
    dimension the result keeps the size of) and attributes; a samples dimension the lower one
    lacks is called "band"."""
    import xarray as xr
    dims = tuple(lower.dims[:2]) + ((lower.dims[2] if lower.ndim == 3 else "band",) if result.ndim == 3 else ())
    sizes = dict(zip(dims, result.shape))
    coords = {name: c for name, c in lower.coords.items() if all(sizes.get(d) == lower.sizes[d] for d in c.dims)}
    return xr.DataArray(result, dims=dims, coords=coords, attrs=dict(lower.attrs), name=lower.name)


# Pillow modes with more than 8 bits a sample, and how to bring them to 8 keeping the picture.
_EIGHT_BITS = ("convert it to 8 bits keeping its range first, e.g. "
               "Image.fromarray((np.asarray(image) >> 8).astype(np.uint8)) for 16-bit samples")


# The mode each of Pillow's other 8-bit modes converts to without loss (RGBA for the rest).
_CONVERT = {"1": "L", "La": "LA", "PA": "RGBA", "P": "RGBA", "RGBX": "RGB", "CMYK": "RGB", "YCbCr": "RGB",
            "LAB": "RGB", "HSV": "RGB"}


def _array(image: Any, role: str) -> Tuple[_NDArray[Any], bool]:
    """The image as an array, and whether it came as a Pillow image."""
    if isinstance(image, _np.ndarray):
        _not_masked(image, role)
        return image, False
    if _is_pil(image):
        if image.mode not in _PIL_MODES:
            if image.mode.startswith("I"):
                advice = _EIGHT_BITS
            elif image.mode == "F":
                advice = ("scale it to 8 bits first, e.g. Image.fromarray((np.clip(np.asarray(image), 0, 1) * 255)"
                          ".round().astype(np.uint8)) for samples of 0 to 1")
            else:
                advice = f"convert it first: image.convert({_CONVERT.get(image.mode, 'RGBA')!r})"
            raise ValueError(f"{role} is a Pillow image of mode {image.mode!r}; pallemo takes modes L, LA, RGB "
                             f"and RGBA ({advice})")
        w, h = image.size
        samples = _PIL_MODES[image.mode]
        return _np.frombuffer(image.tobytes(), _np.uint8).reshape((h, w) + (() if samples == 1 else (samples,))), True
    raise TypeError(f"{role} must be a numpy array, a Pillow image or an xarray DataArray, not {type(image).__name__}")


def _not_masked(a: Any, role: str) -> None:
    """Refuses a masked array: pallemo would not read its mask."""
    if type(a) is _np.ndarray:
        return
    if isinstance(a, _np.ma.MaskedArray) or isinstance(getattr(a, "_meta", None), _np.ma.MaskedArray):
        raise TypeError(f"{role} is a masked array, whose mask pallemo does not read: pass its data "
                        f"(np.ma.getdata) to ignore the mask, or, for a layer, give masked pixels alpha 0")


def _samples_of(image: Any, role: str) -> int:
    """The samples of each pixel of an array (numpy or Dask) of uint8 of shape (H, W), (H, W, 2),
    (H, W, 3) or (H, W, 4); TypeError or ValueError naming the problem otherwise."""
    if image.dtype != _np.uint8:
        raise TypeError(f"{role} has dtype {image.dtype}; pallemo takes uint8")
    shape = image.shape
    if len(shape) not in (2, 3) or (len(shape) == 3 and shape[2] not in (2, 3, 4)):
        raise ValueError(f"{role} has shape {shape}; an image is (H, W), (H, W, 2), (H, W, 3) or (H, W, 4)")
    for side, name in ((shape[0], "height"), (shape[1], "width")):
        if not 1 <= side <= _native.MAX_SIDE:
            raise ValueError(f"{role} has shape {shape}: its {name} must be from 1 to {_native.MAX_SIDE}")
    return 1 if len(shape) == 2 else int(shape[2])


def _result_shape(op: int, upper: Any, lower: Any, roles: Tuple[str, str]) -> Tuple[int, ...]:
    """The shape of the composite of two arrays: the lower one's size, with the samples of
    each pixel that the host kit gives the result."""
    samples = _native.result_samples(op, _samples_of(upper, roles[0]), _samples_of(lower, roles[1]))
    return tuple(lower.shape[:2]) + (() if samples == 1 else (samples,))


def _is_bool(v: Any) -> bool:
    return isinstance(v, (bool, _np.bool_))


def _func_index(func: Any) -> int:
    """The catalogue index `func` names: an integer is an index, a string a key."""
    if isinstance(func, str):
        return _native.func_index(func)
    if not _is_bool(func):
        try:
            return _native.func_index(_operator.index(func))
        except TypeError:
            pass
    raise TypeError(f"func must be a key (str) or an index (int), not {type(func).__name__}")


def _shown(v: Any) -> str:
    """A value as a message shows it: its repr, shortened where it is long."""
    try:
        text = repr(v)
    except ValueError:  # an integer too long to print
        return f"an integer of {_operator.index(v).bit_length()} bits"
    return text if len(text) <= 40 else text[:20] + "..." + text[-8:]


def _opacity_byte(opacity: Any) -> int:
    """An opacity in percent as the byte the layer's alpha is scaled by."""
    if type(opacity) in (int, float) and (opacity == 0 or 1 <= opacity <= 100):
        return _native.opacity_byte(float(opacity))  # what nearly every call passes
    if _is_bool(opacity) or not isinstance(opacity, (_numbers.Real, _decimal.Decimal)):
        raise TypeError(f"opacity must be a number from 0 to 100, not {type(opacity).__name__}")
    try:
        percent = float(opacity)
    except OverflowError:
        percent = _math.inf
    if not 0 <= percent <= 100:
        raise ValueError(f"opacity must be from 0 to 100, not {_shown(opacity)}")
    if 0 < percent < 1:
        raise ValueError(f"opacity is in percent (0-100): did you mean {percent * 100:g}?")
    return _native.opacity_byte(percent)


def _bgr(order: Any, pil: bool) -> bool:
    if order not in ("rgb", "bgr"):
        raise ValueError(f"order must be 'rgb' or 'bgr', not {order!r}")
    if pil and order == "bgr":
        raise ValueError("order='bgr' is for arrays: Pillow images hold red, green, blue")
    return bool(order == "bgr")


def _place(v: Any, name: str) -> int:
    if type(v) is int and -_INT64 <= v < _INT64:
        return v
    try:
        if _is_bool(v):
            raise TypeError
        v = _operator.index(v)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(v).__name__}") from None
    if not -_INT64 <= v < _INT64:
        raise ValueError(f"{name} is out of range: {_shown(v)} is not from {-_INT64} to {_INT64 - 1}")
    return int(v)


def _threads(threads: Any) -> int:
    if threads is None:
        return 0
    try:
        if _is_bool(threads):
            raise TypeError
        n = _operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be an integer or None, not {type(threads).__name__}") from None
    if n < 1:
        raise ValueError(f"threads must be at least 1, not {_shown(n)}")
    if n > _MAX_THREADS:
        raise ValueError(f"threads must be at most {_MAX_THREADS}, not {_shown(n)}")
    return int(n)


def _check_out(out: Any, shape: Tuple[int, ...], upper: _NDArray[Any], lower: _NDArray[Any],
               roles: Tuple[str, str]) -> _NDArray[Any]:
    """Checks an `out` array; returns the lower array to read, a copy of it where `out` overlaps it
    without being it (the rows written would be read after)."""
    if not isinstance(out, _np.ndarray):
        raise TypeError(f"out must be a numpy array, not {type(out).__name__}")
    _not_masked(out, "out")
    if out.dtype != _np.uint8:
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


def _shares(a: _NDArray[Any], b: _NDArray[Any]) -> bool:
    if not _np.may_share_memory(a, b):
        return False
    try:
        return bool(_np.shares_memory(a, b, max_work=1 << 20))
    except _np.TooHardError:
        return True  # not worth the time to tell: taken as shared
