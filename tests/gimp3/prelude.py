# What the GIMP 3 tests do inside GIMP (python-fu-eval runs this, then the cases): images made
# from raw files of samples, written into each layer in its own format (its own colour space), so
# that GIMP stores exactly those bytes; the plug-in's procedures called as a script calls them;
# results written back as raw files of the stored bytes, and what happened said on stderr, one
# line a case ("NAME: ...").
import os
import sys

import gi

gi.require_version("Gimp", "3.0")
gi.require_version("Gegl", "0.4")
gi.require_version("Babl", "0.1")
from gi.repository import Babl, Gegl, Gimp, GLib  # noqa: E402

LAYER_TYPES = {1: Gimp.ImageType.GRAY_IMAGE, 2: Gimp.ImageType.GRAYA_IMAGE, 3: Gimp.ImageType.RGB_IMAGE,
               4: Gimp.ImageType.RGBA_IMAGE}


def say(name, text):
    print("%s: %s" % (name, text), file=sys.stderr, flush=True)


def own(drawable):
    return Babl.get_name(drawable.get_format())


def rect_of(drawable):
    return Gegl.Rectangle.new(0, 0, drawable.get_width(), drawable.get_height())


def fill(drawable, path):
    buffer = drawable.get_buffer()
    buffer.set(rect_of(drawable), own(drawable), open(path, "rb").read())
    buffer.flush()
    drawable.update(0, 0, drawable.get_width(), drawable.get_height())


def non_srgb_profile():
    """An RGB profile of primaries other than sRGB's and a gamma of 2.2: the same bytes mean other
    colours in it, and babl converts them when they are read as sRGB's."""
    space = Babl.space_from_chromaticities(None, 0.64, 0.33, 0.21, 0.71, 0.15, 0.06, 0.3127, 0.329,
                                           Babl.trc_gamma(2.2), Babl.trc_gamma(2.2), Babl.trc_gamma(2.2),
                                           Babl.SpaceFlags.NONE)
    return Gimp.ColorProfile.new_from_icc_profile(bytes(Babl.space_get_icc(space)))


def image_of(width, height, samples, profile=False, precision=None):
    image = Gimp.Image.new(width, height, Gimp.ImageBaseType.RGB if samples >= 3 else Gimp.ImageBaseType.GRAY)
    if profile:
        image.set_color_profile(non_srgb_profile())
    if precision is not None:
        image.convert_precision(precision)
    return image


def add_layer(image, path, width, height, samples, x=0, y=0, opacity=100.0, parent=None, position=0):
    layer = Gimp.Layer.new(image, os.path.basename(path), width, height, LAYER_TYPES[samples], opacity,
                           Gimp.LayerMode.NORMAL)
    image.insert_layer(layer, parent, position)
    layer.set_offsets(x, y)
    fill(layer, path)
    return layer


def add_mask(layer, path):
    mask = layer.create_mask(Gimp.AddMaskType.WHITE)
    layer.add_mask(mask)
    fill(layer.get_mask(), path)


def save(drawable, path):
    with open(path, "wb") as f:
        f.write(drawable.get_buffer().get(rect_of(drawable), 1.0, own(drawable), Gegl.AbyssPolicy.NONE))


def call(name, image, drawables):
    """Runs procedure `name` as a script would; its status and message."""
    procedure = Gimp.get_pdb().lookup_procedure(name)
    if procedure is None:
        return "missing", "no procedure " + name
    config = procedure.create_config()
    config.set_property("run-mode", Gimp.RunMode.NONINTERACTIVE)
    config.set_property("image", image)
    config.set_core_object_array("drawables", drawables)
    result = procedure.run(config)
    status = result.index(0)
    message = ""
    if status != Gimp.PDBStatusType.SUCCESS and result.length() > 1:
        error = result.index(1)
        message = error if isinstance(error, str) else str(getattr(error, "message", error))
    return status.value_nick, message


def merge(name, proc, image, drawables):
    """Calls `proc`, says how it went and how many layers are left, and what the bottom layer is."""
    status, message = call(proc, image, drawables)
    layers = image.get_layers()
    bottom = layers[-1]
    say(name, "%s; layers %d; mask %s; opacity %d; samples %d; message %s" % (
        status, len(layers), "yes" if bottom.get_mask() else "none", round(bottom.get_opacity()),
        Babl.format_get_n_components(bottom.get_format()), message))
    return bottom
