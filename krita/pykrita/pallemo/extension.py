"""Layer > pallemo: "Set blending mode" (where the native extension is loaded) and "Merge down",
one entry per blend function of the module's catalogue, labelled with its display name and key.
The plug-in also tells the painter, once, in the window, what keeps pallemo from working, and
keeps the layers' pallemo modes through a save in a Krita without them (keep_modes)."""
import sys

from krita import Extension, Krita
from PyQt5.QtCore import QCoreApplication, QMetaObject, Qt, QTimer
from PyQt5.QtWidgets import QDockWidget, QMenu, QMessageBox

from . import keep_modes
from . import merge_down as md
from . import native
from .module import Module
from .messages import _

MENU = "pallemo"
SET_MODE, MERGE_DOWN = "pallemo_set_blending_mode", "pallemo_merge_down"
REFRESH_MS = 500  # how often the notes of modes changed outside the plug-in are brought up to date


def label(key, name):
    """What the interface calls a blend function: its display name, and its key, which is also in
    the mode's id (pallemo_KEY) that files and scripts use."""
    return "%s (%s)" % (name, key) if name else key


class PallemoExtension(Extension):
    def __init__(self, parent):
        super().__init__(parent)
        self.module, self.error = None, None
        try:
            self.module = Module()
        except RuntimeError as e:
            self.error = str(e)
        self.native = native.Extension()
        self.problems = []
        if self.error:
            self.problems.append(_("pallemo could not load its module (%s), so its menu is not there. Put a whole "
                                 "pallemo.so beside the pallemo plug-in's files (or name one in PALLEMO_MODULE) and "
                                 "restart Krita.") % self.error)
        live = native.problems(self.native, QCoreApplication.applicationDirPath(), Krita.instance().version())
        if live and self.module:
            live[-1] += " " + _("Merge down works meanwhile.")
        self.problems += live
        self.said = []  # everything told to the painter, in order, shown in a window or not
        for p in self.problems:
            print("pallemo: %s" % p, file=sys.stderr)
        self._problems_shown = False
        self._timer = None
        # The submenus' Python objects, kept: PyQt drops a signal's connection to a Python
        # function with the Python object of the sender, even while Qt's menu lives on.
        self._menus = []

    def setup(self):
        notifier = Krita.instance().notifier()
        notifier.windowCreated.connect(self.show_problems)
        notifier.imageCreated.connect(self.restore_modes)
        self._timer = QTimer()
        self._timer.timeout.connect(self.refresh_notes)
        self._timer.start(REFRESH_MS)

    def createActions(self, window):
        if not self.module:
            return
        top = window.createAction(MENU, "pallemo", "layer")
        top.setMenu(QMenu("pallemo", window.qwindow()))
        live = self.native.modes()
        if live:
            entries = [e for e in self.module.catalogue if "pallemo_" + e[1] in live]
            menu = self._submenu(window, top.menu(), SET_MODE, _("Set blending mode"), entries, self.set_blending_mode, True)
            menu.aboutToShow.connect(lambda m=menu: self._check_active_mode(m))
            self._menus.append(menu)
        menu = self._submenu(window, top.menu(), MERGE_DOWN, _("Merge down"), self.module.catalogue, self.merge_down, False)
        menu.aboutToShow.connect(lambda m=menu: self._active_mode_first(m))
        self._menus.append(menu)

    def _submenu(self, window, parent, name, text, entries, run, checkable):
        """A submenu of `parent` with an entry per blend function. Krita places a window's actions
        in the menus their locations name once the window is made, from its menu bar down; each is
        also put in its menu here (Krita's placing adds them again in the same order, which leaves
        the menus as they are), so that the menus are whole where the window has no menu bar of
        its own (kritarunner's)."""
        sub = window.createAction(name, text, "layer/" + MENU)
        sub.setMenu(QMenu(text, window.qwindow()))
        parent.addAction(sub)
        for index, key, display_name in entries:
            action = window.createAction("%s_%s" % (name, key), label(key, display_name), "layer/%s/%s" % (MENU, name))
            action.setCheckable(checkable)
            action.triggered.connect(lambda checked=False, i=index, k=key: run(i, k))
            sub.menu().addAction(action)
        return sub.menu()

    @staticmethod
    def _active_mode():
        doc = Krita.instance().activeDocument()
        node = doc and doc.activeNode()
        return node.blendingMode() if node else ""

    @staticmethod
    def _key(action, name):
        return action.objectName()[len(name) + 1:]

    def _check_active_mode(self, menu):
        """The entry of the active layer's mode is checked, the others not."""
        mode = self._active_mode()
        for a in menu.actions():
            a.setChecked("pallemo_" + self._key(a, SET_MODE) == mode)

    def _active_mode_first(self, menu):
        """The entry of the active layer's own pallemo mode comes first, in bold; else the
        catalogue's order."""
        mode = self._active_mode()
        order = [a for a in menu.actions() if a.objectName().startswith(MERGE_DOWN + "_")]
        keys = [k for _, k, _ in self.module.catalogue]
        order.sort(key=lambda a: keys.index(self._key(a, MERGE_DOWN)) if self._key(a, MERGE_DOWN) in keys else len(keys))
        own = next((a for a in order if "pallemo_" + self._key(a, MERGE_DOWN) == mode), None)
        if own:
            order.remove(own)
            order.insert(0, own)
        for a in order:
            menu.removeAction(a)
        menu.addActions(order)
        menu.setDefaultAction(own)

    def set_blending_mode(self, index, key):
        """The active layer composites through blend function `key` from now on, live, where the
        projection it is laid onto has that mode; elsewhere nothing changes and the painter is told."""
        doc = Krita.instance().activeDocument()
        node = doc and doc.activeNode()
        if not node:
            return
        if node.type().endswith("mask"):
            self.refuse(_("pallemo sets the blending mode of a layer: make the layer active, not its mask"))
            return
        mode, under = "pallemo_" + key, node.parentNode()
        if not under or not self.native.has_mode(under.colorModel(), under.colorDepth(), under.colorProfile(), mode):
            self.refuse(md.only_8_bit(doc.colorModel(), doc.colorDepth()))
            return
        node.setBlendingMode(mode)
        doc.refreshProjection()
        keep_modes.refresh(doc)
        self._show_in_layers_docker()

    @staticmethod
    def _show_in_layers_docker():
        """Krita's Layers docker shows a mode set from a script only once the layer is made active
        again (in Krita's own window; kritarunner's updates at once): it is asked to show the active
        layer anew."""
        for window in Krita.instance().windows():
            docker = window.qwindow().findChild(QDockWidget, "KisLayerBox")
            if docker:
                QMetaObject.invokeMethod(docker, "updateUI", Qt.QueuedConnection)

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

    def _live(self, node, mode):
        """Whether `mode` runs for `node` where it is, over the projection beneath it."""
        under = node.parentNode()
        return under is not None and self.native.has_mode(under.colorModel(), under.colorDepth(),
                                                           under.colorProfile(), mode)

    def refresh_notes(self):
        """The documents' notes of modes brought up to date; where the extension runs, modes of
        layers converted out of pallemo's colour spaces kept aside and given back (keep_modes)."""
        live = self._live if self.native.modes() else None
        keep_modes.refresh_all(Krita.instance().documents(), live, self.tell)

    def restore_modes(self, doc):
        """A document just opened: its layers that a Krita without pallemo saved as Normal get
        their pallemo modes back from the document's note, where they run."""
        done = keep_modes.restore(doc, self._live)
        if done:
            names = ", ".join("%s (%s)" % (name, mode) for name, mode in done)
            self.tell(_("%s was saved by a Krita without pallemo's blending modes, which saved these layers as "
                      "Normal; pallemo gave them their modes back: %s. Edit > Undo takes that back.")
                      % (doc.name() or doc.fileName(), names))

    def show_problems(self):
        """What keeps pallemo from working, told once a session, in the first window."""
        if self.problems and not self._problems_shown:
            self._problems_shown = True
            self.tell("\n\n".join(self.problems), printed=True)

    def refuse(self, why):
        """Says why nothing was done: a message box where there is a window, else standard error."""
        self.tell(why)

    def tell(self, text, printed=False):
        """A message box (left open, not waited for) where there is a window; standard error as well."""
        self.said.append(text)
        if not printed:
            print("pallemo: %s" % text, file=sys.stderr)
        window = Krita.instance().activeWindow()
        if window:
            box = QMessageBox(QMessageBox.Warning, "pallemo", text, QMessageBox.Ok, window.qwindow())
            box.setAttribute(Qt.WA_DeleteOnClose)
            box.setModal(False)
            box.show()
