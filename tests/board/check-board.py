#!/usr/bin/env python3
"""The host side of the board test.

--make-data DIR   writes the key, a plain file and the cipher text the host
                  computes for it (a byte-at-a-time XOR written here)
--eabi4 IN OUT     copies the ARM binary IN to OUT with the EABI version in
                  its ELF header's flags set to 4
--check LOG NAME...
                  collects the verdicts the board printed in LOG, in TAP
                  (init.sh judges each scenario where it sets it up); exits
                  1 on any failure, a result the plan promised and that did
                  not come, or a build named as in the board's /builds that
                  did not run
--bench LOG TARGET [--check]
                  the benchmark's figures from its TAP report in LOG
                  (bench-init.sh): instructions per byte of each command,
                  and its ratio to dd's; with --check, exits 1 when the musl
                  decrypt is above TARGET times dd
"""
import os
import random
import re
import statistics
import shutil
import struct
import sys

KEY = b"B0ardK3y"


def make_data(directory):
    os.makedirs(directory, exist_ok=True)
    plain = random.Random(2026).randbytes(100_000 + 13)
    cipher = bytes(b ^ KEY[i % len(KEY)] for i, b in enumerate(plain))
    for name, content in (("key", KEY), ("plain", plain), ("expected", cipher)):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(content)


def eabi4(source, target):
    """The version is the flags' top byte (EF_ARM_EABI_MASK)."""
    data = bytearray(open(source, "rb").read())
    e_flags_offset = 0x24  # in a 32-bit ELF header
    flags = struct.unpack_from("<I", data, e_flags_offset)[0]
    struct.pack_into("<I", data, e_flags_offset, (flags & 0x00FFFFFF) | 0x04000000)
    with open(target, "wb") as f:
        f.write(data)
    shutil.copymode(source, target)


def read_tap(log):
    """The board's TAP report in LOG: (results, diagnostics, problems), a
    result being (ok, number, description, comment); lines that are not TAP
    (the console's own) are skipped, "# ..." lines are shown."""
    plan, results, diagnostics, problems = None, [], [], []
    with open(log, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\r\n")
            match = re.fullmatch(r"1\.\.(\d+)", line)
            if match:
                if plan is not None:
                    problems.append("a second plan line")
                plan = int(match.group(1))
                continue
            match = re.fullmatch(r"(not ok|ok) (\d+) - ([^#]*?)(?: # (.*))?", line)
            if match:
                results.append((match.group(1) == "ok", int(match.group(2)),
                                match.group(3), match.group(4) or ""))
            elif line.startswith("# "):
                print(f"board: {line[2:]}")
                diagnostics.append(line[2:])
    if plan is None:
        problems.append("no plan line: the board did not start or did not finish its report")
    elif len(results) != plan:
        problems.append(f"{len(results)} results where the plan says {plan}: "
                        "the board did not finish, or the plan is out of date")
    numbers = [number for _, number, _, _ in results]
    if numbers != list(range(1, len(results) + 1)):
        problems.append("results out of order")
    return results, diagnostics, problems


def check(log, names):
    """The board judged every scenario (init.sh); this collects the verdicts
    and checks that every planned one came and that every build ran."""
    results, _, problems = read_tap(log)
    for ok, _, description, comment in results:
        print(("ok   " if ok else "FAIL ") + description + (f": {comment}" if comment else ""))
    ran = {description.split("/")[0] for _, _, description, _ in results}
    problems += [f"{name}: not run" for name in names if name not in ran]
    for problem in problems:
        print(f"FAIL {problem}")
    return 1 if problems or not all(ok for ok, _, _, _ in results) else 0


def bench(log, target, check_target):
    """The benchmark's runs (bench-init.sh): the medians' difference between
    the full and the empty input over the full input's size, per command,
    and its ratio to dd's; with check_target, fails when the musl decrypt is
    above the target ratio."""
    results, diagnostics, problems = read_tap(log)
    sizes = [int(m.group(1)) for d in diagnostics
             for m in [re.fullmatch(r"full input (\d+) bytes", d)] if m]
    if len(sizes) != 1:
        problems.append("the report does not say the input's size once")
    runs = {}
    for ok, _, description, comment in results:
        name, input_ = description.split()
        if not ok:
            problems.append(f"{description}: {comment}")
        runs.setdefault(name, {}).setdefault(input_, []).append(int(comment.split()[0]))
    for problem in problems:
        print(f"FAIL {problem}")
    if problems:
        return 1
    per_byte = {name: (statistics.median(r["full"]) - statistics.median(r["empty"])) / sizes[0]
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
    if len(sys.argv) == 3 and sys.argv[1] == "--make-data":
        make_data(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "--eabi4":
        eabi4(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 4 and sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2], sys.argv[3:]))
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "--bench":
        sys.exit(bench(sys.argv[2], float(sys.argv[3]), sys.argv[4:] == ["--check"]))
    else:
        sys.exit(__doc__)
