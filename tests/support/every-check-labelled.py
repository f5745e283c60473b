#!/usr/bin/env python3
"""Fails when a check of BUILD would not be run as CI and a plain ctest
expect, and names it:
 - it carries no label that a test preset of PRESETS runs it by: such a
   check is listed by a plain `ctest -N` and run by no preset, so CI (which
   runs the presets) would never run it, and required-checks.py --all,
   which reads a preset's report, would never see it;
 - it has no deadline (TIMEOUT): one that waits for ever holds CI up to its
   own limit and names nothing;
 - it cannot say it skipped (SKIP_RETURN_CODE 77, or GoogleTest's skip
   line): a check that finds a tool missing would fail a plain ctest
   instead of skipping with its reason.

usage: tests/support/every-check-labelled.py BUILD PRESETS
"""
import json
import re
import subprocess
import sys


def preset_labels(presets_file):
    """Each label pattern a test preset includes by, with the preset."""
    with open(presets_file, encoding="utf-8") as presets:
        test_presets = json.load(presets).get("testPresets", [])
    return [(preset["name"], preset["filter"]["include"]["label"])
            for preset in test_presets
            if "label" in preset.get("filter", {}).get("include", {})]


def checks(build):
    """Each check of the build with its properties, as ctest lists them."""
    listing = subprocess.run(["ctest", "--test-dir", build, "-N", "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    for test in json.loads(listing).get("tests", []):
        yield test["name"], {prop["name"]: prop["value"] for prop in test.get("properties", [])}


def problems(name, properties, patterns):
    """What is wrong with one check, each as a line."""
    labels = properties.get("LABELS", [])
    if not any(re.search(pattern, label) for _, pattern in patterns for label in labels):
        yield (f"{name}: labels {labels or 'none'}, which no test preset runs"
               f" ({', '.join(f'{preset} {pattern}' for preset, pattern in patterns)})")
    if not properties.get("TIMEOUT"):
        yield f"{name}: no TIMEOUT, so nothing stops it if it waits for ever"
    skips = properties.get("SKIP_RETURN_CODE") == 77 or any(
        "SKIPPED" in expression for expression in properties.get("SKIP_REGULAR_EXPRESSION", []))
    if not skips:
        yield f"{name}: neither SKIP_RETURN_CODE 77 nor a skip line, so a skip fails instead"


def main(argv):
    if len(argv) != 3:
        print("usage: tests/support/every-check-labelled.py BUILD PRESETS", file=sys.stderr)
        return 2
    patterns = preset_labels(argv[2])
    if not patterns:
        print(f"no test preset of {argv[2]} includes checks by label")
        return 1
    found = [line for name, properties in checks(argv[1])
             for line in problems(name, properties, patterns)]
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
