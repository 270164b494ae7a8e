"""The Python plug-in's own loading of the module, without Krita: every prefix of the module is
refused with a reason before ctypes maps it (a truncated file mapped would end the process with a
bus error), the whole module loads, and a bare name in PALLEMO_MODULE is the file in the current
folder.
  python3 module_test.py MODULE PYKRITA_DIR"""
import os
import shutil
import sys
import tempfile
import unittest

MODULE, PYKRITA = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(PYKRITA, "pallemo"))
import module  # noqa: E402  (the plug-in's module, by path)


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
                with self.assertRaisesRegex(RuntimeError, "truncated or damaged module"):
                    module.Module(path)

    def test_the_whole_module_loads(self):
        m = module.Module(self.write("pallemo.so", self.whole))
        self.assertEqual([key for _, key, _ in m.catalogue], ["niti", "gray"])

    def test_a_bare_name_is_the_file_in_the_current_folder(self):
        self.write("pallemo.so", self.whole)
        old_cwd, old_env = os.getcwd(), os.environ.get("PALLEMO_MODULE")
        try:
            os.chdir(self.dir)
            os.environ["PALLEMO_MODULE"] = "pallemo.so"
            self.assertEqual(module.module_path(), os.path.join(".", "pallemo.so"))
            self.assertEqual(len(module.Module().catalogue), 2)
        finally:
            os.chdir(old_cwd)
            if old_env is None:
                os.environ.pop("PALLEMO_MODULE", None)
            else:
                os.environ["PALLEMO_MODULE"] = old_env


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
