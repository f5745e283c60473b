"""The device's root file system, walked by descriptor as the device walks
it: links read and followed inside the root, never by the kernel."""
import os
import stat

from .common import MAX_LINKS, O_DIR, O_DIR_NOFOLLOW, kind, read_whole, Refused, shown


# This machine's own system directories: a bundle installed there would put
# ARM programs and an ARM C library in place of this machine's.
THIS_MACHINES_OWN = ("/", "/usr", "/usr/local")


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
                try:
                    opened = os.open(part, O_DIR_NOFOLLOW, dir_fd=fd)
                except OSError as error:
                    # Said of its path in the root, not of its last name.
                    raise OSError(error.errno, error.strerror, self.path + here) from None
                stack.append((opened, here))
            fd, where = stack[-1]
            return self.keep(stack), where, []
        except BaseException:
            for closing, _ in stack[1:]:
                os.close(closing)
            raise

    def final_place(self, parts):
        """(fd, where, name): the directory, held, and the name in it that
        parts lead to inside the root, every link on the way and at the end
        followed as the device follows them, so that the name is not a link
        (it may be missing). None when a directory on the way is missing or
        the links go round."""
        for _ in range(MAX_LINKS):
            try:
                fd, where, missing = self.resolve(list(parts[:-1]))
            except Refused:
                return None
            if missing:
                return None
            try:
                target = os.readlink(parts[-1], dir_fd=fd)
            except OSError:
                return fd, where, parts[-1]  # not a link, or not there
            here = [] if target.startswith("/") else list(parts[:-1])
            parts = here + [part for part in target.split("/") if part]
        return None

    def read_file(self, parts):
        """The bytes of the regular file at parts inside the root, its links
        followed as the device follows them; None when there is none."""
        place = self.final_place(parts)
        if place is None:
            return None
        fd, where, name = place
        there = regular_file_at(fd, name, f"{where}/{name}".lstrip("/"))
        return there[1] if there else None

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
