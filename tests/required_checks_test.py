#!/usr/bin/env python3
"""tests/support/required-checks.py, CI's judge of which checks ran and passed, run
on small JUnit reports whose verdict is known: each row is a report, the
arguments, and the status and line that must come of them.

usage: tests/required_checks_test.py [unittest's options]
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
JUDGE = os.path.join(HERE, "support", "required-checks.py")


def case(name, status="run", failure=False, skipped=None, out=""):
    """One testcase element as ctest writes it."""
    inner = ""
    if failure:
        inner += '<failure message="Failed"/>'
    if skipped is not None:
        inner += f'<skipped message="{skipped}"/>'
    inner += f"<system-out>{out}</system-out>"
    return f'<testcase name="{name}" status="{status}">{inner}</testcase>'


PASSED = case("a") + case("b", out="bundle=built again elsewhere")

# (name, the report's cases or None for no report, the arguments after
# BUILD, status, a line the output must hold)
ROWS = [
    ("every named check passed", PASSED, ["a", "b"], 0, "ran and passed a b"),
    ("a named check missing from the report", PASSED, ["a", "c"], 1, "FAIL c did not run"),
    ("a failed check", case("a") + case("b", "fail", failure=True), ["a", "b"], 1,
     "FAIL b failed"),
    ("a check not run, with ctest's reason", case("a", "notrun", skipped="needs root"), ["a"],
     1, "FAIL a was not run (needs root)"),
    ("a gtest skip, with the test's own reason",
     case("a", "notrun", skipped="SKIP_REGULAR_EXPRESSION_MATCHED",
          out="[ RUN      ] t.a\nt.cpp:9: Skipped\na loop device takes root\n\n[  SKIPPED ] t.a"),
     ["a"], 1, "FAIL a was not run (a loop device takes root)"),
    ("a TAP check's skip, with its note",
     case("a", "notrun", skipped="Skipped", out="1..0 # SKIP no board image in b"), ["a"], 1,
     "FAIL a was not run (no board image in b)"),
    ("a disabled check", case("a", "disabled"), ["a"], 1, "FAIL a is disabled"),
    ("two of one name, one skipped and one passed",
     case("a", "notrun", skipped="no losetup") + case("a"), ["a"], 1, "FAIL a was not run"),
    ("two of one name, both passed", case("a") + case("a"), ["a"], 0, "ran and passed a"),
    ("the text wanted in a check's output", PASSED, ["b=built again elsewhere"], 0,
     "ran and passed"),
    ("the text missing from a check's output", PASSED, ["a=built again elsewhere"], 1,
     "FAIL a ran without 'built again elsewhere'"),
    ("one failure among passes", PASSED + case("c", "fail", failure=True), ["a", "c", "b"], 1,
     "FAIL c failed"),
    ("--all: every check of the report passed", PASSED, ["--all", "a"], 0,
     "every other check of its report (2 in all)"),
    ("--all alone: every check of the report passed", PASSED, ["--all"], 0,
     "ran and passed every check of its report (2 in all)"),
    ("--all alone: one was not run", PASSED + case("c", "notrun", skipped="no tool"), ["--all"],
     1, "FAIL c was not run (no tool)"),
    ("--all: a check not named was not run", PASSED + case("c", "notrun", skipped="no tool"),
     ["--all", "a"], 1, "FAIL c was not run (no tool)"),
    ("no report", None, ["a"], 1, "FAIL no report"),
    ("two of one name, the first passed and the second failed",
     case("a") + case("a", "fail", failure=True), ["a"], 1, "FAIL a failed"),
    ("the text in one of two checks of that name only",
     case("a", out="built again elsewhere") + case("a"), ["a=built again elsewhere"], 1,
     "FAIL a ran without 'built again elsewhere'"),
    ("a check whose name has '=' in it", case("x=y") + case("b"), ["x=y", "b"], 0,
     "ran and passed x=y b"),
    ("no check named, without --all", PASSED, [], 2, ""),
]


class judged(unittest.TestCase):
    def test_rows(self):
        for name, cases, arguments, status, line in ROWS:
            with self.subTest(name):
                with tempfile.TemporaryDirectory() as build:
                    if cases is not None:
                        os.makedirs(os.path.join(build, "Testing"))
                        with open(os.path.join(build, "Testing", "checks.junit.xml"), "w") as f:
                            f.write(f'<?xml version="1.0"?><testsuite>{cases}</testsuite>')
                    options = [a for a in arguments if a.startswith("--")]
                    checks = [a for a in arguments if not a.startswith("--")]
                    result = subprocess.run([sys.executable, JUDGE, *options, build, *checks],
                                            capture_output=True, text=True, timeout=60)
                    self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                    self.assertIn(line, result.stdout)


if __name__ == "__main__":
    unittest.main()
