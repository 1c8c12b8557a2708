#!/usr/bin/env python3
"""Says how many tests of a CTest run were skipped, and why; with --fail, a skip fails.

usage: ctest-skips.py [--fail] JUNIT_REPORT...

Reads the reports that `ctest --output-junit` wrote. A skipped test is one that ran and said it
skipped (GoogleTest's GTEST_SKIP); a test disabled on purpose (DISABLED_) is not counted. Each skip is printed with the first line of
its reason. Exits 1 under --fail when anything was skipped, 0 otherwise.
"""
import sys
import xml.etree.ElementTree as ElementTree


def reason(case):
    out = case.findtext("system-out") or ""
    lines = out.splitlines()
    for i, line in enumerate(lines):
        if line.rstrip().endswith("Skipped") and i + 1 < len(lines):
            return lines[i + 1].strip()
    skipped = case.find("skipped")
    return (skipped.get("message") if skipped is not None else None) or "no reason given"


def main(argv):
    fail = "--fail" in argv
    reports = [a for a in argv[1:] if a != "--fail"]
    if not reports:
        print(__doc__, file=sys.stderr)
        return 2
    skips = []
    for report in reports:
        for case in ElementTree.parse(report).getroot().iter("testcase"):
            if case.get("status") == "disabled":
                continue
            if case.find("skipped") is not None or case.get("status") == "notrun":
                skips.append((case.get("name").split("  # ")[0], reason(case)))
    print(f"{len(skips)} skipped")
    for name, why in skips:
        print(f"  skipped: {name}: {why}")
    if fail and skips:
        print("a skip fails this run: under the test command, as root and with the Firebird trees named, "
              "every test must run", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
