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


def call(name, image, drawables, interactive=False):
    """Runs procedure `name` as a script would (or as the menu does); its status and message."""
    procedure = Gimp.get_pdb().lookup_procedure(name)
    if procedure is None:
        return "missing", "no procedure " + name
    config = procedure.create_config()
    config.set_property("run-mode", Gimp.RunMode.INTERACTIVE if interactive else Gimp.RunMode.NONINTERACTIVE)
    config.set_property("image", image)
    config.set_core_object_array("drawables", drawables)
    result = procedure.run(config)
    status = result.index(0)
    message = ""
    if status != Gimp.PDBStatusType.SUCCESS and result.length() > 1:
        error = result.index(1)
        message = error if isinstance(error, str) else str(getattr(error, "message", error))
    return status.value_nick, message


def merge(name, proc, image, drawables, interactive=False):
    """Calls `proc`, says how it went and how many layers are left, and what the bottom layer is."""
    status, message = call(proc, image, drawables, interactive)
    layers = image.get_layers()
    bottom = layers[-1]
    say(name, "%s; layers %d; mask %s; opacity %d; samples %d; message %s" % (
        status, len(layers), "yes" if bottom.get_mask() else "none", round(bottom.get_opacity()),
        Babl.format_get_n_components(bottom.get_format()), message))
    return bottom


def two_layers(lower, upper, x=0, y=0, opacity=100.0, lower_opacity=100.0, profile=False, precision=None):
    """A new image of the lower picture's size holding both: each picture a (path, width, height,
    samples) of a raw file."""
    path, w, h, s = lower
    image = image_of(w, h, s, profile, precision)
    below = add_layer(image, path, w, h, s, opacity=lower_opacity)
    above = add_layer(image, upper[0], upper[1], upper[2], upper[3], x, y, opacity)
    return image, below, above


def add_filter(layer, operation):
    layer.append_filter(Gimp.DrawableFilter.new(layer, operation, None))


def merge_case(name, proc, lower, upper, x=0, y=0, opacity=100.0, lower_opacity=100.0, upper_mask=None,
               lower_mask=None, profile=False, precision=None, select="layer", upper_filter=None, lower_filter=None,
               selection=None, interactive=False):
    """One merge down: both layers set up as asked, `proc` called on what `select` names, the
    bottom layer saved as NAME.out.raw (and the filters' output, where there are filters, as
    NAME.upper.raw and NAME.lower.raw, merged into a copy of each layer by GIMP itself)."""
    image, below, above = two_layers(lower, upper, x, y, opacity, lower_opacity, profile, precision)
    if lower_mask:
        add_mask(below, lower_mask)
    if upper_mask:
        add_mask(above, upper_mask)
    for layer, operation, part in ((above, upper_filter, "upper"), (below, lower_filter, "lower")):
        if operation:
            add_filter(layer, operation)
            twin = layer.copy()
            image.insert_layer(twin, None, 0)
            twin.merge_filters()
            save(twin, "%s.%s.raw" % (name, part))
            image.remove_layer(twin)
    if selection:
        image.select_rectangle(Gimp.ChannelOps.REPLACE, *selection)
    drawables = {"layer": [above], "mask": [above.get_mask()], "both": [above, below]}[select]
    bottom = merge(name, proc, image, drawables, interactive)
    if selection:
        bounds = Gimp.Selection.bounds(image)
        say(name + " selection", " ".join(str(v) for v in bounds[1:]))
    save(bottom, name + ".out.raw")
    image.delete()


def refusal_case(name, proc, lower, upper, how):
    """A merge down that must be refused: the call's message, and both layers saved before and
    after it (NAME.before-N.raw, NAME.after-N.raw) to show that nothing changed."""
    precision = {"16-bit": Gimp.Precision.U16_NON_LINEAR, "linear": Gimp.Precision.U8_LINEAR}.get(how)
    image, below, above = two_layers(lower, upper)
    if precision is not None:
        image.convert_precision(precision)
        below, above = image.get_layers()[1], image.get_layers()[0]
    layers = [below, above]
    target = above
    if how == "hidden":
        above.set_visible(False)
    elif how == "locked":
        below.set_lock_content(True)
    elif how == "lower-group":
        group = Gimp.GroupLayer.new(image, "group")
        image.insert_layer(group, None, 1)
        image.reorder_item(below, group, 0)
        below = group
    elif how == "upper-group":
        group = Gimp.GroupLayer.new(image, "group")
        image.insert_layer(group, None, 0)
        image.reorder_item(above, group, 0)
        target = group
    for i, layer in enumerate(layers):
        save(layer, "%s.before-%d.raw" % (name, i))
    merge(name, proc, image, [above, below] if how == "several" else [target])
    for i, layer in enumerate(layers):
        save(layer, "%s.after-%d.raw" % (name, i))
    image.delete()


def labels(keys):
    for key in keys:
        procedure = Gimp.get_pdb().lookup_procedure("plug-in-pallemo-merge-down-" + key)
        say("label " + key, "%s in %s" % (procedure.get_menu_label(), " ".join(procedure.get_menu_paths()))
            if procedure else "none")


def agree_case(name, proc, lower, upper, prep):
    """The same two layers merged by GIMP's own Merge Down and by `proc`, after `prep(image, lower,
    upper)` has set up both alike; each bottom layer saved (NAME.gimp.raw, NAME.pallemo.raw) and
    each outcome said ("NAME gimp: ...", "NAME pallemo: ...")."""
    for who in ("gimp", "pallemo"):
        image, below, above = two_layers(lower, upper)
        prep(image, below, above)
        if who == "gimp":
            status, message = "success", ""
            try:
                image.merge_down(above, Gimp.MergeType.CLIP_TO_BOTTOM_LAYER)
            except GLib.Error as e:
                status, message = "refused", e.message
            layers = image.get_layers()
        else:
            status, message = call(proc, image, [above])
            layers = image.get_layers()
        bottom = layers[-1]
        while bottom.is_group() and bottom.get_children():
            bottom = bottom.get_children()[-1]
        say("%s %s" % (name, who), "%s; layers %d; samples %d; %s" % (
            status, len(layers), Babl.format_get_n_components(bottom.get_format()), message))
        save(bottom, "%s.%s.raw" % (name, who))
        image.delete()
