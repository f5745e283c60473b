"""The plan, checked whole before the first write, and its writes: each file
under a fresh name, synced, renamed into place, its directory synced; the
root's manifests kept true; undone, as far as it went, when it stops."""
import errno
import hashlib
import os
import re
import secrets
import stat

from .archive import Entry
from .common import O_DIR_NOFOLLOW, pending_signal, Refused, say, shown
from .elf import Elf
from .manifest import (MANIFEST_DIRECTORY, MANIFEST_SUFFIX, is_manifest, manifest_lines,
                       manifest_records)
from .root import regular_file_at


DIRECTORY_MODE = 0o755
FRESH_PREFIX = ".install."
# A fresh name as write_fresh makes it: the prefix and 12 hex digits.
FRESH_NAME = re.compile(re.escape(FRESH_PREFIX) + "[0-9a-f]{12}")
# A C library's own files: its loader, and libc under its sonames.
C_LIBRARY = re.compile(r"^lib/(ld-[^/]+\.so[^/]*|libc\.so(\.[0-9]+)*)$")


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


# The directories of a root that the kernel fills when it is in use.
KERNELS_OWN = ("dev", "proc", "sys")


def loads_others(entry):
    """Whether the entry is a program that a loader starts (its ELF names
    an interpreter): such a file is written after those it may load."""
    elf = Elf.of(entry.data, entry.name) if entry.data[:4] == b"\x7fELF" else None
    return elf is not None and elf.interpreter is not None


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
        # Before them, what a program loads before the programs that load
        # it (a loader, a library), so that a stop between two writes never
        # leaves a program on the root that cannot start.
        plan.sort(key=lambda step: (is_manifest(step.entry.parts), step.how == "removed",
                                    loads_others(step.entry)))
        superseded = {name for name, _ in self.superseded(plan)}
        for name, data in self.root_manifests():
            if name in bundle_manifests or name in superseded:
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

    def final_name(self, fd, where, name):
        """The name in the directory fd (at where in the root) that name
        leads to through the root's links, or None when they lead out of
        that directory, or round."""
        place = self.root.final_place([part for part in where.split("/") if part] + [name])
        if place is None:
            return None
        there, mine = os.fstat(place[0]), os.fstat(fd)
        return place[2] if (there.st_dev, there.st_ino) == (mine.st_dev, mine.st_ino) else None

    def find_other_names(self, plan):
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
            if "/" not in old and old not in written:
                step.left = old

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

    def superseded(self, plan):
        """The root's manifests this bundle takes the place of: every one of
        this project's, whatever was installed (the whole bundle, the
        programs alone, of another C library), since one install's manifest
        is the root's whole account of what it holds of this project. None
        for a bundle without a manifest, which cannot say what it holds."""
        if not any(is_manifest(step.entry.parts) for step in plan):
            return []
        return self.root_manifests()

    def stale_files(self, plan, directory):
        """The removals of an upgrade: each file that a manifest this bundle
        supersedes lists and this bundle has not, then each such manifest of
        another name. One changed on the root since its install is kept, and
        so is a C library that the root's own programs load; each is said,
        and a kept library stays listed in the new manifest."""
        manifest = next((step for step in plan if is_manifest(step.entry.parts)), None)
        in_bundle = {step.entry.name for step in plan}
        old = []
        superseded = self.superseded(plan)
        for name, data in superseded:
            for digest, role, path, line in manifest_lines(data):
                old.append((digest, role, path, line))
        needed, removals, seen = None, [], set()
        for digest, role, path, line in old:
            if path in in_bundle or path in seen:
                continue  # (a file two manifests list is one removal)
            seen.add(path)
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
                    listed = {listed_path for _, data in self.root_manifests()
                              for _, _, listed_path, _ in manifest_lines(data)}
                    needed = self.libraries_the_root_loads(in_bundle | listed, plan)
                if self.place_of(parts) in needed:
                    say(1, f"  kept {shown_path}: no longer in the bundle, and loaded by the "
                           "root's own programs")
                    entry = manifest.entry
                    manifest.entry = Entry(entry.name, entry.mode, entry.data + line.encode(),
                                           entry.mtime)
                    continue
            removal = Step(Entry(path, there[0], b""), place, "removed")
            removal.digest = digest
            removals.append(removal)
        for name, data in superseded:
            path = "/".join(MANIFEST_DIRECTORY + (name,))
            if path in in_bundle:
                continue
            removal = Step(Entry(path, 0o644, b""), directory(MANIFEST_DIRECTORY), "removed")
            removal.digest = hashlib.sha256(data).hexdigest()
            removals.append(removal)
        return removals

    def libraries_the_root_loads(self, ours, plan):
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
        for relative in self.root_files():
            if relative in ours:
                continue
            parts = relative.split("/")
            try:
                fd, _, missing = self.root.resolve(parts[:-1])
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
        return {place for place in map(self.place_of, asked) if place is not None}

    def place_of(self, parts):
        """Where parts lead inside the root, links followed: "lib/libc.so.0"."""
        place = self.root.final_place(parts) if parts else None
        if place is None:
            return None
        _, where, name = place
        return f"{where}/{name}".lstrip("/")

    def root_files(self):
        """The path of every file in the root, relative to it, its
        directories walked without following a link (each file is reached
        where it is)."""
        pending_signal()
        for top, directories, files in os.walk(self.root.path):
            relative = os.path.relpath(top, self.root.path)
            # What the kernel mounts there on a root in use (a chroot) holds
            # no program of the root's, and files that are not files.
            if relative == ".":
                directories[:] = [d for d in directories if d not in KERNELS_OWN]
            directories.sort()
            for name in sorted(files):
                yield name if relative == "." else f"{relative}/{name}"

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
            self.date(entry, fd, directory)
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
        if getattr(step, "left", None):
            say(1, f"  left {shown(directory + '/' + step.left)}: the root's own C library, "
                   "which no name in its directory leads to now")
        try:
            os.fsync(fd)
        except OSError as error:
            # A directory's EINVAL is no failure, as for the programs
            # (README.md, "Power cuts"): the directory the name went into,
            # held from before it was made.
            if error.errno != errno.EINVAL:
                raise OSError(error.errno, error.strerror, directory) from error
        say(1, f"  {how} {shown_name}{step.note}")

    @staticmethod
    def date(entry, fd, directory):
        """Gives a file left unchanged the bundle's date, as a written one
        has, so that an upgraded root and a fresh one image alike."""
        if entry.mtime is None:
            return
        there = os.open(entry.parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                        dir_fd=fd)
        try:
            if os.fstat(there).st_mtime != entry.mtime:
                os.utime(there, (entry.mtime, entry.mtime))
        except OSError as error:
            raise OSError(error.errno, error.strerror, f"{directory}/{entry.parts[-1]}") from error
        finally:
            os.close(there)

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
        left, to the byte, now as at the plan: one changed since is kept,
        and said; its directory synced as for a write."""
        there = regular_file_at(fd, step.entry.parts[-1], step.entry.name)
        if there is None:
            return
        if hashlib.sha256(there[1]).hexdigest() != step.digest:
            say(1, f"  kept {shown_name}: no longer in the bundle, and changed on the root "
                   "since the plan")
            step.kept = True
            return
        os.unlink(step.entry.parts[-1], dir_fd=fd)
        self.replaced.append(f"{shown_name} (removed)")
        try:
            os.fsync(fd)
        except OSError as error:
            if error.errno != errno.EINVAL:
                raise
        say(1, f"  removed {shown_name}")
        self.remove_emptied(step.place.where)

    def remove_emptied(self, where):
        """Removes the directory at where (a path in the root, its links
        resolved) if a removal left it empty, and each one above it that is
        then empty: an earlier bundle's usr/share/doc/uclibc goes with its
        licence. The directories every root has stay, empty or not: the
        root's own and /usr's, and usr/share/doc."""
        parts = [part for part in where.split("/") if part]
        while len(parts) > 1 and not (parts[0] == "usr" and len(parts) <= 2) and \
                parts != ["usr", "share", "doc"]:
            parent, parent_where, missing = self.root.resolve(parts[:-1])
            if missing:
                return
            try:
                os.rmdir(parts[-1], dir_fd=parent)
            except OSError:
                return  # not empty, or not ours to remove: it stays
            try:
                os.fsync(parent)
            except OSError as error:
                if error.errno != errno.EINVAL:
                    raise
            shown_directory = shown(self.root.path + parent_where + "/" + parts[-1])
            self.replaced.append(f"{shown_directory}/ (removed, emptied)")
            say(1, f"  removed {shown_directory}/, emptied")
            parts = parts[:-1]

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
