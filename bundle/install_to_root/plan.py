"""The plan: every file of the bundle given its place in the root, and
every removal of an upgrade, checked whole (places, kinds, the C library,
room, rights) before the first write."""
import hashlib
import os
import stat

from .archive import Entry
from .c_library import find_other_names, keep_c_library, libraries_the_root_loads, place_of
from .common import FRESH_NAME, Refused, say, shown
from .elf import Elf
from .manifest import (MANIFEST_DIRECTORY, is_manifest, manifest_lines, recorded_digests,
                       listed_paths, root_manifests, without_places)
from .root import regular_file_at


DIRECTORY_MODE = 0o755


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


class Planner:
    def __init__(self, root, replace_c_library=False):
        self.root = root
        self.replace_c_library = replace_c_library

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
            keep_c_library(self.root, plan)
        else:
            find_other_names(self.root, plan)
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
        def place_of_path(path):
            parts = path.split("/")
            try:
                return (directory(tuple(parts[:-1])).key, parts[-1])
            except (Refused, OSError):
                return None

        for name, data in root_manifests(self.root):
            if name in bundle_manifests or name in superseded:
                continue
            kept = without_places(data, place_of_path, written)
            if kept != data:
                entry = Entry("/".join(MANIFEST_DIRECTORY + (name,)), 0o644, kept)
                place = directory(MANIFEST_DIRECTORY)
                plan.append(Step(entry, place, "replaced"))
        return plan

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

    def note_root_changes(self, plan, directory):
        """Notes each file that the root's manifests record and the root no
        longer holds as recorded: changed or deleted there since its
        install, which is not an upgrade."""
        recorded = recorded_digests(self.root)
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
        return root_manifests(self.root)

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
                    needed = libraries_the_root_loads(self.root, in_bundle | listed_paths(self.root),
                                                      plan)
                if place_of(self.root, parts) in needed:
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
