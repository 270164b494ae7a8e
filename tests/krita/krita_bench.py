"""scripts/bench-krita: Krita's projection with the upper layer in pallemo_gray, Normal and
Luminosity, timed inside kritarunner; the warm profile and plug-in folder of krita_test.py."""
import argparse
import os
import sys

import krita_test as kt

MODES = [("pallemo_gray", "pallemo gray"), ("normal", "Normal"), ("luminize", "Luminosity")]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size", default="4000x3000")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--build", default="build/default")
    a = p.parse_args()
    w, h = (int(v) for v in a.size.split("x"))
    bin_dir = os.path.join(a.build, "bin")
    kt.ARGS = argparse.Namespace(
        work=os.path.join(a.build, "bench-krita"), module=os.path.join(bin_dir, "pallemo.so"),
        extension=os.path.join(bin_dir, "kritapallemo.so"), partial_module="",
        krita_plugins="/usr/lib/x86_64-linux-gnu/kritaplugins", pykrita="krita/pykrita")
    if not os.path.exists(os.path.join(kt.ARGS.work, "profile")):
        kt.warm()
    kt.install_plugins()  # the warm profile is kept, the extension is the one built now
    run = kt.KritaRun("bench")
    r = run.run("bench", {"w": w, "h": h, "rounds": a.rounds, "modes": [m for m, _ in MODES]})
    if not r:
        sys.exit("bench-krita: Krita gave no result:\n" + run.log)
    normal = r["normal"]["median"]
    print("| upper layer's mode | refresh, %dx%d (median of %d) | vs Normal |" % (w, h, a.rounds))
    print("|---|---|---|")
    for mode, label in MODES:
        assert r[mode]["got"] == mode, r[mode]
        m = r[mode]["median"]
        print("| %s | %.0f ms | %.2fx |" % (label, m * 1000, m / normal))


if __name__ == "__main__":
    main()
