"""scripts/krita-screenshot: docs/krita.png from Krita itself (not kritarunner) under Xvfb, in a
private HOME and XDG folders: the pallemo plug-ins installed for one user as docs/krita.md says,
and a second Python plug-in (shot/) that, once the window is up, makes the document, sets the
mode through pallemo's menu, saves the screen and quits."""
import argparse
import glob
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
    pykrita = os.path.join(data, "krita", "pykrita")
    for d in (config, os.path.join(home, "run")):
        os.makedirs(d, mode=0o700)
    # The per-user install as the guide has it: the build's Krita component under ~/.local, and
    # Krita's own plug-ins linked beside the extension (KRITA_PLUGIN_PATH replaces their folder).
    subprocess.run(["cmake", "--install", a.build, "--prefix", os.path.join(home, ".local"), "--component", "krita"],
                   check=True, stdout=subprocess.DEVNULL)
    plugins, = glob.glob(os.path.join(home, ".local", "lib", "*", "kritaplugins"))
    system = os.path.join("/usr/lib", os.path.basename(os.path.dirname(plugins)), "kritaplugins")
    for f in os.listdir(system):  # the install links them too
        if not os.path.lexists(os.path.join(plugins, f)):
            os.symlink(os.path.join(system, f), os.path.join(plugins, f))
    # And the plug-in that takes the picture.
    shutil.copytree(os.path.join(HERE, "shot", "pallemo_shot"), os.path.join(pykrita, "pallemo_shot"))
    shutil.copy(os.path.join(HERE, "shot", "pallemo_shot.desktop"), pykrita)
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
