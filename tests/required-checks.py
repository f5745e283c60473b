#!/usr/bin/env python3
"""Fails unless the last run of a test preset in BUILD ran and passed every
check named, so that a check that stops being registered (a misspelt
condition, an inverted option, a lost label), or is skipped, not run or
disabled, fails CI instead of leaving it green. CHECK=TEXT also wants TEXT
in that check's output: a check that is still there but has lost a part of
itself (the bundle's second build).

It reads what ctest itself records of each check, its JUnit report, which
every test preset writes (CMakePresets.json, the hidden preset "checks");
ctest's own log says "Test Passed." of a skipped check too.

usage: tests/required-checks.py BUILD CHECK[=TEXT]...
"""
import os
import sys
import xml.etree.ElementTree as ElementTree

REPORT = "Testing/checks.junit.xml"


def main(argv):
    if len(argv) < 3:
        print("usage: tests/required-checks.py BUILD CHECK[=TEXT]...", file=sys.stderr)
        return 2
    build, required = argv[1], argv[2:]
    report = os.path.join(build, REPORT)
    try:
        cases = {case.get("name"): case for case in ElementTree.parse(report).iter("testcase")}
    except (OSError, ElementTree.ParseError) as error:
        print(f"FAIL no report of a test preset's run in {build} ({report}: {error})")
        return 1
    failures = 0
    for check in required:
        name, _, text = check.partition("=")
        case = cases.get(name)
        if case is None:
            verdict = "did not run"
        elif case.get("status") != "run" or case.find("failure") is not None:
            why = case.find("skipped")
            verdict = {"notrun": "was not run", "disabled": "is disabled",
                       "fail": "failed"}.get(case.get("status"), "did not pass")
            if why is not None and why.get("message"):
                verdict += f" ({why.get('message')})"
        elif text and text not in (case.findtext("system-out") or ""):
            verdict = f"ran without '{text}'"
        else:
            continue
        print(f"FAIL {name} {verdict} in {build}")
        failures += 1
    if failures:
        return 1
    print(f"{build}: ran and passed {' '.join(required)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
