"""scripts/krita-screenshot: docs/krita.png from Krita itself (not kritarunner) under Xvfb, in a
private HOME and XDG folders: the pallemo plug-ins installed for one user as the README says,
and a second Python plug-in (shot/) that, once the window is up, makes the document, sets the
mode through pallemo's menu, saves the screen and quits."""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys

from krita_test import Xvfb

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build/default")
    p.add_argument("--out", default="docs/krita.png")
    p.add_argument("--size", default="1600x1000")
    a = p.parse_args()
    w, h = (int(v) for v in a.size.split("x"))
    bin_dir = os.path.abspath(os.path.join(a.build, "bin"))
    work = os.path.abspath(os.path.join(a.build, "krita-screenshot"))
    shutil.rmtree(work, ignore_errors=True)
    home = os.path.join(work, "home")
    config, data = os.path.join(home, ".config"), os.path.join(home, ".local", "share")
    pykrita, plugins = os.path.join(data, "krita", "pykrita"), os.path.join(home, ".local", "lib", "kritaplugins")
    for d in (config, pykrita, plugins, os.path.join(home, "run")):
        os.makedirs(d, mode=0o700)
    # The per-user install: the Python plug-in with a module of its own, the extension beside
    # links to Krita's own plug-ins (KRITA_PLUGIN_PATH replaces their folder).
    shutil.copytree(os.path.join(HERE, "..", "..", "krita", "pykrita", "pallemo"), os.path.join(pykrita, "pallemo"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.path.join(HERE, "..", "..", "krita", "pykrita", "pallemo.desktop"), pykrita)
    shutil.copy(os.path.join(bin_dir, "pallemo.so"), os.path.join(pykrita, "pallemo"))
    shutil.copytree(os.path.join(HERE, "shot", "pallemo_shot"), os.path.join(pykrita, "pallemo_shot"))
    shutil.copy(os.path.join(HERE, "shot", "pallemo_shot.desktop"), pykrita)
    system = "/usr/lib/x86_64-linux-gnu/kritaplugins"
    for f in os.listdir(system):
        os.symlink(os.path.join(system, f), os.path.join(plugins, f))
    for f in ("kritapallemo.so", "pallemo.so"):
        shutil.copy(os.path.join(bin_dir, f), plugins)
    with open(os.path.join(config, "kritarc"), "w") as f:
        f.write("[python]\nenable_pallemo=true\nenable_pallemo_shot=true\n")
    # No OpenGL canvas: this Krita lacks a shader it needs on Xvfb's OpenGL.
    with open(os.path.join(config, "kritadisplayrc"), "w") as f:
        f.write("[General]\nOpenGLRenderer=none\n")
    subprocess.run([os.path.join(bin_dir, "pallemo-host"), "demo", work], check=True, stdout=subprocess.DEVNULL)
    out = os.path.join(work, "krita.png")
    plan = os.path.join(work, "shot.json")
    with open(plan, "w") as f:
        json.dump({"lower": os.path.join(work, "lower.png"), "upper": os.path.join(work, "layer.png"),
                   "out": out, "w": w, "h": h}, f)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home, "XDG_CONFIG_HOME": config,
           "XDG_DATA_HOME": data, "XDG_CACHE_HOME": os.path.join(home, ".cache"),
           "XDG_RUNTIME_DIR": os.path.join(home, "run"), "KRITA_PLUGIN_PATH": plugins, "PALLEMO_SHOT": plan}
    # On an X server of its own; Krita in a session of its own, stopped if it does not quit.
    display = Xvfb("%dx%dx24" % (w, h))
    env["DISPLAY"] = display.display
    try:
        with open(os.path.join(work, "krita.log"), "w") as output:
            krita = subprocess.Popen(["krita", "--nosplash"], env=env, cwd=work, stdout=output,
                                     stderr=subprocess.STDOUT, start_new_session=True)
            try:
                krita.wait(timeout=180)
            except subprocess.TimeoutExpired:
                os.killpg(krita.pid, signal.SIGKILL)
                krita.wait()
    finally:
        display.stop()
    log = open(out + ".log", encoding="utf-8").read() if os.path.exists(out + ".log") else ""
    # The picture shows the layer in pallemo's gray, and the Layers docker naming it.
    if "mode pallemo_gray, saved True, the Layers docker says グレースケール化 (gray)" not in log:
        sys.exit("krita-screenshot: no picture from Krita (exit status %d; %s); its output is in %s/krita.log"
                 % (krita.returncode, log.strip(), work))
    shutil.copy(out, a.out)
    print(a.out)


if __name__ == "__main__":
    main()
