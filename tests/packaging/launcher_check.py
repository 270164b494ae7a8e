"""Runs the Exec line of a desktop launcher as a desktop would, with a stand-in for the program
on PATH that reports its environment and arguments, and checks that the launcher starts the
program with KRITA_PLUGIN_PATH under the user's own home and the files it was given.
Parses the line by the desktop entry rules: the string escapes first (\\s \\n \\t \\r \\\\), then
arguments split at spaces, a quoted argument taking \\" \\` \\$ \\\\ as escapes; %F and %U are
the files, %% a per cent sign, other field codes dropped.
usage: launcher_check.py LAUNCHER PLUGINS   (PLUGINS relative to ~/.local)"""
import os
import subprocess
import sys
import tempfile

STRING_ESCAPES = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}


def unescape_string(value):
    out, i = [], 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in STRING_ESCAPES:
            out.append(STRING_ESCAPES[value[i + 1]])
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def split_exec(command):
    args, i = [], 0
    while i < len(command):
        if command[i] == " ":
            i += 1
            continue
        arg = []
        if command[i] == '"':
            i += 1
            while command[i] != '"':
                if command[i] == "\\" and command[i + 1] in '"`$\\':
                    i += 1
                arg.append(command[i])
                i += 1
            i += 1
        else:
            while i < len(command) and command[i] != " ":
                arg.append(command[i])
                i += 1
        args.append("".join(arg))
    return args


def expand(args, files):
    out = []
    for arg in args:
        if arg in ("%F", "%U"):
            out.extend(files)
        elif arg.startswith("%") and len(arg) == 2 and arg != "%%":
            continue
        else:
            out.append(arg.replace("%%", "%"))
    return out


def main():
    launcher, plugins = sys.argv[1], sys.argv[2]
    with open(launcher, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f]
    execs = [line[len("Exec="):] for line in lines if line.startswith("Exec=")]
    if not execs:
        sys.exit("%s: no Exec line" % launcher)
    with tempfile.TemporaryDirectory(prefix="pallemo-launcher-") as home:
        bin_dir = os.path.join(home, "bin")
        os.mkdir(bin_dir)
        report = os.path.join(home, "report")
        for name in ("krita",):
            stand_in = os.path.join(bin_dir, name)
            with open(stand_in, "w") as f:
                f.write('#!/bin/sh\nprintf "%%s\\n" "$KRITA_PLUGIN_PATH" "$@" > "%s"\n' % report)
            os.chmod(stand_in, 0o755)
        files = ["a picture.kra", "$HOME \"quoted\".png"]
        want = [os.path.join(home, ".local", plugins)] + files
        for line in execs:
            args = expand(split_exec(unescape_string(line)), files)
            env = {"PATH": bin_dir + ":/usr/bin:/bin", "HOME": home}
            subprocess.run(args, env=env, check=True, cwd=home)
            with open(report) as f:
                got = f.read().split("\n")[:-1]
            if got != want:
                sys.exit("%s: Exec=%s started krita with %r, expected %r" % (launcher, line, got, want))
            os.remove(report)
    print("%s: %d Exec lines start krita with KRITA_PLUGIN_PATH=~/.local/%s and the files" % (launcher, len(execs), plugins))


if __name__ == "__main__":
    main()
