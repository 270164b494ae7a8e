"""Runs inside Krita (kritarunner -s pallemo_krita_session -f FUNCTION PLAN.json): builds the
documents a plan describes, lets Krita composite them, and writes what it got as raw pixels and
a results.json beside them. kritarunner's exit status says nothing, so the files are the result.
The judging is done outside Krita, by krita_test.py."""
import json
import os
import sys
import time

from krita import Krita, ManagedColor, Selection
from PyQt5.QtCore import Qt
from PyQt5.QtWidgets import QApplication, QComboBox, QDockWidget, QMessageBox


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


def _start(args):
    """The session's plan, and a first line in progress.log: the session has begun."""
    plan = json.load(open(args[0]))
    _trace(plan["dir"], "session")
    return plan


def _postponed_delivery():
    """Where the session runs in Krita itself (the runner plug-in), a function that delivers the
    events Krita 5.2 holds back while events are processed inside another event's handler, as the
    session always is there: its KisApplication::notify keeps its synchronized connections' events
    (those that give a layer added to a document its place in the document's view, among others)
    until the outermost handler returns, which the session's never does. The held events are
    delivered as the outermost one would; None where there are none to deliver (kritarunner,
    Krita 5.1)."""
    if "PALLEMO_KRITA_SESSION" not in os.environ:
        return None
    import ctypes
    try:
        deliver = ctypes.CDLL(None)._ZN14KisApplication37processPostponedSynchronizationEventsEv
    except AttributeError:
        return None
    from PyQt5 import sip
    deliver.argtypes = [ctypes.c_void_p]
    app = sip.unwrapinstance(QApplication.instance())
    return lambda: deliver(app)


_DELIVER = []


def _process():
    """QApplication.processEvents, and the events Krita holds back delivered (_postponed_delivery)."""
    QApplication.processEvents()
    if not _DELIVER:
        _DELIVER.append(_postponed_delivery())
    if _DELIVER[0]:
        _DELIVER[0]()


def _events(seconds):
    """Lets Krita's event loop run for a while: timers, windows, the plug-in's own."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        _process()
        time.sleep(0.01)


def _pallemo():
    """The pallemo plug-in, imported and set up as Krita does with an enabled plug-in at start-up."""
    import pallemo  # noqa: F401  (registers the extension, whose actions each new window gets)
    ext = next(e for e in Krita.instance().extensions() if type(e).__name__ == "PallemoExtension")
    if not getattr(ext, "set_up_here", False):
        ext.setup()
        ext.set_up_here = True
    return ext


def _new_window():
    """A window of Krita's, with pallemo's actions where the plug-in is set up. Krita itself (the
    runner plug-in, not kritarunner) leaves a window opened from a script hidden, and a hidden
    window's view never takes a layer as its active one: there it is shown."""
    window = Krita.instance().openWindow()
    if "PALLEMO_KRITA_SESSION" in os.environ:
        window.qwindow().show()
        window.activate()
        _events(0.5)
    return window


def _open(path):
    doc = Krita.instance().openDocument(path)
    doc.setBatchmode(True)
    doc.waitForDone()
    doc.refreshProjection()
    doc.waitForDone()
    return doc


def _document(c):
    """A document of the case's colour space with nothing in it."""
    doc = Krita.instance().createDocument(c["w"], c["h"], c["name"], c["model"], c.get("depth", "U8"),
                                          c.get("profile", ""), 72.0)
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
    """Makes `node` the active layer of the document's view, which takes it on in its event loop,
    and keeps it so for a moment: a mask just made becomes active a little later all the same."""
    def active():
        a = doc.activeNode()
        return a is not None and a.uniqueId() == node.uniqueId()
    for _ in range(5):
        doc.setActiveNode(node)
        for _ in range(100):
            if active():
                break
            _process()
        _events(0.2)
        if active():
            return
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
    plan = _start(args)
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


def crash(args):
    """Dies of SIGSEGV before its first case, as a crash of ours would."""
    _start(args)
    import ctypes
    ctypes.string_at(0)


def noop(args):
    """Nothing but Krita's version: a first run, which builds Krita's resource cache in the profile."""
    json.dump({"version": Krita.instance().version()},
              open(os.path.join(json.load(open(args[0]))["dir"], "results.json"), "w"))


def _message_boxes():
    """The texts of the message boxes open now."""
    return [w.text() for w in QApplication.topLevelWidgets() if isinstance(w, QMessageBox) and w.isVisible()]


def without_module(args):
    """Where the module or the extension does not load: which modes the extension says it added,
    what a saved document's pallemo layer reads and renders as, what the Python plug-in found
    wrong, and, in a window (where the plan says so), what it showed the painter: the first
    window and a second one."""
    plan = _start(args)
    d = plan["dir"]
    ext = _pallemo()
    from pallemo.native import Extension
    k = Krita.instance()
    r = {"plugin_error": ext.error, "problems": ext.problems}
    if plan.get("window"):
        k.openWindow()
        _events(2.5)  # Krita tells of a new window a second after making it
        r["boxes_first_window"] = _message_boxes()
        k.openWindow()
        _events(2.5)
        r["boxes"] = _message_boxes()
    doc = _open(plan["kra"])
    upper = _node(doc, "upper")
    r.update({"live": Extension().modes(), "mode": upper.blendingMode()})
    w, h = doc.width(), doc.height()
    _write(os.path.join(d, "fallback.proj"), doc.pixelData(0, 0, w, h))
    upper.setBlendingMode("normal")
    doc.refreshProjection()
    doc.waitForDone()
    _write(os.path.join(d, "normal.proj"), doc.pixelData(0, 0, w, h))
    r["said"] = ext.said
    json.dump(r, open(os.path.join(d, "results.json"), "w"))


def file_profile(args):
    """A PNG file with a profile of its own, opened: the colour space Krita makes for that profile,
    the file's layer as Krita read it, and the projection with a layer above it in each mode."""
    plan = _start(args)
    d, results = plan["dir"], {}
    for c in plan["cases"]:
        name = c["name"]
        _trace(d, name)
        doc = _open(os.path.join(d, c["png"]))
        w, h = doc.width(), doc.height()
        lower = doc.rootNode().childNodes()[0]
        _write(os.path.join(d, name + ".lower"), lower.pixelData(0, 0, w, h))
        upper = _layer(doc, "upper", _read(os.path.join(d, c["upper"])), w, h)
        upper.setBlendingMode(c["mode"])
        doc.refreshProjection()
        doc.waitForDone()
        results[name] = {"mode": upper.blendingMode(), "model": doc.colorModel(), "depth": doc.colorDepth(),
                         "profile": doc.colorProfile(), "size": [w, h]}
        _write(os.path.join(d, name + ".proj"), doc.pixelData(0, 0, w, h))
        _close(doc)
    json.dump(results, open(os.path.join(d, "results.json"), "w"))


def keep_save(args):
    """Where pallemo runs: a document whose layers are set to pallemo modes by Krita's own means
    (not the plug-in's menu), one of them then set back to Normal, saved once the plug-in's timer
    has had its turn."""
    plan = _start(args)
    d, c = plan["dir"], plan["case"]
    _pallemo()
    w, h = c["w"], c["h"]
    doc = _document(c)
    for name, mode in c["layers"]:
        _layer(doc, name, _read(os.path.join(d, c["pixels"][name])), w, h).setBlendingMode(mode)
    _events(1.2)
    for name in c["then_normal"]:
        _node(doc, name).setBlendingMode("normal")
    doc.refreshProjection()
    doc.waitForDone()
    _events(1.2)
    _write(os.path.join(d, "saved.proj"), doc.pixelData(0, 0, w, h))
    doc.saveAs(os.path.join(d, c["kra"]))
    _close(doc)
    json.dump({"modes": {n.name(): n.blendingMode() for n in doc.rootNode().childNodes()}},
              open(os.path.join(d, "results.json"), "w"))


def resave(args):
    """A Krita without pallemo (no extension, no plug-in): a document opened and saved again."""
    plan = _start(args)
    d = plan["dir"]
    doc = _open(os.path.join(d, plan["kra"]))
    r = {"modes": {n.name(): n.blendingMode() for n in doc.rootNode().childNodes()}}
    doc.saveAs(os.path.join(d, plan["out"]))
    _close(doc)
    json.dump(r, open(os.path.join(d, "results.json"), "w"))


def reopen(args):
    """Where pallemo runs: documents opened, with their layers' modes and projections, and what the
    plug-in told the painter."""
    plan = _start(args)
    d, results = plan["dir"], {}
    ext = _pallemo()
    for kra in plan["kras"]:
        _trace(d, kra)
        before = len(ext.said)
        doc = _open(os.path.join(d, kra))
        _write(os.path.join(d, kra + ".proj"), doc.pixelData(0, 0, doc.width(), doc.height()))
        _events(1.2)  # the plug-in's timer has its turns
        results[kra] = {"modes": {n.name(): n.blendingMode() for n in doc.rootNode().childNodes()},
                        "said": ext.said[before:], "modified": doc.modified(),
                        "note": "pallemo-modes" in doc.annotationTypes()}
        _close(doc)
    json.dump(results, open(os.path.join(d, "results.json"), "w"))


def _layer_state(n, w, h):
    """What Undo must bring back of a layer: its pixels and the properties the merge touches."""
    return {"name": n.name(), "mode": n.blendingMode(), "opacity": n.opacity(), "position": [n.position().x(), n.position().y()],
            "channels": [c.visible() for c in n.channels()], "masks": [m.type() for m in n.childNodes()],
            "visible_masks": [m.visible() for m in n.childNodes()], "pixels": bytes(n.pixelData(0, 0, w, h))}


def _where_a_painter_looks(window):
    """The Layers docker's blending-mode box (its text, and each entry with whether it is
    offered), the checked entries of Set blending mode, and the entries of Merge down in order
    with the one in bold, as the menus show them when opened."""
    k = Krita.instance()
    box = window.qwindow().findChild(QDockWidget, "KisLayerBox").findChild(QComboBox, "cmbComposite")
    model = box.model()
    entries = [[model.data(model.index(i, 0)), bool(model.flags(model.index(i, 0)) & Qt.ItemIsEnabled)]
               for i in range(model.rowCount())]
    seen = {"docker": box.currentText(), "docker_entries": entries}
    for name in ("pallemo_set_blending_mode", "pallemo_merge_down"):
        action = k.action(name)
        if action is None:
            continue
        menu = action.menu()
        menu.aboutToShow.emit()
        seen[name] = [[a.objectName(), a.isChecked()] for a in menu.actions()]
        seen[name + "_bold"] = menu.defaultAction().objectName() if menu.defaultAction() else None
    return seen


def python_plugin(args):
    """The Python plug-in's actions, triggered by name in a window: Set blending mode (where the
    case says so), then Merge down on the same layer, then Krita's Undo and Redo."""
    plan = _start(args)
    d, results = plan["dir"], {}
    ext = _pallemo()
    k = Krita.instance()
    window = _new_window()
    for c in plan["cases"]:
        w, h, name = c["w"], c["h"], c["name"]
        _trace(d, name)
        doc = _document(c)
        lower = _layer(doc, "lower", _read(os.path.join(d, c["lower"])), w, h)
        upper = _layer(doc, "upper", _read(os.path.join(d, c["upper"])), w, h)
        if "upper_profile" in c:  # a layer of another profile, as Import Layer brings one, holding these bytes
            upper.setColorSpace(c["model"], c.get("depth", "U8"), c["upper_profile"])
            doc.waitForDone()
            upper.setPixelData(_read(os.path.join(d, c["upper"])), 0, 0, w, h)
            doc.waitForDone()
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
            _events(0.3)
            r["shown"] = _where_a_painter_looks(window)
        if "refuse" in c:
            if c["refuse"] == "mask":
                _activate(doc, upper.childNodes()[0])
            _write(os.path.join(d, name + ".before-refusal"), doc.pixelData(0, 0, w, h))
            said = len(ext.said)
            menu = "pallemo_merge_down_" if c["refuse"] == "merge" else "pallemo_set_blending_mode_"
            k.action(menu + c["func"]).trigger()
            doc.waitForDone()
            _events(0.3)
            r.update({"mode": upper.blendingMode(), "said": ext.said[said:], "layers": [n.name() for n in doc.rootNode().childNodes()], "shown": _where_a_painter_looks(window),
                      "boxes": _message_boxes(), "mask_mode": [m.blendingMode() for m in upper.childNodes()]})
            _write(os.path.join(d, name + ".after-refusal"), doc.pixelData(0, 0, w, h))
            results[name] = r
            _close(doc)
            continue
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
    plan = _start(args)
    d = plan["dir"]
    k = Krita.instance()
    window = _new_window()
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
    plan = _start(args)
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



def exit_check(args):
    """pallemo at work before Krita quits: files with profiles of their own opened (colour spaces
    made through the extension's factory), a layer above in each pallemo mode composited, in a
    window where the plan says so. Krita then quits; the test judges its exit."""
    plan = _start(args)
    d, results = plan["dir"], {}
    k = Krita.instance()
    window = _new_window() if plan.get("window") else None
    for c in plan["cases"]:
        _trace(d, c["name"])
        doc = _open(os.path.join(d, c["png"]))
        w, h = doc.width(), doc.height()
        if window:
            window.showView(window.addView(doc))
        upper = _layer(doc, "upper", _read(os.path.join(d, c["upper"])), w, h)
        upper.setBlendingMode(c["mode"])
        doc.refreshProjection()
        doc.waitForDone()
        _events(0.3)
        results[c["name"]] = {"mode": upper.blendingMode(), "profile": doc.colorProfile()}
        _close(doc)
    json.dump(results, open(os.path.join(d, "results.json"), "w"))


def double_free(args):
    """A block freed twice after the results are written, as a fault at exit would: what the exit
    check must catch."""
    json.dump({}, open(os.path.join(_start(args)["dir"], "results.json"), "w"))
    import ctypes
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    block = libc.malloc(64)
    libc.free(block)
    libc.free(block)


def _note(doc):
    """The document's pallemo-modes note, as a dict, or None."""
    if "pallemo-modes" not in doc.annotationTypes():
        return None
    return json.loads(bytes(doc.annotation("pallemo-modes")).decode("utf-8"))


def depth_trip(args):
    """Where pallemo runs: a layer in a pallemo mode through its image converted to 16 bits and back
    to 8, the plug-in's timer having its turns between; and the 16-bit image saved, opened again and
    converted back to 8 bits. What the layer's mode, the note and the messages are at each step,
    and the projections at 8 bits."""
    plan = _start(args)
    d, c = plan["dir"], plan["case"]
    ext = _pallemo()
    w, h = c["w"], c["h"]
    doc = _document(c)
    for name, mode in c["layers"]:
        _layer(doc, name, _read(os.path.join(d, c["pixels"][name])), w, h).setBlendingMode(mode)
    doc.refreshProjection()
    doc.waitForDone()
    _events(1.2)
    _write(os.path.join(d, "at8.proj"), doc.pixelData(0, 0, w, h))
    results = {}

    def step(name, document, model, depth):
        said = len(ext.said)
        if depth:
            _trace(d, name)
            document.setColorSpace(model, depth, document.colorProfile())
            document.waitForDone()
        _events(1.2)
        document.refreshProjection()
        document.waitForDone()
        results[name] = {"modes": {n.name(): n.blendingMode() for n in document.rootNode().childNodes()},
                         "depth": document.colorDepth(), "note": _note(document), "said": ext.said[said:]}
        if document.colorDepth() == "U8":
            _write(os.path.join(d, name + ".proj"), document.pixelData(0, 0, w, h))

    step("at16", doc, "RGBA", "U16")
    doc.saveAs(os.path.join(d, "at16.kra"))
    step("back", doc, "RGBA", "U8")
    _close(doc)
    reopened = _open(os.path.join(d, "at16.kra"))
    step("reopened16", reopened, "RGBA", None)
    step("reopened-back", reopened, "RGBA", "U8")
    _close(reopened)
    json.dump(results, open(os.path.join(d, "results.json"), "w"))
