#!/usr/bin/env python3
"""The device benchmark's figures from the board's report (bench-init.sh),
which prove has already found whole and passing: per command, the medians'
difference between the full and the empty input over the full input's size
in instructions per byte, and its ratio to dd's; with --check, exits 1 when
a musl decrypt is above TARGET times dd.
usage: tests/board/bench-figures.py LOG TARGET [--check]"""
import re
import statistics
import sys


def figures(log, target, check_target):
    size, runs = None, {}
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\r\n")
            match = re.fullmatch(r"# full input (\d+) bytes", line)
            if match:
                size = int(match.group(1))
            match = re.fullmatch(r"ok \d+ - (\S+) (full|empty) # (\d+) ns", line)
            if match:
                runs.setdefault(match.group(1), {}).setdefault(match.group(2), []).append(
                    int(match.group(3)))
    if size is None or "dd" not in runs:
        print("FAIL the report has no input size or no dd")
        return 1
    per_byte = {name: (statistics.median(r["full"]) - statistics.median(r["empty"])) / size
                for name, r in runs.items()}
    over = False
    print(f"  {'command':<22} {'instr/B':>8} {'ratio to dd':>11}")
    for name, figure in per_byte.items():
        ratio = figure / per_byte["dd"]
        print(f"  {name:<22} {figure:8.3f} {ratio:11.3f}")
        if name.endswith("musl") and ratio > target:
            print(f"  FAIL {name}: above {target} times dd")
            over = True
    return 1 if check_target and over else 0


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4) or sys.argv[3:] not in ([], ["--check"]):
        sys.exit(__doc__)
    sys.exit(figures(sys.argv[1], float(sys.argv[2]), sys.argv[3:] == ["--check"]))
