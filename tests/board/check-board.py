#!/usr/bin/env python3
"""The host side of the board test.

--make-data DIR   writes the key, a plain file and the cipher text the host
                  computes for it (a byte-at-a-time XOR written here)
--eabi4 IN OUT     copies the ARM binary IN to OUT with the EABI version in
                  its ELF header's flags set to 4
--check LOG NAME...
                  compares every scenario the board printed in LOG with what
                  it must be, for each build named as in the board's /builds,
                  and the probes; exits 1 on any difference
"""
import os
import random
import shutil
import struct
import sys

KEY = b"B0ardK3y"

STARTED = "Started"
OPENED = "Opened /dev/buttons with fd 3"
MISSING = "/dev/buttons file does not exist creating it"


def report(button, state):
    return f"The Button ID from drive is {button} state is {state}"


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


def build_rows():
    """name -> (output lines, exit status, {'@@' line kind: expected value})"""
    absent = {"marker": "absent"}
    return {
        "pressed": ([STARTED, OPENED, report(2, 2), "Reset Button is pressed"], 0,
                    {"marker": "empty"}),
        "not_pressed": ([STARTED, OPENED, report(2, 0), "Reset Button is NOT pressed"], 0,
                        {"marker": "content earlier"}),
        "another_button": ([STARTED, OPENED, report(1, 2)], 0, absent),
        "query_fails": ([STARTED, OPENED, "Error in ioctl"], 255, absent),
        # What follows the creation depends on this kernel's owner of major
        # 254; only the creation and the failure are fixed.
        "node_missing": ([STARTED, MISSING], 255,
                         {"marker": "absent", "node": "character special file fe:0 755"}),
        "usr_bin_read_only": ([STARTED, OPENED, report(2, 2), "Reset Button is pressed",
                               "Error creating file '/usr/bin/resetbuttonpressed'"], 0, absent),
        "encipher": (["input file is /data/plain", "output filename is /tmp/cipher",
                      "End of file"], 0, {"compare": "cipher equals the host's XOR"}),
        "decipher": (["input file is /tmp/cipher", "output filename is /tmp/back",
                      "End of file"], 0, {"compare": "round trip restores the input"}),
        "pipe_in_pieces": (["input file is /dev/stdin", "output filename is /tmp/piped",
                            "End of file"], 0, {"compare": "piped cipher equals the host's XOR"}),
        "same_file": (["input file is /tmp/same", "output filename is /tmp/same-link",
                       "Input and output are the same file", "Unable to decrypt"], 1,
                      {"compare": "input untouched"}),
        "over_2_gib": (["input file is /tmp/big", "output filename is /dev/null",
                        "End of file"], 0, {}),
        "eabi_version_4": (["decrypt utility Usage:",
                            "\t decrypt <input filename> <output filename>"], 1, {}),
    }


def board_rows():
    """The probes and the README's start-up fragment, once per board."""
    absent = {"marker": "absent"}
    enosys = 38
    pressed_lines = [STARTED, OPENED, report(2, 2), "Reset Button is pressed"]
    return {
        "probe/newer_call": (["pipe2: ok", "pipe: ok"], 0, {}),
        "probe/newer_call_as_2.6.14": ([f"pipe2: errno {enosys}", "pipe: ok"], 0, {}),
        "probe/read_only_open": ([], 1, {
            "stderr": "cat: can't open '/dev/buttons': Invalid argument"}),
        "startup/pressed": (pressed_lines + ["factory reset"], 0, absent),
        "startup/not_pressed": ([STARTED, OPENED, report(2, 0), "Reset Button is NOT pressed"],
                                0, absent),
        "startup/no_answer": ([STARTED, OPENED, "Error in ioctl"], 0, {
            "marker": "absent",
            "stderr": "resetcheck: the buttons driver did not answer (status 255)"}),
    }


def expectations(names):
    rows = {f"{name}/{row}": want for name in names for row, want in build_rows().items()}
    rows.update(board_rows())
    return rows


def parse(log):
    scenarios, info, current, done = {}, [], None, False
    with open(log, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\r\n")
            if line.startswith("@@begin "):
                current = {"out": [], "status": None, "extra": {}, "in_output": True}
                scenarios[line[len("@@begin "):]] = current
            elif line.startswith("@@status ") and current:
                current["status"] = int(line.split()[1])
                current["in_output"] = False
            elif line.startswith("@@info "):
                info.append(line[len("@@info "):])
            elif line == "@@done":
                done = True
            elif line.startswith("@@") and current:
                kind, _, value = line[2:].partition(" ")
                current["extra"][kind] = value
            elif current and current["in_output"]:
                current["out"].append(line)
    return scenarios, info, done


def check(log, names):
    scenarios, info, done = parse(log)
    for line in info:
        print(f"board: {line}")
    failures = 0 if done else 1
    if not done:
        print("FAIL the board did not finish its scenarios")
    for key, (out, status, extra) in expectations(names).items():
        got = scenarios.get(key)
        problems = []
        if got is None:
            problems.append("not run")
        else:
            prefix_only = key.endswith("/node_missing")
            seen = got["out"][:len(out)] if prefix_only else got["out"]
            if seen != out:
                problems.append(f"output {got['out']!r}, expected {out!r}")
            if got["status"] != status:
                problems.append(f"status {got['status']}, expected {status}")
            # Any user alignment fault is a failure: on the device it is a
            # trap, or with the trap off a silently rotated word.
            extra = {"alignment": "0", **extra}
            if "stderr" in got["extra"] and "stderr" not in extra:
                problems.append(f"standard error {got['extra']['stderr']!r}")
            for kind, value in extra.items():
                if got["extra"].get(kind) != value:
                    problems.append(f"{kind} {got['extra'].get(kind)!r}, expected {value!r}")
            if prefix_only and not problems:
                print(f"board: {key}: after creating 254:0: {got['out'][len(out):]}")
            if int(got["extra"].get("seconds", "0")) >= 5:
                print(f"board: {key} took {got['extra']['seconds']} s")
        if problems:
            failures += 1
            print(f"FAIL {key}: " + "; ".join(problems))
        else:
            print(f"ok   {key}")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--make-data":
        make_data(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "--eabi4":
        eabi4(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 4 and sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2], sys.argv[3:]))
    else:
        sys.exit(__doc__)
