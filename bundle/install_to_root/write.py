"""The plan's writes: each file under a fresh name, synced, renamed into
place, its directory synced; each removal checked against the bytes the
manifest records; undone, as far as it went, when it stops."""
import errno
import hashlib
import os
import secrets

from .common import FRESH_PREFIX, O_DIR_NOFOLLOW, say, shown
from .plan import DIRECTORY_MODE, how_placed
from .root import regular_file_at


class Writer:
    """Carries out a plan on the root. fresh, made_dirs and replaced are
    true whenever a step can stop: undo() relies on them, and so does the
    account of what was written."""

    def __init__(self, root):
        self.root = root
        self.fresh = None     # (dir_fd, name) of the file being written, not yet renamed
        self.made_dirs = []   # (parent_fd, name) made by this run, in order
        self.replaced = []    # final names already in place, each with how: new or replaced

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
