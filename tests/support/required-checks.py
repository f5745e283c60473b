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

With --all, every other check in the report must have run and passed as
well: a check a machine cannot run (a tool missing, a loop device) skips
with its reason, and CI's machine must run them all.

Checks of one name (a test listed twice) pass only if every one of them
ran and passed. An argument that is a check's whole name names that
check, "=" and all.

usage: tests/support/required-checks.py [--all] BUILD CHECK[=TEXT]...
"""
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

REPORT = "Testing/checks.junit.xml"


USAGE = "usage: tests/support/required-checks.py [--all] BUILD CHECK[=TEXT]..."


def failing(case):
    """Why a check's record is not a pass, or None for a pass."""
    if case.get("status") == "run" and case.find("failure") is None:
        return None
    verdict = {"notrun": "was not run", "disabled": "is disabled",
               "fail": "failed"}.get(case.get("status"), "did not pass")
    why = skip_reason(case)
    if why:
        verdict += f" ({why})"
    return verdict


def skip_reason(case):
    """Why a check skipped, as it said it: gtest's line after "Skipped", a
    TAP plan's "# SKIP" note, else ctest's own message (which for those two
    only says that the skip was matched)."""
    out = case.findtext("system-out") or ""
    said = re.search(r": Skipped\n(.+)", out) or re.search(r"# SKIP:? *(.+)", out)
    if said:
        return said.group(1).strip()
    why = case.find("skipped")
    return why.get("message") if why is not None else None


def main(argv):
    every = len(argv) > 1 and argv[1] == "--all"
    if every:
        argv = argv[:1] + argv[2:]
    if len(argv) < 3 and not (every and len(argv) == 2):
        print(USAGE, file=sys.stderr)
        return 2
    build, required = argv[1], argv[2:]
    report = os.path.join(build, REPORT)
    try:
        cases = {}
        for case in ElementTree.parse(report).iter("testcase"):
            cases.setdefault(case.get("name"), []).append(case)
    except (OSError, ElementTree.ParseError) as error:
        print(f"FAIL no report of a test preset's run in {build} ({report}: {error})")
        return 1
    # A check's whole name first, so that one with "=" in it can be named.
    checks = [(check, "", "") if check in cases else check.partition("=") for check in required]
    if every:
        named = {name for name, _, _ in checks}
        checks += [(name, "", "") for name in sorted(cases) if name not in named]
    failures = 0
    for name, _, text in checks:
        records = cases.get(name, [])
        verdicts = [failing(case) for case in records if failing(case)]
        if not records:
            verdict = "did not run"
        elif verdicts:
            verdict = verdicts[0] + (f" ({len(records)} checks of that name)"
                                     if len(records) > 1 else "")
        elif text and not all(text in (case.findtext("system-out") or "") for case in records):
            verdict = f"ran without '{text}'"
        else:
            continue
        print(f"FAIL {name} {verdict} in {build}")
        failures += 1
    if failures:
        return 1
    if every and not required:
        print(f"{build}: ran and passed every check of its report ({len(cases)} in all)")
        return 0
    every_check = f", and every other check of its report ({len(cases)} in all)" if every else ""
    print(f"{build}: ran and passed {' '.join(required)}{every_check}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
