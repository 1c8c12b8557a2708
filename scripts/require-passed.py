#!/usr/bin/env python3
"""Fails unless every listed gtest case ran and passed, reading the JSON report of one run.

usage: require-passed.py REPORT [--may-skip] PATTERN... [--may-skip PATTERN...]

A PATTERN is a gtest filter pattern (* and ?) and must match at least one case of the report, so a
renamed case cannot drop out unseen. Each matching case must have run and passed; a case under
--may-skip may instead have been skipped (it says why in one line of its own).
"""
import fnmatch
import json
import sys


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as report_file:
        report = json.load(report_file)
    cases = {}
    for suite in report.get("testsuites", []):
        for case in suite.get("testsuite", []):
            cases[f"{suite['name']}.{case['name']}"] = case
    may_skip = False
    problems = []
    for pattern in argv[2:]:
        if pattern == "--may-skip":
            may_skip = True
            continue
        matched = [name for name in cases if fnmatch.fnmatchcase(name, pattern)]
        if not matched:
            problems.append(f"{pattern}: no such case ran")
        for name in matched:
            case = cases[name]
            if case.get("failures"):
                problems.append(f"{name}: failed")
            elif case.get("result") == "SKIPPED":
                if not may_skip:
                    problems.append(f"{name}: skipped")
            elif case.get("status") != "RUN" or case.get("result") != "COMPLETED":
                problems.append(f"{name}: did not run ({case.get('status')}, {case.get('result')})")
    for problem in problems:
        print(f"require-passed: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
