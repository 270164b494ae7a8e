"""Lists the ctest entries of one test run that were skipped, each with the reasons it printed.

Reads the JUnit file ctest writes (CMakePresets.json's test presets name it junit.xml in the
build folder). A skipped entry says why on lines that start with "skipped: "; one that does not
is listed as such and makes this program exit 1.
usage: skip_report.py JUNIT_FILE LABEL
"""
import sys
import xml.etree.ElementTree as ElementTree


def main():
    path, label = sys.argv[1], sys.argv[2]
    skipped, silent = [], 0
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        if case.find("skipped") is None:
            continue
        out = case.findtext("system-out") or ""
        reasons = []
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("skipped: ") and line not in reasons:
                reasons.append(line)
        if not reasons:
            silent += 1
            reasons = ["(skipped without saying why)"]
        skipped.append((case.get("name"), reasons))
    print("== %s: %d skipped" % (label, len(skipped)))
    for name, reasons in skipped:
        for reason in reasons:
            print("  %s: %s" % (name, reason))
    if silent:
        print("%s: %d entries were skipped without a line that says why ('skipped: ...')" % (label, silent),
              file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
