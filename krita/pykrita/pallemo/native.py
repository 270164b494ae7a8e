"""The native extension (kritapallemo.so) as the Python plug-in sees it: whether this Krita loaded
it, the blending modes it added, why it added none, which colour spaces have them, and, where
Krita did not load it, which Krita the file on its plug-in path was built for."""
import ctypes
import glob
import os

try:
    from .messages import _
except ImportError:  # loaded by path, outside the package (the tests without Krita)
    from messages import _

EXTENSION = "kritapallemo.so"
BUILT_FOR = b"pallemo-krita-built-for="


class Extension:
    """The extension loaded into this Krita, found by its name among the loaded libraries, or
    `loaded` False."""

    def __init__(self):
        try:
            self._lib = ctypes.CDLL(EXTENSION, mode=os.RTLD_NOLOAD | os.RTLD_NOW)
        except OSError:
            self._lib = None
            return
        for name in ("pallemo_krita_blending_modes", "pallemo_krita_problem", "pallemo_krita_built_for"):
            getattr(self._lib, name).restype = ctypes.c_char_p
        self._lib.pallemo_krita_has_mode.restype = ctypes.c_int
        self._lib.pallemo_krita_has_mode.argtypes = [ctypes.c_char_p] * 4

    @property
    def loaded(self):
        return self._lib is not None

    def modes(self):
        """The ids of the blending modes it added, or [] (also where it is not loaded)."""
        return self._lib.pallemo_krita_blending_modes().decode("ascii").split() if self._lib else []

    def problem(self):
        """Why it added no mode (the module's path and what failed), or ""."""
        return self._lib.pallemo_krita_problem().decode("utf-8", "replace") if self._lib else ""

    def has_mode(self, model, depth, profile, mode):
        """Whether a layer over a projection of this colour space composites through `mode`."""
        if not self._lib:
            return False
        args = [s.encode("utf-8") for s in (model, depth, profile or "", mode)]
        return bool(self._lib.pallemo_krita_has_mode(*args))


def plugin_folder(app_dir):
    """The folder Krita loads its native plug-ins from: $KRITA_PLUGIN_PATH, else the first
    lib*/kritaplugins or lib*/*/kritaplugins beside the folder of Krita's program (`app_dir`), as
    Krita looks for it."""
    chosen = os.environ.get("KRITA_PLUGIN_PATH")
    if chosen:
        return chosen
    prefix = os.path.dirname(os.path.abspath(app_dir))
    for pattern in ("lib*/kritaplugins", "lib*/*/kritaplugins"):
        found = sorted(glob.glob(os.path.join(prefix, pattern)))
        if found:
            return found[0]
    return None


def installed_beside(plugin_dir):
    """The extension a `cmake --install` put under the same prefix as this plug-in (whose folder
    is PREFIX/share/krita/pykrita/pallemo), or None."""
    prefix = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(plugin_dir)))))
    for pattern in ("lib*/kritaplugins", "lib*/*/kritaplugins"):
        for folder in sorted(glob.glob(os.path.join(prefix, pattern))):
            if os.path.exists(os.path.join(folder, EXTENSION)):
                return os.path.join(folder, EXTENSION)
    return None


def built_for(path):
    """The Krita version the extension at `path` says it is built for, or None."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    at = data.find(BUILT_FOR)
    if at < 0:
        return None
    end = data.find(b"\0", at)
    return data[at + len(BUILT_FOR):end].decode("ascii", "replace")


def problems(extension, app_dir, krita_version, plugin_dir=None):
    """What stands between the painter and the live blending modes, in words that say what to do:
    [] where the extension is loaded with its modes, or is not installed at all. The extension
    says itself why it added none; where Krita did not load it, the file on Krita's plug-in path
    says which Krita it was built for, and one installed beside this plug-in (`plugin_dir`, by
    default this file's folder) but outside Krita's plug-in path is named with the way to load it."""
    if extension.loaded:
        why = extension.problem()
        return [_("The pallemo blending modes are not available: %s") % why] if why else []
    folder = plugin_folder(app_dir)
    path = folder and os.path.join(folder, EXTENSION)
    if not path or not os.path.exists(path):
        beside = installed_beside(plugin_dir or os.path.dirname(os.path.abspath(__file__)))
        if beside:
            return [_("The pallemo blending modes are installed (%s) but Krita did not load them: this Krita looks "
                    "for its plug-ins in %s only. Start Krita from the menu or a file (the install made a "
                    "launcher that sets KRITA_PLUGIN_PATH), or with KRITA_PLUGIN_PATH=%s krita; layers in pallemo "
                    "modes show and save as Normal meanwhile.") % (beside, folder or _("its own folder"),
                                                                  os.path.dirname(beside))]
        return []
    version = built_for(path)
    if version and version != krita_version:
        return [_("The pallemo blending modes are not available: %s was built for Krita %s, and this is "
                "Krita %s. Build it again against this Krita (scripts/krita-headers, then cmake --build) "
                "and restart Krita.") % (path, version, krita_version)]
    return [_("The pallemo blending modes are not available: Krita did not load %s (Krita's own output says "
            "why: a library it needs may be missing, or the plug-in may be disabled in Krita's "
            "configuration).") % path]
