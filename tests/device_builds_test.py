#!/usr/bin/env python3
"""tests/support/device-builds.py against a small presets file: a build
added by its presets is run by CI with the checks its settings call for,
inherited settings taken as CMake takes them, and the board boots the
little-endian release builds."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DERIVE = os.path.join(HERE, "support", "device-builds.py")
OTHER = ["cross_tests", "system_call_check_rows", "arm_binaries_check_rows"]
RELEASE = ["arm_binaries", "bundle", "arm_instructions", *OTHER,
           "arm_binaries=sizes held to the project's budgets",
           "arm_instructions=counts held to the project's targets"]
FIRMWARE = [*OTHER, "arm_binaries", "arm_instructions",
            "arm_binaries=sizes shown against the budgets, not held",
            "arm_instructions=informative: the build has flags of its own"]

PRESETS = {"version": 6, "configurePresets": [
    {"name": "base", "hidden": True, "binaryDir": "${sourceDir}/build/${presetName}"},
    {"name": "host", "inherits": "base", "cacheVariables": {"CMAKE_BUILD_TYPE": "Release"}},
    {"name": "le", "inherits": "base", "toolchainFile": "le.cmake",
     "cacheVariables": {"CMAKE_BUILD_TYPE": "MinSizeRel", "INTEGRATOR_FLAGS_CHECK": "ON",
                        "BUNDLE_BUILT_TWICE": "ON"}},
    {"name": "le-debug", "inherits": "le",
     "cacheVariables": {"CMAKE_BUILD_TYPE": "Debug", "INTEGRATOR_FLAGS_CHECK": "OFF"}},
    {"name": "le-firmware", "inherits": "le",
     "cacheVariables": {"CMAKE_BUILD_TYPE": "None", "CMAKE_C_FLAGS": "-O2"}},
    {"name": "be", "inherits": ["base"], "toolchainFile": "be.cmake",
     "cacheVariables": {"CMAKE_BUILD_TYPE": "MinSizeRel", "BYTE_ORDER_PARTNER": "build/le"}},
    {"name": "not-run", "inherits": "base", "toolchainFile": "x.cmake",
     "cacheVariables": {"CMAKE_BUILD_TYPE": "MinSizeRel"}},
], "workflowPresets": [{"name": n, "steps": [{"type": "configure", "name": n}]}
                       for n in ("host", "le", "le-debug", "le-firmware", "be")]}


class device_builds(unittest.TestCase):
    def derive(self, *options, presets=PRESETS):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "CMakePresets.json")
            with open(path, "w") as f:
                json.dump(presets, f)
            result = subprocess.run([DERIVE, *options, "--presets", path], capture_output=True,
                                    text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()

    def test_each_workflows_device_build_with_its_checks(self):
        rows = [line.split("\t") for line in self.derive()]
        self.assertEqual(rows, [
            ["le", *RELEASE, "integrator_flags", "bundle=built again elsewhere"],
            ["le-debug", *OTHER],
            ["le-firmware", *FIRMWARE],
            ["be", *RELEASE, "byte_order"],
        ])

    def test_the_board_boots_the_little_endian_release_builds(self):
        self.assertEqual([os.path.basename(line) for line in self.derive("--board")], ["le"])

    def test_settings_read_as_cmake_reads_them(self):
        # A setting's value as a string in any case, a number, a boolean or
        # an object with its type; inherited from the earlier of two parents
        # where both set it, as CMake takes it.
        for value, on in [("ON", True), ("yes", True), ("True", True), ("y", True), ("1", True),
                          ("2", True), (True, True), ({"type": "BOOL", "value": "ON"}, True),
                          ("OFF", False), ("no", False), ("0", False), ("", False),
                          ("FALSE", False), ("N", False), ("IGNORE", False), (False, False),
                          ({"type": "BOOL", "value": "OFF"}, False)]:
            with self.subTest(value=value):
                presets = {"version": 6, "configurePresets": [
                    {"name": "d", "binaryDir": "b", "toolchainFile": "t.cmake",
                     "cacheVariables": {"CMAKE_BUILD_TYPE": {"type": "STRING",
                                                             "value": "MinSizeRel"},
                                        "INTEGRATOR_FLAGS_CHECK": value}}],
                    "workflowPresets": [{"name": "d", "steps": [{"type": "configure",
                                                                 "name": "d"}]}]}
                checks = self.derive(presets=presets)[0].split("\t")[1:]
                self.assertEqual("integrator_flags" in checks, on, checks)
        presets = {"version": 6, "configurePresets": [
            {"name": "release", "hidden": True, "cacheVariables": {"CMAKE_BUILD_TYPE": "MinSizeRel"}},
            {"name": "debug", "hidden": True, "cacheVariables": {"CMAKE_BUILD_TYPE": "Debug"}},
            {"name": "first-release", "inherits": ["release", "debug"], "binaryDir": "b",
             "toolchainFile": "t.cmake"},
            {"name": "first-debug", "inherits": ["debug", "release"], "binaryDir": "b",
             "toolchainFile": "t.cmake"}],
            "workflowPresets": [{"name": n, "steps": [{"type": "configure", "name": n}]}
                                for n in ("first-release", "first-debug")]}
        self.assertEqual([line.split("\t") for line in self.derive(presets=presets)],
                         [["first-release", *RELEASE], ["first-debug", *OTHER]])

    def test_an_unknown_c_library_stops_the_configure(self):
        # A compiler whose headers are none of the three C libraries (here
        # an empty features.h alone) is not taken for musl: the configure
        # stops, saying so.
        source = os.path.dirname(HERE)
        with tempfile.TemporaryDirectory() as scratch:
            os.makedirs(os.path.join(scratch, "include"))
            open(os.path.join(scratch, "include", "features.h"), "w").close()
            flags = f"-nostdinc -isystem {scratch}/include"
            result = subprocess.run(
                ["cmake", "-S", source, "-B", os.path.join(scratch, "build"), "-G", "Ninja",
                 f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_CXX_FLAGS={flags}", "-DBUILD_TESTING=OFF"],
                capture_output=True, text=True, timeout=300)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn("none of glibc, musl and uClibc-ng", " ".join(result.stderr.split()))

    def test_each_build_must_pass_the_checks_it_registers(self):
        # The project's own presets, each configured afresh: the checks a
        # build must have passed are the checks it registers, none missing
        # and none left out.
        if shutil.which("arm-linux-gnueabi-gcc") is None:
            self.skipTest("needs the ARM cross tool chain (scripts/setup-debian.sh)")
        source = os.path.dirname(HERE)
        derived = subprocess.run([DERIVE], capture_output=True, text=True, timeout=60,
                                 check=True).stdout.splitlines()
        for line in derived:
            name, *checks = line.split("\t")
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                configured = subprocess.run(
                    ["cmake", "--preset", name, "-B", scratch, "--fresh"], cwd=source,
                    capture_output=True, text=True, timeout=300)
                said = " ".join(configured.stderr.split())
                if configured.returncode != 0 and "not built for these settings" in said:
                    self.skipTest(f"{name}'s C library is not built here: {said}")
                self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
                listing = json.loads(subprocess.run(
                    ["ctest", "--test-dir", scratch, "-N", "--show-only=json-v1"],
                    capture_output=True, text=True, check=True).stdout)
                registered = sorted(test["name"] for test in listing.get("tests", []))
                self.assertEqual(sorted({check.split("=")[0] for check in checks}), registered)


if __name__ == "__main__":
    unittest.main()
