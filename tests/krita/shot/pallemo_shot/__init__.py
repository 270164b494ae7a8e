"""For scripts/krita-screenshot only: once Krita's first window is up, makes a two-layer document
of the demo pictures, sets the upper layer to pallemo's gray through the pallemo plug-in's menu
entry, opens Layer > pallemo > Set blending mode at that entry, saves the whole X screen as a PNG
and quits. $PALLEMO_SHOT names a JSON plan: lower, upper (PNG files), out, w, h; what happened
goes to out + ".log"."""
import json
import os

from krita import Extension, Krita
from PyQt5.QtCore import QEventLoop, QPoint, Qt, QTimer
from PyQt5.QtGui import QImage
from PyQt5.QtWidgets import QApplication, QComboBox, QDockWidget

PLAN = json.load(open(os.environ["PALLEMO_SHOT"]))
STROKES = "strokes"


def _log(text):
    with open(PLAN["out"] + ".log", "a", encoding="utf-8") as f:
        f.write(text + "\n")


def _deliver_postponed():
    """Krita 5.2 holds back the events of its synchronized connections (those that give a layer of
    a document just shown its place in the view) while events are handled inside another event's
    handler, as the picture is made: delivered here as returning to the event loop would. Nothing
    to do in Krita 5.1."""
    import ctypes
    try:
        deliver = ctypes.CDLL(None)._ZN14KisApplication37processPostponedSynchronizationEventsEv
    except AttributeError:
        return
    from PyQt5 import sip
    deliver.argtypes = [ctypes.c_void_p]
    deliver(sip.unwrapinstance(QApplication.instance()))


def _wait(seconds):
    """Lets Krita's event loop run: the canvas, the dockers and the menus paint themselves."""
    end = QTimer()
    end.setSingleShot(True)
    end.start(int(seconds * 1000))
    while end.isActive():
        loop = QEventLoop()
        QTimer.singleShot(20, loop.quit)
        loop.exec_()
        _deliver_postponed()


def _picture(path, scale):
    """A PNG, scaled up, as 8-bit RGBA pixels in Krita's order (blue, green, red, alpha), and its
    size."""
    image = QImage(path).convertToFormat(QImage.Format_ARGB32)
    image = image.scaled(image.width() * scale, image.height() * scale, transformMode=Qt.SmoothTransformation)
    bits = image.constBits()
    bits.setsize(image.sizeInBytes())
    return bytes(bits), image.width(), image.height()


def _open_menus(qwindow, path):
    """Opens the menu bar's menu `path[0]` (its object name, in any case), then each submenu along `path` (entry object names),
    the last entry highlighted. Returns the open menus."""
    bar = qwindow.menuBar()
    item = next(a for a in bar.actions() if a.menu() and a.menu().objectName().lower() == path[0])
    menu = item.menu()
    menu.popup(bar.mapToGlobal(bar.actionGeometry(item).bottomLeft()))
    menus = [menu]
    for name in path[1:]:
        _wait(0.3)
        entry = next(a for a in menu.actions() if a.objectName() == name)
        menu.setActiveAction(entry)
        if entry.menu():
            box = menu.actionGeometry(entry)
            entry.menu().popup(menu.mapToGlobal(QPoint(box.right(), box.top())))
            menu = entry.menu()
            menus.append(menu)
    _wait(0.5)
    return menus


def _shoot():
    k = Krita.instance()
    window = k.activeWindow()
    qwindow = window.qwindow()
    qwindow.setGeometry(0, 0, PLAN["w"], PLAN["h"])
    lower, w, h = _picture(PLAN["lower"], 3)
    upper, _, _ = _picture(PLAN["upper"], 3)
    # Made and saved unseen, then opened: the Layers docker lists what a file brings.
    made = k.createDocument(w, h, "pallemo in Krita", "RGBA", "U8", "", 72.0)
    made.setBatchmode(True)
    for node in made.rootNode().childNodes():
        node.remove()
    for name, pixels in (("landscape", lower), (STROKES, upper)):
        node = made.createNode(name, "paintlayer")
        made.rootNode().addChildNode(node, None)
        node.setPixelData(pixels, 0, 0, w, h)
    path = os.path.join(os.path.dirname(PLAN["out"]), "pallemo-in-krita.kra")
    made.saveAs(path)
    made.close()
    doc = k.openDocument(path)
    window.showView(window.addView(doc))
    _wait(1)
    strokes = next(n for n in doc.rootNode().childNodes() if n.name() == STROKES)
    doc.setActiveNode(strokes)
    _wait(0.5)
    k.action("pallemo_set_blending_mode_gray").trigger()
    doc.waitForDone()
    layers = qwindow.findChild(QDockWidget, "KisLayerBox")
    if layers:
        qwindow.resizeDocks([layers], [380], Qt.Horizontal)
    _wait(1.5)
    menus = _open_menus(qwindow, ["layer", "pallemo", "pallemo_set_blending_mode", "pallemo_set_blending_mode_gray"])
    saved = QApplication.primaryScreen().grabWindow(0).save(PLAN["out"])
    shown = layers.findChild(QComboBox, "cmbComposite").currentText() if layers else None
    _log("mode %s, saved %s, the Layers docker says %s" % (strokes.blendingMode(), saved, shown))
    for menu in reversed(menus):
        menu.close()


class Shot(Extension):
    def setup(self):
        Krita.instance().notifier().windowCreated.connect(self._later)

    def createActions(self, window):
        pass

    def _later(self):
        QTimer.singleShot(1000, self._run)

    def _run(self):
        try:
            _shoot()
        except Exception as e:  # the log says what went wrong; Krita quits all the same
            _log("failed: %r; pallemo's actions: %s" % (e, [a.objectName() for a in Krita.instance().actions()
                                                              if a.objectName().startswith("pallemo")]))
        for doc in Krita.instance().documents():
            doc.setModified(False)  # nothing to save: no question on quitting
        Krita.instance().action("file_quit").trigger()


Krita.instance().addExtension(Shot(Krita.instance()))
