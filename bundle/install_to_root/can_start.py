"""Whether each program of the bundle can start on the root as it will be:
its machine, its loader, the libraries it needs and every symbol it
imports, at its version."""
import os

from .common import PROGRAM, Refused, say, shown
from .elf import Elf


# Where the dynamic linker looks for a library named without a path.
LIBRARY_DIRECTORIES = ("lib", "usr/lib")
# The names musl's loader answers with itself, its C library in one file.
MUSL_BUILT_IN = {f"lib{name}.so" for name in
                 ("c", "dl", "m", "pthread", "rt", "util", "xnet", "crypt", "resolv")}


def own_programs(root):
    """The root's own programs as a loader tells them apart, from its shell
    or its init; None for a root that has neither as ELF (a stage)."""
    for name in ("bin/sh", "bin/busybox", "sbin/init", "usr/bin/sh"):
        data = root.read_file(name.split("/"))
        try:
            program = Elf.of(data, name) if data is not None else None
        except Refused:
            continue
        if program is not None:
            return program
    return None


def check_can_start(entries, root):
    """Every program and library of the bundle is for the machine of the
    root's own programs (class, machine and byte order), and every dynamic
    program can start on the root as it will be afterwards: its loader and
    each library it needs, from the bundle or the root, of its machine, and
    every symbol it imports defined by one of them, at the version it asks
    for. One line naming what is missing, before any write. A root without
    /lib is a stage, not a device's: nothing to look in, and said so."""
    bundle = {entry.name: entry.data for entry in entries}
    stage = not root.is_directory(["lib"]) and not any(name.startswith("lib/") for name in bundle)
    own = own_programs(root)
    for entry in entries:
        program = Elf.of(entry.data, entry.name)
        if program is None:
            continue
        if own is not None and not program.fits(own):
            raise Refused(f"{shown(entry.name)} is for a {program.described()}, not for the "
                          f"{own.described()} of the root's own programs")
        # The file it takes the place of tells the device's kind too, where
        # the root has no shell or init to ask (a C library replaced, an
        # earlier install of another byte order).
        replaced = root.read_file(entry.name.split("/"))
        try:
            replaced = Elf.of(replaced, entry.name) if replaced is not None else None
        except Refused:
            replaced = None
        if replaced is not None and not program.fits(replaced):
            raise Refused(f"{shown(entry.name)} is for a {program.described()}, not for the "
                          f"{replaced.described()} of the file it would replace")
        if program.interpreter is None:
            continue
        if stage:
            say(1, f"{PROGRAM}: {shown(root.path)} has no /lib, so it is a stage, not a "
                   f"device's root: whether {shown(entry.name)} can start is not checked")
            continue

        def find(path):
            path = path.lstrip("/")
            return bundle[path] if path in bundle else root.read_file(path.split("/"))

        loaded = []
        names = [program.interpreter] + program.needed
        seen = set()
        while names:
            name = names.pop(0)
            if name in seen:
                continue
            seen.add(name)
            if name in MUSL_BUILT_IN and \
                    os.path.basename(program.interpreter).startswith("ld-musl-"):
                continue
            candidates = [name] if "/" in name else [f"{d}/{name}" for d in LIBRARY_DIRECTORIES]
            data = next((found for found in map(find, candidates) if found is not None), None)
            what = "its loader" if name == program.interpreter else "a library it needs"
            if data is None:
                raise Refused(f"{shown(entry.name)} cannot start on this root: no {shown(name)} "
                              f"({what}) in the bundle or the root")
            library = Elf.of(data, name)
            if library is None or not library.fits(program):
                raise Refused(f"{shown(entry.name)} cannot start on this root: {shown(name)} "
                              f"({what}) is not a library for its machine and byte order")
            loaded.append(library)
            names += library.needed
        for symbol, version in sorted(program.imports, key=lambda x: (x[0], x[1] or "")):
            defining = [library for library in loaded if symbol in library.defines]
            if not defining:
                raise Refused(f"{shown(entry.name)} cannot start on this root: no library it "
                              f"loads there defines {shown(symbol)}")
            # A library without versions of its own answers any version.
            if version is not None and not any(
                    version in library.defines[symbol] or not library.defined_versions
                    for library in defining):
                raise Refused(f"{shown(entry.name)} cannot start on this root: no library it "
                              f"loads there defines {shown(symbol)} at version "
                              f"{shown(version)}")
