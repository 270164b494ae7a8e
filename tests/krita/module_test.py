"""The Krita Python plug-in's loading of the module, without Krita, through the host kit's C
surface as the plug-in ships it (the package laid out in the build): every prefix of the module
is refused with a reason before it is mapped, the whole module loads, a bare name in
PALLEMO_MODULE is the file in the current folder, and modules no host should trust are refused
in one line, or read safely, as pallemo-host reads them (what the plug-in then tells the painter
is tested in Krita); merge folds each layer's opacity into its alpha as the shared table of cases
says.
  python3 module_test.py MODULE PYKRITA_DIR   (the modules made for these tests beside MODULE)"""
import os
import shutil
import sys
import tempfile
import unittest

MODULE, PYKRITA = sys.argv[1], sys.argv[2]
BIN = os.path.dirname(os.path.abspath(MODULE))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(PYKRITA, "pallemo"))
sys.path.insert(0, os.path.join(HERE, "..", "hostkit"))
import module  # noqa: E402  (the plug-in's module, by path)
import cases  # noqa: E402  (the shared table of cases)


class ModuleFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pallemo-pykrita-")
        self.addCleanup(shutil.rmtree, self.dir)
        with open(MODULE, "rb") as f:
            self.whole = f.read()

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_every_truncation_is_refused_with_a_reason(self):
        sizes = list(range(100, len(self.whole), 499)) + [len(self.whole) - 1]
        for n in sizes:
            with self.subTest(size=n):
                path = self.write("cut.so", self.whole[:n])
                with self.assertRaisesRegex(RuntimeError, "cut.so: truncated or damaged module"):
                    module.Module(path)

    def test_the_whole_module_loads(self):
        m = module.Module(self.write("pallemo.so", self.whole))
        self.assertEqual(m.catalogue, [(0, "niti", "二値化（修正版）"), (1, "gray", "グレースケール化")])

    def test_a_bare_name_is_the_file_in_the_current_folder(self):
        self.write("pallemo.so", self.whole)
        old_cwd, old_env = os.getcwd(), os.environ.get("PALLEMO_MODULE")
        try:
            os.chdir(self.dir)
            os.environ["PALLEMO_MODULE"] = "pallemo.so"
            m = module.Module()
            self.assertEqual(m.path, "pallemo.so")
            self.assertEqual(len(m.catalogue), 2)
        finally:
            os.chdir(old_cwd)
            if old_env is None:
                os.environ.pop("PALLEMO_MODULE", None)
            else:
                os.environ["PALLEMO_MODULE"] = old_env

    def test_modules_no_host_should_trust_are_refused_in_one_line(self):
        elf = bytearray(self.whole)
        elf[18:20] = (183).to_bytes(2, "little")  # e_machine: aarch64
        cases_ = [
            (os.path.join(BIN, "odd_huge_count.so"), "claims 2147483647 blend functions"),
            (os.path.join(BIN, "odd_negative_count.so"), "claims -1 blend functions"),
            (os.path.join(BIN, "odd_endless_key.so"), "longer than 256 bytes"),
            (os.path.join(BIN, "pallemo_partial_module.so"), "no export named blend"),
            (self.write("arm.so", bytes(elf)), "a module built for aarch64, not for this x86-64 program"),
            (os.path.join(self.dir, "missing.so"), "missing.so"),
        ]
        for path, says in cases_:
            with self.subTest(path=path):
                with self.assertRaises(RuntimeError) as refused:
                    module.Module(path)
                text = str(refused.exception)
                self.assertIn(says, text)
                self.assertNotIn("\n", text)

    def test_odd_strings_are_read_safely(self):
        null_name = module.Module(os.path.join(BIN, "odd_null_name.so"))
        self.assertEqual(null_name.catalogue, [(0, "k", "")])
        sjis = module.Module(os.path.join(BIN, "odd_sjis_key.so"))
        self.assertEqual([key for _, key, _ in sjis.catalogue], ["\ufffdO\ufffd\ufffd", "gray"])
        terminal = module.Module(os.path.join(BIN, "odd_terminal_key.so"))
        self.assertEqual(terminal.catalogue[0][2], "two\\nlines")


class Merge(unittest.TestCase):
    """The plug-in's merge against the shared table: blue-green-red-alpha rows, each layer's
    opacity (a byte, as Krita gives it) folded in first."""

    def test_every_merge_row_of_the_table(self):
        m = module.Module(MODULE)
        opacity = {float(w[1]): int(w[2]) for w, _ in cases.of("opacity")}
        tried = 0
        for words, line in cases.of("row"):
            if words[1] != "merge" or float(words[3]) not in opacity:
                continue
            tried += 1
            func = 0 if words[2] == "niti" else 1
            upper, lower, expected = (cases.bgra(cases.pixels(w)) for w in (words[4], words[5], words[7]))
            out = bytearray(lower)
            m.merge(upper, out, 3, func, opacity[float(words[3])])
            self.assertEqual(bytes(out), bytes(expected), line)
        self.assertGreaterEqual(tried, 4)

    def test_the_lower_opacity_counts_too(self):
        # A clear upper pixel keeps the lower one, whose alpha takes its own opacity:
        # 200 at 50% (128) is round(200 × 128 / 255) = 100.
        m = module.Module(MODULE)
        out = bytearray([10, 20, 30, 200])
        m.merge(bytes([0, 0, 0, 0]), out, 3, 1, 255, 128)
        self.assertEqual(bytes(out), bytes([10, 20, 30, 100]))

    def test_rows_of_other_sizes_are_refused_untouched(self):
        # The count of pixels comes from the lower row: an upper row of another size, or bytes
        # that are not whole pixels, would have the kit read and write past the upper copy.
        m = module.Module(MODULE)
        for upper, lower, channels in ((bytes(4), bytearray(range(8)), 3), (bytes(16), bytearray(range(8)), 3),
                                       (bytes(6), bytearray(range(6)), 3), (bytes(2), bytearray(range(4)), 1)):
            with self.subTest(upper=len(upper), lower=len(lower), channels=channels):
                before = bytes(lower)
                with self.assertRaisesRegex(ValueError, "rows of one size"):
                    m.merge(upper, lower, channels, 1)
                self.assertEqual(bytes(lower), before)


class Refusals(unittest.TestCase):
    """What Set blending mode and Merge down tell a painter in an image pallemo cannot work in:
    the conversion that makes it work, to RGB where the image is neither RGB nor grey."""

    def test_the_conversion_named_is_to_a_model_pallemo_works_in(self):
        import merge_down
        for model, depth, target in (("RGBA", "U16", "to RGB/Alpha, 8-bit integer/channel"),
                                     ("RGBA", "F32", "to RGB/Alpha, 8-bit integer/channel"),
                                     ("GRAYA", "U16", "to Grayscale/Alpha, 8-bit integer/channel"),
                                     ("CMYKA", "U8", "to RGB/Alpha, 8-bit integer/channel"),
                                     ("LABA", "U16", "to RGB/Alpha, 8-bit integer/channel")):
            with self.subTest(model=model, depth=depth):
                said = merge_down.only_8_bit(model, depth)
                self.assertIn("Image > Convert Image Color Space " + target, said)

    def test_a_layer_in_another_space_is_told_the_menu_and_the_target(self):
        import merge_down
        said = merge_down.not_in_the_image_space("cups", ("RGBA", "U8", "sRGB IEC61966-2.1"),
                                                 ("RGBA", "U8", "sRGB-elle-V2-srgbtrc.icc"))
        for words in ("layer cups is in RGBA, U8, profile sRGB IEC61966-2.1",
                      "Layer > Convert > Convert Layer Color Space to RGB/Alpha, U8, profile sRGB-elle-V2-srgbtrc.icc",
                      "Image > Convert Image Color Space"):
            self.assertIn(words, said)


class OtherProfile(unittest.TestCase):
    """Merge down's check of a layer in another colour space than the image's: merged where the two
    hold the same 8-bit values, refused with the conversion to make otherwise; and the probe
    colours cover every value of every sample."""

    class Thing:
        def __init__(self, name, profile, kind="paintlayer"):
            self._name, self._profile, self._kind = name, profile, kind

        def name(self): return self._name
        def colorModel(self): return "RGBA"
        def colorDepth(self): return "U8"
        def colorProfile(self): return self._profile
        def type(self): return self._kind
        def visible(self): return True
        def locked(self): return False
        def animated(self): return False
        def layerStyleToAsl(self): return ""

    def test_merged_where_the_values_are_the_same_else_refused(self):
        import merge_down
        doc = self.Thing("doc", "sRGB-elle-V2-srgbtrc.icc")
        upper, lower = self.Thing("cups", "sRGB IEC61966-2.1"), self.Thing("table", "sRGB-elle-V2-srgbtrc.icc")
        asked = []
        merge_down.check(doc, upper, lower, same=lambda a, b: asked.append((a, b)) or True)
        self.assertEqual(asked, [(("RGBA", "U8", "sRGB IEC61966-2.1"), ("RGBA", "U8", "sRGB-elle-V2-srgbtrc.icc"))])
        with self.assertRaises(merge_down.Refused) as refused:
            merge_down.check(doc, upper, lower, same=lambda a, b: False)
        self.assertIn("layer cups is in RGBA, U8, profile sRGB IEC61966-2.1", str(refused.exception))
        self.assertIn("Layer > Convert > Convert Layer Color Space", str(refused.exception))

    def test_the_probes_take_every_value_of_every_sample(self):
        import merge_down
        for channels in (1, 3):
            colours = merge_down.probes(channels)
            for k in range(channels):
                self.assertEqual({c[k] for c in colours}, set(range(256)))


class NotLoaded(unittest.TestCase):
    """The extension installed for one user beside the plug-in, but Krita started without
    KRITA_PLUGIN_PATH (from a launcher of its own): the plug-in names the file and the way out;
    nothing installed, nothing said."""

    class Unloaded:
        loaded = False

    def test_an_extension_off_krita_s_path_is_named(self):
        import native
        root = tempfile.mkdtemp(prefix="pallemo-prefix-")
        self.addCleanup(shutil.rmtree, root)
        plugin = os.path.join(root, "home", ".local", "share", "krita", "pykrita", "pallemo")
        krita_bin = os.path.join(root, "usr", "bin")
        os.makedirs(plugin)
        os.makedirs(os.path.join(root, "usr", "lib", "x86_64-linux-gnu", "kritaplugins"))
        os.makedirs(krita_bin)
        os.environ.pop("KRITA_PLUGIN_PATH", None)
        self.assertEqual(native.problems(self.Unloaded(), krita_bin, "5.2.9", plugin), [])
        ours = os.path.join(root, "home", ".local", "lib", "x86_64-linux-gnu", "kritaplugins")
        os.makedirs(ours)
        open(os.path.join(ours, "kritapallemo.so"), "wb").close()
        said = native.problems(self.Unloaded(), krita_bin, "5.2.9", plugin)
        self.assertEqual(len(said), 1, said)
        for words in (os.path.join(ours, "kritapallemo.so") + ") but Krita did not load them",
                      os.path.join(root, "usr", "lib", "x86_64-linux-gnu", "kritaplugins") + " only",
                      "KRITA_PLUGIN_PATH=" + ours + " krita"):
            self.assertIn(words, said[0])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
