#!/usr/bin/env python3
"""tests/support/device-builds.py against a small presets file: a build
added by its presets is run by CI with the checks its settings call for,
inherited settings taken as CMake takes them, and the board boots the
little-endian release builds."""
import json
import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DERIVE = os.path.join(HERE, "support", "device-builds.py")
OTHER = ["cross_tests", "system_call_check_rows", "arm_binaries_check_rows"]
RELEASE = ["arm_binaries", "bundle", "arm_instructions", *OTHER,
           "arm_binaries=sizes held to the project's budgets",
           "arm_instructions=counts held to the project's targets"]

PRESETS = {"version": 6, "configurePresets": [
    {"name": "base", "hidden": True, "binaryDir": "${sourceDir}/build/${presetName}"},
    {"name": "host", "inherits": "base", "cacheVariables": {"CMAKE_BUILD_TYPE": "Release"}},
    {"name": "le", "inherits": "base", "toolchainFile": "le.cmake",
     "cacheVariables": {"CMAKE_BUILD_TYPE": "MinSizeRel", "INTEGRATOR_FLAGS_CHECK": "ON",
                        "BUNDLE_BUILT_TWICE": "ON"}},
    {"name": "le-debug", "inherits": "le",
     "cacheVariables": {"CMAKE_BUILD_TYPE": "Debug", "INTEGRATOR_FLAGS_CHECK": "OFF"}},
    {"name": "be", "inherits": ["base"], "toolchainFile": "be.cmake",
     "cacheVariables": {"CMAKE_BUILD_TYPE": "MinSizeRel", "BYTE_ORDER_PARTNER": "build/le"}},
    {"name": "not-run", "inherits": "base", "toolchainFile": "x.cmake",
     "cacheVariables": {"CMAKE_BUILD_TYPE": "MinSizeRel"}},
], "workflowPresets": [{"name": n, "steps": [{"type": "configure", "name": n}]}
                       for n in ("host", "le", "le-debug", "be")]}


class device_builds(unittest.TestCase):
    def derive(self, *options):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "CMakePresets.json")
            with open(path, "w") as f:
                json.dump(PRESETS, f)
            result = subprocess.run([DERIVE, *options, "--presets", path], capture_output=True,
                                    text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()

    def test_each_workflows_device_build_with_its_checks(self):
        rows = [line.split("\t") for line in self.derive()]
        self.assertEqual(rows, [
            ["le", *RELEASE, "integrator_flags", "bundle=built again elsewhere"],
            ["le-debug", *OTHER],
            ["be", *RELEASE, "byte_order"],
        ])

    def test_the_board_boots_the_little_endian_release_builds(self):
        self.assertEqual([os.path.basename(line) for line in self.derive("--board")], ["le"])


if __name__ == "__main__":
    unittest.main()
