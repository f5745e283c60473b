#!/usr/bin/env python3
"""The device builds, read from CMakePresets.json, so that a build is added
by its presets alone: every workflow whose configure preset has a
toolchain file, in the file's order (a build's byte-order partner comes
before it).

  device-builds.py          one line a build: its workflow, then the checks
                            its run must have passed, for
                            tests/support/required-checks.py, separated by
                            tabs
  device-builds.py --board  the build directories the board boots, one a
                            line (tests/board/CMakeLists.txt's default)

What a build must run follows from how its preset makes it, never from
what its build registers, so that a check that stops being registered
still fails CI:
  - a release build (MinSizeRel): the target, bundle and bench checks, its
    sizes and instruction counts held to the project's figures; with
    INTEGRATOR_FLAGS_CHECK its builds with an integrator's flags, with
    BYTE_ORDER_PARTNER the comparison with its partner, with
    BUNDLE_BUILT_TWICE its bundle's second build elsewhere;
  - a firmware build (its own flags and build type: None, Release,
    RelWithDebInfo): the host tables against its binaries, the checks of
    its checkers, and its sizes and instruction counts shown against the
    project's figures, not held to them;
  - a Debug build: the host tables against its binaries and the checks of
    its checkers.
The board boots the little-endian release builds (no BYTE_ORDER_PARTNER):
the board's CPU is little-endian.

usage: tests/support/device-builds.py [--board] [--presets FILE]
"""
import json
import os
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RELEASE = ["arm_binaries", "bundle", "arm_instructions", "cross_tests",
           "system_call_check_rows", "arm_binaries_check_rows",
           "arm_binaries=sizes held to the project's budgets",
           "arm_instructions=counts held to the project's targets"]
OTHER = ["cross_tests", "system_call_check_rows", "arm_binaries_check_rows"]
FIRMWARE = [*OTHER, "arm_binaries", "arm_instructions",
            "arm_binaries=sizes shown against the budgets, not held",
            "arm_instructions=informative: the build has flags of its own"]


def configure_presets(path):
    with open(path) as f:
        presets = json.load(f)
    by_name = {preset["name"]: preset for preset in presets["configurePresets"]}

    def resolved(name):
        """A preset's fields with what it inherits, its own first."""
        preset = by_name[name]
        fields, variables = {}, {}
        parents = preset.get("inherits", [])
        for parent in [parents] if isinstance(parents, str) else reversed(parents):
            inherited = resolved(parent)
            variables.update(inherited.pop("cacheVariables", {}))
            fields.update(inherited)
        fields.update(preset)
        variables.update(preset.get("cacheVariables", {}))
        fields["cacheVariables"] = variables
        return fields

    workflows = [workflow["steps"][0]["name"] for workflow in presets["workflowPresets"]]
    return [(name, resolved(name)) for name in workflows if "toolchainFile" in resolved(name)]


def value_of(setting):
    """A cache variable's value: a preset gives it as a string, a boolean,
    or an object with its type and value."""
    return setting.get("value", "") if isinstance(setting, dict) else setting


def is_on(setting):
    """True where CMake's if() takes the value for true: ON, YES, TRUE, Y
    or a number other than 0, in any case."""
    value = value_of(setting)
    if isinstance(value, bool):
        return value
    text = str(value).strip().upper()
    try:
        return float(text) != 0
    except ValueError:
        return text in ("ON", "YES", "TRUE", "Y")


def required(variables):
    build_type = value_of(variables.get("CMAKE_BUILD_TYPE"))
    if build_type == "Debug":
        return OTHER
    if build_type != "MinSizeRel":
        return FIRMWARE
    checks = list(RELEASE)
    if is_on(variables.get("INTEGRATOR_FLAGS_CHECK")):
        checks.append("integrator_flags")
    if value_of(variables.get("BYTE_ORDER_PARTNER")):
        checks.append("byte_order")
    if is_on(variables.get("BUNDLE_BUILT_TWICE")):
        checks.append("bundle=built again elsewhere")
    return checks


def main(argv):
    arguments = argv[1:]
    board = arguments[:1] == ["--board"]
    arguments = arguments[1:] if board else arguments
    path = os.path.join(SOURCE, "CMakePresets.json")
    if arguments[:1] == ["--presets"] and len(arguments) == 2:
        path = arguments[1]
    elif arguments:
        print("usage: tests/support/device-builds.py [--board] [--presets FILE]", file=sys.stderr)
        return 2
    for name, preset in configure_presets(path):
        variables = preset["cacheVariables"]
        if board:
            if value_of(variables.get("CMAKE_BUILD_TYPE")) == "MinSizeRel" and \
                    not value_of(variables.get("BYTE_ORDER_PARTNER")):
                print(preset["binaryDir"].replace("${sourceDir}", SOURCE)
                      .replace("${presetName}", name))
        else:
            print("\t".join([name] + required(variables)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
