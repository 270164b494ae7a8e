"""The Krita Python plug-in's loading of the module, without Krita, through the host kit's C
surface as the plug-in ships it (the package laid out in the build): every prefix of the module
is refused with a reason before it is mapped, the whole module loads, a bare name in
PALLEMO_MODULE is the file in the current folder, and modules no host should trust are refused
in one line, or read safely, as pallemo-host reads them (what the plug-in then tells the painter
is tested in Krita); merge folds each layer's opacity into its alpha as the shared table of cases
says.
  python3 module_test.py MODULE PYKRITA_DIR   (the modules made for these tests beside MODULE)"""
import ast
import os
import re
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

    def test_what_the_kit_refuses_leaves_the_rows_untouched(self):
        # One argument wrong in each; the opacities that are right are not whole, so that an
        # alpha scaled before the refusal would show. Values beyond 32 bits would reach the kit
        # wrapped round (2**32 + 1 as 1), so they are refused before it.
        m = module.Module(MODULE)
        for channels, func, upper_opacity, lower_opacity, error in (
                (3, 2, 90, 200, ValueError), (3, -1, 90, 200, ValueError), (1, 2**32 + 1, 90, 200, ValueError),
                (2, 1, 90, 200, ValueError), (3, 1, 256, 200, ValueError), (3, 1, 90, 256, ValueError),
                (3, 1, 90, -1, ValueError), (3, 1, 90, 2**32 + 128, ValueError), (3, 1, 90.0, 200, TypeError),
                (3, True, 90, 200, TypeError)):
            with self.subTest(channels=channels, func=func, upper_opacity=upper_opacity, lower_opacity=lower_opacity):
                upper, lower = bytes(range(7, 7 + 24)), bytearray(range(100, 124))
                before = bytes(lower)
                with self.assertRaises(error):
                    m.merge(upper, lower, channels, func, upper_opacity, lower_opacity)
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


def plugin_sources():
    """The plug-in's Python files as the build lays them out: {file name: its syntax tree}."""
    folder = os.path.join(PYKRITA, "pallemo")
    trees = {}
    for f in sorted(os.listdir(folder)):
        if f.endswith(".py"):
            with open(os.path.join(folder, f), encoding="utf-8") as source:
                trees[f] = ast.parse(source.read())
    return trees


def translated_texts(tree):
    """The literal texts handed to _() in `tree`."""
    return [n.args[0].value for n in ast.walk(tree)
            if isinstance(n, ast.Call) and getattr(n.func, "id", None) == "_"
            and n.args and isinstance(n.args[0], ast.Constant)]


def untranslated_words(tree):
    """String literals of three words or more in `tree` that are neither a docstring nor in a call
    of _(): where a message for the painter would have been left in English."""
    inside, docs = set(), set()
    for n in ast.walk(tree):
        if isinstance(n, ast.Call) and getattr(n.func, "id", None) == "_":
            inside.update(id(m) for m in ast.walk(n))
        if isinstance(n, (ast.Module, ast.FunctionDef, ast.ClassDef)) and n.body \
                and isinstance(n.body[0], ast.Expr) and isinstance(n.body[0].value, ast.Constant):
            docs.add(id(n.body[0].value))
    return [n.value for n in ast.walk(tree) if isinstance(n, ast.Constant) and isinstance(n.value, str)
            and id(n) not in inside | docs and len(n.value.split()) >= 3]


# Texts of three words or more the plug-in keeps in English, none of them shown to a painter.
NOT_SHOWN = {
    "pallemo blending modes by layer, for a Krita without pallemo",  # the note's description in the .kra
    "pallemo merges rows of one size, of whole %d-byte pixels, not %d bytes over %d",  # a caller's mistake
    "the host kit refused the merge, nothing written: func %d (0 to %d), channels %d "
    "(1 or 3), opacities %d and %d (0 to 255)",  # a caller's mistake too
    "%s must be an int, not %s",  # and these
    "%s %d is out of range",
    "%s:%d: not language<TAB>English<TAB>translation",  # a damaged table: the plug-in speaks English
}


class Languages(unittest.TestCase):
    """The plug-in's words in Japanese where Krita's interface language is Japanese (Krita puts it
    in $LANGUAGE), in English elsewhere: the table is well-formed and has every message the
    plug-in can show, and the language is chosen from $LANGUAGE and the locale as Krita sets them."""

    def setUp(self):
        import messages
        self.messages = messages
        self.table = os.path.join(PYKRITA, "pallemo", "messages.tsv")
        self.saved = {k: os.environ.get(k) for k in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")}
        self.addCleanup(self.restore_environment)

    def restore_environment(self):
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v

    def speak(self, **environ):
        for k in self.saved:
            os.environ.pop(k, None)
        os.environ.update(environ)

    def test_the_table_is_well_formed(self):
        seen = set()
        with open(self.table, encoding="utf-8") as f:
            lines = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]
        self.assertTrue(lines)
        for line in lines:
            with self.subTest(line=line[:60]):
                lang, english, translated = line.split("\t")  # three fields, no more
                self.assertEqual(lang, "ja")
                self.assertNotIn((lang, english), seen)  # one translation a message
                seen.add((lang, english))
                self.assertNotEqual(english, translated)
                self.assertEqual(english.strip(), english)
                self.assertEqual(translated.strip(), translated)
                # The same placeholders in the same order: the translation takes the same values.
                self.assertEqual(re.findall(r"%[sd%]", english), re.findall(r"%[sd%]", translated))
        self.assertEqual(self.messages.read_table(self.table), self.messages.TRANSLATIONS)

    def test_a_damaged_line_is_refused(self):
        bad = os.path.join(tempfile.mkdtemp(prefix="pallemo-messages-"), "messages.tsv")
        self.addCleanup(shutil.rmtree, os.path.dirname(bad))
        for line in ("ja\tonly two", "ja\tone\ttwo\tthree", "ja\t\tempty English", "\tno\tlanguage"):
            with self.subTest(line=line), self.assertRaisesRegex(ValueError, "messages.tsv:2: not language"):
                with open(bad, "w", encoding="utf-8") as f:
                    f.write("# a comment\n%s\n" % line)
                self.messages.read_table(bad)

    def test_every_message_the_plug_in_shows_has_a_translation_and_every_one_is_used(self):
        trees = plugin_sources()
        used = set()
        for name, tree in trees.items():
            used.update(translated_texts(tree))
            with self.subTest(file=name):
                self.assertEqual([w for w in untranslated_words(tree) if w not in NOT_SHOWN], [])
        self.assertIn("Merge down", used)  # the menus' words are found too
        ja = self.messages.TRANSLATIONS["ja"]
        self.assertEqual(sorted(used - set(ja)), [])
        self.assertEqual(sorted(set(ja) - used), [])

    def test_the_language_is_chosen_from_language_and_the_locale(self):
        for environ, expected in (
                ({}, "en"),
                ({"LANGUAGE": "ja"}, "ja"),  # as Krita sets it for its chosen interface language
                ({"LANGUAGE": "ja_JP.UTF-8"}, "ja"),
                ({"LANGUAGE": "ja_JP.UTF-8@x"}, "ja"),
                ({"LANGUAGE": "ja-JP"}, "ja"),
                ({"LANGUAGE": "en_US"}, "en"),
                ({"LANGUAGE": ""}, "en"),
                ({"LANGUAGE": "", "LANG": "ja_JP.UTF-8"}, "ja"),
                ({"LANGUAGE": "fr:ja"}, "ja"),  # a language of no translation is passed over
                ({"LANGUAGE": "en_US:ja"}, "en"),  # English asked for first
                ({"LANGUAGE": "fr"}, "en"),
                ({"LANGUAGE": "jav"}, "en"),  # Javanese is not Japanese
                ({"LANG": "ja_JP.UTF-8"}, "ja"),
                ({"LANG": "C.UTF-8"}, "en"),
                ({"LANG": "C"}, "en"),
                ({"LANGUAGE": "en", "LANG": "ja_JP.UTF-8"}, "en"),  # Krita switched to English over a Japanese locale
                ({"LC_ALL": "ja_JP.UTF-8", "LANG": "en_US.UTF-8"}, "ja"),
                ({"LC_MESSAGES": "en_GB.UTF-8", "LANG": "ja_JP.UTF-8"}, "en")):
            with self.subTest(environ=environ):
                self.speak(**environ)
                self.assertEqual(self.messages.language(), expected)

    def test_messages_are_said_in_the_language_chosen(self):
        import merge_down
        import native
        for environ, words in (({"LANGUAGE": "ja"}, "画像 > 画像の色空間を変換 で Grayscale/Alpha、8-bit integer/channel に変換"),
                               ({"LANGUAGE": "en_US", "LANG": "ja_JP.UTF-8"},
                                "convert the image with Image > Convert Image Color Space to Grayscale/Alpha")):
            with self.subTest(environ=environ):
                self.speak(**environ)
                self.assertIn(words, merge_down.only_8_bit("GRAYA", "U16"))
        self.speak(LANGUAGE="ja_JP.UTF-8")

        class Loaded:
            loaded = True

            @staticmethod
            def problem():
                return "/x/pallemo.so: no export named blend"
        self.assertEqual(native.problems(Loaded(), "/nowhere", "5.2.9"),
                         ["pallemo の合成モードは使えません: /x/pallemo.so: no export named blend"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
