"""pallemo layers through a save in a Krita without pallemo's modes.

Such a Krita loads a layer's mode name as the file says, but saves the mode the layer composites
with, which there is Normal: the name would be gone. So the names of the layers in pallemo
modes are also kept in an annotation of the document ("pallemo-modes": each layer's unique id
and mode), which every Krita 5 saves as it loaded it. Where the modes are live, a layer that a
file says is Normal but the note names gets its pallemo mode back as the document opens (one
undoable step a layer), and the painter is told which.

The note is written only while the document has unsaved changes (a note of its own would
otherwise mark an untouched document changed): right away by the plug-in's own Set blending
mode, and within half a second (refresh_all, on a timer) of a change made any other way."""
import json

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


def read(doc):
    """The note's {unique id: mode}, or {} where the document has none (or one not of this form)."""
    if NOTE not in doc.annotationTypes():
        return {}
    try:
        note = json.loads(bytes(doc.annotation(NOTE)).decode("utf-8"))
        return {str(k): str(v) for k, v in note.get("layers", {}).items()}
    except (ValueError, AttributeError):
        return {}


def refresh(doc):
    """Writes the note anew where it differs from the layers' modes and the document has unsaved
    changes anyway. True where it wrote."""
    modes = modes_of(doc)
    if modes == read(doc) or not doc.modified():
        return False
    if modes or NOTE in doc.annotationTypes():
        data = json.dumps({"layers": modes}, sort_keys=True).encode("utf-8")
        doc.setAnnotation(NOTE, "pallemo blending modes by layer, for a Krita without pallemo", data)
    return True


def refresh_all(documents):
    for doc in documents:
        refresh(doc)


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
