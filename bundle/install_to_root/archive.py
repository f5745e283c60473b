"""The bundle, read and checked whole before anything is written: a release
archive (gzip, xz or bzip2, every stream to its end) or a stage directory,
each entry's name, kind and mode, and the date its files are given."""
import bz2
import gzip
import io
import lzma
import os
import stat
import tarfile
import zlib

from .common import (O_DIR, O_DIR_NOFOLLOW, file_mode, hook, kind, read_whole, Refused, shown,
                     split_name)
from .manifest import is_manifest, manifest_date


# The latest date a file is given, as the release archive's (a tar header's
# 11 octal digits, in the year 2242): bundle/source-git.cmake's latest_date.
LATEST_DATE = 8589934591
BLOCK = tarfile.BLOCKSIZE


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
