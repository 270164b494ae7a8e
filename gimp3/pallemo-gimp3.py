#!/usr/bin/env python3
# pallemo for GIMP 3: merges a layer down into the layer beneath it with one of the module's blend
# functions, through the host kit's C surface (pallemo_kit.so, or pallemo_kit.dll on Windows)
# beside this script, which finds, checks and loads the module by the rule every host follows.
#
#   plug-in-pallemo-merge-down-KEY (run-mode, image, drawables), under Layer > pallemo
#
# Pixels are read and written in each drawable's own babl format (its own colour space), so that
# the bytes the module sees are the bytes GIMP stores; the kit puts the upper pixels into the
# module's order and folds each layer's opacity and mask into its alpha.
import ctypes
import os
import sys

import gi

gi.require_version("Gimp", "3.0")
gi.require_version("Gegl", "0.4")
gi.require_version("Babl", "0.1")
from gi.repository import Babl, Gegl, Gimp, GLib  # noqa: E402

# The build of the kit this script was laid out with; a kit of another build is refused.
KIT_BUILD = "@PALLEMO_KIT_BUILD@"
HERE = os.path.dirname(os.path.abspath(__file__))
KIT_FILE = "pallemo_kit.dll" if os.name == "nt" else "pallemo_kit.so"
PREFIX = "plug-in-pallemo-merge-down-"
MENU = "<Image>/Layer/pallemo"
BLEND, MERGE = 0, 1
RGB_ORDER = 0
# Bytes of one layer read and written at a time: rows in strips of about this size.
STRIP_BYTES = 8 << 20


# The plug-in's own words in the languages it speaks beside English (gimp/messages.tsv, put in
# when the build lays the script out), chosen by GIMP's interface language (GIMP passes it to its
# plug-ins in $LANGUAGE).
MESSAGES = r"""@PALLEMO_MESSAGES@"""
TRANSLATIONS = {}
for _line in MESSAGES.splitlines():
    if _line and not _line.startswith("#"):
        _lang, _english, _translated = _line.split("\t")
        TRANSLATIONS.setdefault(_lang, {})[_english] = _translated


def language():
    for name in GLib.get_language_names():
        code = name.split("_")[0].split(".")[0]
        if code in TRANSLATIONS:
            return code
        if code in ("en", "C"):
            return "en"
    return "en"


def _(text):
    return TRANSLATIONS.get(language(), {}).get(text, text)


class Refusal(Exception):
    """What pallemo will not do, in words for the person who asked."""


class View(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("row_step", ctypes.c_ssize_t), ("samples", ctypes.c_int32),
                ("order", ctypes.c_int32), ("opacity", ctypes.c_int32), ("mask", ctypes.c_void_p),
                ("mask_row_step", ctypes.c_ssize_t)]


class Kit:
    """The kit beside this script, of this script's build, with the module loaded and its
    catalogue as (index, key, label)."""

    def __init__(self):
        path = os.path.join(HERE, KIT_FILE)
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            raise Refusal("%s: %s" % (path, e)) from None
        version = getattr(lib, "pallemo_kit_version", None)
        built = None
        if version is not None:
            version.restype = ctypes.c_char_p
            version.argtypes = []
            built = version().decode("utf-8", "replace")
        if built != KIT_BUILD:
            raise Refusal("%s is of another build (%s) than this plug-in (%s): install the plug-in's "
                          "folder whole, as one build laid it out" % (path, built or "older, without a build id", KIT_BUILD))
        lib.pallemo_kit_open.restype = ctypes.c_void_p
        lib.pallemo_kit_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.pallemo_kit_count.restype = ctypes.c_int32
        lib.pallemo_kit_count.argtypes = [ctypes.c_void_p]
        for name in ("pallemo_kit_key", "pallemo_kit_shown_key", "pallemo_kit_shown_name"):
            getattr(lib, name).restype = ctypes.c_char_p
            getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_int32]
        lib.pallemo_kit_find.restype = ctypes.c_int32
        lib.pallemo_kit_find.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        lib.pallemo_kit_opacity_byte.restype = ctypes.c_uint8
        lib.pallemo_kit_opacity_byte.argtypes = [ctypes.c_double]
        lib.pallemo_kit_compose.restype = ctypes.c_int32
        lib.pallemo_kit_compose.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.POINTER(View),
                                            ctypes.POINTER(View), ctypes.c_uint32, ctypes.c_uint32]
        error = ctypes.create_string_buffer(1024)
        # The kit takes paths as the system's own file functions do: bytes of the file system's
        # encoding, on Windows those of the ANSI code page (its ...A functions), where Python's
        # own encoding of file names would be UTF-8.
        try:
            folder = (HERE + os.sep).encode("mbcs", "strict") if os.name == "nt" else os.fsencode(HERE + os.sep)
        except UnicodeEncodeError:
            raise Refusal("%s: the folder's name has characters that this system's code page cannot hold: "
                          "put the plug-in's folder where its path can" % HERE) from None
        self.handle = lib.pallemo_kit_open(None, folder, error, len(error))
        if not self.handle:
            raise Refusal(error.value.decode("utf-8", "replace"))
        self.lib = lib
        self.catalogue = []
        for i in range(lib.pallemo_kit_count(self.handle)):
            key = lib.pallemo_kit_key(self.handle, i)
            # Procedure names are ASCII words: a key that is not one gets no procedure.
            if key and key.isascii() and key.replace(b"-", b"").isalnum():
                name = lib.pallemo_kit_shown_name(self.handle, i).decode("utf-8")
                shown = lib.pallemo_kit_shown_key(self.handle, i).decode("utf-8")
                self.catalogue.append((i, key.decode("ascii"), "%s (%s)" % (name, shown)))

    def find(self, key):
        return self.lib.pallemo_kit_find(self.handle, key.encode("utf-8"))

    def opacity(self, percent):
        return self.lib.pallemo_kit_opacity_byte(percent)

    def compose(self, func, op, upper, lower, width, height):
        if self.lib.pallemo_kit_compose(self.handle, func, op, upper, lower, width, height) != 0:
            raise Refusal("the host kit refused rows of %d x %d pixels" % (width, height))


def address(data):
    """The address of the bytes of `data` (bytes are only read, a bytearray is written)."""
    if isinstance(data, bytearray):
        return ctypes.addressof((ctypes.c_uint8 * len(data)).from_buffer(data))
    return ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value


def own_format(drawable):
    """The drawable's own babl format by name (its colour space included: a plain name would be
    sRGB's and would convert the values), and its samples a pixel."""
    fmt = drawable.get_format()
    return Babl.get_name(fmt), Babl.format_get_n_components(fmt)


def offsets(drawable):
    got = drawable.get_offsets()
    return (got[1], got[2]) if len(got) == 3 else (got[0], got[1])


def layer_beneath(image, layer):
    """The first visible layer beneath `layer` in its own stack, as Merge Down takes it."""
    parent = layer.get_parent()
    items = parent.get_children() if parent else image.get_layers()
    ids = [item.get_id() for item in items]
    at = ids.index(layer.get_id())
    for item in items[at + 1:]:
        if item.get_visible():
            return item
    return None


class Coverage:
    """A layer's opacity byte and its mask where it applies one, read a strip at a time."""

    def __init__(self, kit, layer):
        self.opacity = kit.opacity(layer.get_opacity())
        mask = layer.get_mask()
        self.mask = mask if mask and layer.get_apply_mask() else None
        if self.mask:
            self.buffer = self.mask.get_buffer()
            self.format = own_format(self.mask)[0]

    def whole(self):
        return self.opacity == 255 and self.mask is None

    def rows(self, rect):
        return self.buffer.get(rect, 1.0, self.format, Gegl.AbyssPolicy.NONE) if self.mask else None


PRECISION_WORDS = ("pallemo works on 8-bit non-linear or perceptual images: convert the image with "
                   "Image > Precision > 8 bit integer, and Image > Precision > Non-Linear, then try again")


def merge_down(kit, func, image, drawables, interactive):
    if len(drawables) != 1:
        raise Refusal(_("pallemo merges one layer down at a time: %d layers are selected, select only the "
                        "layer to merge") % len(drawables))
    upper = drawables[0]
    if upper.is_layer_mask():
        # Right after Add Layer Mask the mask is what is selected: as Merge Down, its layer is merged.
        upper = Gimp.Layer.from_mask(upper)
    if image.get_precision() not in (Gimp.Precision.U8_NON_LINEAR, Gimp.Precision.U8_PERCEPTUAL):
        raise Refusal(_(PRECISION_WORDS))
    if image.get_base_type() not in (Gimp.ImageBaseType.RGB, Gimp.ImageBaseType.GRAY):
        raise Refusal(_("pallemo works on RGB and grayscale images"))
    if not upper.is_layer() or upper.is_group():
        raise Refusal(_("pallemo merges a layer (not a group or a mask) down"))
    # What Merge Down refuses, refused alike.
    if not upper.get_visible():
        raise Refusal(_("the layer is hidden: only a visible layer is merged down"))
    lower = layer_beneath(image, upper)
    if lower is None:
        raise Refusal(_("there is no visible layer beneath this one to merge into"))
    if lower.is_group():
        raise Refusal(_("a layer is not merged down into a layer group"))
    if lower.get_lock_content():
        raise Refusal(_("the layer to merge into is locked"))

    image.undo_group_start()
    try:
        # A selection does not limit Merge Down, but it limits what merging the shadow writes:
        # it is put aside while the lower layer is written, and then put back.
        saved = None
        if not Gimp.Selection.is_empty(image):
            saved = Gimp.Selection.save(image)
            Gimp.Selection.none(image)
        try:
            compose(kit, func, image, upper, lower, interactive)
        finally:
            if saved:
                image.select_item(Gimp.ChannelOps.REPLACE, saved)
                image.remove_channel(saved)
    finally:
        image.undo_group_end()


def compose(kit, func, image, upper, lower, interactive):
    # Non-destructive filters are part of what each layer shows, and not of its buffer: they are
    # merged into the pixels first, as Merge Down shows them in the result.
    for layer in (upper, lower):
        if layer.get_filters():
            layer.merge_filters()
    # As Merge Down: the lower layer's mask and opacity go into its alpha (a lower layer without
    # alpha gains one where they take any away), and the result has neither, nor locked alpha.
    below, above = Coverage(kit, lower), Coverage(kit, upper)
    if not below.whole() and not lower.has_alpha():
        lower.add_alpha()
    op = MERGE if lower.has_alpha() else BLEND
    upper_format, upper_samples = own_format(upper)
    lower_format, lower_samples = own_format(lower)
    ux, uy = offsets(upper)
    lx, ly = offsets(lower)
    uw, uh, lw, lh = upper.get_width(), upper.get_height(), lower.get_width(), lower.get_height()
    # The part both layers cover, in image coordinates; the rows written are those, or the whole
    # lower layer where its own alpha changes.
    x0, y0 = max(ux, lx), max(uy, ly)
    x1, y1 = min(ux + uw, lx + lw), min(uy + uh, ly + lh)
    overlap = x0 < x1 and y0 < y1
    if below.whole():
        ax, ay, aw, ah = x0, y0, x1 - x0, y1 - y0
    else:
        ax, ay, aw, ah = lx, ly, lw, lh
    lower.set_lock_alpha(False)
    if aw > 0 and ah > 0 and (overlap or not below.whole()):
        source, onto, result = upper.get_buffer(), lower.get_buffer(), lower.get_shadow_buffer()
        # The shadow starts as the lower layer, so that what the upper layer does not reach stays
        # (where every row of the lower layer is written, there is nothing to keep).
        if (ax, ay, aw, ah) != (lx, ly, lw, lh):
            whole = Gegl.Rectangle.new(0, 0, lw, lh)
            onto.copy(whole, Gegl.AbyssPolicy.NONE, result, whole)
        strip = max(1, STRIP_BYTES // (aw * lower_samples))
        if interactive:
            Gimp.progress_init(_("pallemo: merging down"))
        for y in range(ay, ay + ah, strip):
            rows = min(strip, ay + ah - y)
            rect = Gegl.Rectangle.new(ax - lx, y - ly, aw, rows)
            low = bytearray(onto.get(rect, 1.0, lower_format, Gegl.AbyssPolicy.NONE))
            base = address(low)
            row_step = aw * lower_samples
            if not below.whole():
                mask = below.rows(rect)
                view = View(base, row_step, lower_samples, RGB_ORDER, below.opacity,
                            address(mask) if mask else None, aw)
                kit.compose(func, op, None, view, aw, rows)
            top, bottom = max(y, y0), min(y + rows, y1)
            if overlap and top < bottom:
                width = x1 - x0
                up_rect = Gegl.Rectangle.new(x0 - ux, top - uy, width, bottom - top)
                up = source.get(up_rect, 1.0, upper_format, Gegl.AbyssPolicy.NONE)
                mask = above.rows(up_rect)
                upper_view = View(address(up), width * upper_samples, upper_samples, RGB_ORDER, above.opacity,
                                  address(mask) if mask else None, width)
                lower_view = View(base + (top - y) * row_step + (x0 - ax) * lower_samples, row_step, lower_samples,
                                  RGB_ORDER, 255, None, 0)
                kit.compose(func, op, upper_view, lower_view, width, bottom - top)
            # As bytes: PyGObject hands bytes to GEGL as they are, a bytearray a byte at a time
            # (thirty times as slow).
            result.set(rect, lower_format, bytes(low))
            if interactive:
                Gimp.progress_update((y + rows - ay) / ah)
        result.flush()
        lower.merge_shadow(True)
        lower.update(ax - lx, ay - ly, aw, ah)
    if lower.get_mask():
        lower.remove_mask(Gimp.MaskApplyMode.DISCARD)
    lower.set_opacity(100.0)
    image.remove_layer(upper)
    image.set_selected_layers([lower])


_kit = None


def kit():
    global _kit
    if _kit is None:
        _kit = Kit()
    return _kit


def failure(procedure, message):
    print("pallemo: %s" % message, file=sys.stderr, flush=True)
    error = GLib.Error.new_literal(Gimp.PlugIn.error_quark(), message, 0)
    return procedure.new_return_values(Gimp.PDBStatusType.EXECUTION_ERROR, error)


def run(procedure, run_mode, image, drawables, config, data):
    key = procedure.get_name()[len(PREFIX):]
    try:
        k = kit()
        func = k.find(key)
        if func < 0:
            raise Refusal("no blend function \"%s\" in the module" % key)
        merge_down(k, func, image, drawables, run_mode != Gimp.RunMode.NONINTERACTIVE)
    except Refusal as e:
        return failure(procedure, str(e))
    except Exception as e:  # what went wrong unforeseen still ends the call, saying what
        return failure(procedure, "%s: %s" % (type(e).__name__, e))
    if run_mode != Gimp.RunMode.NONINTERACTIVE:
        Gimp.displays_flush()
    return procedure.new_return_values(Gimp.PDBStatusType.SUCCESS, None)


class Pallemo(Gimp.PlugIn):
    def do_query_procedures(self):
        try:
            return [PREFIX + key for _, key, _ in kit().catalogue]
        except Refusal as e:
            # Nothing to offer: GIMP shows no procedures, and the message says why.
            print("pallemo: %s" % e, file=sys.stderr)
            return []

    def do_set_i18n(self, name):
        return False

    def do_create_procedure(self, name):
        key = name[len(PREFIX):]
        # GIMP creates the procedure it runs before running it: a kit that fails to load now
        # still gives a procedure, whose call then says why.
        try:
            catalogue = kit().catalogue
            label = next((shown for _, k, shown in catalogue if k == key), key)
            place = next((n for n, (_, k, _) in enumerate(catalogue, 1) if k == key), 0)
        except Refusal:
            label, place, catalogue = key, 0, []
        procedure = Gimp.ImageProcedure.new(self, name, Gimp.PDBProcType.PLUGIN, run, None)
        procedure.set_image_types("RGB*, GRAY*")
        # One layer at a time, as the menu entry offers it; a call with several is refused.
        procedure.set_sensitivity_mask(Gimp.ProcedureSensitivityMask.DRAWABLE)
        # GIMP sorts a menu's plug-in entries by label: each is numbered (a mnemonic, its key in
        # the menu) so that the menu keeps the catalogue's order.
        procedure.set_menu_label("_%0*d %s" % (len(str(len(catalogue))), place, label) if place else label)
        procedure.add_menu_path(MENU)
        procedure.set_documentation(
            _("Merge the layer down with \"%s\"") % label,
            "Merges the layer into the first visible layer beneath it with the pallemo blend function, like "
            "Merge Down: the lower layer keeps its extent and holds the result, the layer is removed. Lower "
            "layers without alpha take the blend onto an opaque canvas, those with alpha the merge of two "
            "layers. Non-destructive filters on either layer are merged first. 8-bit non-linear or "
            "perceptual RGB and grey images only.",
            name)
        procedure.set_attribution("pallemo", "pallemo", "2026")
        return procedure


Gimp.main(Pallemo.__gtype__, sys.argv)
