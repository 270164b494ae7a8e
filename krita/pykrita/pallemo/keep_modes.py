"""pallemo layers through a save in a Krita without pallemo's modes.

Such a Krita loads a layer's mode name as the file says, but saves the mode the layer composites
with, which there is Normal: the name would be gone. So the names of the layers in pallemo
modes are also kept in an annotation of the document ("pallemo-modes": each layer's unique id
and mode), which every Krita 5 saves as it loaded it. Where the modes are live, a layer that a
file says is Normal but the note names gets its pallemo mode back as the document opens (one
undoable step a layer), and the painter is told which.

The note is written only while the document has unsaved changes (a note of its own would
otherwise mark an untouched document changed): right away by the plug-in's own Set blending
mode, and within half a second (refresh_all, on a timer) of a change made any other way.

A layer whose colour space stops being one the modes run in (the image converted to 16 bits, say)
composites as Normal and reads as Normal; its mode is then kept aside in the note ("set_aside")
instead of dropped, through saves, and given back once the layer is 8-bit RGB or grey again."""
import json

try:
    from .messages import _
except ImportError:  # loaded by path, outside the package (the tests without Krita)
    from messages import _

NOTE = "pallemo-modes"
PREFIX = "pallemo_"


def layers(node):
    """Every layer under `node`, depth first (masks have no blending mode of their own here)."""
    for child in node.childNodes():
        if not child.type().endswith("mask"):
            yield child
            yield from layers(child)


def modes_of(doc):
    """{unique id: mode} of the document's layers in pallemo modes."""
    return {str(n.uniqueId().toString()): n.blendingMode() for n in layers(doc.rootNode())
            if n.blendingMode().startswith(PREFIX)}


def read_note(doc, part="layers"):
    """The note's {unique id: mode} of `part` ("layers", or "set_aside": the modes of layers in a
    colour space where they do not run), or {} where the document has none (or one not of this
    form)."""
    if NOTE not in doc.annotationTypes():
        return {}
    try:
        note = json.loads(bytes(doc.annotation(NOTE)).decode("utf-8"))
        return {str(k): str(v) for k, v in note.get(part, {}).items()}
    except (ValueError, AttributeError):
        return {}


def read(doc):
    return read_note(doc, "layers")


def in_pallemo_space(node):
    """Whether the layer is of a colour model and depth pallemo's modes run in."""
    return node.colorDepth() == "U8" and node.colorModel() in ("RGBA", "GRAYA")


def refresh(doc, live=None, tell=None):
    """Writes the note anew where it differs from the layers' modes and the document has unsaved
    changes anyway. True where it wrote. With `live(layer, mode)` (where the extension runs), a
    Normal layer the note names whose colour space left pallemo's has its mode kept aside, and a
    layer whose mode was kept aside gets it back where it runs again; `tell(text)` says each. (A layer
    converted in the session may still read its pallemo mode: Krita composites it as Normal all the
    same, and saves it as Normal.)"""
    old, aside = read_note(doc, "layers"), read_note(doc, "set_aside")
    modes, kept, now_aside, back = modes_of(doc), {}, [], []
    if live is not None:
        for n in layers(doc.rootNode()):
            uid, current = str(n.uniqueId().toString()), n.blendingMode()
            mode = current if current.startswith(PREFIX) else old.get(uid) or aside.get(uid)
            if not mode or current not in (mode, "normal"):
                continue
            if not in_pallemo_space(n):
                # Krita composites it as Normal here (and saves it so), whatever its mode reads.
                modes.pop(uid, None)
                kept[uid] = mode
                if uid not in aside:
                    now_aside.append((n, mode))
            elif uid in aside and live(n, mode):
                if current == "normal":
                    n.setBlendingMode(mode)
                modes[uid] = mode
                back.append((n, mode))
    if back:
        doc.refreshProjection()
    if tell:
        for n, mode in now_aside:
            tell(_("Layer %s is %s %s now, where pallemo's modes do not run: it composites as Normal, and its mode "
                 "(%s) is kept aside, also through saves, and given back once the layer is 8-bit RGB/Alpha or "
                 "Grayscale/Alpha again (Image > Convert Image Color Space).")
                 % (n.name(), n.colorModel(), n.colorDepth(), mode))
        for n, mode in back:
            tell(_("Layer %s is %s %s again: its pallemo mode (%s) is back.") % (n.name(), n.colorModel(),
                                                                             n.colorDepth(), mode))
    if (modes, kept) == (old, aside) or not doc.modified():
        return False
    if modes or kept or NOTE in doc.annotationTypes():
        note = {"layers": modes}
        if kept:
            note["set_aside"] = kept
        data = json.dumps(note, sort_keys=True).encode("utf-8")
        doc.setAnnotation(NOTE, "pallemo blending modes by layer, for a Krita without pallemo", data)
    return True


def refresh_all(documents, live=None, tell=None):
    for doc in documents:
        refresh(doc, live, tell)


def restore(doc, live):
    """Gives each layer the file says is Normal its pallemo mode from the note, where `live(layer,
    mode)` says the mode runs there. Returns the [(layer name, mode)] restored."""
    note, done = read(doc), []
    if not note:
        return done
    for n in layers(doc.rootNode()):
        mode = note.get(str(n.uniqueId().toString()))
        if mode and mode.startswith(PREFIX) and n.blendingMode() == "normal" and live(n, mode):
            n.setBlendingMode(mode)
            done.append((n.name(), mode))
    if done:
        doc.refreshProjection()
    return done
