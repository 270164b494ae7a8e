"""Merge down through the module: the active layer is the upper layer, the paint layer directly
beneath it the lower one, which takes the result; the upper layer goes."""

# Colour models the module's layouts fit, with their colour samples a pixel (8-bit only).
CHANNELS = {"RGBA": 3, "GRAYA": 1}


class Refused(Exception):
    """A merge that cannot be done here, with the reason in words."""


def layer_beneath(node):
    """The sibling directly beneath `node` in its own stack, or None."""
    siblings = node.parentNode().childNodes()  # bottom first
    i = next(i for i, n in enumerate(siblings) if n.uniqueId() == node.uniqueId())
    return siblings[i - 1] if i > 0 else None


def scale_alpha(pixels, step, opacity):
    """Each alpha a becomes round(a × opacity / 255), opacity 0-255: what Krita's Normal mode uses."""
    if opacity >= 255:
        return
    table = bytes((a * opacity + 127) // 255 for a in range(256))
    pixels[step - 1::step] = pixels[step - 1::step].translate(table)


def merge_down(doc, upper, module, func):
    """Merges `upper` into the layer beneath it with blend function `func`. Raises Refused."""
    if doc.colorDepth() != "U8" or doc.colorModel() not in CHANNELS:
        raise Refused("pallemo merges 8-bit RGB/Alpha and Grayscale/Alpha images: convert the image "
                      "with Image > Convert Image Color Space and try again")
    lower = layer_beneath(upper) if upper.parentNode() else None
    if upper.type() != "paintlayer" or lower is None or lower.type() != "paintlayer":
        raise Refused("pallemo merges a paint layer into the paint layer directly beneath it")
    channels = CHANNELS[doc.colorModel()]
    step = channels + 1
    box = upper.bounds()
    merged = lower.duplicate()
    merged.setName(lower.name())
    if not box.isEmpty():
        x, y, w, h = box.x(), box.y(), box.width(), box.height()
        # The upper layer as Krita shows it: its masks applied, then its opacity.
        up = bytearray(upper.projectionPixelData(x, y, w, h))
        scale_alpha(up, step, upper.opacity())
        low = bytearray(lower.pixelData(x, y, w, h))
        module.merge(up, low, channels, func)
        merged.setPixelData(bytes(low), x, y, w, h)
    # The merged layer takes the place of both; it is outside the image until then, so that
    # writing its pixels needs no undo of its own.
    upper.parentNode().addChildNode(merged, upper)
    upper.remove()
    lower.remove()
    doc.setActiveNode(merged)
    return merged
