"""Layer > pallemo: "Set blending mode" (where the native extension is loaded) and "Merge down",
one entry per blend function of the module's catalogue, labelled with its display name."""
from krita import Extension, Krita
from PyQt5.QtWidgets import QMenu, QMessageBox

from . import merge_down as md
from .module import Module, live_blending_modes

MENU = "pallemo"


class PallemoExtension(Extension):
    def __init__(self, parent):
        super().__init__(parent)
        self.module, self.error = None, None
        try:
            self.module = Module()
        except RuntimeError as e:
            self.error = str(e)
            print("pallemo: %s" % self.error)

    def setup(self):
        pass

    def createActions(self, window):
        if not self.module:
            return
        top = window.createAction(MENU, "pallemo", "layer")
        top.setMenu(QMenu("pallemo", window.qwindow()))
        live = live_blending_modes()
        if live:
            self._submenu(window, "pallemo_set_blending_mode", "Set blending mode",
                          [e for e in self.module.catalogue if "pallemo_" + e[1] in live],
                          self.set_blending_mode)
        self._submenu(window, "pallemo_merge_down", "Merge down", self.module.catalogue,
                      self.merge_down)

    def _submenu(self, window, name, text, entries, run):
        sub = window.createAction(name, text, "layer/" + MENU)
        sub.setMenu(QMenu(text, window.qwindow()))
        for index, key, label in entries:
            action = window.createAction("%s_%s" % (name, key), label, "layer/%s/%s" % (MENU, name))
            action.triggered.connect(lambda checked=False, i=index, k=key: run(i, k))

    def set_blending_mode(self, index, key):
        """The active layer composites through blend function `key` from now on, live."""
        doc = Krita.instance().activeDocument()
        node = doc and doc.activeNode()
        if node:
            node.setBlendingMode("pallemo_" + key)
            doc.refreshProjection()

    def merge_down(self, index, key):
        doc = Krita.instance().activeDocument()
        node = doc and doc.activeNode()
        if not node:
            return
        try:
            md.merge_down(doc, node, self.module, index)
        except md.Refused as e:
            self.refuse(str(e))
            return
        doc.refreshProjection()

    def refuse(self, why):
        """Says why nothing was done: a message box where there is a window, else standard error."""
        print("pallemo: %s" % why)
        window = Krita.instance().activeWindow()
        if window and window.qwindow().isVisible():
            QMessageBox.warning(window.qwindow(), "pallemo", why)
