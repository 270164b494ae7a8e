"""Merge down through the module: the active layer is the upper layer, the paint layer directly
beneath it the lower one; both become one paint layer holding `merge` of the two as they are
shown (each one's masks and opacity in its alpha), with the lower layer's name.

Krita 5.1's Python API writes pixels and most layer properties without undo and has no way to
group commands into one undo step, so the merge is done by Krita's own Merge Down, which is one
step: the two layers are first set up, without undo, so that it yields exactly the merged
pixels, and they are put back as they were once it has taken them out of the image. Undo then
brings them back untouched, and Redo the merged layer."""

try:
    from .messages import _
except ImportError:  # loaded by path, outside the package (the tests without Krita)
    from messages import _

# Colour models the module's layouts fit, with their colour samples a pixel (8-bit only).
CHANNELS = {"RGBA": 3, "GRAYA": 1}
# Krita's names of the colour models pallemo works in, as its Convert Image Color Space shows them.
MODEL_NAMES = {"RGBA": "RGB/Alpha", "GRAYA": "Grayscale/Alpha"}


def only_8_bit(model, depth):
    """Why pallemo does nothing in an image of this colour model and depth (Merge down and Set
    blending mode say it alike), with the conversion that makes it work: to 8 bits of the same
    model where it is RGB or grey, else (CMYK, Lab, XYZ...) to RGB."""
    target = MODEL_NAMES.get(model, MODEL_NAMES["RGBA"])
    return (_("pallemo works on 8-bit RGB/Alpha and Grayscale/Alpha images only: convert the image with "
            "Image > Convert Image Color Space to %s, 8-bit integer/channel, and try again") % target)


def not_in_the_image_space(name, layer, image):
    """Why a layer in another colour space than its image's is not merged: each space named as
    (model, depth, profile), and the menu that converts the layer to the image's."""
    model, depth, profile = image
    return (_("layer %s is in %s, %s, profile %s, and the image in %s, %s, profile %s: convert the layer with "
            "Layer > Convert > Convert Layer Color Space to %s, %s, profile %s (or the whole image with Image > "
            "Convert Image Color Space) and try again")
            % ((name,) + tuple(layer) + tuple(image) + (MODEL_NAMES.get(model, model), depth, profile)))
MASKS = ("transparencymask", "filtermask", "transformmask", "selectionmask", "colorizemask")


class Refused(Exception):
    """A merge that cannot be done here, with the reason in words."""


def layer_beneath(node):
    """The sibling directly beneath `node` in its own stack, or None."""
    siblings = node.parentNode().childNodes()  # bottom first
    i = next(i for i, n in enumerate(siblings) if n.uniqueId() == node.uniqueId())
    return siblings[i - 1] if i > 0 else None


def probes(channels):
    """The 8-bit colours a conversion is tried on: every value of each colour sample alone (the
    others 0 and 255), and a grid of 16 levels a sample across the whole cube."""
    grid = range(0, 256, 17)
    if channels == 1:
        return [(v,) for v in range(256)]
    seen = set()
    for v in range(256):
        for other in (0, 255):
            for k in range(channels):
                c = [other] * channels
                c[k] = v
                seen.add(tuple(c))
    seen.update((a, b, c) for a in grid for b in grid for c in grid)
    return sorted(seen)


def same_values(layer, image):
    """Whether Krita's conversion from the layer's colour space to the image's (of one model and
    depth, another profile) keeps every probe colour's 8-bit values: then merging the layer's bytes
    as they are is what converting it first would give."""
    from krita import ManagedColor
    model, depth, profile = layer
    channels = CHANNELS.get(model)
    if channels is None or depth != "U8" or (model, depth) != tuple(image[:2]):
        return False
    for colour in probes(channels):
        c = ManagedColor(model, depth, profile)
        c.setComponents([v / 255.0 for v in colour] + [1.0])
        if not c.setColorSpace(*image):
            return False
        if [round(v * 255) for v in c.components()[:channels]] != list(colour):
            return False
    return True


def check(doc, upper, lower, same=same_values):
    """Raises Refused unless `upper` can be merged into `lower` here. A layer in another colour space
    than the image's is merged where the two hold the same 8-bit values (`same`: an RGB profile of
    the same primaries and curve under another name, as a camera JPEG brought in by Import Layer
    has), else refused with the conversion to make."""
    if doc.colorDepth() != "U8" or doc.colorModel() not in CHANNELS:
        raise Refused(only_8_bit(doc.colorModel(), doc.colorDepth()))
    if upper.type() != "paintlayer" or lower is None or lower.type() != "paintlayer":
        raise Refused(_("pallemo merges a paint layer into the paint layer directly beneath it"))
    for n in (upper, lower):
        space = (n.colorModel(), n.colorDepth(), n.colorProfile())
        image = (doc.colorModel(), doc.colorDepth(), doc.colorProfile())
        if space != image and not same(space, image):
            raise Refused(not_in_the_image_space(n.name(), space, image))
        if not n.visible() or n.locked() or n.animated() or n.layerStyleToAsl():
            raise Refused(_("pallemo merges visible, unlocked layers without animation or layer style"))


class Staged:
    """A layer's pixels and compositing properties changed without undo, and put back with
    restore(), which works on the layer also after it has left the image."""

    def __init__(self, node, box):
        self.node, self.box = node, box
        self.pixels = bytes(node.pixelData(*box))
        self.opacity = node.opacity()
        self.channels = [c.visible() for c in node.channels()]  # the last one is alpha: inherit alpha
        self.masks = [m for m in node.childNodes() if m.type() in MASKS and m.visible()]

    def set(self, pixels, opacity, channels_on):
        """The layer as Krita's Merge Down is to see it: these pixels, no masks."""
        if pixels is not None:
            self.node.setPixelData(pixels, *self.box)
        self.node.setOpacity(opacity)
        for c in self.node.channels():
            c.setVisible(channels_on)
        for m in self.masks:
            m.setVisible(False)

    def restore(self):
        self.node.setPixelData(self.pixels, *self.box)
        self.node.setOpacity(self.opacity)
        for c, on in zip(self.node.channels(), self.channels):
            c.setVisible(on)
        for m in self.masks:
            m.setVisible(True)


def shown(node, box):
    """The layer's pixels in `box` as Krita shows it, its masks applied (its opacity is folded in
    by the merge)."""
    return bytearray(node.projectionPixelData(*box))


def merge_down(doc, upper, module, func):
    """Merges `upper` into the layer beneath it with blend function `func`, one undo step where the
    lower layer is in Normal or in the upper layer's mode (else the upper layer's mode is changed
    to the lower one's first, one more step). Returns the merged layer. Raises Refused."""
    lower = layer_beneath(upper) if upper.parentNode() else None
    check(doc, upper, lower)
    channels = CHANNELS[doc.colorModel()]
    r = upper.bounds().united(lower.bounds())
    box = (r.x(), r.y(), r.width(), r.height())
    result = shown(lower, box)
    if not r.isEmpty():
        module.merge(shown(upper, box), result, channels, func, upper.opacity(), lower.opacity())

    mode = lower.blendingMode()
    if mode != "normal" and upper.blendingMode() != mode:
        upper.setBlendingMode(mode)  # undoable: Krita's Merge Down keeps the mode only where both agree
    below, above = Staged(lower, box), Staged(upper, box)
    alpha_locked, label = lower.alphaLocked(), lower.colorLabel()
    # Krita's Merge Down composites the lower layer with its mode over nothing, then the upper
    # layer with its own, into a new layer in Normal; where the two agree in mode, opacity and
    # channels it copies the lower layer and lays the upper one on in Normal instead, and the new
    # layer keeps that mode. Normal over nothing and a copy both keep the lower layer's pixels as
    # they are; the upper layer adds nothing, with no channel on in the first case (alpha
    # included: Krita's ops then leave every byte but a transparent pixel's colour) and no pixels
    # in the second.
    parent = upper.parentNode()
    index = [n.uniqueId() for n in parent.childNodes()].index(lower.uniqueId())
    try:
        below.set(bytes(result), 255, True)
        if mode == "normal" and upper.blendingMode() != "normal":
            above.set(None, 0, False)
        else:
            above.set(bytes(len(result)), 255, True)
        doc.refreshProjection()  # the lower layer's projection without its masks
        doc.waitForDone()
        upper.mergeDown()
        doc.waitForDone()
    finally:
        # Out of the image now, or still in it if the merge failed: as they were, either way.
        below.restore()
        above.restore()
    merged = parent.childNodes()[index]
    # Properties outside the merge are the lower layer's, set without undo on a layer that Undo
    # takes out and Redo puts back as it is.
    for c, on in zip(merged.channels(), below.channels):
        c.setVisible(on)
    merged.setAlphaLocked(alpha_locked)
    merged.setColorLabel(label)
    doc.setActiveNode(merged)
    return merged
