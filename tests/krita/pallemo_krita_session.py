"""Runs inside Krita (kritarunner -s pallemo_krita_session -f FUNCTION PLAN.json): builds the
documents a plan describes, lets Krita composite them, and writes what it got as raw pixels and
a results.json beside them. kritarunner's exit status says nothing, so the files are the result.
The judging is done outside Krita, by krita_test.py."""
import json
import os
import sys
import time

from krita import Krita, ManagedColor, Selection
from PyQt5.QtWidgets import QApplication


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _write(path, data):
    with open(path, "wb") as f:
        f.write(bytes(data))


def _trace(d, text):
    """A line in progress.log, written through: where Krita was if it stops."""
    with open(os.path.join(d, "progress.log"), "a") as f:
        f.write(text + "\n")


def _document(c):
    """A document of the case's colour space with nothing in it."""
    doc = Krita.instance().createDocument(c["w"], c["h"], c["name"], c["model"], "U8", c.get("profile", ""), 72.0)
    doc.setBatchmode(True)
    for node in doc.rootNode().childNodes():
        node.remove()
    doc.waitForDone()
    return doc


def _layer(doc, name, pixels, w, h):
    node = doc.createNode(name, "paintlayer")
    doc.rootNode().addChildNode(node, None)
    node.setPixelData(pixels, 0, 0, w, h)
    doc.waitForDone()
    return node


def _build(c, d):
    """The case's two layers, the upper one set up as the case says."""
    doc = _document(c)
    w, h = c["w"], c["h"]
    _layer(doc, "lower", _read(os.path.join(d, c["lower"])), w, h)
    upper = _layer(doc, "upper", _read(os.path.join(d, c["upper"])), w, h)
    upper.setBlendingMode(c["mode"])
    if "opacity" in c:
        upper.setOpacity(c["opacity"])
    if "offset" in c:
        upper.move(*c["offset"])
    if c.get("inherit_alpha"):
        upper.setInheritAlpha(True)
    if "channel_off" in c:
        upper.channels()[c["channel_off"]].setVisible(False)
    doc.refreshProjection()
    doc.waitForDone()
    return doc, upper


def _activate(doc, node):
    """Makes `node` the active layer of the document's view, which takes it on in its event loop."""
    doc.setActiveNode(node)
    for _ in range(100):
        active = doc.activeNode()
        if active and active.uniqueId() == node.uniqueId():
            return
        QApplication.processEvents()
    raise RuntimeError("the view did not take %s as its active layer" % node.name())


def _add_mask(doc, node, pixels, w, h):
    """A transparency mask on `node`, one byte a pixel, made by Krita's own action: Python alone
    makes no mask without a selection. The document must be shown in a window."""
    _activate(doc, node)
    Krita.instance().action("add_new_transparency_mask").trigger()
    doc.waitForDone()
    mask = node.childNodes()[-1]
    mask.setPixelData(pixels, 0, 0, w, h)
    doc.refreshProjection()
    doc.waitForDone()


def _close(doc):
    """Done with a document. It stays open: closing documents while others are saved crashes this
    Krita now and then, in its own tile copying."""
    doc.waitForDone()


def _node(doc, name):
    return next(n for n in doc.rootNode().childNodes() if n.name() == name)


def projection(args):
    """For each case: the projection, the upper layer as Krita feeds it to its blending mode, and
    where asked the projection after saving and reopening, and the layer Krita's Merge Down makes."""
    plan = json.load(open(args[0]))
    d, results = plan["dir"], {}
    for c in plan["cases"]:
        w, h, name = c["w"], c["h"], c["name"]
        _trace(d, name)
        doc, upper = _build(c, d)
        r = {"mode": upper.blendingMode(), "profile": doc.colorProfile(), "model": doc.colorModel()}
        _write(os.path.join(d, name + ".proj"), doc.pixelData(0, 0, w, h))
        _write(os.path.join(d, name + ".upper-seen"), upper.projectionPixelData(0, 0, w, h))
        if c.get("save"):
            path = os.path.join(d, name + ".kra")
            _trace(d, name + ": save")
            doc.saveAs(path)
            _close(doc)
            _trace(d, name + ": open")
            doc = Krita.instance().openDocument(path)
            doc.setBatchmode(True)
            doc.waitForDone()
            _trace(d, name + ": refresh")
            doc.refreshProjection()
            doc.waitForDone()
            r["reopened_mode"] = _node(doc, "upper").blendingMode()
            r["reopened_profile"] = doc.colorProfile()
            _write(os.path.join(d, name + ".reopened"), doc.pixelData(0, 0, w, h))
        if c.get("merge"):
            _trace(d, name + ": merge down")
            _node(doc, "upper").mergeDown()
            doc.waitForDone()
            layers = doc.rootNode().childNodes()
            r["layers_after_merge"] = len(layers)
            _write(os.path.join(d, name + ".merged"), layers[0].pixelData(0, 0, w, h))
        _trace(d, name + ": close")
        _close(doc)
        results[name] = r
    json.dump(results, open(os.path.join(d, "results.json"), "w"))


def noop(args):
    """Nothing: a first run, which builds Krita's resource cache in the profile."""
    json.dump({}, open(os.path.join(json.load(open(args[0]))["dir"], "results.json"), "w"))


def without_module(args):
    """Where the module does not load: which modes the extension says it added, what a saved
    document's pallemo layer reads and renders as, and what the Python plug-in made of it."""
    plan = json.load(open(args[0]))
    d = plan["dir"]
    import pallemo
    from pallemo.module import live_blending_modes
    ext = next(e for e in Krita.instance().extensions() if type(e).__name__ == "PallemoExtension")
    doc = Krita.instance().openDocument(plan["kra"])
    doc.setBatchmode(True)
    doc.refreshProjection()
    doc.waitForDone()
    upper = _node(doc, "upper")
    r = {"live": live_blending_modes(), "mode": upper.blendingMode(), "plugin_error": ext.error}
    w, h = doc.width(), doc.height()
    _write(os.path.join(d, "fallback.proj"), doc.pixelData(0, 0, w, h))
    upper.setBlendingMode("normal")
    doc.refreshProjection()
    doc.waitForDone()
    _write(os.path.join(d, "normal.proj"), doc.pixelData(0, 0, w, h))
    json.dump(r, open(os.path.join(d, "results.json"), "w"))


def _layer_state(n, w, h):
    """What Undo must bring back of a layer: its pixels and the properties the merge touches."""
    return {"name": n.name(), "mode": n.blendingMode(), "opacity": n.opacity(), "position": [n.position().x(), n.position().y()],
            "channels": [c.visible() for c in n.channels()], "masks": [m.type() for m in n.childNodes()],
            "visible_masks": [m.visible() for m in n.childNodes()], "pixels": bytes(n.pixelData(0, 0, w, h))}


def python_plugin(args):
    """The Python plug-in's actions, triggered by name in a window: Set blending mode (where the
    case says so), then Merge down on the same layer, then Krita's Undo and Redo."""
    plan = json.load(open(args[0]))
    d, results = plan["dir"], {}
    import pallemo  # registers the extension, whose actions each new window gets
    k = Krita.instance()
    window = k.openWindow()
    for c in plan["cases"]:
        w, h, name = c["w"], c["h"], c["name"]
        _trace(d, name)
        doc = _document(c)
        lower = _layer(doc, "lower", _read(os.path.join(d, c["lower"])), w, h)
        upper = _layer(doc, "upper", _read(os.path.join(d, c["upper"])), w, h)
        upper.setOpacity(c.get("opacity", 255))
        lower.setOpacity(c.get("lower_opacity", 255))
        for node, key in ((lower, "lower_mode"), (upper, "upper_mode")):
            if key in c:
                node.setBlendingMode(c[key])
        if "offset" in c:
            upper.move(*c["offset"])
        view = window.addView(doc)
        window.showView(view)
        for node, key in ((upper, "mask"), (lower, "lower_mask")):
            if key in c:
                _add_mask(doc, node, _read(os.path.join(d, c[key])), w, h)
        _activate(doc, upper)
        doc.waitForDone()
        before = [_layer_state(n, w, h) for n in doc.rootNode().childNodes()]
        r = {"actions": sorted(a.objectName() for a in k.actions() if a.objectName().startswith("pallemo")),
             "labels": {a.objectName(): a.text() for a in k.actions() if a.objectName().startswith("pallemo")}}
        if c.get("live"):
            k.action("pallemo_set_blending_mode_" + c["func"]).trigger()
            doc.waitForDone()
            r["mode"] = upper.blendingMode()
            _write(os.path.join(d, name + ".live"), doc.pixelData(0, 0, w, h))
            before = [_layer_state(n, w, h) for n in doc.rootNode().childNodes()]
        # The layers as Krita shows them, masks applied: what Merge down is to take.
        _write(os.path.join(d, name + ".upper-shown"), upper.projectionPixelData(0, 0, w, h))
        _write(os.path.join(d, name + ".lower-shown"), lower.projectionPixelData(0, 0, w, h))
        _activate(doc, upper)
        k.action("pallemo_merge_down_" + c["func"]).trigger()
        doc.waitForDone()
        merged = doc.rootNode().childNodes()
        r["layers"] = [n.name() for n in merged]
        r["merged"] = {k_: v for k_, v in _layer_state(merged[-1], w, h).items() if k_ != "pixels"}
        _write(os.path.join(d, name + ".merged"), merged[-1].pixelData(0, 0, w, h))
        for _ in range(c["undo"]):
            k.action("edit_undo").trigger()
            doc.waitForDone()
        after = [_layer_state(n, w, h) for n in doc.rootNode().childNodes()]
        r["undone"] = [n["name"] for n in after]
        r["undone_as_before"] = [a == b for a, b in zip(after, before)] if len(after) == len(before) else False
        for _ in range(c["undo"]):
            k.action("edit_redo").trigger()
            doc.waitForDone()
        r["redone"] = [n.name() for n in doc.rootNode().childNodes()]
        _write(os.path.join(d, name + ".redone"), doc.rootNode().childNodes()[-1].pixelData(0, 0, w, h))
        results[name] = r
        _close(doc)
    json.dump(results, open(os.path.join(d, "results.json"), "w"))


def masked_fill(args):
    """Edit > Fill with Foreground Color through a selection, in a window: for each case a document
    and in it a layer for each of its fills, filled with the brush's blending mode and opacity that
    fill names. Krita composites the colour onto the layer with that mode's op, the selection as
    the op's mask."""
    plan = json.load(open(args[0]))
    d = plan["dir"]
    k = Krita.instance()
    window = k.openWindow()
    for c in plan["cases"]:
        w, h = c["w"], c["h"]
        _trace(d, c["name"])
        doc = _document(c)
        view = window.addView(doc)
        window.showView(view)
        colour = ManagedColor(c["model"], "U8", "")
        colour.setComponents(c["colour"])
        view.setForeGroundColor(colour)
        selection = Selection()
        selection.setPixelData(_read(os.path.join(d, c["selection"])), 0, 0, w, h)
        doc.setSelection(selection)
        for f in c["fills"]:
            layer = _layer(doc, f["name"], _read(os.path.join(d, f["pixels"])), w, h)
            _activate(doc, layer)
            view.setCurrentBlendingMode(f["mode"])
            action = "fill_selection_foreground_color"
            if "opacity" in f:
                view.setPaintingOpacity((f["opacity"] + 0.5) / 255)  # Krita truncates it to 8 bits
                action += "_opacity"
            k.action(action).trigger()
            doc.waitForDone()
            _write(os.path.join(d, f["name"] + ".filled"), layer.pixelData(0, 0, w, h))
        _close(doc)
    json.dump({"mode": view.currentBlendingMode()}, open(os.path.join(d, "results.json"), "w"))


def bench(args):
    """Median time of whole-image refreshes of a two-layer document, the upper layer in each mode."""
    plan = json.load(open(args[0]))
    d, w, h, rounds = plan["dir"], plan["w"], plan["h"], plan["rounds"]
    doc = _document({"name": "bench", "model": "RGBA", "w": w, "h": h})
    _layer(doc, "lower", os.urandom(w * h * 4), w, h)
    upper = _layer(doc, "upper", os.urandom(w * h * 4), w, h)
    results = {}
    for mode in plan["modes"]:
        upper.setBlendingMode(mode)
        doc.refreshProjection()
        doc.waitForDone()
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            doc.refreshProjection()
            doc.waitForDone()
            times.append(time.perf_counter() - start)
        results[mode] = {"median": sorted(times)[len(times) // 2], "times": times, "got": upper.blendingMode()}
    json.dump(results, open(os.path.join(d, "results.json"), "w"))

