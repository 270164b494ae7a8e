"""The Krita extension and the Python plug-in in a real, headless Krita.

Each test class runs Debian's kritarunner (QT_QPA_PLATFORM=offscreen, or under Xvfb where a
window is needed) on pallemo_krita_session.py with a plan of documents, in a private HOME and
XDG folders copied from a profile warmed once (--warm). Krita's answers come back as files,
since kritarunner's exit status is always 0, and are judged here against the module called
directly through ctypes.

  krita_test.py --warm --work DIR ...        make the warm profile
  krita_test.py --work DIR ... [unittest arguments]
"""
import argparse
import contextlib
import importlib.util
import json
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import struct
import time
import unittest
import zipfile
import zlib
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = None
# The Krita under test, as it reports itself (Krita.instance().version(), written by --warm).
KRITA_VERSION = None


def windows_in_krita():
    """Whether runs in a window go through Krita itself (the runner plug-in, runner/) instead of
    kritarunner: Krita 5.2's kritarunner crashes in Window.addView, whatever the script."""
    return tuple(int(v) for v in KRITA_VERSION.split(".")[:2]) >= (5, 2)

# 8-bit RGBA with Krita's default profile and with the linear one, and 8-bit grey-alpha.
SPACES = [
    ("rgba-srgb", "RGBA", "sRGB-elle-V2-srgbtrc.icc", 3),
    ("rgba-linear", "RGBA", "sRGB-elle-V2-g10.icc", 3),
    ("graya", "GRAYA", "", 1),
]
FUNCS = {"niti": 0, "gray": 1}
W, H = 150, 70  # three tiles across, two down, none of them whole


def load_plugin_file(name):
    """One of the Python plug-in's own files (module.py, merge_down.py), as the build lays the
    plug-in out, loaded without Krita (the files it imports, messages.py, found beside it)."""
    folder = os.path.join(ARGS.pykrita, "pallemo")
    if folder not in sys.path:
        sys.path.insert(0, folder)
    path = os.path.join(folder, name + ".py")
    found = importlib.util.spec_from_file_location("pallemo_" + name, path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def noise(n, step, seed, alpha_edges=True):
    """n packed pixels of random samples; alphas hit 0 and 255 often."""
    rng = random.Random(seed)
    out = bytearray(rng.randrange(256) for _ in range(n * step))
    if alpha_edges:
        for i in range(step - 1, len(out), step):
            out[i] = rng.choice((0, 255, out[i], out[i]))
    return out


def scaled(pixels, step, opacity):
    """Alphas scaled by opacity/255, rounded to nearest."""
    out = bytearray(pixels)
    for i in range(step - 1, len(out), step):
        out[i] = (out[i] * opacity + 127) // 255
    return out


def cleared(pixels, step):
    """Transparent pixels all zero. Krita's own Normal copies the colour of a transparent pixel or
    not, depending on its neighbours in a vector, so a lower layer's transparent pixels are given
    no colour, and the bytes it lays onto the empty projection are its own."""
    out = bytearray(pixels)
    for i in range(0, len(out), step):
        if out[i + step - 1] == 0:
            out[i:i + step] = bytes(step)
    return out


class Xvfb:
    """An X server of the run's own, on a display it picks (-displayfd), in a session of its own,
    stopped and waited for when the run ends. (xvfb-run leaves its server behind when its own
    clean-up fails or when it is killed, and then reports its status instead of Krita's.)"""

    def __init__(self, screen="1280x800x24"):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", screen, "-nolisten", "tcp"],
                                     pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        os.close(write)
        number = b""
        with os.fdopen(read, "rb") as f:
            number = f.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode("ascii")

    def stop(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def processes_with(token):
    """The ids of the processes whose environment holds PALLEMO_KRITA_RUN=token."""
    mark, found = ("PALLEMO_KRITA_RUN=%s" % token).encode(), []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            with contextlib.suppress(OSError):
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mark in f.read().split(b"\0"):
                        found.append(int(pid))
    return found


def reap(token):
    """Ends every process a run started (each carries the run's token in its environment, whatever
    session or group it moved to) and says which were left. [] where none was."""
    left = processes_with(token)
    for pid in left:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    for _ in range(100):
        if not processes_with(token):
            break
        time.sleep(0.05)
    return left


# This Krita's own crash where a window is open: a timer started off its thread, which Krita
# reports in one of these lines just before it dies of SIGSEGV. It comes at every exit after a
# window (when the results are written: such a run counts) and now and then on a busy machine
# while the first window comes up, before the session has begun its first case: such a run,
# ended by a signal with one of these lines as the last thing Krita said, is made again.
# Anything else (a crash of our extension or plug-in included) is reported as it is.
KRITA_STARTUP_CRASHES = (
    "QBasicTimer::start: QBasicTimer can only be used with threads started with QThread",
    "QObject::startTimer: Timers cannot be started from another thread",
)


class KritaRun:
    """Runs kritarunner on one function of the session script, in a fresh copy of the profile."""

    def __init__(self, name):
        self.dir = os.path.abspath(os.path.join(ARGS.work, name))
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.plugins = os.path.abspath(os.path.join(ARGS.work, "plugins"))
        self.runs = 0

    def run(self, function, plan, env=None, window=False, profile=True, plugins=None, settings="", krita=None,
            language=""):
        """The session's results, or None. A run that Krita's own start-up crash ended (see
        KRITA_STARTUP_CRASHES) is made again, twice at most; the log keeps every attempt. `language`:
        Krita's interface language, chosen as Settings > Switch Application Language chooses it."""
        logs = []
        for attempt in range(3):
            results = self._run_once(function, plan, env, window, profile, plugins, settings, krita, language)
            logs.append(self.log)
            if self.status < 0:  # kept for a look at what Krita said before it died
                with open(os.path.join(self.dir, "%s.signal-%d.log" % (function, self.runs)), "w") as f:
                    f.write(self.log)
            if results is not None or not self.krita_startup_crash():
                break
            print("krita session %s: Krita crashed while starting (status %d); run again" % (function, self.status),
                  file=sys.stderr)
        self.log = "\n[next attempt]\n".join(logs)
        return results

    def krita_startup_crash(self):
        progress = os.path.join(self.dir, "progress.log")
        with contextlib.suppress(FileNotFoundError), open(progress) as f:
            if len(f.read().splitlines()) > 1:  # past its first line, "session"
                return False
        said = [l.strip() for l in self.output.splitlines() if l.strip()]
        return self.status < 0 and bool(said) and said[-1] in KRITA_STARTUP_CRASHES

    def _run_once(self, function, plan, env, window, profile, plugins, settings, krita, language=""):
        """One run: kritarunner, or where `krita` is true (by default: in a window, where
        windows_in_krita()) Krita itself with the runner plug-in of the profile."""
        if krita is None:
            krita = window and windows_in_krita()
        home = os.path.join(self.dir, "home")
        shutil.rmtree(home, ignore_errors=True)
        if profile:
            shutil.copytree(os.path.join(ARGS.work, "profile"), home, symlinks=True)
        if settings:  # kritarunner's own kritarc, and Krita's
            os.makedirs(os.path.join(home, ".config"), exist_ok=True)
            for rc in ("kritarunnerrc", "kritarc"):
                with open(os.path.join(home, ".config", rc), "a") as f:
                    f.write("\n" + settings)
        if language:  # where Switch Application Language writes it, for Krita (and kritarunner) to read
            os.makedirs(os.path.join(home, ".config"), exist_ok=True)
            with open(os.path.join(home, ".config", "klanguageoverridesrc"), "w") as f:
                f.write("[Language]\nkrita=%s\n" % language)
        os.makedirs(os.path.join(home, "run"), mode=0o700, exist_ok=True)
        plan = dict(plan, dir=self.dir)
        for name in ("results.json", "progress.log"):
            with contextlib.suppress(FileNotFoundError):
                os.remove(os.path.join(self.dir, name))
        plan_path = os.path.join(self.dir, function + ".plan.json")
        with open(plan_path, "w") as f:
            json.dump(plan, f)
        self.runs += 1
        token = "%d-%s-%d" % (os.getpid(), os.path.basename(self.dir), self.runs)
        e = {
            # Krita's own Python, whatever else comes first on PATH.
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "run"),
            "KRITA_PLUGIN_PATH": plugins or self.plugins,
            "PYTHONPATH": os.pathsep.join([HERE, os.path.abspath(ARGS.pykrita)]),
            "PALLEMO_MODULE": os.path.abspath(ARGS.module),
            "PALLEMO_KRITA_RUN": token,
        }
        e.update(env or {})
        command = ["kritarunner", "-s", "pallemo_krita_session", "-f", function, plan_path]
        if krita:
            command = ["krita", "--nosplash"]
            e["PALLEMO_KRITA_SESSION"] = json.dumps([function, plan_path])
        display = Xvfb() if window else None
        if display:
            e["DISPLAY"] = display.display
        else:
            e["QT_QPA_PLATFORM"] = "offscreen"
        # Krita may crash on its way out after a window was open; the files are written by then.
        # In the run's own folder: started in the source tree, this Krita crashes now and then
        # while saving. No core files.
        try:
            proc = subprocess.Popen(command, env=e, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    start_new_session=True,
                                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
            try:
                out, _ = proc.communicate(timeout=240)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                out, _ = proc.communicate()
            self.status = proc.returncode
        finally:
            self.left = reap(token)
            if display:
                display.stop()
        self.output = out.decode("utf-8", "replace")
        self.log = self.output + "\n[exit status %d]" % self.status
        if self.left:
            self.log += "\n[processes left running, now ended: %s]" % self.left
            print("krita session %s left processes %s running; ended them" % (function, self.left), file=sys.stderr)
        results = os.path.join(self.dir, "results.json")
        if not os.path.exists(results):
            return None
        with open(results) as f:
            return json.load(f)

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(bytes(data))
        return name


def install_plugins():
    """The plug-in folder the runs use, made anew with the extension as built now."""
    plugins = os.path.join(ARGS.work, "plugins")
    shutil.rmtree(plugins, ignore_errors=True)
    os.makedirs(plugins)
    # KRITA_PLUGIN_PATH replaces Krita's own plug-in folder: Krita's plug-ins, linked, and ours.
    for f in os.listdir(ARGS.krita_plugins):
        os.symlink(os.path.join(ARGS.krita_plugins, f), os.path.join(plugins, f))
    shutil.copy(ARGS.extension, plugins)


def warm():
    """Krita's first run in a fresh profile builds its resource cache: done once, copied after.
    It also says which Krita this is (krita-version in the work folder). The profile has the
    runner plug-in (runner/) enabled, through which Krita itself runs a session; where windows go
    through it, Krita itself is warmed too."""
    global KRITA_VERSION
    install_plugins()
    run = KritaRun("warm")
    results = run.run("noop", {}, profile=False)
    if not results or not results.get("version"):
        sys.exit("kritarunner did not start in a fresh profile:\n" + run.log)
    KRITA_VERSION = results["version"]
    with open(os.path.join(ARGS.work, "krita-version"), "w") as f:
        f.write(KRITA_VERSION)
    profile = os.path.join(ARGS.work, "profile")
    shutil.rmtree(profile, ignore_errors=True)
    shutil.copytree(os.path.join(run.dir, "home"), profile, symlinks=True)
    # A window's canvas without OpenGL: this Krita lacks one of its shaders and crashes on Xvfb's.
    with open(os.path.join(profile, ".config", "kritadisplayrc"), "w") as f:
        f.write("[General]\nOpenGLRenderer=none\n")
    pykrita = os.path.join(profile, ".local", "share", "krita", "pykrita")
    os.makedirs(pykrita, exist_ok=True)
    shutil.copytree(os.path.join(HERE, "runner", "pallemo_runner"), os.path.join(pykrita, "pallemo_runner"))
    shutil.copy(os.path.join(HERE, "runner", "pallemo_runner.desktop"), pykrita)
    with open(os.path.join(profile, ".config", "kritarc"), "a") as f:
        f.write("\n[python]\nenable_pallemo_runner=true\n")
    if windows_in_krita():
        if run.run("noop", {}, window=True) is None:
            sys.exit("Krita did not run the runner plug-in in a fresh profile:\n" + run.log)
        shutil.rmtree(profile)
        shutil.copytree(os.path.join(run.dir, "home"), profile, symlinks=True)
    shutil.rmtree(run.dir)


def shifted(pixels, step, w, h, dx, dy):
    """A w×h layer moved by (dx, dy), cut to the w×h canvas: transparent where it does not reach."""
    out = bytearray(w * h * step)
    for y in range(h):
        for x in range(w):
            sx, sy = x - dx, y - dy
            if 0 <= sx < w and 0 <= sy < h:
                i, j = (y * w + x) * step, (sy * w + sx) * step
                out[i:i + step] = pixels[j:j + step]
    return out


def merged(upper, lower, channels, func):
    out = bytearray(lower)
    MODULE.merge(upper, out, channels, func)
    return out


def layer_case(space, name, **extra):
    """A two-layer case of one colour space: noise in both layers, the upper set to a mode."""
    sname, model, profile, channels = space
    c = {"name": "%s-%s" % (sname, name), "model": model, "profile": profile, "w": W, "h": H,
         "lower": "%s-lower.raw" % sname, "upper": "%s-upper.raw" % sname}
    c.update(extra)
    return c


def write_layers(run, space, seed):
    sname, _, _, channels = space
    step = channels + 1
    layers = {"lower": cleared(noise(W * H, step, seed), step), "upper": noise(W * H, step, seed + 1)}
    for k, v in layers.items():
        run.write("%s-%s.raw" % (sname, k), v)
    return layers


def proof_cases(run, space):
    """A grey upper layer with every alpha, over nothing, at several opacities, in pallemo's gray
    and in Krita's Normal: where both must give the same bytes, so the opacity is rounded alike."""
    sname, model, profile, channels = space
    step = channels + 1
    rng = random.Random(7)
    upper = bytearray()
    for a in range(256):
        v = rng.randrange(256)
        upper += bytes([v] * channels + [a])
    run.write(sname + "-proof-upper.raw", upper)
    run.write(sname + "-proof-lower.raw", bytes(len(upper)))
    cases = []
    for opacity in (255, 1, 77, 128, 200, 254):
        for mode in ("pallemo_gray", "normal"):
            cases.append({"name": "%s-proof-%d-%s" % (sname, opacity, mode), "model": model,
                          "profile": profile, "w": 256, "h": 1, "lower": sname + "-proof-lower.raw",
                          "upper": sname + "-proof-upper.raw", "mode": mode, "opacity": opacity})
    return cases


class Projection(unittest.TestCase):
    """Two layers, the upper one in each pallemo mode: Krita's projection against merge."""

    @classmethod
    def setUpClass(cls):
        cls.run_ = run = KritaRun("projection")
        cls.layers, cases = {}, []
        for n, space in enumerate(SPACES):
            cls.layers[space[0]] = write_layers(run, space, 10 * n)
            for func in FUNCS:
                mode = "pallemo_" + func
                cases.append(layer_case(space, func, mode=mode, merge=True))
                cases.append(layer_case(space, func + "-half", mode=mode, opacity=128))
                cases.append(layer_case(space, func + "-offset", mode=mode, offset=[W // 2, -H // 3]))
                cases.append(layer_case(space, func + "-inherit", mode=mode, inherit_alpha=True))
                if space[3] == 3:
                    cases.append(layer_case(space, func + "-nogreen", mode=mode, channel_off=1))
            cases += proof_cases(run, space)
        cls.results = run.run("projection", {"cases": cases})
        # Saved and reopened, one document a session: this Krita crashes now and then in its own
        # tile copying when a session saves a second document.
        cls.saved = {}
        for n, space in enumerate(SPACES):
            func = list(FUNCS)[n % 2]
            c = layer_case(space, func + "-saved", mode="pallemo_" + func, save=True)
            cls.saved[c["name"]] = (run.run("projection", {"cases": [c]}) or {}).get(c["name"])

    def setUp(self):
        self.assertIsNotNone(self.results, self.run_.log)

    def each(self, suffix, spaces=SPACES):
        """(space, function index, case name, layers) of each case with that suffix."""
        return [(space, index, "%s-%s%s" % (space[0], func, suffix), self.layers[space[0]])
                for space in spaces for func, index in FUNCS.items()]

    def check(self, suffix, expect, spaces=SPACES):
        for space, func, name, layers in self.each(suffix, spaces):
            with self.subTest(name):
                step = space[3] + 1
                want = expect(space[3], func, bytearray(layers["upper"]), bytearray(layers["lower"]))
                self.assertEqual(self.run_.read(name + ".proj"), bytes(want))

    def test_modes_and_profiles_are_as_set(self):
        for space, func, name, _ in self.each(""):
            with self.subTest(name):
                r = self.results[name]
                self.assertEqual(r["mode"], "pallemo_" + name.split("-")[-1])
                self.assertEqual(r["model"], space[1])
                if space[2]:
                    self.assertEqual(r["profile"], space[2])

    def test_projection_is_merge_of_the_two_layers(self):
        self.check("", lambda ch, f, up, low: merged(up, low, ch, f))

    def test_opacity_scales_the_upper_alpha(self):
        self.check("-half", lambda ch, f, up, low: merged(scaled(up, ch + 1, 128), low, ch, f))

    def test_an_upper_layer_partly_outside_changes_only_what_it_covers(self):
        def expect(ch, f, up, low):
            return merged(shifted(up, ch + 1, W, H, W // 2, -H // 3), low, ch, f)
        self.check("-offset", expect)

    def test_inherited_alpha_keeps_the_lower_alpha(self):
        # The colour laid on as onto an opaque canvas (merge over an opaque copy), the alpha kept.
        def expect(ch, f, up, low):
            step = ch + 1
            opaque = bytearray(low)
            opaque[ch::step] = bytes([255]) * (len(low) // step)
            out = merged(up, opaque, ch, f)
            out[ch::step] = low[ch::step]
            return out
        self.check("-inherit", expect)

    def test_a_channel_switched_off_keeps_the_lower_bytes(self):
        def expect(ch, f, up, low):
            out = merged(up, low, ch, f)
            out[1::4] = low[1::4]
            return out
        self.check("-nogreen", expect, [s for s in SPACES if s[3] == 3])

    def test_mode_and_pixels_survive_saving_and_reopening(self):
        for name, r in self.saved.items():
            with self.subTest(name):
                self.assertIsNotNone(r, self.run_.log)
                self.assertEqual((r["mode"], r["reopened_mode"]), (r["mode"], r["mode"]))
                self.assertTrue(r["mode"].startswith("pallemo_"))
                self.assertEqual(r["reopened_profile"], r["profile"])
                self.assertEqual(self.run_.read(name + ".reopened"), self.run_.read(name + ".proj"))
                self.assertEqual(self.run_.read(name + ".proj"), self.run_.read(name[:-len("-saved")] + ".proj"))

    def test_krita_merge_down_gives_the_projection(self):
        for space, func, name, _ in self.each(""):
          with self.subTest(name):
            self.assertEqual(self.results[name]["layers_after_merge"], 1)
            self.assertEqual(self.run_.read(name + ".merged"), self.run_.read(name + ".proj"))

    def test_opacity_rounds_as_krita_normal_does(self):
        for space in SPACES:
            for opacity in (255, 1, 77, 128, 200, 254):
                name = "%s-proof-%d-" % (space[0], opacity)
                with self.subTest(name):
                    ours = self.run_.read(name + "pallemo_gray.proj")
                    # Normal may leave colour in a pixel it makes transparent: the colour only where
                    # there is alpha.
                    step = space[3] + 1
                    self.assertEqual(ours, bytes(cleared(self.run_.read(name + "normal.proj"), step)))
                    # and it is not vacuous: every alpha was there, and they were scaled
                    self.assertEqual(len(set(ours[space[3]::space[3] + 1])), len({(a * opacity + 127) // 255 for a in range(256)}))



def foreign_extension(path, out):
    """The extension as one built for another Krita would be: Krita's plug-in version in its
    metadata (which this Krita's loader checks) and the Krita version it says it is built for."""
    with open(path, "rb") as f:
        data = f.read()
    built_for = load_plugin_file("native").built_for(path).encode("ascii")
    for old, new in ((b"X-Pigment-PluginVersionb28", b"X-Pigment-PluginVersionb27"),
                     (b"pallemo-krita-built-for=" + built_for + b"\0", b"pallemo-krita-built-for=9.9.9\0".ljust(len(built_for) + 25, b"\0"))):
        if data.count(old) != 1:
            raise AssertionError("%s holds %r %d times" % (path, old, data.count(old)))
        data = data.replace(old, new)
    with open(out, "wb") as f:
        f.write(data)


class WithoutModule(unittest.TestCase):
    """A module that is missing, cut short or lacks an export, and an extension built for another
    Krita: Krita keeps running, the extension says so in one line naming the path, no pallemo mode
    appears, a saved pallemo layer renders as Normal, and the Python plug-in tells the painter what
    is wrong and what to do, once, in the first window."""

    @classmethod
    def setUpClass(cls):
        cls.run_ = run = KritaRun("without-module")
        write_layers(run, SPACES[0], 5)
        saved = layer_case(SPACES[0], "niti", mode="pallemo_niti", save=True)
        cls.saved = run.run("projection", {"cases": [saved]})
        cls.saved_log = run.log
        cls.kra = os.path.join(run.dir, saved["name"] + ".kra")
        with open(ARGS.module, "rb") as f:
            whole = f.read()
        cut = run.write("cut-pallemo.so", whole[:len(whole) // 2])
        foreign = os.path.join(run.dir, "foreign-plugins")
        os.makedirs(foreign)
        for f in os.listdir(ARGS.krita_plugins):
            os.symlink(os.path.join(ARGS.krita_plugins, f), os.path.join(foreign, f))
        foreign_extension(ARGS.extension, os.path.join(foreign, "kritapallemo.so"))
        cls.runs = {}
        # Krita 5.1 loads an extension built for another Krita; a later one may not, or the
        # painter may have it disabled: then the plug-in reads which Krita the file is for.
        not_loaded = "[krita]\nColorSpaceExtensionsPlugins=\nColorSpaceExtensionsPluginsDisabled=pallemo blending modes\n"
        # (why, the module named, the plug-in folder, Krita's settings, whether in a window)
        for why, path, plugins, settings, window in (
                ("missing", os.path.join(run.dir, "no-such-dir", "pallemo.so"), None, "", True),
                ("cut", os.path.join(run.dir, cut), None, "", False),
                ("incomplete", os.path.abspath(ARGS.partial_module), None, "", False),
                # A module whose catalogue claims two billion functions: refused at once, in one line.
                ("beyond bounds", os.path.join(os.path.dirname(os.path.abspath(ARGS.partial_module)),
                                               "odd_huge_count.so"), None, "", False),
                ("foreign", os.path.abspath(ARGS.module), foreign, "", True),
                ("foreign, not loaded", os.path.abspath(ARGS.module), foreign, not_loaded, False),
                # Installed for one user (the extension under the prefix of the Python plug-in) and
                # Krita started without KRITA_PLUGIN_PATH, as from a launcher of its own.
                ("installed, not on the path", os.path.abspath(ARGS.module), ARGS.krita_plugins, "", True)):
            env = {"PALLEMO_MODULE": path}
            if why.startswith("installed"):
                env["PYTHONPATH"] = os.pathsep.join([HERE, os.path.join(cls.user_prefix(run), "share", "krita", "pykrita")])
            results = run.run("without_module", {"kra": cls.kra, "window": window}, env=env,
                              window=window, plugins=plugins, settings=settings)
            cls.runs[why] = (path, results, run.log, run.read("fallback.proj"), run.read("normal.proj"))

    @staticmethod
    def user_prefix(run):
        """A prefix laid out as `cmake --install --prefix ~/.local --component krita` lays it out:
        the Python plug-in under share/krita/pykrita, the extension under lib/ARCH/kritaplugins."""
        prefix = os.path.join(run.dir, "user-prefix")
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.copytree(ARGS.pykrita, os.path.join(prefix, "share", "krita", "pykrita"))
        plugins = os.path.join(prefix, "lib", os.path.basename(os.path.dirname(ARGS.krita_plugins)), "kritaplugins")
        os.makedirs(plugins)
        shutil.copy(ARGS.extension, plugins)
        return prefix

    def test_the_extension_says_why_in_one_line(self):
        for why, (path, results, log, _, _) in self.runs.items():
            with self.subTest(why):
                self.assertIsNotNone(results, log)
                lines = [l for l in log.splitlines() if l.startswith("kritapallemo:")]
                if why.startswith(("foreign", "installed")):  # it loads no module at all, or is not loaded
                    self.assertEqual(len(lines), int(why == "foreign"), log)
                    if lines:
                        self.assertIn("built for Krita 9.9.9, and this is Krita " + KRITA_VERSION, lines[0])
                    self.assertIsNone(results["plugin_error"])
                    continue
                self.assertEqual(len(lines), 1, log)
                self.assertIn(path, lines[0])
                self.assertIn(path, results["plugin_error"])
                self.assertNotIn("Traceback", log)

    def test_no_pallemo_mode_appears_and_the_layer_renders_as_normal(self):
        self.assertIsNotNone(self.saved, self.saved_log)
        for why, (path, results, log, fallback, normal) in self.runs.items():
            with self.subTest(why):
                self.assertIsNotNone(results, log)
                self.assertEqual(results["live"], [])
                self.assertEqual(results["mode"], "pallemo_niti")  # kept as the file says
                self.assertEqual(fallback, normal)
                self.assertNotEqual(fallback, self.run_.read("rgba-srgb-niti.proj"))

    def test_the_painter_is_told_what_is_wrong_and_what_to_do(self):
        expected = {  # what the messages must name: the file and the way out
            "missing": [os.path.join(self.run_.dir, "no-such-dir", "pallemo.so"), "restart Krita"],
            "cut": ["truncated or damaged module", "restart Krita"],
            "incomplete": ["no export named blend", "restart Krita"],
            "beyond bounds": ["claims 2147483647 blend functions", "restart Krita"],
            "foreign": ["was built for Krita 9.9.9, and this is Krita " + KRITA_VERSION, "Build it again", "restart Krita",
                        "Merge down works meanwhile"],
            "installed, not on the path": [
                os.path.join(self.run_.dir, "user-prefix", "lib", os.path.basename(os.path.dirname(ARGS.krita_plugins)),
                             "kritaplugins", "kritapallemo.so") + ") but Krita did not load them",
                "this Krita looks for its plug-ins in " + ARGS.krita_plugins + " only", "KRITA_PLUGIN_PATH="],
            "foreign, not loaded": [os.path.join(self.run_.dir, "foreign-plugins", "kritapallemo.so") +
                                    " was built for Krita 9.9.9, and this is Krita " + KRITA_VERSION, "Build it again"],
        }
        for why, (path, results, log, _, _) in self.runs.items():
            with self.subTest(why):
                self.assertIsNotNone(results, log)
                text = "\n".join(results["problems"])
                for words in expected[why]:
                    self.assertIn(words, text)
                # The extension's failure and the plug-in's own each once, where both load the module.
                self.assertEqual(len(results["problems"]), 1 if why.startswith(("foreign", "installed")) else 2, text)

    def test_the_message_is_shown_once_in_the_window(self):
        for why in ("missing", "foreign", "installed, not on the path"):
            path, results, log, _, _ = self.runs[why]
            with self.subTest(why):
                self.assertIsNotNone(results, log)
                self.assertEqual(results["boxes_first_window"], ["\n\n".join(results["problems"])])
                self.assertEqual(results["boxes"], results["boxes_first_window"])  # none for the second window
                self.assertEqual(results["said"], results["boxes"])


class Crashes(unittest.TestCase):
    """A run is made again only where Krita's own start-up crash ended it: a crash of ours (here a
    session that dies of SIGSEGV before its first case, as Krita's does) is reported at once."""

    def test_a_crash_of_ours_is_not_run_again(self):
        run = KritaRun("crashes")
        self.assertIsNone(run.run("crash", {}))
        self.assertEqual((run.runs, run.status), (1, -signal.SIGSEGV), run.log)
        self.assertEqual(run.left, [])

    def test_krita_s_own_start_up_crash_is_told_by_what_it_said_last(self):
        run = KritaRun("crashes-rule")
        krita = "...\n" + KRITA_STARTUP_CRASHES[0] + "\n"
        for output, status, progress, again in (
                (krita, -11, None, True), (krita, -11, "session\n", True),
                (krita, -11, "session\ncase-1\n", False),    # the session was at work
                (krita + "something else\n", -11, None, False),  # not Krita's last word
                (krita, 0, None, False), (krita, 1, None, False)):
            with self.subTest(output=output, status=status, progress=progress):
                run.output, run.status = output, status
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(run.dir, "progress.log"))
                if progress:
                    run.write("progress.log", progress.encode())
                self.assertEqual(run.krita_startup_crash(), again)


# What a fault at exit leaves in Krita's output: glibc's malloc checks (with its debugging
# library preloaded) and a sanitizer's report.
EXIT_REPORTS = ("double free", "free(): ", "corrupted", "malloc(): ", "munmap_chunk", "AddressSanitizer",
                "LeakSanitizer", "runtime error:")


def malloc_checks():
    """The environment in which glibc's malloc checks every free (a block freed twice, a pointer
    it did not hand out) and fills freed memory with a byte of its own, so that a use after a free
    meets garbage instead of the old contents."""
    env = {"GLIBC_TUNABLES": "glibc.malloc.check=3:glibc.malloc.perturb=165", "MALLOC_CHECK_": "3",
           "MALLOC_PERTURB_": "165"}
    import glob
    debug = glob.glob("/lib/*-linux-gnu/libc_malloc_debug.so.0") + glob.glob("/usr/lib/*-linux-gnu/libc_malloc_debug.so.0")
    if debug:  # glibc 2.34 and later check only with it preloaded
        env["LD_PRELOAD"] = debug[0]
    return env


def exit_problems(run):
    """What was wrong with a run's exit: its status where not 0, and each line of a malloc check or
    a sanitizer. [] for a clean exit."""
    found = [] if run.status == 0 else ["exit status %d" % run.status]
    return found + [l for l in run.output.splitlines() if any(r in l for r in EXIT_REPORTS)]


def exit_cases(run):
    """Two PNG files with profiles of their own, RGB and grey, each with a layer for each mode."""
    cases = []
    for n, (space, channels) in enumerate((("rgb", 3), ("grey", 1))):
        step = channels + 1
        png_file(os.path.join(run.dir, space + ".png"), W, H, cleared(noise(W * H, step, 20 + n), step), channels,
                 icc_profile(FileProfile.PROFILES[channels], grey=channels == 1), "embedded")
        run.write(space + "-upper.raw", noise(W * H, step, 25 + n))
        cases += [{"name": "%s-%s" % (space, f), "png": space + ".png", "upper": space + "-upper.raw",
                   "mode": "pallemo_" + f} for f in FUNCS]
    return cases


class Exit(unittest.TestCase):
    """Krita quits cleanly after pallemo ran (colour spaces made through the extension's factory,
    its ops composited): Krita 5.2 deletes every colour space, op and factory at exit, the ones
    the extension made or replaced among them. Exit status 0, and no report of glibc's malloc
    checks, which catch a block freed twice and, freed memory being overwritten, make a use after
    a free crash. Offscreen in kritarunner here; in a window in WindowExit."""

    WINDOW = False

    @classmethod
    def setUpClass(cls):
        cls.run_ = run = KritaRun("window-exit" if cls.WINDOW else "exit")
        cls.cases = exit_cases(run)
        cls.results = run.run("exit_check", {"cases": cls.cases, "window": cls.WINDOW}, env=malloc_checks(),
                              window=cls.WINDOW)
        cls.problems, cls.log = exit_problems(run), run.log

    def test_pallemo_ran_before_krita_quit(self):
        self.assertIsNotNone(self.results, self.log)
        for c in self.cases:
            with self.subTest(c["name"]):
                self.assertEqual(self.results[c["name"]]["mode"], c["mode"])
                self.assertEqual(self.results[c["name"]]["profile"], FileProfile.PROFILES[3 if c["name"].startswith("rgb") else 1])

    def test_krita_quits_cleanly(self):
        self.assertEqual(self.problems, [], self.log)

    def test_a_block_freed_twice_is_caught(self):
        run = KritaRun("exit-double-free")
        self.assertIsNotNone(run.run("double_free", {}, env=malloc_checks()), run.log)
        self.assertNotEqual(exit_problems(run), [], run.log)


class WindowExit(Exit):
    """As Exit, with each document in a window of Krita itself, quit by File > Quit."""

    WINDOW = True
    test_a_block_freed_twice_is_caught = None  # shown once, in Exit


def icc_profile(description, grey=False):
    """An ICC display profile of its own (version 2, matrix and curves): sRGB's primaries adapted
    to D50 and a plain gamma of 2.2, or grey with that gamma. Krita ships no profile of this name."""
    def s15(*values):
        return b"".join(struct.pack(">i", round(v * 65536)) for v in values)

    def desc(text):
        a = text.encode("ascii") + b"\0"
        return b"desc\0\0\0\0" + struct.pack(">I", len(a)) + a + bytes(4 + 4 + 2 + 1 + 67)

    curve = b"curv\0\0\0\0" + struct.pack(">IH", 1, round(2.2 * 256)) + b"\0\0"
    tags = [(b"desc", desc(description)), (b"cprt", b"text\0\0\0\0No copyright: a test profile\0"),
            (b"wtpt", b"XYZ \0\0\0\0" + s15(0.9642, 1.0, 0.8249))]
    if grey:
        tags.append((b"kTRC", curve))
    else:
        tags += [(b"rXYZ", b"XYZ \0\0\0\0" + s15(0.4361, 0.2225, 0.0139)),
                 (b"gXYZ", b"XYZ \0\0\0\0" + s15(0.3851, 0.7169, 0.0971)),
                 (b"bXYZ", b"XYZ \0\0\0\0" + s15(0.1431, 0.0606, 0.7141))]
        tags += [(t, curve) for t in (b"rTRC", b"gTRC", b"bTRC")]
    table, data = b"", b""
    at = 128 + 4 + 12 * len(tags)
    for sig, body in tags:
        body += bytes(-len(body) % 4)
        table += sig + struct.pack(">II", at + len(data), len(body))
        data += body
    size = at + len(data)
    header = (struct.pack(">I", size) + b"lcms" + bytes([2, 0x10, 0, 0]) + b"mntr" + (b"GRAY" if grey else b"RGB ")
              + b"XYZ " + struct.pack(">6H", 2024, 1, 1, 0, 0, 0) + b"acsp" + b"APPL" + bytes(4 + 4 + 4 + 8 + 4)
              + s15(0.9642, 1.0, 0.8249) + b"lcms" + bytes(16 + 28))
    assert len(header) == 128
    return header + struct.pack(">I", len(tags)) + table + data


def png_file(path, w, h, pixels, channels, profile, profile_name):
    """An 8-bit PNG file (RGBA, or grey and alpha) of packed Krita-order pixels (blue, green, red,
    alpha or grey, alpha), with `profile` embedded (iCCP)."""
    step = channels + 1
    rows = b""
    for y in range(h):
        row = bytearray(pixels[y * w * step:(y + 1) * w * step])
        if channels == 3:
            row[0::4], row[2::4] = row[2::4], row[0::4]  # PNG's order: red, green, blue, alpha
        rows += b"\0" + bytes(row)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6 if channels == 3 else 4, 0, 0, 0))
                + chunk(b"iCCP", profile_name.encode("latin-1") + b"\0\0" + zlib.compress(profile))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class FileProfile(unittest.TestCase):
    """A PNG with an embedded profile Krita does not ship (an sRGB-like RGB one and a grey one,
    made here): Krita opens it in a colour space it first makes for that profile, and a layer above
    the file's own composites through each pallemo mode, byte for byte merge of the two."""

    PROFILES = {3: "pallemo test RGB, sRGB primaries, gamma 2.2", 1: "pallemo test grey, gamma 2.2"}

    @classmethod
    def setUpClass(cls):
        cls.run_ = run = KritaRun("file-profile")
        cls.layers, cases = {}, []
        for n, (space, channels) in enumerate((("rgb", 3), ("grey", 1))):
            step = channels + 1
            lower, upper = cleared(noise(W * H, step, 70 + n), step), noise(W * H, step, 80 + n)
            png_file(os.path.join(run.dir, space + ".png"), W, H, lower, channels,
                     icc_profile(cls.PROFILES[channels], grey=channels == 1), "embedded")
            run.write(space + "-upper.raw", upper)
            cls.layers[space] = (channels, lower, upper)
            for func in FUNCS:
                cases.append({"name": "%s-%s" % (space, func), "png": space + ".png", "upper": space + "-upper.raw",
                              "mode": "pallemo_" + func})
        cls.results = run.run("file_profile", {"cases": cases})

    def setUp(self):
        self.assertIsNotNone(self.results, self.run_.log)

    def test_the_image_is_in_the_files_own_profile_as_the_file_has_it(self):
        for space, (channels, lower, _) in self.layers.items():
            for func in FUNCS:
                name = "%s-%s" % (space, func)
                with self.subTest(name):
                    r = self.results[name]
                    self.assertEqual((r["model"], r["depth"], r["profile"]),
                                     ("RGBA" if channels == 3 else "GRAYA", "U8", self.PROFILES[channels]))
                    self.assertEqual(self.run_.read(name + ".lower"), bytes(lower))  # not converted

    def test_projection_is_merge_of_the_two_layers(self):
        for space, (channels, lower, upper) in self.layers.items():
            for func, index in FUNCS.items():
                name = "%s-%s" % (space, func)
                with self.subTest(name):
                    self.assertEqual(self.results[name]["mode"], "pallemo_" + func)
                    self.assertEqual(self.run_.read(name + ".proj"), bytes(merged(upper, lower, channels, index)))


def kra_entries(path):
    """A .kra file's maindoc.xml and the names of its entries."""
    with zipfile.ZipFile(path) as z:
        return z.read("maindoc.xml").decode("utf-8"), z.namelist()


class KeepModes(unittest.TestCase):
    """A .kra round trip through a Krita without pallemo (no extension, no plug-in): that Krita
    saves the pallemo layer as Normal; opened again where pallemo runs, the layer has its mode
    back (and the projection the first one), the painter is told, and a layer set back to Normal
    on purpose before the first save stays Normal. Saved and reopened where pallemo runs, nothing
    changes and nothing is said."""

    @classmethod
    def setUpClass(cls):
        cls.run_ = run = KritaRun("keep-modes")
        step = 4
        pixels = {n: run.write(n + ".raw", noise(W * H, step, 90 + i) if i else cleared(noise(W * H, step, 90), step))
                  for i, n in enumerate(("lower", "upper", "back-to-normal"))}
        case = {"name": "keep", "model": "RGBA", "w": W, "h": H, "pixels": pixels, "kra": "saved.kra",
                "layers": [["lower", "normal"], ["upper", "pallemo_gray"], ["back-to-normal", "pallemo_niti"]],
                "then_normal": ["back-to-normal"]}
        cls.saved = run.run("keep_save", {"case": case})
        cls.saved_log = run.log
        cls.resaved = run.run("resave", {"kra": "saved.kra", "out": "resaved.kra"}, plugins=ARGS.krita_plugins)
        cls.resaved_log = run.log
        # The same document without the note, as a file from before it or from a script.
        with zipfile.ZipFile(os.path.join(run.dir, "saved.kra")) as z, \
                zipfile.ZipFile(os.path.join(run.dir, "no-note.kra"), "w") as out:
            for entry in z.infolist():
                if not entry.filename.endswith("/annotations/pallemo-modes"):
                    out.writestr(entry, z.read(entry.filename))
        cls.reopened = run.run("reopen", {"kras": ["resaved.kra", "saved.kra", "no-note.kra"]})
        cls.reopened_log = run.log

        # Through 16 bits and back, in the session and through a save at 16 bits.
        trip = dict(case, layers=[["lower", "normal"], ["upper", "pallemo_gray"], ["back-to-normal", "normal"]])
        cls.trip = run.run("depth_trip", {"case": trip})
        cls.trip_log = run.log

    def setUp(self):
        for r, log in ((self.saved, self.saved_log), (self.resaved, self.resaved_log), (self.reopened, self.reopened_log),
                       (self.trip, self.trip_log)):
            self.assertIsNotNone(r, log)

    def test_a_mode_is_kept_aside_at_16_bits_and_given_back_at_8(self):
        at16 = self.trip["at16"]
        self.assertEqual(at16["depth"], "U16")
        # Kept aside in the note, not dropped; said once, naming the layer and the way back.
        self.assertEqual(at16["note"]["layers"], {})
        self.assertEqual(list(at16["note"]["set_aside"].values()), ["pallemo_gray"])
        self.assertEqual(len(at16["said"]), 1, at16["said"])
        self.assertIn("Layer upper is RGBA U16 now", at16["said"][0])
        self.assertIn("kept aside", at16["said"][0])
        # Saved at 16 bits: the layer as Normal in the file, its mode in the note.
        xml, _ = kra_entries(os.path.join(self.run_.dir, "at16.kra"))
        modes = {e.get("name"): e.get("compositeop") for e in ElementTree.fromstring(xml).iter() if e.tag.endswith("layer")}
        self.assertEqual(modes["upper"], "normal")
        self.assertEqual(self.trip["reopened16"]["modes"]["upper"], "normal")
        self.assertEqual(list(self.trip["reopened16"]["note"]["set_aside"].values()), ["pallemo_gray"])
        # Back at 8 bits, in the session and in the file opened again: the mode and the projection.
        for name in ("back", "reopened-back"):
            with self.subTest(name):
                r = self.trip[name]
                self.assertEqual(r["modes"], {"lower": "normal", "upper": "pallemo_gray", "back-to-normal": "normal"})
                self.assertEqual(len(r["said"]), 1, r["said"])
                self.assertIn("Layer upper is RGBA U8 again", r["said"][0])
                self.assertEqual(list(r["note"]["layers"].values()), ["pallemo_gray"])
                self.assertNotIn("set_aside", r["note"])
                self.assertEqual(self.run_.read(name + ".proj"), self.run_.read("at8.proj"))

    def test_a_krita_without_pallemo_saves_the_layer_as_normal(self):
        self.assertEqual(self.resaved["modes"]["upper"], "pallemo_gray")  # as loaded
        xml, names = kra_entries(os.path.join(self.run_.dir, "resaved.kra"))
        modes = {e.get("name"): e.get("compositeop") for e in ElementTree.fromstring(xml).iter() if e.tag.endswith("layer")}
        self.assertEqual(modes["upper"], "normal")
        self.assertTrue(any(n.endswith("/annotations/pallemo-modes") for n in names), names)

    def test_reopened_where_pallemo_runs_the_layer_has_its_mode_back(self):
        r = self.reopened["resaved.kra"]
        self.assertEqual(r["modes"], {"lower": "normal", "upper": "pallemo_gray", "back-to-normal": "normal"})
        self.assertEqual(self.run_.read("resaved.kra.proj"), self.run_.read("saved.proj"))
        self.assertEqual(len(r["said"]), 1)
        self.assertIn("upper (pallemo_gray)", r["said"][0])
        self.assertNotIn("back-to-normal", r["said"][0])

    def test_saved_and_reopened_where_pallemo_runs_nothing_changes(self):
        self.assertEqual(self.saved["modes"], {"lower": "normal", "upper": "pallemo_gray", "back-to-normal": "normal"})
        for kra in ("saved.kra", "no-note.kra"):
            with self.subTest(kra):
                r = self.reopened[kra]
                self.assertEqual(r["modes"], self.saved["modes"])
                self.assertEqual(r["said"], [])
                self.assertEqual(self.run_.read(kra + ".proj"), self.run_.read("saved.proj"))
                # Left alone, the plug-in's timer writes no note of its own into it.
                self.assertEqual((r["modified"], r["note"]), (False, kra == "saved.kra"))


class MaskedFill(unittest.TestCase):
    """A colour filled through a selection with the brush's blending mode set to each pallemo mode,
    under Xvfb: Krita hands the op the selection as its mask. The layer becomes merge of the colour
    over it, the colour's alpha scaled by mask and opacity exactly as Krita's Normal scales it
    (the same fill in Normal onto an empty layer gives those alphas)."""

    OPACITIES = (None, 254, 191, 127, 77)  # None: the plain fill, at full opacity
    COLOURS = {3: [0.2, 0.5, 0.9, 1.0], 1: [0.6, 1.0]}

    @classmethod
    def setUpClass(cls):
        cls.run_ = run = KritaRun("masked-fill")
        cls.layers, cases = {}, []
        run.write("selection.raw", noise(W * H, 1, 50, alpha_edges=False))
        for n, space in enumerate(SPACES):
            sname, model, profile, channels = space
            cls.layers[sname] = write_layers(run, space, 60 + n)
            run.write(sname + "-empty.raw", bytes(W * H * (channels + 1)))
            fills = []
            for opacity in cls.OPACITIES:
                for mode in ["normal"] + ["pallemo_" + f for f in FUNCS]:
                    f = {"name": "%s-%s-%s" % (sname, opacity or "full", mode), "mode": mode,
                         "pixels": "%s-%s.raw" % (sname, "empty" if mode == "normal" else "lower")}
                    if opacity:
                        f["opacity"] = opacity
                    fills.append(f)
            cases.append({"name": sname, "model": model, "profile": profile, "w": W, "h": H,
                          "colour": cls.COLOURS[channels], "selection": "selection.raw", "fills": fills})
        cls.results = run.run("masked_fill", {"cases": cases}, window=True)

    def setUp(self):
        self.assertIsNotNone(self.results, self.run_.log)

    def test_the_layer_is_merge_of_the_colour_through_the_mask(self):
        selection = self.run_.read("selection.raw")
        for sname, _, _, channels in SPACES:
            step = channels + 1
            # The colour as Krita fills it: where the selection is whole, at full opacity.
            full = self.run_.read("%s-full-normal.filled" % sname)
            at = selection.index(255) * step
            colour = full[at:at + channels]
            self.assertEqual(full[at + channels], 255)
            for opacity in self.OPACITIES:
                # The alphas Krita's Normal gives the colour through the mask at this opacity.
                normal = self.run_.read("%s-%s-normal.filled" % (sname, opacity or "full"))
                alphas = normal[channels::step]
                self.assertGreater(len(set(alphas)), 60)  # not vacuous: the mask reached the op
                upper = bytearray()
                for a in alphas:
                    upper += colour + bytes([a])
                for func, index in FUNCS.items():
                    name = "%s-%s-pallemo_%s" % (sname, opacity or "full", func)
                    with self.subTest(name):
                        want = merged(upper, bytearray(self.layers[sname]["lower"]), channels, index)
                        self.assertEqual(self.run_.read(name + ".filled"), bytes(want))


def masked(pixels, step, mask):
    """Alphas scaled by a transparency mask's bytes, rounded to nearest."""
    out = bytearray(pixels)
    for i, m in enumerate(mask):
        out[i * step + step - 1] = (out[i * step + step - 1] * m + 127) // 255
    return out


class PythonPlugin(unittest.TestCase):
    """Layer > pallemo, triggered by name under Xvfb: Set blending mode makes the layer live, and
    Merge down (the module through ctypes) makes one layer of what the two showed, in one undo
    step that Undo and Redo take back and forth."""

    @classmethod
    def setUpClass(cls):
        cls.run_ = run = KritaRun("python-plugin")
        cls.layers, cases = {}, []
        for n, space in enumerate((SPACES[0], SPACES[2])):
            cls.layers[space[0]] = write_layers(run, space, 30 + n)
        run.write("mask.raw", noise(W * H, 1, 40, alpha_edges=False))
        # The upper layer in another mode than the lower one's Normal: set live first, or Multiply.
        cases.append(layer_case(SPACES[0], "gray", func="gray", live=True, opacity=200, offset=[40, -9], undo=1))
        cases.append(layer_case(SPACES[2], "niti", func="niti", live=True, mask="mask.raw", lower_opacity=180, undo=1))
        cases.append(layer_case(SPACES[0], "niti-over-multiply", func="niti", upper_mode="multiply", undo=1))
        # Merged straight from Normal: both layers in the same mode.
        cases.append(layer_case(SPACES[0], "niti-normal", func="niti", lower_mask="mask.raw", lower_opacity=150, undo=1))
        # A lower layer in another mode keeps it; the upper layer takes it first, one more step.
        cases.append(layer_case(SPACES[0], "gray-multiply", func="gray", lower_mode="multiply", opacity=99, undo=2))
        # Set blending mode where no pallemo mode runs: 16-bit RGBA, and CMYK at 8 bits.
        for name, model, depth, size in (("rgba16", "RGBA", "U16", 8), ("cmyk8", "CMYKA", "U8", 5)):
            for layer in ("lower", "upper"):
                run.write("%s-%s.raw" % (name, layer), noise(W * H, size, len(name) + len(layer), alpha_edges=False))
            cases.append({"name": "refuse-" + name, "model": model, "depth": depth, "profile": "", "w": W, "h": H,
                          "lower": name + "-lower.raw", "upper": name + "-upper.raw", "func": "gray", "refuse": "space"})
        # Merge down of a layer in another profile than the image's: merged where the two hold the
        # same 8-bit values (Krita's built-in sRGB under the default sRGB), else refused, saying how
        # to convert it.
        cases.append(layer_case(SPACES[0], "niti-same-values", func="niti", upper_profile="sRGB built-in", undo=1))
        cases.append(layer_case(SPACES[0], "refuse-other-values", func="gray", upper_profile="sRGB-elle-V2-g10.icc",
                                refuse="merge"))
        # ... and where the active node is a mask, not a layer.
        cases.append(layer_case(SPACES[0], "refuse-mask", func="niti", mask="mask.raw", refuse="mask"))
        cls.cases = cases
        cls.results = run.run("python_plugin", {"cases": cases}, window=True)
        # Krita's interface in Japanese: a refusal of each menu, on the same layers.
        cls.ja_run = ja = KritaRun("python-plugin-ja")
        for f in os.listdir(run.dir):
            if f.endswith(".raw"):
                shutil.copy(os.path.join(run.dir, f), ja.dir)
        ja_cases = [c for c in cases if c["name"] in ("refuse-cmyk8", "rgba-srgb-refuse-other-values")]
        cls.ja = ja.run("python_plugin", {"cases": ja_cases}, window=True, language="ja")

    def setUp(self):
        self.assertIsNotNone(self.results, self.run_.log)

    def shown(self, c, which, pixels, step):
        """A layer as Krita shows it: where it has a mask, Krita's own pixels through the mask, whose
        alpha is checked to be a × m / 255 rounded (8-bit grey also changes the colour of faint
        pixels as it masks them)."""
        if (which == "upper" and "mask" not in c) or (which == "lower" and "lower_mask" not in c):
            return pixels
        seen = bytearray(self.run_.read("%s.%s-shown" % (c["name"], which)))
        want = masked(pixels, step, self.run_.read("mask.raw"))
        self.assertEqual(seen[step - 1::step], want[step - 1::step])
        return seen

    def expected(self, c):
        """merge of the two layers as shown: each one's mask, then its opacity, in its alpha."""
        space = next(s for s in SPACES if c["name"].startswith(s[0]))
        step, layers = space[3] + 1, self.layers[space[0]]
        up = self.shown(c, "upper", shifted(layers["upper"], step, W, H, *c.get("offset", (0, 0))), step)
        low = self.shown(c, "lower", bytearray(layers["lower"]), step)
        return step, merged(scaled(up, step, c.get("opacity", 255)), scaled(low, step, c.get("lower_opacity", 255)),
                            space[3], FUNCS[c["func"]])

    def merging(self):
        return [c for c in self.cases if "refuse" not in c]

    def test_menus_are_the_catalogue_with_its_display_names_and_keys(self):
        r = self.results[self.cases[0]["name"]]
        self.assertEqual(r["labels"]["pallemo_merge_down_niti"], "二値化（修正版） (niti)")
        self.assertEqual(r["labels"]["pallemo_set_blending_mode_gray"], "グレースケール化 (gray)")
        self.assertEqual(r["actions"], sorted(["pallemo", "pallemo_merge_down", "pallemo_set_blending_mode"] +
                                              ["pallemo_%s_%s" % (m, f) for m in ("merge_down", "set_blending_mode")
                                               for f in FUNCS]))

    def test_set_blending_mode_makes_the_layer_live(self):
        for c in self.cases:
            if c.get("live"):
                with self.subTest(c["name"]):
                    self.assertEqual(self.results[c["name"]]["mode"], "pallemo_" + c["func"])
                    step, want = self.expected(c)
                    self.assertEqual(self.run_.read(c["name"] + ".live"), bytes(want))

    def test_the_mode_is_shown_where_a_painter_looks(self):
        labels = {"pallemo_niti": "二値化（修正版） (niti)", "pallemo_gray": "グレースケール化 (gray)"}
        for c in self.cases:
            if c.get("live"):
                with self.subTest(c["name"]):
                    shown, mode = self.results[c["name"]]["shown"], "pallemo_" + c["func"]
                    # The Layers docker's box names the mode, and offers both.
                    self.assertEqual(shown["docker"], labels[mode])
                    offered = {text: on for text, on in shown["docker_entries"]}
                    self.assertEqual([offered.get(l) for l in labels.values()], [True, True])
                    # Set blending mode checks the layer's mode; Merge down offers it first, in bold.
                    self.assertEqual([n for n, checked in shown["pallemo_set_blending_mode"] if checked],
                                     ["pallemo_set_blending_mode_" + c["func"]])
                    self.assertEqual(shown["pallemo_merge_down"][0][0], "pallemo_merge_down_" + c["func"])
                    self.assertEqual(shown["pallemo_merge_down_bold"], "pallemo_merge_down_" + c["func"])
                    self.assertEqual(len(shown["pallemo_merge_down"]), len(FUNCS))
        # A layer in no pallemo mode: Merge down in the catalogue's order, none in bold.
        shown = self.results["refuse-rgba16"]["shown"]
        self.assertEqual([n for n, _ in shown["pallemo_merge_down"]], ["pallemo_merge_down_" + f for f in FUNCS])
        self.assertIsNone(shown["pallemo_merge_down_bold"])

    def test_merge_down_refuses_a_layer_whose_space_holds_other_values(self):
        r = self.results["rgba-srgb-refuse-other-values"]
        self.assertEqual(r["said"], [MERGE_DOWN.not_in_the_image_space("upper", ("RGBA", "U8", "sRGB-elle-V2-g10.icc"),
                                                                       ("RGBA", "U8", SPACES[0][2]))])
        self.assertEqual(r["layers"], ["lower", "upper"])
        self.assertEqual(self.run_.read("rgba-srgb-refuse-other-values.after-refusal"),
                         self.run_.read("rgba-srgb-refuse-other-values.before-refusal"))

    def test_set_blending_mode_refuses_a_mask(self):
        r = self.results["rgba-srgb-refuse-mask"]
        self.assertEqual((r["mode"], r["mask_mode"]), ("normal", ["normal"]))
        self.assertEqual(len(r["said"]), 1)
        self.assertIn("not its mask", r["said"][0])
        self.assertEqual(self.run_.read("rgba-srgb-refuse-mask.after-refusal"),
                         self.run_.read("rgba-srgb-refuse-mask.before-refusal"))

    def test_menus_and_refusals_speak_krita_s_interface_language(self):
        self.assertIsNotNone(self.ja, self.ja_run.log)
        for name, words in (("refuse-cmyk8", ["pallemo が扱うのは 8 ビットの RGB/Alpha とグレースケール/Alpha の画像だけです",
                                               "画像 > 画像の色空間を変換 で RGB/Alpha、8-bit integer/channel に変換"]),
                            ("rgba-srgb-refuse-other-values", [
                                "レイヤー upper は RGBA、U8、プロファイル sRGB-elle-V2-g10.icc で",
                                "レイヤー > 変換 > レイヤーの色空間を変換 でレイヤーを RGB/Alpha、U8、プロファイル " + SPACES[0][2]])):
            with self.subTest(name):
                r = self.ja[name]
                self.assertEqual(len(r["said"]), 1, r["said"])
                for w in words:
                    self.assertIn(w, r["said"][0])
                self.assertIn(r["said"][0], r["boxes"])  # shown to the painter, in a message box
                self.assertEqual(r["layers"], ["lower", "upper"])
                self.assertEqual(r["mode"], "normal")
                self.assertEqual(self.ja_run.read(name + ".after-refusal"), self.ja_run.read(name + ".before-refusal"))
                # The menus in Japanese, their entries the catalogue's, in its order, with its names.
                labels = r["labels"]
                self.assertEqual((labels["pallemo"], labels["pallemo_set_blending_mode"], labels["pallemo_merge_down"]),
                                 ("pallemo", "合成モードを設定", "下のレイヤーと統合"))
                self.assertEqual([labels["pallemo_merge_down_" + f] for f in FUNCS],
                                 ["二値化（修正版） (niti)", "グレースケール化 (gray)"])
                self.assertEqual([a for a, _ in r["shown"]["pallemo_merge_down"]],
                                 ["pallemo_merge_down_" + f for f in FUNCS])

    def test_set_blending_mode_refuses_other_colour_spaces_and_changes_nothing(self):
        for c in self.cases:
            if c.get("refuse") == "space":
                with self.subTest(c["name"]):
                    r = self.results[c["name"]]
                    self.assertEqual(r["mode"], "normal")
                    self.assertEqual(r["said"], [MERGE_DOWN.only_8_bit(c["model"], c["depth"])])
                    self.assertEqual(self.run_.read(c["name"] + ".after-refusal"),
                                     self.run_.read(c["name"] + ".before-refusal"))
                    # The docker offers no pallemo mode there.
                    offered = {text: on for text, on in r["shown"]["docker_entries"]}
                    self.assertEqual(offered.get("グレースケール化 (gray)"), False)
                    self.assertEqual(r["shown"]["docker"], "Normal")

    def test_merge_down_gives_one_layer_with_what_the_two_showed(self):
        for c in self.merging():
            with self.subTest(c["name"]):
                r = self.results[c["name"]]
                step, want = self.expected(c)
                self.assertEqual(r["layers"], ["lower"])
                self.assertEqual(self.run_.read(c["name"] + ".merged"), bytes(want))
                self.assertEqual((r["merged"]["mode"], r["merged"]["opacity"], r["merged"]["masks"]),
                                 (c.get("lower_mode", "normal"), 255, []))

    def test_undo_brings_both_layers_back_and_redo_the_merged_one(self):
        for c in self.merging():
            with self.subTest(c["name"]):
                r = self.results[c["name"]]
                self.assertEqual(r["undone"], ["lower", "upper"])
                self.assertEqual(r["undone_as_before"], [True, True])
                self.assertEqual(r["redone"], ["lower"])
                self.assertEqual(self.run_.read(c["name"] + ".redone"), self.run_.read(c["name"] + ".merged"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--partial-module", required=True)
    parser.add_argument("--krita-plugins", required=True)
    parser.add_argument("--pykrita", required=True)
    parser.add_argument("--warm", action="store_true")
    ARGS, rest = parser.parse_known_args()
    if ARGS.warm:
        warm()
        sys.exit(0)
    with open(os.path.join(ARGS.work, "krita-version")) as f:
        KRITA_VERSION = f.read().strip()
    if rest[:1] == ["WindowExit"] and not windows_in_krita():
        print("skipped: Krita %s crashes on its way out after a window was open (its own timer started off its "
              "thread), pallemo loaded or not" % KRITA_VERSION)
        sys.exit(77)
    MODULE = load_plugin_file("module").Module(ARGS.module)
    MERGE_DOWN = load_plugin_file("merge_down")
    unittest.main(argv=[sys.argv[0]] + rest)
