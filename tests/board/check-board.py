#!/usr/bin/env python3
"""The host side of the board test.

--make-data DIR   writes the key, a plain file and the cipher text the host
                  computes for it (a byte-at-a-time XOR written here)
--eabi4 IN OUT     copies the ARM binary IN to OUT with the EABI version in
                  its ELF header's flags set to 4
--check LOG NAME...
                  collects the verdicts the board printed in LOG (init.sh
                  judges each scenario where it sets it up); exits 1 on any
                  failure, a build named as in the board's /builds that did
                  not run, or a board that did not finish
"""
import os
import random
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


def check(log, names):
    """The board judged every scenario (init.sh); this collects the verdicts
    and checks that every build ran them all and that the board finished."""
    ran = {}  # build -> scenarios judged
    failed, build, done = 0, None, False
    with open(log, encoding="utf-8", errors="replace") as f:
        for raw in f:
            kind, _, rest = raw.rstrip("\r\n").partition(" ")
            if kind == "@@info":
                print(f"board: {rest}")
            elif kind == "@@build":
                build = rest
                ran[build] = 0
            elif kind in ("@@ok", "@@not-ok"):
                if build is not None and rest.startswith(build + "/"):
                    ran[build] += 1
                print(("ok   " if kind == "@@ok" else "FAIL ") + rest)
                failed += kind == "@@not-ok"
            elif kind == "@@done":
                done = True
    problems = [] if done else ["the board did not finish its scenarios"]
    problems += [f"{name}: not run" for name in names if name not in ran]
    if len({ran.get(name, 0) for name in names}) > 1:
        problems.append(f"the builds ran different numbers of scenarios: {ran}")
    for problem in problems:
        print(f"FAIL {problem}")
    return 1 if failed or problems else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--make-data":
        make_data(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "--eabi4":
        eabi4(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 4 and sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2], sys.argv[3:]))
    else:
        sys.exit(__doc__)
