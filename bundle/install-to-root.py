#!/usr/bin/env python3
"""Installs the device bundle onto a device's root file system that is
mounted (or unpacked) on this machine, as the device will see it.

usage: bundle/install-to-root.sh [--dry-run] [--replace-c-library] [--no-downgrade] ROOT BUNDLE

What it promises its user is the README's ("Installing onto a root file
system from the build machine"), and bundle/install_to_root_test.py holds
it to every promise. What the code must keep for that:

- Nothing in ROOT is trusted, so the whole bundle is read into memory and
  checked (read_archive, read_stage, check_names), and every place
  resolved (Install.plan), before the first write. A refusal is Refused,
  one line, with nothing written.
- Paths are walked by descriptor, one component at a time from ROOT's
  descriptor, never letting the kernel follow a link (Root.resolve): a
  link is read and its target walked the same way, an absolute one from
  ROOT, and `..` stops at ROOT. Each directory is held open once, keyed by
  device and inode (Root.hold), so places are compared as what they are and
  a directory swapped for a link later is not followed.
- A file is written under a fresh name (FRESH_PREFIX) made with O_EXCL in
  its final directory, by its descriptor with no buffer of Python's,
  synced, given its mode, renamed by directory descriptor, then the
  directory synced (Install.place).
- Every signal in HELD_SIGNALS stays blocked from the start to the exit
  and is taken only between steps (pending_signal), so self.fresh,
  self.made_dirs and self.replaced are true whenever a step can stop:
  undo() relies on them, and so does the account main() prints.
- A message never decides the outcome (say() swallows a failed write).

For the tests only: INSTALL_TO_ROOT_TEST_HOOK names a program that is run
with `listed NAME` when a stage directory's file has been looked at and is
about to be opened, `planned` once every place is checked, and `placed
NAME` after each file is in place, so that a test can change the bundle or
the root, or send a signal, at those moments.
"""
import bisect
import bz2
import errno
import gzip
import io
import lzma
import hashlib
import os
import re
import secrets
import signal
import stat
import struct
import subprocess
import sys
import tarfile
import zlib

PROGRAM = "install-to-root.sh"
MAX_LINKS = 40
NAME_MAX = 255
DIRECTORY_MODE = 0o755
FRESH_PREFIX = ".install."
# The latest date a file is given, as the release archive's (a tar header's
# 11 octal digits, in the year 2242).
LATEST_DATE = 8589934591
# A fresh name as write_fresh makes it: the prefix and 12 hex digits.
FRESH_NAME = re.compile(re.escape(FRESH_PREFIX) + "[0-9a-f]{12}")
# Every signal whose default action ends the process and that comes from
# outside (kill, a terminal, a timer): held for the whole run and looked
# for between steps. PIPE and XFSZ are not among them: Python ignores both,
# so a reader gone or a file size limit is a failed write like any other.
# A fault's own signal (SEGV, BUS, FPE, ILL) cannot wait, and KILL cannot
# be held.
HELD_SIGNALS = {getattr(signal, name) for name in (
    "SIGHUP", "SIGINT", "SIGQUIT", "SIGTRAP", "SIGABRT", "SIGUSR1", "SIGUSR2", "SIGALRM",
    "SIGTERM", "SIGSTKFLT", "SIGXCPU", "SIGVTALRM", "SIGPROF", "SIGIO", "SIGPWR", "SIGSYS")
    if hasattr(signal, name)} | set(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))
O_DIR = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
O_DIR_NOFOLLOW = O_DIR | os.O_NOFOLLOW
BLOCK = tarfile.BLOCKSIZE
# Where a bundle keeps its manifest (bundle/manifest.cmake), as a
# path on the device.
MANIFEST_DIRECTORY = ("usr", "share", "doc", "resetbutton")
MANIFEST_SUFFIX = ".manifest"
# A C library's own files: its loader, and libc under its sonames.
C_LIBRARY = re.compile(r"^lib/(ld-[^/]+\.so[^/]*|libc\.so(\.[0-9]+)*)$")
# This machine's own system directories: a bundle installed there would put
# ARM programs and an ARM C library in place of this machine's.
THIS_MACHINES_OWN = ("/", "/usr", "/usr/local")


class Refused(Exception):
    """One line for the user: why nothing (more) is installed."""


def signal_name(signum):
    try:
        return signal.Signals(signum).name
    except ValueError:  # a real-time signal has no name of its own
        return f"signal {signum}"


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(f"stopped by {signal_name(signum)}")
        self.signum = signum


def say(fd, line):
    """A line on a standard descriptor; one that cannot be written (a
    reader gone, a full disk) is dropped, never a reason to stop."""
    data = (line + "\n").encode("utf-8", "surrogateescape")
    try:
        while data:
            data = data[os.write(fd, data):]
    except OSError:
        pass


def shown(name):
    """A name as it is printed: odd bytes escaped, so a newline in a name
    cannot fake another line."""
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    return name.encode("unicode_escape").decode("ascii")


def file_mode(mode):
    return 0o755 if mode & 0o111 else 0o644


def kind(mode):
    for test, name in ((stat.S_ISREG, "a regular file"), (stat.S_ISLNK, "a symbolic link"),
                       (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISDIR, "a directory")):
        if test(mode):
            return name
    return "of an unknown kind"


def split_name(name, what):
    """The components of a bundle entry's relative name, or Refused."""
    parts = name.split("/")
    if name.startswith("/") or any(part in ("", ".", "..") for part in parts):
        raise Refused(f"{what} {shown(name)}: not a plain relative name")
    if "\0" in name:
        raise Refused(f"{what} {shown(name)}: a NUL in its name")
    for part in parts:
        if len(os.fsencode(part)) > NAME_MAX:
            raise Refused(f"{what} {shown(name)}: a component longer than {NAME_MAX} bytes")
    return parts


# ---- the bundle, read and checked whole ----

class Entry:
    def __init__(self, name, mode, data, mtime=None):
        self.name = name          # relative, "/"-separated
        self.parts = split_name(name, "bundle entry")
        self.mode = file_mode(mode)
        self.data = data          # the whole content
        self.mtime = mtime        # the bundle's time for it, in seconds, or None


def read_stage(top):
    """Every file of a stage directory, walked by descriptor and read
    whole; anything but a regular file or a directory, or a directory that
    cannot be read, is refused."""
    entries = []

    def walk(dir_fd, prefix):
        try:
            names = sorted(os.listdir(dir_fd))
        except OSError as error:
            raise Refused(f"bundle directory {shown(prefix or '.')}: cannot be read whole "
                          f"({error.strerror})")
        for name in names:
            path = prefix + name
            # Looked at before it is opened: opening a device could reach
            # its driver.
            st = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
            if stat.S_ISDIR(st.st_mode):
                try:
                    fd = os.open(name, O_DIR_NOFOLLOW, dir_fd=dir_fd)
                except OSError as error:
                    raise Refused(f"bundle directory {shown(path)}: cannot be read "
                                  f"({error.strerror})")
                try:
                    walk(fd, path + "/")
                finally:
                    os.close(fd)
            elif stat.S_ISREG(st.st_mode):
                hook("listed", path)
                try:
                    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK
                                 | os.O_CLOEXEC, dir_fd=dir_fd)
                except OSError as error:
                    raise Refused(f"bundle entry {shown(path)}: cannot be read "
                                  f"({error.strerror})")
                try:
                    st = os.fstat(fd)
                    if not stat.S_ISREG(st.st_mode):
                        raise Refused(f"bundle entry {shown(path)}: no longer a regular file")
                    entries.append(Entry(path, st.st_mode, read_whole(fd, path),
                                         int(st.st_mtime)))
                finally:
                    os.close(fd)
            else:
                raise Refused(f"bundle entry {shown(path)}: {kind(st.st_mode)}, "
                              "not a regular file")

    try:
        top_fd = os.open(top, O_DIR)
    except OSError as error:
        raise Refused(f"bundle {shown(top)}: {error.strerror}")
    try:
        walk(top_fd, "")
    finally:
        os.close(top_fd)
    return entries


def read_whole(fd, path):
    chunks = []
    try:
        while True:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    except OSError as error:
        raise Refused(f"bundle entry {shown(path)}: cannot be read ({error.strerror})")


def every_stream(new_decompressor, raw, padded=False):
    """Every stream of a bzip2 or xz file, to the last byte: their
    decompressors stop at the end of the first and keep what follows as
    unused_data, without a word, so bytes appended to a download would pass;
    here what follows must be another whole stream, never taken as the end.
    (gzip's reader already fails on trailing bytes.) An xz file (padded) may
    have stream padding after each stream: null bytes, a multiple of four."""
    parts = []
    while True:
        decompressor = new_decompressor()
        parts.append(decompressor.decompress(raw))
        if not decompressor.eof:
            raise EOFError("cut short")
        raw = decompressor.unused_data
        if padded:
            padding = len(raw) - len(raw.lstrip(b"\0"))
            if padding % 4:
                raise EOFError(f"stream padding of {padding} bytes, not a multiple of four")
            raw = raw[padding:]
        if not raw:
            return b"".join(parts)


# Compressions it does not read, by their magic numbers: named as such,
# not taken for a damaged tar.
OTHER_FORMATS = ((b"\x28\xb5\x2f\xfd", "zstd"), (b"\x04\x22\x4d\x18", "lz4"),
                 (b"LZIP", "lzip"), (b"\x1f\x9d", "compress (.Z)"), (b"PK\x03\x04", "zip"),
                 (b"7z\xbc\xaf\x27\x1c", "7-Zip"), (b"\x89LZO", "lzop"))


def decompressed(path, raw):
    """The archive's tar bytes, its compression's checksum and length
    checked to the end."""
    for magic, name in OTHER_FORMATS:
        if raw.startswith(magic):
            raise Refused(f"bundle {shown(path)}: a {name} archive, which this installer does not "
                          "read: give a tar, gzip, bzip2 or xz one, or the stage directory")
    try:
        if raw[:2] == b"\x1f\x8b":
            return gzip.decompress(raw)
        if raw[:3] == b"BZh":
            return every_stream(bz2.BZ2Decompressor, raw)
        if raw[:6] == b"\xfd7zXZ\x00":
            return every_stream(lambda: lzma.LZMADecompressor(lzma.FORMAT_XZ), raw, padded=True)
    except (OSError, EOFError, zlib.error, lzma.LZMAError, ValueError) as error:
        raise Refused(f"bundle {shown(path)}: a damaged archive ({error or 'cut short'})")
    return raw


def read_archive(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as error:
        raise Refused(f"bundle {shown(path)}: {error.strerror}")
    data = decompressed(path, raw)
    damaged = f"bundle {shown(path)}: a damaged archive"
    try:
        archive = tarfile.open(fileobj=io.BytesIO(data), mode="r:")
        members = archive.getmembers()
        end = archive.offset
    except Exception as error:  # tarfile raises more than TarError on odd headers
        raise Refused(f"{damaged} ({error})")
    # tarfile takes the first header it cannot read for the end of the
    # archive: only zeros may follow the last member, and at least the two
    # zero blocks that end a tar.
    if len(data) - end < 2 * BLOCK or data[end:].count(0) != len(data) - end:
        raise Refused(f"{damaged} (no valid header at byte {end} of the tar, "
                      "and no end-of-archive blocks)")
    entries = []
    for member in members:
        name = member.name.rstrip("/") if member.isdir() else member.name
        while name.startswith("./"):
            name = name[2:]
        if member.isdir():
            if name not in ("", "."):
                split_name(name, "archive entry")
            continue
        # A pax sparse member (GNU.sparse.* in its header, every version)
        # has a regular file's type, and its data is not the file.
        if member.sparse is not None or any(key.startswith("GNU.sparse.")
                                            for key in member.pax_headers):
            raise Refused(f"archive entry {shown(member.name)}: a sparse file, "
                          "not a regular file")
        if member.type not in (tarfile.REGTYPE, tarfile.AREGTYPE, tarfile.CONTTYPE):
            what = ("a symbolic link" if member.issym() else "a hard link" if member.islnk()
                    else "a FIFO" if member.isfifo() else "a device" if member.isdev()
                    else "a sparse file" if member.issparse() else "not a regular file")
            raise Refused(f"archive entry {shown(member.name)}: {what}, not a regular file")
        if member.offset_data + member.size > end:
            raise Refused(f"{damaged} ({shown(member.name)} is cut short)")
        entries.append(Entry(name, member.mode,
                             data[member.offset_data:member.offset_data + member.size],
                             int(member.mtime)))
    return entries


def date_files(entries):
    """Gives each file the bundle's date, as dpkg and tar keep an archive's:
    the date its manifest gives (the release's commit), else the archive's
    or stage's own time for it. So two installs of one bundle give files of
    equal times, and a flash image made from each root is the same."""
    dates = [manifest_date(entry.data) for entry in entries if is_manifest(entry.parts)]
    date = next((d for d in dates if d is not None), None)
    if date is not None and date <= LATEST_DATE:
        for entry in entries:
            entry.mtime = date
    for entry in entries:
        if entry.mtime is not None and not 0 <= entry.mtime <= LATEST_DATE:
            entry.mtime = None  # no file system keeps it: the install's own time


def check_names(entries):
    """Refuses a name given twice, and a file where another entry needs a
    directory: either would fail half-way through the writes."""
    files = {}
    directories = set()
    for entry in entries:
        if entry.name in files:
            raise Refused(f"bundle entry {shown(entry.name)}: given twice")
        files[entry.name] = entry
        for depth in range(1, len(entry.parts)):
            directories.add("/".join(entry.parts[:depth]))
    for name in sorted(directories & files.keys()):
        raise Refused(f"bundle entry {shown(name)}: a file, where another entry needs "
                      "a directory")


def manifest_lines(text):
    """(SHA-256, role, path, line) of each file a manifest lists."""
    found = []
    for line in text.decode("utf-8", "replace").splitlines(keepends=True)[1:]:
        fields = line.rstrip("\n").split("  ")
        if len(fields) == 3:
            found.append((fields[0], fields[1], fields[2], line))
    return found


def manifest_records(text):
    """The header line of a manifest, and its (path, SHA-256) records."""
    lines = text.decode("utf-8", "replace").splitlines()
    records = set()
    for line in lines[1:]:
        fields = line.split("  ")
        if len(fields) == 3:
            records.add((fields[2], fields[0]))
    return (lines[0] if lines else ""), records


def is_manifest(parts):
    return tuple(parts[:-1]) == MANIFEST_DIRECTORY and parts[-1].endswith(MANIFEST_SUFFIX)


def check_against_manifest(entries):
    """Every file of the bundle against the SHA-256 its manifest lists,
    before anything is written: a file it does not list, one whose bytes
    are not the listed ones, or a listed one missing is refused. False for
    a bundle without a manifest, which cannot be checked."""
    listed = {}
    manifests = [entry for entry in entries if is_manifest(entry.parts)]
    for manifest in manifests:
        for path, digest in sorted(manifest_records(manifest.data)[1]):
            if listed.setdefault(path, digest) != digest:
                raise Refused(f"bundle entry {shown(path)}: listed twice in the bundle's "
                              "manifests, with two SHA-256s")
    if not manifests:
        return False
    files = {entry.name: entry for entry in entries if not is_manifest(entry.parts)}
    for manifest in manifests:
        if manifest.name in listed:
            raise Refused(f"bundle entry {shown(manifest.name)}: a manifest, listed in the "
                          "bundle's manifest (no manifest can hold its own SHA-256)")
    for name, entry in sorted(files.items()):
        if name not in listed:
            raise Refused(f"bundle entry {shown(name)}: not in the bundle's manifest")
        if hashlib.sha256(entry.data).hexdigest() != listed[name]:
            raise Refused(f"bundle entry {shown(name)}: not the file the bundle's manifest "
                          "lists (its SHA-256 differs)")
    for path in sorted(set(listed) - set(files)):
        raise Refused(f"bundle entry {shown(path)}: listed in the bundle's manifest, and "
                      "missing from the bundle")
    return True


def bundle_name(header):
    """A manifest's first line, "resetbutton VERSION BUILD commit COMMIT",
    as it is said; None for another line."""
    words = header.split()
    if len(words) == 5 and words[0] == "resetbutton" and words[3] == "commit":
        commit = words[4][:12] + (" with local changes" if words[4].endswith("-dirty") else "")
        return f"resetbutton {words[1]} ({words[2]}, commit {commit})"
    return None


def manifest_date(data):
    """The date a manifest gives its bundle ("date SECONDS"), or None."""
    for line in data.decode("utf-8", "replace").splitlines()[1:]:
        words = line.split()
        if len(words) == 2 and words[0] == "date" and words[1].isdigit():
            return int(words[1])
    return None


def bundle_names(entries):
    """What the bundle says it is, from its manifest's first line."""
    for entry in entries:
        if is_manifest(entry.parts):
            name = bundle_name(manifest_records(entry.data)[0])
            if name:
                return name
    return "a bundle without a manifest"


# ---- can the programs start there ----

class Elf:
    """What the dynamic linker reads of an ELF file, 32- or 64-bit, of
    either byte order: its class, machine and byte order, its interpreter,
    the libraries it needs, the symbols it imports (undefined, not weak)
    with the version each asks for, and the symbols it defines with their
    versions. Read as the loader reads it, from the program headers and the
    dynamic segment, so a file without section headers is read the same.
    Elf.of gives None for a file that is not ELF at all, and refuses one
    that begins as ELF but cannot be read so."""

    PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
    DT_NEEDED, DT_HASH, DT_STRTAB, DT_SYMTAB, DT_STRSZ = 1, 4, 5, 6, 10
    DT_GNU_HASH, DT_VERSYM, DT_VERDEF, DT_VERDEFNUM, DT_VERNEED, DT_VERNEEDNUM = \
        0x6ffffef5, 0x6ffffff0, 0x6ffffffc, 0x6ffffffd, 0x6ffffffe, 0x6fffffff
    STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE = 1, 2, 10
    # Symbols read between looks for a signal that has come.
    SIGNAL_EVERY = 4096
    # No toolchain's name is longer; a longer one would make each of the
    # symbols that point into it cost as much.
    MAX_NAME = 4096

    @classmethod
    def of(cls, data, name):
        if data[:4] != b"\x7fELF":
            return None
        try:
            return cls(data)
        except (struct.error, IndexError, ValueError, KeyError, TypeError) as error:
            raise Refused(f"{shown(name)} cannot be read as an ELF file "
                          f"({error or type(error).__name__})") from None

    def __init__(self, data):
        self.data = data
        if data[4] not in (1, 2) or data[5] not in (1, 2):
            raise ValueError("neither 32- nor 64-bit, or of no byte order")
        self.wide = data[4] == 2
        self.order = "<" if data[5] == 1 else ">"
        o, word = self.order, "Q" if self.wide else "I"
        self.machine, = struct.unpack_from(o + "H", data, 18)
        (self.flags,) = struct.unpack_from(o + "I", data, 48 if self.wide else 36)
        phoff, = struct.unpack_from(o + word, data, 32 if self.wide else 28)
        phentsize, phnum = struct.unpack_from(o + "HH", data, 54 if self.wide else 42)
        self.interpreter, self.needed = None, []
        self.imports, self.defines, self.defined_versions = set(), {}, set()
        self.loads, dynamic = [], None
        for i in range(phnum):
            at = phoff + i * phentsize
            if self.wide:
                p_type, _, offset, vaddr, _, filesz = struct.unpack_from(o + "IIQQQQ", data, at)
            else:
                p_type, offset, vaddr, _, filesz = struct.unpack_from(o + "IIIII", data, at)
            if offset + filesz > len(data):
                raise ValueError("a segment beyond the end of the file")
            if p_type == self.PT_INTERP:
                self.interpreter = data[offset:offset + filesz].split(b"\0")[0].decode()
            elif p_type == self.PT_LOAD:
                self.loads.append((vaddr, offset, filesz))
            elif p_type == self.PT_DYNAMIC:
                dynamic = (offset, filesz)
        if dynamic is not None:
            self.read_dynamic(*dynamic)

    def at(self, address):
        """The file offset of a virtual address, through the loaded segments."""
        for vaddr, offset, filesz in self.loads:
            if vaddr <= address < vaddr + filesz:
                return offset + address - vaddr
        raise ValueError(f"address {address:#x} in no loaded segment")

    def read_dynamic(self, offset, size):
        o, data = self.order, self.data
        entry = "qQ" if self.wide else "iI"
        step = struct.calcsize(o + entry)
        tags, needed = {}, []
        for at in range(offset, offset + size - step + 1, step):
            tag, value = struct.unpack_from(o + entry, data, at)
            if tag == 0:
                break
            if tag == self.DT_NEEDED:
                needed.append(value)
            else:
                tags[tag] = value
        if self.DT_STRTAB not in tags:
            if needed:
                raise ValueError("libraries named without a string table")
            return
        start = self.at(tags[self.DT_STRTAB])
        strings = data[start:start + tags.get(self.DT_STRSZ, len(data) - start)]
        # Each string read by a search among the ends found once: linear in
        # the table's size, whatever the symbols point into.
        ends = [match.start() for match in re.finditer(b"\0", strings)]

        def string(at):
            end = bisect.bisect_left(ends, at)
            if at >= len(strings) or end == len(ends):
                raise ValueError(f"string offset {at} outside the string table")
            if ends[end] - at > self.MAX_NAME:
                raise ValueError(f"a name of more than {self.MAX_NAME} bytes")
            return strings[at:ends[end]].decode("utf-8", "replace")

        self.needed = [string(value) for value in needed]
        versions = self.read_versions(tags, string)
        if self.DT_SYMTAB not in tags:
            return
        count = self.symbol_count(tags)
        symbols = self.at(tags[self.DT_SYMTAB])
        versym = self.at(tags[self.DT_VERSYM]) if self.DT_VERSYM in tags else None
        layout, size = ("IBBHQQ", 24) if self.wide else ("IIIBBH", 16)
        for i in range(1, count):
            if i % self.SIGNAL_EVERY == 0:
                pending_signal()
            fields = struct.unpack_from(o + layout, data, symbols + i * size)
            name, info, shndx = (fields[0], fields[1], fields[3]) if self.wide else \
                (fields[0], fields[3], fields[5])
            binding = info >> 4
            index = struct.unpack_from(o + "H", data, versym + 2 * i)[0] & 0x7fff \
                if versym is not None else 0
            version = versions.get(index)
            if shndx == 0 and binding == self.STB_GLOBAL:
                self.imports.add((string(name), version))
            elif shndx != 0 and binding in (self.STB_GLOBAL, self.STB_WEAK, self.STB_GNU_UNIQUE):
                self.defines.setdefault(string(name), set()).add(version)

    def read_versions(self, tags, string):
        """Each version index the file uses, with its name: those it needs
        from others (DT_VERNEED) and those it defines (DT_VERDEF), but its
        base, which is the file's own name."""
        o, data, versions = self.order, self.data, {}
        at = self.at(tags[self.DT_VERNEED]) if self.DT_VERNEED in tags else None
        for _ in range(tags.get(self.DT_VERNEEDNUM, 0)):
            _, count, _, aux, following = struct.unpack_from(o + "HHIII", data, at)
            here = at + aux
            for _ in range(count):
                _, _, index, name, next_aux = struct.unpack_from(o + "IHHII", data, here)
                versions[index & 0x7fff] = string(name)
                here += next_aux
            at += following
        at = self.at(tags[self.DT_VERDEF]) if self.DT_VERDEF in tags else None
        for _ in range(tags.get(self.DT_VERDEFNUM, 0)):
            _, flags, index, count, _, aux, following = struct.unpack_from(o + "HHHHIII", data, at)
            if count and not flags & 1:  # VER_FLG_BASE: the file's own name
                versions[index & 0x7fff] = string(struct.unpack_from(o + "I", data, at + aux)[0])
                self.defined_versions.add(versions[index & 0x7fff])
            at += following
        return versions

    def symbol_count(self, tags):
        """The dynamic symbols' count, as the loader knows it: from the hash
        table, whose chains cover every symbol."""
        o, data = self.order, self.data
        if self.DT_HASH in tags:
            return struct.unpack_from(o + "I", data, self.at(tags[self.DT_HASH]) + 4)[0]
        if self.DT_GNU_HASH not in tags:
            return 0
        at = self.at(tags[self.DT_GNU_HASH])
        buckets, first, bloom, _ = struct.unpack_from(o + "IIII", data, at)
        at += 16 + bloom * (8 if self.wide else 4)
        last = max(struct.unpack_from(o + f"{buckets}I", data, at), default=0)
        if last < first:
            return first
        chains = at + 4 * buckets
        while not struct.unpack_from(o + "I", data, chains + 4 * (last - first))[0] & 1:
            last += 1
        return last + 1

    # ARM's EABI float ABI in e_flags: soft-float (armel) or hard-float
    # (armhf), which pass floating-point arguments in other registers.
    EM_ARM, EF_ARM_ABI_FLOAT = 40, {0x200: "soft-float", 0x400: "hard-float"}

    def float_abi(self):
        return self.EF_ARM_ABI_FLOAT.get(self.flags & 0x600) if self.machine == self.EM_ARM \
            else None

    def fits(self, other):
        """Whether a loader takes the two as one kind: class, machine and
        byte order, and the float ABI where both say theirs."""
        return (self.wide, self.machine, self.order) == (other.wide, other.machine, other.order) \
            and None in (self.float_abi(), other.float_abi()) or \
            (self.wide, self.machine, self.order, self.float_abi()) == \
            (other.wide, other.machine, other.order, other.float_abi())

    def described(self):
        order = "little-endian" if self.order == "<" else "big-endian"
        abi = f" {self.float_abi()}" if self.float_abi() else ""
        return f"{64 if self.wide else 32}-bit {order}{abi} machine {self.machine}"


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


# ---- the root ----

class Root:
    """Resolves directories inside the root by descriptor. Each directory
    the bundle needs is resolved once and held open from then on, so that
    what is written goes where the check looked, whatever is renamed
    meanwhile."""

    def __init__(self, path, given):
        self.path = path
        try:
            self.fd = os.open(path, O_DIR)
        except OSError as error:
            raise Refused(f"{shown(path)}: {error.strerror}")
        self.held = {}   # (st_dev, st_ino) -> descriptor, the root's among them
        st = os.fstat(self.fd)
        # Compared as what they are, so that every spelling (//usr, a link
        # to /, /proc/self/root/usr, a bind mount) is the same place.
        for own in THIS_MACHINES_OWN:
            try:
                mine = os.stat(own)
            except OSError:
                continue
            if (mine.st_dev, mine.st_ino) == (st.st_dev, st.st_ino):
                os.close(self.fd)
                raise Refused(f"{shown(given)} is this machine's own {own}, not a device's root")
        self.held[(st.st_dev, st.st_ino)] = self.fd

    def close(self):
        for fd in self.held.values():
            os.close(fd)
        self.held = {}

    def hold(self, fd):
        """One descriptor a directory: fd itself, or the one already held
        for the same directory (fd is closed then)."""
        st = os.fstat(fd)
        key = (st.st_dev, st.st_ino)
        if key in self.held:
            os.close(fd)
            return self.held[key]
        self.held[key] = fd
        return fd

    def resolve(self, parts):
        """Walks the directory parts of the device (a list of components)
        from the root. Returns (fd, shown path, missing): fd is the deepest
        directory that exists, held, and missing the components to make
        below it."""
        stack = [(self.fd, "")]   # descriptors from the root down, with their paths
        pending = list(parts)
        links = 0
        try:
            while pending:
                part = pending.pop(0)
                fd, where = stack[-1]
                if part in ("", "."):
                    continue
                if part == "..":
                    if len(stack) > 1:
                        closing, _ = stack.pop()
                        os.close(closing)
                    continue
                here = f"{where}/{part}"
                try:
                    st = os.stat(part, dir_fd=fd, follow_symlinks=False)
                except FileNotFoundError:
                    missing = [part] + [p for p in pending if p not in ("", ".")]
                    if ".." in missing:
                        raise Refused(f"{shown(self.path + here)}: missing, and the path goes "
                                      "on through '..'")
                    return self.keep(stack), where, missing
                if stat.S_ISLNK(st.st_mode):
                    links += 1
                    if links > MAX_LINKS:
                        raise Refused(f"too many links under {shown(self.path + here)} (a loop)")
                    target = os.readlink(part, dir_fd=fd)
                    if target.startswith("/"):
                        for closing, _ in stack[1:]:
                            os.close(closing)
                        del stack[1:]
                    pending = target.split("/") + pending
                    continue
                if not stat.S_ISDIR(st.st_mode):
                    raise Refused(f"{shown(self.path + here)} is {kind(st.st_mode)}, in the way "
                                  "of a directory")
                stack.append((os.open(part, O_DIR_NOFOLLOW, dir_fd=fd), here))
            fd, where = stack[-1]
            return self.keep(stack), where, []
        except BaseException:
            for closing, _ in stack[1:]:
                os.close(closing)
            raise

    def read_file(self, parts):
        """The bytes of the regular file at parts inside the root, its links
        followed as the device follows them; None when there is none."""
        for _ in range(MAX_LINKS):
            try:
                fd, _, missing = self.resolve(list(parts[:-1]))
            except Refused:
                return None
            if missing:
                return None
            try:
                st = os.stat(parts[-1], dir_fd=fd, follow_symlinks=False)
            except OSError:
                return None
            if stat.S_ISLNK(st.st_mode):
                target = os.readlink(parts[-1], dir_fd=fd)
                here = [] if target.startswith("/") else list(parts[:-1])
                parts = here + [part for part in target.split("/") if part]
                continue
            there = regular_file_at(fd, parts[-1], "/".join(parts))
            return there[1] if there else None
        return None

    def is_directory(self, parts):
        try:
            _, _, missing = self.resolve(list(parts))
        except Refused:
            return False
        return not missing

    def keep(self, stack):
        """Holds the deepest directory of a walk and closes the rest."""
        for closing, _ in stack[1:-1]:
            os.close(closing)
        fd = stack[-1][0]
        del stack[1:]
        return fd if fd == self.fd else self.hold(fd)


# ---- the install ----

class Directory:
    """A directory the bundle needs: there (fd), or to be made as `name`
    in `parent` (a Directory, or a held descriptor). Its key names the
    place, not the path: the device and inode of one that is there, the
    parent's key and the name for one to be made; two paths that reach one
    place have one key."""

    def __init__(self, where, fd=None, parent=None, name=None):
        self.where = where
        self.fd = fd
        self.parent = parent
        self.name = name
        if fd is not None:
            st = os.fstat(fd)
            self.key = (st.st_dev, st.st_ino)
        else:
            up = parent if isinstance(parent, int) else None
            parent_key = Directory("", fd=up).key if up is not None else parent.key
            self.key = (parent_key, name)


def regular_file_at(fd, name, shown_as):
    """(mode, bytes) of the regular file name in the directory fd, or None
    when there is none (a link, a FIFO or a device is never opened)."""
    try:
        st = os.stat(name, dir_fd=fd, follow_symlinks=False)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(st.st_mode):
        return None
    there = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=fd)
    try:
        return os.fstat(there).st_mode & 0o7777, read_whole(there, shown_as)
    finally:
        os.close(there)


class Step:
    """One file of the plan: the entry, the Directory it goes in, and how
    it finds the place: new, replaced, or unchanged (the same bytes and
    mode already there, which is not written again), or removed (a file an
    earlier bundle of this project installed, which this one has not).
    note says what the root did to it since its install, if anything."""

    def __init__(self, entry, place, how, note=""):
        self.entry, self.place, self.how, self.note = entry, place, how, note

    def said(self, root):
        return f"{self.how} {shown(root.path + self.place.where + '/' + self.entry.parts[-1])}" \
            f"{self.note}"


def how_placed(entry, fd):
    """new, replaced or unchanged, for entry in the directory fd."""
    try:
        os.stat(entry.parts[-1], dir_fd=fd, follow_symlinks=False)
    except FileNotFoundError:
        return "new"
    there = regular_file_at(fd, entry.parts[-1], entry.name)
    return "unchanged" if there == (entry.mode, entry.data) else "replaced"


class Install:
    def __init__(self, root, replace_c_library=False):
        self.root = root
        self.replace_c_library = replace_c_library
        self.fresh = None     # (dir_fd, name) of the file being written, not yet renamed
        self.made_dirs = []   # (parent_fd, name) made by this run, in order
        self.replaced = []    # final names already in place, each with how: new or replaced

    def plan(self, entries):
        """Every place, checked before anything is made: (entry, Directory)
        for each entry, each directory resolved once."""
        directories = {(): Directory("", fd=self.root.fd)}

        def directory(parts):
            if parts in directories:
                return directories[parts]
            parent = directory(parts[:-1])
            if parent.fd is None:
                made = Directory(f"{parent.where}/{parts[-1]}", parent=parent, name=parts[-1])
            else:
                # The parent is there, so what is missing, if anything, is
                # below the last component: itself, or where its link leads.
                fd, where, missing = self.root.resolve(list(parts))
                made, up = Directory(where, fd=fd), fd
                for name in missing:
                    where = f"{where}/{name}"
                    made = Directory(where, parent=up, name=name)
                    up = made
            directories[parts] = made
            return made

        plan = []
        places = {}     # key -> the one Directory for that place
        files = {}      # (directory key, name) -> the entry that goes there
        needed_by = {}  # key of a directory to be made -> an entry in it
        for entry in entries:
            place = directory(tuple(entry.parts[:-1]))
            place = places.setdefault(place.key, place)
            if place.fd is None:
                needed_by.setdefault(place.key, entry)
                up = place.parent
                while isinstance(up, Directory):
                    needed_by.setdefault(up.key, entry)
                    up = up.parent
            where = (place.key, entry.parts[-1])
            if where in files:
                raise Refused(f"bundle entries {shown(files[where].name)} and {shown(entry.name)}:"
                              f" one file in the root ({shown(self.root.path + place.where)}/"
                              f"{shown(entry.parts[-1])})")
            files[where] = entry
            if place.fd is not None:
                try:
                    st = os.stat(entry.parts[-1], dir_fd=place.fd, follow_symlinks=False)
                except FileNotFoundError:
                    st = None
                if st is not None and stat.S_ISDIR(st.st_mode):
                    raise Refused(f"{shown(self.root.path + place.where + '/' + entry.parts[-1])}"
                                  f" is a directory, where {shown(entry.name)} goes")
            plan.append(Step(entry, place, "new" if place.fd is None
                             else how_placed(entry, place.fd)))
        for where, entry in files.items():
            if where in needed_by:
                raise Refused(f"bundle entry {shown(entry.name)}: a file, where "
                              f"{shown(needed_by[where].name)} needs a directory")
        if not self.replace_c_library:
            self.keep_c_library(plan)
        else:
            self.find_other_names(plan)
        self.note_root_changes(plan, directory)
        plan += self.stale_files(plan, directory)
        self.check_writable(plan)
        self.check_space(plan)
        # The bundle's manifests last, so that none claims a file before it
        # is there; then the root's other manifests, less what they said of
        # the places this bundle writes.
        written = {(step.place.key, step.entry.parts[-1]) for step in plan
                   if step.how != "unchanged"}
        bundle_manifests = {step.entry.parts[-1] for step in plan if is_manifest(step.entry.parts)}
        plan.sort(key=lambda step: (is_manifest(step.entry.parts), step.how == "removed"))
        for name, data in self.root_manifests():
            if name in bundle_manifests:
                continue
            kept = self.still_true(data, directory, written)
            if kept != data:
                entry = Entry("/".join(MANIFEST_DIRECTORY + (name,)), 0o644, kept)
                place = directory(MANIFEST_DIRECTORY)
                plan.append(Step(entry, place, "replaced"))
        return plan

    @staticmethod
    def still_true(data, directory, written):
        """A manifest of the root without the lines of the places this
        bundle writes, which would no longer describe them."""
        lines = data.decode("utf-8", "surrogateescape").splitlines(keepends=True)
        kept = lines[:1]
        for line in lines[1:]:
            fields = line.rstrip("\n").split("  ")
            if len(fields) == 3:
                parts = fields[2].split("/")
                try:
                    where = (directory(tuple(parts[:-1])).key, parts[-1])
                except (Refused, OSError):
                    where = None
                if where in written:
                    continue
            kept.append(line)
        return "".join(kept).encode("utf-8", "surrogateescape")

    def check_writable(self, plan):
        """Every directory a file goes into, or that a new directory is made
        in, is found writable before the first write: a read-only /usr is
        refused, not found after the files of / are in."""
        checked = set()
        for step in plan:
            if step.how == "unchanged":
                continue
            fd, where = self.existing(step.place)
            if fd in checked:
                continue
            checked.add(fd)
            if os.fstatvfs(fd).f_flag & os.ST_RDONLY:
                raise Refused(f"{shown(self.root.path + where)}: Read-only file system")
            if not os.access(".", os.W_OK, dir_fd=fd, effective_ids=os.access in
                             os.supports_effective_ids):
                raise Refused(f"{shown(self.root.path + where)}: Permission denied")

    @staticmethod
    def final_name(fd, where, name):
        """The name in the directory fd (at where in the root) that name
        leads to through links within that directory, or None when a link
        leads elsewhere or round."""
        for _ in range(MAX_LINKS):
            try:
                target = os.readlink(name, dir_fd=fd)
            except OSError as error:
                return name if error.errno == errno.EINVAL else None  # not a link
            if target.startswith("/"):
                target = target[len(where) + 2:] if target.startswith(f"/{where}/") else ""
            if not target or "/" in target:
                return None
            name = target
        return None

    def find_other_names(self, plan):
        """For each C library the bundle replaces whose name in the root is
        a link to another file (ld-uClibc.so.1 and ld-uClibc.so.0, both
        links to ld-uClibc-1.0.30.so): the root's other links in that
        directory that lead to the same file, which would still load the
        old one. They are pointed at the new name."""
        for step in plan:
            step.aliases = []
            if not C_LIBRARY.match(step.entry.name) or step.place.fd is None:
                continue
            fd, where, name = step.place.fd, step.place.where.lstrip("/"), step.entry.parts[-1]
            try:
                os.readlink(name, dir_fd=fd)
            except OSError:
                continue  # not there, or a file: links to its name follow the new one
            old = self.final_name(fd, where, name)
            if old is None or old == name:
                continue
            written = {other.entry.parts[-1] for other in plan if other.place is step.place}
            for other in sorted(os.listdir(fd)):
                if other in written or other == name:
                    continue
                if stat.S_ISLNK(os.lstat(other, dir_fd=fd).st_mode) and \
                        self.final_name(fd, where, other) == old:
                    step.aliases.append(other)

    def note_root_changes(self, plan, directory):
        """Notes each file that the root's manifests record and the root no
        longer holds as recorded: changed or deleted there since its
        install, which is not an upgrade."""
        recorded = {}
        for _, data in self.root_manifests():
            for digest, _, path, _ in manifest_lines(data):
                recorded.setdefault(path, set()).add(digest)
        for step in plan:
            digests = recorded.get(step.entry.name)
            if digests is None or is_manifest(step.entry.parts):
                continue
            there = regular_file_at(step.place.fd, step.entry.parts[-1], step.entry.name) \
                if step.place.fd is not None else None
            if there is None:
                step.note = " (deleted on the root since its install)"
            elif hashlib.sha256(there[1]).hexdigest() not in digests:
                step.note = " (changed on the root since its install)"

    def stale_files(self, plan, directory):
        """The removals of an upgrade: each file that a manifest this bundle
        replaces lists, that this bundle has not and no other manifest of
        the root lists. One changed on the root since its install is kept,
        and so is a C library that the root's own programs load; each is
        said, and a kept library stays listed in the new manifest."""
        replacing = {step.entry.parts[-1]: step for step in plan if is_manifest(step.entry.parts)}
        in_bundle = {step.entry.name for step in plan}
        old, others = [], set()
        for name, data in self.root_manifests():
            for digest, role, path, line in manifest_lines(data):
                if name in replacing:
                    old.append((digest, role, path, line, replacing[name]))
                else:
                    others.add(path)
        needed, removals = None, []
        for digest, role, path, line, manifest in old:
            if path in in_bundle or path in others:
                continue
            parts = path.split("/")
            try:
                place = directory(tuple(parts[:-1]))
            except (Refused, OSError):
                continue
            there = regular_file_at(place.fd, parts[-1], path) if place.fd is not None else None
            if there is None:
                continue  # gone already
            shown_path = shown(self.root.path + place.where + "/" + parts[-1])
            if hashlib.sha256(there[1]).hexdigest() != digest:
                say(1, f"  kept {shown_path}: no longer in the bundle, and changed on the root "
                       "since its install")
                continue
            if role == "library":
                if needed is None:
                    needed = self.libraries_the_root_loads(in_bundle)
                if parts[-1] in needed:
                    say(1, f"  kept {shown_path}: no longer in the bundle, and loaded by the "
                           "root's own programs")
                    entry = manifest.entry
                    manifest.entry = Entry(entry.name, entry.mode, entry.data + line.encode(),
                                           entry.mtime)
                    continue
            removals.append(Step(Entry(path, there[0], b""), place, "removed"))
        return removals

    def libraries_the_root_loads(self, ours):
        """The names of the loaders and libraries that the root's programs
        other than this project's ask for."""
        names = set()
        for directory in ("bin", "sbin", "usr/bin", "usr/sbin"):
            parts = directory.split("/")
            try:
                fd, _, missing = self.root.resolve(list(parts))
            except Refused:
                continue
            if missing:
                continue
            for name in sorted(os.listdir(fd)):
                if f"{directory}/{name}" in ours:
                    continue
                there = regular_file_at(fd, name, name)
                try:
                    program = Elf.of(there[1], name) if there is not None else None
                except Refused:
                    continue
                if program is not None:
                    if program.interpreter:
                        names.add(os.path.basename(program.interpreter))
                    names.update(os.path.basename(needed) for needed in program.needed)
        return names

    @staticmethod
    def existing(place):
        """The descriptor and path of place, or of the deepest directory
        above it that is there already."""
        while place.fd is None and isinstance(place.parent, Directory):
            place = place.parent
        if place.fd is not None:
            return place.fd, place.where
        return place.parent, place.where.rsplit("/", 1)[0]

    def check_space(self, plan):
        """The blocks and inodes that the writes take, found free on each
        file system before the first write, so that the dry run's verdict
        is the real run's. Each file is written whole under a fresh name
        before its old one goes, so the old one's space does not count; a
        block more for each, and one for each directory made, is the room
        its metadata takes."""
        needs = {}  # device -> [fd, where, bytes, inodes]
        made = set()
        for step in plan:
            if step.how in ("unchanged", "removed"):
                continue
            fd, where = self.existing(step.place)
            vfs = os.fstatvfs(fd)
            need = needs.setdefault(os.fstat(fd).st_dev, [fd, where, 0, 0, vfs])
            size = vfs.f_frsize or 1
            need[2] += (len(step.entry.data) + size - 1) // size * size + size
            need[3] += 1
            place = step.place
            while isinstance(place, Directory) and place.fd is None and place.key not in made:
                made.add(place.key)
                need[2] += size
                need[3] += 1
                place = place.parent
        for fd, where, needed, inodes, vfs in needs.values():
            # root may use the blocks a file system keeps for it.
            free_blocks = vfs.f_bfree if os.geteuid() == 0 else vfs.f_bavail
            free_inodes = vfs.f_ffree if os.geteuid() == 0 else vfs.f_favail
            if vfs.f_blocks and needed > free_blocks * vfs.f_frsize:
                raise Refused(f"{shown(self.root.path + where)}: No space left on device: "
                              f"{-(-needed // 1024)} KiB to write, "
                              f"{free_blocks * vfs.f_frsize // 1024} KiB free")
            if vfs.f_files and inodes > free_inodes:
                raise Refused(f"{shown(self.root.path + where)}: No space left on device: "
                              f"{inodes} inodes to take, {free_inodes} free")

    def leftovers(self, plan):
        """(fd, where, name) of each temporary an install stopped by force
        (SIGKILL, a power cut) left in a directory this one writes in: a
        fresh name of this installer's own pattern."""
        found, seen = [], set()
        for step in plan:
            fd = step.place.fd
            if fd is None or fd in seen:
                continue
            seen.add(fd)
            for name in sorted(os.listdir(fd)):
                if FRESH_NAME.fullmatch(name):
                    st = os.stat(name, dir_fd=fd, follow_symlinks=False)
                    if stat.S_ISREG(st.st_mode):
                        found.append((fd, step.place.where, name))
        return found

    def root_manifests(self):
        """(name, bytes) of each manifest an earlier bundle of this project
        left in the root."""
        fd, _, missing = self.root.resolve(list(MANIFEST_DIRECTORY))
        if missing:
            return []
        found = []
        for name in sorted(os.listdir(fd)):
            if name.endswith(MANIFEST_SUFFIX) and not name.startswith(FRESH_PREFIX):
                there = regular_file_at(fd, name, name)
                if there is not None:
                    found.append((name, there[1]))
        return found

    def own_records(self):
        """(path, SHA-256) of every file an earlier bundle of this project
        recorded in the root's manifests."""
        records = set()
        for _, data in self.root_manifests():
            records |= manifest_records(data)[1]
        return records

    def keep_c_library(self, plan):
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
                    records = self.own_records()
                if (entry.name, hashlib.sha256(data).hexdigest()) in records:
                    continue
            raise Refused(f"{shown(self.root.path + place.where + '/' + name)}: the root's own C "
                          "library (not the bundle's, nor one this project installed) is not "
                          "replaced; install the programs alone (cmake --install BUILD --prefix "
                          "STAGE --component programs, then STAGE as the bundle), or give "
                          "--replace-c-library")

    def make(self, place):
        """The directory's descriptor, made (with those above it) if it was
        missing."""
        if place.fd is not None:
            return place.fd
        parent = place.parent if isinstance(place.parent, int) else self.make(place.parent)
        try:
            os.mkdir(place.name, DIRECTORY_MODE, dir_fd=parent)
            made = True
            self.made_dirs.append((parent, place.name))
        except FileExistsError:
            made = False  # someone else made it meanwhile: its mode is theirs
        fd = self.root.hold(os.open(place.name, O_DIR_NOFOLLOW, dir_fd=parent))
        # mkdir's mode passes through the umask: under umask 077 a new
        # /usr/bin would be 0700, and nobody but root could run decrypt.
        if made:
            os.fchmod(fd, DIRECTORY_MODE)
        place.fd = fd
        return fd

    def place(self, step):
        entry, place = step.entry, step.place
        fd = self.make(place)
        name = entry.parts[-1]
        # A failure is said of the directory and the final name, which the
        # user knows; the fresh name is gone by then.
        directory = self.root.path + place.where
        shown_name = shown(directory + "/" + name)
        if step.how == "removed":
            self.remove(step, fd, shown_name)
            return
        # Looked at again: the root may have changed since the plan.
        how = how_placed(entry, fd)
        if how == "unchanged":
            say(1, f"  unchanged {shown_name}")
            return
        try:
            self.write_fresh(entry, fd)
            os.rename(self.fresh[1], name, src_dir_fd=fd, dst_dir_fd=fd)
        except OSError as error:
            raise OSError(error.errno, error.strerror, f"{directory}/{name}") from error
        self.fresh = None
        self.replaced.append(f"{shown_name} ({how})")
        for alias in getattr(step, "aliases", []):
            self.point(fd, alias, name, directory)
        try:
            os.fsync(fd)
        except OSError as error:
            # CIFS and 9p cannot sync a directory, and say EINVAL; the file
            # itself was synced. The same rule as the programs' (README.md,
            # "Power cuts"): the directory the name went into, held from
            # before it was made.
            if error.errno != errno.EINVAL:
                raise OSError(error.errno, error.strerror, directory) from error
        say(1, f"  {how} {shown_name}{step.note}")

    def point(self, fd, alias, name, directory):
        """Makes alias a link to name, in one rename."""
        fresh = FRESH_PREFIX + secrets.token_hex(6)
        os.symlink(name, fresh, dir_fd=fd)
        self.fresh = (fd, fresh)
        os.rename(fresh, alias, src_dir_fd=fd, dst_dir_fd=fd)
        self.fresh = None
        shown_alias = shown(directory + "/" + alias)
        self.replaced.append(f"{shown_alias} (pointed at {shown(name)})")
        say(1, f"  pointed {shown_alias} at {shown(name)}")

    def remove(self, step, fd, shown_name):
        """Removes a file an earlier bundle left, if it is still the one it
        left; its directory synced as for a write."""
        there = regular_file_at(fd, step.entry.parts[-1], step.entry.name)
        if there is None:
            return
        os.unlink(step.entry.parts[-1], dir_fd=fd)
        self.replaced.append(f"{shown_name} (removed)")
        try:
            os.fsync(fd)
        except OSError as error:
            if error.errno != errno.EINVAL:
                raise
        say(1, f"  removed {shown_name}")

    def write_fresh(self, entry, fd):
        """The entry's file under a fresh name in its directory (fd),
        written, given its mode and synced; self.fresh names it."""
        out = None
        for _ in range(100):
            candidate = FRESH_PREFIX + secrets.token_hex(6)
            try:
                out = os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                              | os.O_CLOEXEC, 0o600, dir_fd=fd)
                self.fresh = (fd, candidate)
                break
            except FileExistsError:
                continue
        if out is None:
            raise OSError(errno.EEXIST, "no fresh name could be made")
        # Written by the descriptor itself, with no buffer of Python's that
        # could still hold bytes when the sync runs.
        try:
            data = memoryview(entry.data)
            while data:
                data = data[os.write(out, data):]
            os.fchmod(out, entry.mode)
            if entry.mtime is not None:
                os.utime(out, (entry.mtime, entry.mtime))
            os.fsync(out)
        finally:
            os.close(out)

    def undo(self):
        """Removes the file being written under its fresh name and the
        directories made that are still empty."""
        if self.fresh is not None:
            try:
                os.unlink(self.fresh[1], dir_fd=self.fresh[0])
            except OSError:
                pass
            self.fresh = None
        for fd, name in reversed(self.made_dirs):
            try:
                os.rmdir(name, dir_fd=fd)
            except OSError:
                pass


def hook(*arguments):
    program = os.environ.get("INSTALL_TO_ROOT_TEST_HOOK")
    if program:
        subprocess.run([program, *arguments], check=True,
                       preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_UNBLOCK, HELD_SIGNALS))


def pending_signal():
    """Raises Interrupted for a held signal that has come, and takes it."""
    pending = signal.sigpending() & HELD_SIGNALS
    if pending:
        signum = min(pending)
        signal.sigwait({signum})
        raise Interrupted(signum)


def message(error):
    if isinstance(error, OSError):
        where = f"{shown(str(error.filename))}: " if error.filename is not None else ""
        return where + (error.strerror or str(error))
    if isinstance(error, subprocess.CalledProcessError):
        return f"the test hook failed ({error})"
    return str(error) or type(error).__name__


USAGE = ("usage: bundle/install-to-root.sh [--dry-run] [--replace-c-library] [--no-downgrade] "
         "ROOT BUNDLE")
HELP = f"""{USAGE}

Installs the device bundle BUNDLE (the release archive, gzip, bzip2 or xz,
or a stage directory) onto the device's root file system ROOT, mounted or
unpacked on this machine, resolving every path inside ROOT as the device
does. Every file is checked against the bundle's manifest and every place
in ROOT before the first write.

  --dry-run            check everything and say what each file would be
                       (new, replaced, unchanged); write nothing
  --replace-c-library  replace a C library the root has of its own
  --no-downgrade       refuse a bundle older than the one the root holds
  --help               this text
  --version            the installer's version

Exit status: 0 when every file is in place (or, with --dry-run, would be),
1 when it refused or stopped, 2 for a wrong command line, 128 and the
signal's number when a signal stopped it."""


def project_version():
    """The version of the project this installer belongs to, from the
    project's CMakeLists.txt, in the directory above bundle/."""
    try:
        with open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                               "CMakeLists.txt")) as f:
            found = re.search(r"^project\(resetbutton VERSION ([0-9.]+)", f.read(), re.M)
    except OSError:
        found = None
    return found.group(1) if found else "unknown"


def holding(install):
    """What the root holds of this project's now, from its manifests."""
    names = []
    for _, data in install.root_manifests():
        name = bundle_name(manifest_records(data)[0])
        if name and name not in names:
            names.append(name)
    return "holding " + " and ".join(names) if names else "holding no bundle of this project's"


def older_than_installed(entries, install):
    """True when the bundle's date is before that of a bundle the root holds
    (a downgrade); dates that are not there compare as nothing."""
    dates = [manifest_date(data) for _, data in install.root_manifests()]
    mine = [manifest_date(entry.data) for entry in entries if is_manifest(entry.parts)]
    dates, mine = [d for d in dates if d is not None], [d for d in mine if d is not None]
    return bool(dates and mine and max(mine) < max(dates))


def main(argv):
    options = set()
    arguments = argv[1:]
    while arguments and arguments[0].startswith("--"):
        option = arguments.pop(0)
        if option == "--":
            break
        if option not in ("--dry-run", "--replace-c-library", "--no-downgrade", "--help",
                          "--version"):
            say(2, USAGE)
            return 2
        options.add(option)
    if "--help" in options:
        say(1, HELP)
        return 0
    if "--version" in options:
        say(1, f"{PROGRAM} (resetbutton) {project_version()}")
        return 0
    if len(arguments) != 2:
        say(2, USAGE)
        return 2
    dry_run = "--dry-run" in options
    # Held from here to the exit: looked for between steps, never taken in
    # the middle of one.
    signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
    root_path, bundle = arguments
    install = None
    root = None
    try:
        if not os.path.isdir(root_path):
            raise Refused(f"{shown(root_path)} is not a directory")
        if os.path.isdir(bundle):
            entries = read_stage(bundle)
        else:
            entries = read_archive(bundle)
        if not entries:
            raise Refused(f"bundle {shown(bundle)}: no file in it")
        check_names(entries)
        checked = check_against_manifest(entries)
        date_files(entries)
        entries.sort(key=lambda e: e.name.encode("utf-8", "surrogateescape"))
        root = Root(os.path.realpath(root_path), root_path)
        install = Install(root, "--replace-c-library" in options)
        downgrade = older_than_installed(entries, install)
        older = "; a downgrade: this bundle is older than the one installed" if downgrade else ""
        say(1, f"{PROGRAM}: {bundle_names(entries)} into {shown(root.path)}, "
               f"{holding(install)}{older}")
        if downgrade and "--no-downgrade" in options:
            raise Refused("this bundle is older than the one the root holds, and --no-downgrade "
                          "refuses a downgrade")
        if not checked:
            say(1, f"{PROGRAM}: a bundle without a manifest: its files cannot be checked")
        check_can_start(entries, root)
        plan = install.plan(entries)
        leftovers = install.leftovers(plan)
        if dry_run:
            for _, where, name in leftovers:
                say(1, f"  would remove a leftover of a stopped install: "
                       f"{shown(root.path + where + '/' + name)}")
            for step in plan:
                say(1, f"  {step.said(root)}")
                for alias in getattr(step, "aliases", []):
                    say(1, f"  would point {shown(root.path + step.place.where + '/' + alias)} "
                           f"at {shown(step.entry.parts[-1])}")
            writes = sum(step.how in ("new", "replaced") for step in plan)
            files = sum(step.how != "removed" for step in plan)
            removals = len(plan) - files
            removed = f", {removals} removed" if removals else ""
            say(1, f"{PROGRAM}: dry run, nothing written: {writes} of {files} files would be "
                   f"written in {shown(root.path)}{removed}")
            return 0
        pending_signal()
        for fd, where, name in leftovers:
            os.unlink(name, dir_fd=fd)
            say(1, f"  removed a leftover of a stopped install: "
                   f"{shown(root.path + where + '/' + name)}")
        hook("planned")
        for step in plan:
            pending_signal()
            install.place(step)
            hook("placed", step.entry.name)
    except Exception as error:  # every failure gets its one line and the undo
        say(2, f"{PROGRAM}: {message(error)}")
        if install is not None:
            install.undo()
            if install.replaced:
                say(2, f"{PROGRAM}: already written: {', '.join(install.replaced)}")
            else:
                say(2, f"{PROGRAM}: nothing was written")
        return 128 + error.signum if isinstance(error, Interrupted) else 1
    finally:
        if root is not None:
            root.close()
    late = signal.sigpending() & HELD_SIGNALS
    after = f" ({signal_name(min(late))} came after the last file)" if late else ""
    unchanged = sum(step.how == "unchanged" for step in plan)
    files = sum(step.how != "removed" for step in plan)
    kept = f", {unchanged} of them unchanged" if unchanged else ""
    removed = f", {len(plan) - files} removed" if len(plan) != files else ""
    say(1, f"{PROGRAM}: complete: {files} files in {shown(root.path)}{kept}{removed}{after}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
