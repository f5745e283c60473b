"""The C library on the root: a library of the root's own is kept unless
told otherwise; replacing one repoints the root's other names for it; and
what the root's programs load, found over the whole root, is never removed
from under them."""
import hashlib
import os
import re
import stat

from .common import pending_signal, Refused, shown
from .elf import Elf
from .manifest import own_records
from .root import regular_file_at


# A C library's own files: its loader, and libc under its sonames.
C_LIBRARY = re.compile(r"^lib/(ld-[^/]+\.so[^/]*|libc\.so(\.[0-9]+)*)$")
# The directories of a root that the kernel fills when it is in use.
KERNELS_OWN = ("dev", "proc", "sys")


def final_name(root, fd, where, name):
    """The name in the directory fd (at where in the root) that name
    leads to through the root's links, or None when they lead out of
    that directory, or round."""
    place = root.final_place([part for part in where.split("/") if part] + [name])
    if place is None:
        return None
    there, mine = os.fstat(place[0]), os.fstat(fd)
    return place[2] if (there.st_dev, there.st_ino) == (mine.st_dev, mine.st_ino) else None


def find_other_names(root, plan):
    """For each C library the bundle replaces whose name in the root is
    a link to another file (ld-uClibc.so.1 and ld-uClibc.so.0, both
    links to ld-uClibc-1.0.30.so): the root's other links in that
    directory that lead to the same file, which would still load the
    old one. They are pointed at the new name, and the old file, which no
    name in its directory then leads to, is said (step.left): the
    device's own library, left for its owner to remove."""
    for step in plan:
        step.aliases = []
        step.left = None
        if not C_LIBRARY.match(step.entry.name) or step.place.fd is None:
            continue
        fd, where, name = step.place.fd, step.place.where.lstrip("/"), step.entry.parts[-1]
        try:
            os.readlink(name, dir_fd=fd)
        except OSError:
            continue  # not there, or a file: links to its name follow the new one
        old = final_name(root, fd, where, name)
        if old is None or old == name:
            continue
        written = {other.entry.parts[-1] for other in plan if other.place is step.place}
        for other in sorted(os.listdir(fd)):
            if other in written or other == name:
                continue
            if stat.S_ISLNK(os.lstat(other, dir_fd=fd).st_mode) and \
                    final_name(root, fd, where, other) == old:
                step.aliases.append(other)
        if "/" not in old and old not in written:
            step.left = old


def libraries_the_root_loads(root, ours, plan):
    """The places ("lib/libc.so.0") of the loaders and libraries that an
    ELF file of the root as it will be loads: the bundle's own (a newer
    decrypt that still needs a library the bundle no longer brings), and
    the root's other than ours, every regular file of the root read (a
    program in usr/libexec or opt, one behind a link, a library that
    needs another). Each name asked for is followed through the root's
    links to the file it is, as the loader finds it: the interpreter by
    its path, a library in lib and usr/lib."""
    interpreters, sonames = set(), set()
    for step in plan:
        if step.how == "removed" or step.entry.data[:4] != b"\x7fELF":
            continue
        program = Elf.of(step.entry.data, step.entry.name)
        if program.interpreter:
            interpreters.add(program.interpreter)
        sonames.update(os.path.basename(needed) for needed in program.needed)
    for relative in root_files(root):
        if relative in ours:
            continue
        parts = relative.split("/")
        try:
            fd, _, missing = root.resolve(parts[:-1])
        except Refused:
            continue
        if missing:
            continue
        try:
            with_magic = os.open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK |
                                 os.O_CLOEXEC, dir_fd=fd)
        except OSError:
            continue
        try:
            if not stat.S_ISREG(os.fstat(with_magic).st_mode) or \
                    os.pread(with_magic, 4, 0) != b"\x7fELF":
                continue
            there = regular_file_at(fd, parts[-1], relative)
            program = Elf.of(there[1], relative) if there is not None else None
        except (OSError, Refused):
            continue  # a file that cannot be read is no program the loader starts
        finally:
            os.close(with_magic)
        if program is None:
            continue
        if program.interpreter:
            interpreters.add(program.interpreter)
        sonames.update(os.path.basename(needed) for needed in program.needed)
    asked = [[part for part in path.split("/") if part] for path in interpreters]
    asked += [directory + [soname] for soname in sonames for directory in (["lib"], ["usr", "lib"])]
    return {place for place in (place_of(root, parts) for parts in asked) if place is not None}


def place_of(root, parts):
    """Where parts lead inside the root, links followed: "lib/libc.so.0"."""
    place = root.final_place(parts) if parts else None
    if place is None:
        return None
    _, where, name = place
    return f"{where}/{name}".lstrip("/")


def root_files(root):
    """The path of every file in the root, relative to it, its
    directories walked without following a link (each file is reached
    where it is)."""
    pending_signal()
    for top, directories, files in os.walk(root.path):
        relative = os.path.relpath(top, root.path)
        # What the kernel mounts there on a root in use (a chroot) holds
        # no program of the root's, and files that are not files.
        if relative == ".":
            directories[:] = [d for d in directories if d not in KERNELS_OWN]
        directories.sort()
        for name in sorted(files):
            yield name if relative == "." else f"{relative}/{name}"


def keep_c_library(root, plan):
    """Refuses to replace a C library the root has, unless it is the
    bundle's to the byte or an earlier bundle of this project's."""
    records = None
    for step in plan:
        entry, place = step.entry, step.place
        if not C_LIBRARY.match(entry.name) or place.fd is None:
            continue
        name = entry.parts[-1]
        try:
            st = os.stat(name, dir_fd=place.fd, follow_symlinks=False)
        except FileNotFoundError:
            continue
        there = regular_file_at(place.fd, name, entry.name) if stat.S_ISREG(st.st_mode) \
            else None
        if there is not None:
            data = there[1]
            if data == entry.data:
                continue
            if records is None:
                records = own_records(root)
            if (entry.name, hashlib.sha256(data).hexdigest()) in records:
                continue
        raise Refused(f"{shown(root.path + place.where + '/' + name)}: the root's own C "
                      "library (not the bundle's, nor one this project installed) is not "
                      "replaced; install the programs alone (cmake --install BUILD --prefix "
                      "STAGE --component programs, then STAGE as the bundle), or give "
                      "--replace-c-library")
