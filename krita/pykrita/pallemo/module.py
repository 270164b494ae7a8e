"""The pallemo module loaded through ctypes, as any host loads it, and the native extension's word
on which blending modes it added."""
import ctypes
import os

_u8p = ctypes.POINTER(ctypes.c_uint8)


def module_path():
    """$PALLEMO_MODULE, else the pallemo.so beside this package."""
    return os.environ.get("PALLEMO_MODULE") or os.path.join(os.path.dirname(__file__), "pallemo.so")


class Module:
    """The loaded module: its catalogue as (index, key, display name) and `merge`."""

    def __init__(self, path=None):
        self.path = path or module_path()
        try:
            lib = ctypes.CDLL(self.path)
            count, key, name, merge = (lib.get_blend_func_count, lib.get_blend_func_key,
                                       lib.get_blend_func_name, lib.merge)
        except (OSError, AttributeError) as e:
            raise RuntimeError("%s: %s" % (self.path, e)) from None
        count.restype = ctypes.c_int32
        key.restype, key.argtypes = ctypes.c_char_p, [ctypes.c_int32]
        name.restype, name.argtypes = ctypes.c_char_p, [ctypes.c_int32]
        merge.restype = None
        merge.argtypes = [_u8p, _u8p, _u8p, _u8p, _u8p, ctypes.c_uint32, ctypes.c_int32,
                          ctypes.c_int32, ctypes.c_int32, ctypes.c_uint32, ctypes.c_int32]
        self._lib, self._merge = lib, merge
        self.catalogue = []
        for i in range(count()):
            k = key(i)
            if k:
                self.catalogue.append((i, k.decode("ascii"), name(i).decode("cp932", "replace")))

    def merge(self, upper, lower, channels, func):
        """Merges packed pixels (blue, green, red, alpha or grey, alpha) of `upper` over `lower`;
        the result is written over `lower`, a bytearray of the same size."""
        step = channels + 1
        count = len(lower) // step
        up = (ctypes.c_uint8 * len(upper)).from_buffer_copy(upper)
        low = (ctypes.c_uint8 * len(lower)).from_buffer(lower)
        u, l = ctypes.cast(up, _u8p), ctypes.cast(low, _u8p)
        ua = ctypes.cast(ctypes.byref(up, channels), _u8p)
        la = ctypes.cast(ctypes.byref(low, channels), _u8p)
        # out over the lower pixels themselves: allowed at the packed pixel size.
        self._merge(l, u, l, ua, la, step, step, step, channels, count, func)


def live_blending_modes():
    """The blending modes the native extension added to Krita's colour spaces, or [] where it is
    not loaded into this Krita (it is found by its name among the loaded libraries)."""
    try:
        ext = ctypes.CDLL("kritapallemo.so", mode=os.RTLD_NOLOAD | os.RTLD_NOW)
    except OSError:
        return []
    modes = ext.pallemo_krita_blending_modes
    modes.restype = ctypes.c_char_p
    return modes().decode("ascii").split()
