#!/usr/bin/env python3
"""tests/support/every-check-labelled.py on builds whose checks are known:
each row is a scratch CMake project of one check, listed by the real ctest,
and the line the checker must print of it, or none.

usage: tests/every_check_labelled_test.py [unittest's options]
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "support", "every-check-labelled.py")
PRESETS = {"version": 6, "testPresets": [
    {"name": "host", "configurePreset": "x", "filter": {"include": {"label": "^host$"}}}]}
WHOLE = "LABELS host TIMEOUT 60 SKIP_RETURN_CODE 77"

# (name, the check's properties, a line the checker must print or None)
ROWS = [
    ("labelled, with a deadline and a skip code", WHOLE, None),
    ("a GoogleTest row's skip line", "LABELS host TIMEOUT 60 SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\"",
     None),
    ("no label", "TIMEOUT 60 SKIP_RETURN_CODE 77", "a: labels none, which no test preset runs"),
    ("a label no preset runs", "LABELS other TIMEOUT 60 SKIP_RETURN_CODE 77",
     "a: labels ['other'], which no test preset runs (host ^host$)"),
    ("no deadline", "LABELS host SKIP_RETURN_CODE 77", "a: no TIMEOUT"),
    ("no skip", "LABELS host TIMEOUT 60", "a: neither SKIP_RETURN_CODE 77 nor a skip line"),
    ("another skip code", "LABELS host TIMEOUT 60 SKIP_RETURN_CODE 1",
     "a: neither SKIP_RETURN_CODE 77 nor a skip line"),
]


class EveryCheckLabelled(unittest.TestCase):
    def test_rows(self):
        for name, properties, line in ROWS:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                with open(os.path.join(scratch, "CMakeLists.txt"), "w", encoding="utf-8") as f:
                    f.write("cmake_minimum_required(VERSION 3.25)\nproject(x NONE)\n"
                            "enable_testing()\nadd_test(NAME a COMMAND true)\n"
                            f"set_tests_properties(a PROPERTIES {properties})\n")
                presets = os.path.join(scratch, "presets.json")
                with open(presets, "w", encoding="utf-8") as f:
                    json.dump(PRESETS, f)
                build = os.path.join(scratch, "build")
                subprocess.run(["cmake", "-S", scratch, "-B", build], check=True,
                               capture_output=True)
                result = subprocess.run([sys.executable, CHECKER, build, presets],
                                        capture_output=True, text=True)
                if line is None:
                    self.assertEqual((result.returncode, result.stdout), (0, ""))
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(line, result.stdout)


if __name__ == "__main__":
    unittest.main()
