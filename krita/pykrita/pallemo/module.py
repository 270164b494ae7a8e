"""The pallemo module loaded through ctypes, as any host loads it."""
import ctypes
import os
import struct

_u8p = ctypes.POINTER(ctypes.c_uint8)


def module_path():
    """$PALLEMO_MODULE, else the pallemo.so beside this package. A module argument is always a
    path: a bare file name is the file in the current folder, never a library found on the
    system's search path."""
    chosen = os.environ.get("PALLEMO_MODULE")
    if not chosen:
        return os.path.join(os.path.dirname(__file__), "pallemo.so")
    return chosen if "/" in chosen else os.path.join(".", chosen)


def check_module_file(path):
    """Raises RuntimeError unless the ELF file at `path` holds every segment and section its
    headers place in it, and its header tables: the system loader maps a truncated module all the
    same, and the process dies of a bus error at its first touch of the missing pages. A file
    that is not ELF is left to the loader, which says what it is not."""
    if os.path.exists(path) and not os.path.isfile(path):
        raise RuntimeError("is not a regular file")  # a FIFO would block the read here
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return  # the loader's own message says why it cannot be opened
    if data[:4] != b"\x7fELF" or len(data) < 6:
        return
    wide, order = data[4] == 2, "<" if data[5] != 2 else ">"
    word = "Q" if wide else "I"

    def field(fmt, at):
        need = struct.calcsize(order + fmt)
        if at + need > len(data):
            raise RuntimeError("truncated or damaged module: its file header reaches byte %d but the "
                               "file holds %d" % (at + need, len(data)))
        return struct.unpack_from(order + fmt, data, at)[0]

    def within(what, offset, size):
        if offset + size > len(data):
            raise RuntimeError("truncated or damaged module: its %s reaches byte %d but the file "
                               "holds %d" % (what, offset + size, len(data)))

    phoff, shoff = field(word, 32 if wide else 28), field(word, 40 if wide else 32)
    phentsize, phnum = field("H", 54 if wide else 42), field("H", 56 if wide else 44)
    shentsize, shnum = field("H", 58 if wide else 46), field("H", 60 if wide else 48)
    within("program header table", phoff, phnum * phentsize)
    for i in range(phnum):
        at = phoff + i * phentsize
        within("segment", field(word, at + (8 if wide else 4)), field(word, at + (32 if wide else 16)))
    if shoff:
        within("section header table", shoff, shnum * shentsize)
        for i in range(shnum):
            at = shoff + i * shentsize
            if field("I", at + 4) != 8:  # SHT_NOBITS occupies no file bytes
                within("section", field(word, at + (24 if wide else 16)), field(word, at + (32 if wide else 20)))


class Module:
    """The loaded module: its catalogue as (index, key, display name) and `merge`."""

    def __init__(self, path=None):
        self.path = path or module_path()
        try:
            check_module_file(self.path)
        except RuntimeError as e:
            raise RuntimeError("%s: %s" % (self.path, e)) from None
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

