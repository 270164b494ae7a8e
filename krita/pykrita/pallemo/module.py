"""The pallemo module loaded through the host kit's C surface (pallemo_kit.so), as every host
loads it: found by the same rule ($PALLEMO_MODULE, else the pallemo.so beside this package, a
bare name being the file in the current folder), refused with a reason where the file is cut
short, built for another machine, lacks an export or claims a catalogue beyond its bounds, and
its catalogue read once."""
import ctypes
import os

HERE = os.path.dirname(os.path.abspath(__file__))
KIT_FILE = "pallemo_kit.so"
_u8p = ctypes.POINTER(ctypes.c_uint8)


def kit_path():
    """pallemo_kit.so beside this package, else beside the module $PALLEMO_MODULE names (a build
    keeps the two in one folder)."""
    beside = os.path.join(HERE, KIT_FILE)
    chosen = os.environ.get("PALLEMO_MODULE")
    if os.path.exists(beside) or not chosen:
        return beside
    return os.path.join(os.path.dirname(os.path.abspath(chosen)), KIT_FILE)


def _load_kit():
    path = kit_path()
    try:
        kit = ctypes.CDLL(path)
    except OSError as e:
        raise RuntimeError("%s: %s" % (path, e)) from None
    kit.pallemo_kit_open.restype = ctypes.c_void_p
    kit.pallemo_kit_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    kit.pallemo_kit_close.argtypes = [ctypes.c_void_p]
    kit.pallemo_kit_path.restype = ctypes.c_char_p
    kit.pallemo_kit_path.argtypes = [ctypes.c_void_p]
    kit.pallemo_kit_count.restype = ctypes.c_int32
    kit.pallemo_kit_count.argtypes = [ctypes.c_void_p]
    for name in ("pallemo_kit_key", "pallemo_kit_shown_key", "pallemo_kit_shown_name"):
        getattr(kit, name).restype = ctypes.c_char_p
        getattr(kit, name).argtypes = [ctypes.c_void_p, ctypes.c_int32]
    kit.pallemo_kit_merge_packed.restype = ctypes.c_int32
    kit.pallemo_kit_merge_packed.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, _u8p, _u8p,
                                             ctypes.c_uint32, ctypes.c_int32, ctypes.c_int32]
    return kit


class Module:
    """The loaded module: its catalogue as (index, key, display name) and `merge`. Every failure
    to load it is a RuntimeError whose text names the file and says what is wrong, in one line."""

    def __init__(self, path=None):
        self._kit = kit = _load_kit()
        error = ctypes.create_string_buffer(1024)
        given = os.fsencode(path) if path else None
        self._handle = kit.pallemo_kit_open(given, os.fsencode(HERE + os.sep), error, len(error))
        if not self._handle:
            raise RuntimeError(error.value.decode("utf-8", "replace"))
        self.path = os.fsdecode(kit.pallemo_kit_path(self._handle))
        self.catalogue = []
        self._count = kit.pallemo_kit_count(self._handle)
        for i in range(self._count):
            key = kit.pallemo_kit_key(self._handle, i)
            if key:
                # The key names Krita's op and actions; what is shown has its control bytes escaped.
                self.catalogue.append((i, key.decode("utf-8", "replace"),
                                       kit.pallemo_kit_shown_name(self._handle, i).decode("utf-8")))

    def __del__(self):
        if getattr(self, "_handle", None):
            self._kit.pallemo_kit_close(self._handle)

    def merge(self, upper, lower, channels, func, upper_opacity=255, lower_opacity=255):
        """Merges packed pixels (blue, green, red, alpha or grey, alpha) of `upper` over `lower`,
        each with its layer's opacity (0-255) folded into its alpha first, as Krita's Normal
        mode rounds it; the result is written over `lower`, a bytearray of the same size.
        ValueError, nothing written, for rows of other sizes or bytes that are not whole pixels,
        and for what the kit refuses: a func outside the catalogue, channels other than 1 and 3,
        an opacity outside 0-255."""
        step = channels + 1 if channels in (1, 3) else 1
        if len(upper) != len(lower) or len(lower) % step:
            raise ValueError("pallemo merges rows of one size, of whole %d-byte pixels, not %d bytes over %d"
                             % (step, len(upper), len(lower)))
        # ctypes passes an int beyond 32 bits wrapped round (2**32 + 1 as 1): only values the
        # kit's types hold go to it, and it refuses those it does not take itself.
        numbers = (("func", func), ("channels", channels), ("upper_opacity", upper_opacity),
                   ("lower_opacity", lower_opacity))
        for name, value in numbers:
            if not isinstance(value, int) or isinstance(value, bool):
                raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
            if not -2**31 <= value < 2**31:
                raise ValueError("%s %d is out of range" % (name, value))
        count = len(lower) // step
        up = (ctypes.c_uint8 * len(upper)).from_buffer_copy(upper)
        low = (ctypes.c_uint8 * len(lower)).from_buffer(lower)
        if self._kit.pallemo_kit_merge_packed(self._handle, func, channels, ctypes.cast(low, _u8p),
                                              ctypes.cast(up, _u8p), count, lower_opacity, upper_opacity):
            raise ValueError("the host kit refused the merge, nothing written: func %d (0 to %d), channels %d "
                             "(1 or 3), opacities %d and %d (0 to 255)"
                             % (func, self._count - 1, channels, upper_opacity, lower_opacity))
