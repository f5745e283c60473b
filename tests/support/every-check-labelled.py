#!/usr/bin/env python3
"""Fails when a check of BUILD carries no label that a test preset of
PRESETS runs it by: such a check is listed by a plain `ctest -N` and run by
no preset, so CI (which runs the presets) would never run it, and
required-checks.py --all, which reads a preset's report, would never see it.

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
    """Each check of the build with its labels."""
    listing = subprocess.run(["ctest", "--test-dir", build, "-N", "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    for test in json.loads(listing).get("tests", []):
        labels = [value for prop in test.get("properties", []) if prop["name"] == "LABELS"
                  for value in prop["value"]]
        yield test["name"], labels


def main(argv):
    if len(argv) != 3:
        print("usage: tests/support/every-check-labelled.py BUILD PRESETS", file=sys.stderr)
        return 2
    patterns = preset_labels(argv[2])
    if not patterns:
        print(f"no test preset of {argv[2]} includes checks by label")
        return 1
    unrun = [(name, labels) for name, labels in checks(argv[1])
             if not any(re.search(pattern, label) for _, pattern in patterns for label in labels)]
    for name, labels in unrun:
        print(f"{name}: labels {labels or 'none'}, which no test preset runs"
              f" ({', '.join(f'{preset} {pattern}' for preset, pattern in patterns)})")
    return 1 if unrun else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
