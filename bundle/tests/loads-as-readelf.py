#!/usr/bin/env python3
"""What the installer finds the root's own programs load, against readelf on
real files: the bundle's decrypt copied into a root wherever devices keep
their programs, one shape a root, and the device's own C library behind its
links, and a program of the root's own that loads the C library only
through a library of the root's. For each root, the places
(c_library.libraries_the_root_loads) must be those that readelf's
interpreter and NEEDED lines lead to, the root's links followed, and not
none; given an emulator, the root's program must start there too. One line
a root; status 1 when any differs.

usage: bundle/tests/loads-as-readelf.py READELF STAGE [--device-lib DIR]
           [--root-library LIBRARY PROGRAM] [--emulator EMULATOR]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from install_to_root.c_library import libraries_the_root_loads  # noqa: E402
from install_to_root.root import Root  # noqa: E402

INTERPRETER = re.compile(r"\[Requesting program interpreter: (.*)\]")
NEEDED = re.compile(r"\(NEEDED\)\s+Shared library: \[(.*)\]")


def files_of(top):
    """Every file under top, links among them, relative to it."""
    found = set()
    for where, _, names in os.walk(top):
        found |= {os.path.relpath(os.path.join(where, name), top) for name in names}
    return found


def readelf_loads(readelf, root, ours):
    """The places inside root that an ELF file of it, other than ours,
    names: its interpreter by path, each NEEDED in lib or usr/lib; links
    followed by the kernel's own resolution (the roots here hold relative
    links only, so none leads out)."""
    places = set()
    for relative in sorted(files_of(root) - ours):
        path = os.path.join(root, relative)
        if os.path.islink(path):
            continue
        run = subprocess.run([readelf, "-lWd", path], capture_output=True, text=True)
        if run.returncode != 0:
            continue  # not an ELF file
        asked = [match.lstrip("/") for match in INTERPRETER.findall(run.stdout)]
        asked += [f"{directory}/{soname}" for soname in NEEDED.findall(run.stdout)
                  for directory in ("lib", "usr/lib")]
        for name in asked:
            target = os.path.realpath(os.path.join(root, name))
            if os.path.isfile(target) and target.startswith(root + os.sep):
                places.add(os.path.relpath(target, root))
    return places


def with_loader_renamed(data, loader):
    """The program's bytes with its interpreter named by a link of the same
    length beside the loader (ld-X.so.1 asked for as ld-X.so.0)."""
    other = loader[:-1] + ("0" if loader[-1] != "0" else "9")
    old, new = loader.encode() + b"\0", other.encode() + b"\0"
    if data.count(old) != 1:
        raise SystemExit(f"the program names {loader} {data.count(old)} times, not once")
    return data.replace(old, new), other


def main(argv):
    parser = argparse.ArgumentParser(prog="bundle/tests/loads-as-readelf.py")
    parser.add_argument("readelf")
    parser.add_argument("stage")
    parser.add_argument("--device-lib", help="the lib directory of a device's own C library")
    parser.add_argument("--root-library", nargs=2, metavar=("LIBRARY", "PROGRAM"),
                        help="a library of a root's own that needs the C library, and a "
                             "program that needs only that library")
    parser.add_argument("--emulator", help="runs an ARM program of the root's, as qemu-arm")
    options = parser.parse_args(argv[1:])
    readelf, stage = options.readelf, os.path.realpath(options.stage)
    decrypt = os.path.join(stage, "bin", "decrypt")
    with open(decrypt, "rb") as f:
        program = f.read()
    interpreter = INTERPRETER.findall(subprocess.run(
        [readelf, "-lW", decrypt], capture_output=True, text=True, check=True).stdout)[0]
    # decrypt without arguments says its usage; the root's own program, its line.
    usage = "decrypt utility Usage:"

    def put(root, relative, data, mode=0o755):
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return relative

    def link(root, relative, target):
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
        return relative

    def renamed_loader(root):
        data, other = with_loader_renamed(program, interpreter)
        link(root, other.lstrip("/"), os.path.basename(interpreter))
        return put(root, "usr/bin/tool", data)

    def device_library(root):
        shutil.copytree(options.device_lib, os.path.join(root, "lib"), symlinks=True)
        return put(root, "sbin/tool", program)

    def root_library(root):
        library, own_program = options.root_library
        with open(library, "rb") as f:
            put(root, f"lib/{os.path.basename(library)}", f.read())
        with open(own_program, "rb") as f:
            return put(root, "usr/bin/tool", f.read())

    # (name, shape: makes the root's own program and gives its path, whether
    # the bundle's own files are in the root too, the program's first line)
    shapes = [
        ("a program in usr/libexec", lambda root: put(root, "usr/libexec/tool", program), True,
         usage),
        ("a program in opt/vendor/bin", lambda root: put(root, "opt/vendor/bin/tool", program),
         True, usage),
        ("sbin/init a link to ../lib/init/init",
         lambda root: (put(root, "lib/init/init", program),
                       link(root, "sbin/init", "../lib/init/init"))[1], True, usage),
        ("a program whose loader is a link to the bundle's", renamed_loader, True, usage),
    ]
    if options.device_lib:
        shapes.append(("the device's own C library behind its links, which needs its loader",
                       device_library, False, usage))
    if options.root_library:
        shapes.append(("a program that needs only a library of the root's, which needs the C "
                       "library", root_library, True, "the root's own program"))
    status = 0
    for name, shape, with_bundle, first_line in shapes:
        with tempfile.TemporaryDirectory() as scratch:
            root = os.path.join(scratch, "root")
            os.mkdir(root)
            ours = set()
            if with_bundle:
                shutil.copytree(stage, root, symlinks=True, dirs_exist_ok=True)
                ours = files_of(stage)
            started = shape(root)
            want = readelf_loads(readelf, root, ours)
            opened = Root(root, root)
            try:
                got = libraries_the_root_loads(opened, ours, [])
            finally:
                opened.close()
            # A name asked for that the root lacks (musl's libc.so, which
            # its loader is) is in the installer's set too, and keeps nothing.
            got = {place for place in got if os.path.lexists(os.path.join(root, place))}
            problem = ("readelf finds nothing loaded" if not want else
                       f"readelf alone {sorted(want - got)}, the installer alone "
                       f"{sorted(got - want)}" if got != want else "")
            if not problem and options.emulator:
                # Nothing is opened by name, so nothing outside the root is
                # reached: the emulator looks in the root first (-L), and
                # for a name the root lacks, on this machine. musl's loader
                # would so read this machine's /etc/ld-musl-ARCH.path
                # (Debian's musl names its own directories there): the root
                # is given one with musl's built-in path, as if it had none.
                musl = re.fullmatch(r"/lib/ld-musl-(.*)\.so\.1", interpreter)
                if musl:
                    put(root, f"etc/ld-musl-{musl.group(1)}.path", b"/lib\n/usr/local/lib\n/usr/lib\n",
                        0o644)
                run = subprocess.run([options.emulator, "-cpu", "arm926", "-L", root,
                                      os.path.join(root, started)], capture_output=True,
                                     text=True, timeout=60)
                if not run.stdout.startswith(first_line):
                    problem = f"{started} does not start there: {run.stdout}{run.stderr}".strip()
            print(f"{name}: {problem or 'as readelf reads it'} ({', '.join(sorted(want))})")
            status |= bool(problem)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
