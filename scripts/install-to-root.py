#!/usr/bin/env python3
"""Installs the device bundle onto a device's root file system that is
mounted (or unpacked) on this machine, as the device will see it.

usage: scripts/install-to-root.sh ROOT BUNDLE

BUNDLE is a release archive (cpack's .tar.gz) or a stage directory that
`cmake --install` made (a component alone, for instance). The root is
someone else's (a vendor's image, an unpacked firmware), so nothing in it
is trusted:

- Every path is resolved inside ROOT as the device resolves it, by
  descriptor, one component at a time from an open descriptor of ROOT, never
  following a link by the kernel: a link is read and its target walked the
  same way, an absolute one from ROOT (bin -> /usr/bin means ROOT/usr/bin),
  and `..` stops at ROOT. 40 links in one path are a loop.
- Only regular files are installed. Any other entry in the bundle (a link,
  a FIFO, a device, a name with `..` or an absolute name) is refused with one
  line naming it before anything is written, and so is a stage that cannot
  be read whole. Modes are 0755 for a file that anyone may run and 0644 for
  the rest: no set-user-ID, set-group-ID, sticky or group/other write bit.
- Every place is checked before anything is made: a file, or anything but
  a directory, where a directory must be, or a directory where a file goes,
  stops it with nothing written, directories included.
- Each file is written under a fresh name made exclusively in its final
  directory (`.NAME.` and a random suffix, opened by descriptor with
  O_CREAT|O_EXCL|O_NOFOLLOW), filled, synced, given its mode and renamed over
  the final name relative to the directory's descriptor: what was at the
  name (a file, a link) is replaced, never followed, and a program that is
  running keeps its old file. Then the directory is synced.
- A directory the bundle needs and the root lacks is made with mode 0755,
  whatever the umask. Nothing that is there already changes otherwise.
- A failure or a signal (INT, TERM, HUP) part-way removes the files it has
  written under fresh names and the directories it made that are still
  empty, says which final names were already replaced, and exits non-zero.

For the tests only: INSTALL_TO_ROOT_TEST_HOOK names a program that is run
with the argument `planned` once every place is checked, and `placed NAME`
after each file is in place, so that a test can change the root or send a
signal at those moments.
"""
import errno
import os
import secrets
import signal
import stat
import subprocess
import sys
import tarfile

PROGRAM = "install-to-root.sh"
MAX_LINKS = 40
DIRECTORY_MODE = 0o755
O_DIR = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
O_DIR_NOFOLLOW = O_DIR | os.O_NOFOLLOW


class Refused(Exception):
    """One line for the user: why nothing (more) is installed."""


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def shown(name):
    """A name as it is printed: odd bytes escaped, so a newline in a name
    cannot fake another line."""
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    return name.encode("unicode_escape").decode("ascii")


def file_mode(mode):
    return 0o755 if mode & 0o111 else 0o644


def split_name(name, what):
    """The components of a bundle entry's relative name, or Refused."""
    parts = name.split("/")
    if name.startswith("/") or any(part in ("", ".", "..") for part in parts):
        raise Refused(f"{what} {shown(name)}: not a plain relative name")
    return parts


# ---- the bundle ----

class Entry:
    def __init__(self, name, mode, size, opener):
        self.name = name          # relative, "/"-separated
        self.parts = split_name(name, "bundle entry")
        self.mode = file_mode(mode)
        self.size = size
        self.open = opener        # () -> a binary file object


def stage_entries(top):
    """Every file of a stage directory, walked by descriptor; anything but
    a regular file or a directory, or a directory that cannot be read, is
    refused."""
    entries = []

    def walk(dir_fd, prefix):
        try:
            names = sorted(os.listdir(dir_fd))
        except OSError as error:
            raise Refused(f"bundle directory {shown(prefix or '.')}: cannot be read whole "
                          f"({error.strerror})")
        for name in names:
            path = prefix + name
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
                entries.append(Entry(path, st.st_mode, st.st_size,
                                     lambda p=path: open_stage_file(top, p)))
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


def open_stage_file(top, path):
    """The stage's file, opened without following a link anywhere in its
    path, and still a regular file."""
    fd = os.open(top, O_DIR)
    try:
        for part in path.split("/")[:-1]:
            next_fd = os.open(part, O_DIR_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = next_fd
        file_fd = os.open(path.split("/")[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC
                          | os.O_NONBLOCK, dir_fd=fd)
    finally:
        os.close(fd)
    if not stat.S_ISREG(os.fstat(file_fd).st_mode):
        os.close(file_fd)
        raise Refused(f"bundle entry {shown(path)}: no longer a regular file")
    return os.fdopen(file_fd, "rb")


def kind(mode):
    for test, name in ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket"), (stat.S_ISDIR, "a directory")):
        if test(mode):
            return name
    return "not a regular file"


def archive_entries(path):
    try:
        archive = tarfile.open(path, "r:*")
    except (OSError, tarfile.TarError) as error:
        raise Refused(f"bundle {shown(path)}: not a readable archive ({error})")
    entries = []
    for member in archive.getmembers():
        name = member.name.rstrip("/") if member.isdir() else member.name
        while name.startswith("./"):
            name = name[2:]
        if member.isdir():
            if name not in ("", "."):
                split_name(name, "archive entry")
            continue
        if not member.isreg():
            what = ("a symbolic link" if member.issym() else "a hard link" if member.islnk()
                    else "a FIFO" if member.isfifo() else "a device" if member.isdev()
                    else "not a regular file")
            raise Refused(f"archive entry {shown(member.name)}: {what}, not a regular file")
        entries.append(Entry(name, member.mode, member.size,
                             lambda m=member: archive.extractfile(m)))
    return entries


# ---- the root ----

class Root:
    """Resolves directories inside the root by descriptor. A directory that
    is there is held open from the moment it is resolved, so that what is
    written goes where the check looked, whatever is renamed meanwhile."""

    def __init__(self, path):
        self.path = path
        try:
            self.fd = os.open(path, O_DIR)
        except OSError as error:
            raise Refused(f"{shown(path)}: {error.strerror}")
        self.held = [self.fd]

    def close(self):
        for fd in self.held:
            os.close(fd)
        self.held = []

    def resolve(self, parts):
        """Walks the directory parts of the device (a list of components)
        from the root. Returns (fd, shown path, missing): fd is the deepest
        directory that exists, missing the components to make below it."""
        stack = [(self.fd, "")]   # descriptors from the root down, with their paths
        pending = list(parts)
        links = 0
        while pending:
            part = pending.pop(0)
            fd, where = stack[-1]
            if part in ("", "."):
                continue
            if part == "..":
                if len(stack) > 1:
                    stack.pop()
                continue
            here = f"{where}/{part}"
            try:
                st = os.stat(part, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError:
                missing = [part] + [p for p in pending if p not in ("", ".")]
                if ".." in missing:
                    raise Refused(f"{shown(self.path + here)}: missing, and the path goes on "
                                  "through '..'")
                return fd, where, missing
            if stat.S_ISLNK(st.st_mode):
                links += 1
                if links > MAX_LINKS:
                    raise Refused(f"too many links under {shown(self.path + here)} (a loop)")
                target = os.readlink(part, dir_fd=fd)
                if target.startswith("/"):
                    del stack[1:]
                pending = target.split("/") + pending
                continue
            if not stat.S_ISDIR(st.st_mode):
                raise Refused(f"{shown(self.path + here)} is {kind(st.st_mode)}, in the way "
                              "of a directory")
            next_fd = os.open(part, O_DIR_NOFOLLOW, dir_fd=fd)
            self.held.append(next_fd)
            stack.append((next_fd, here))
        fd, where = stack[-1]
        return fd, where, []


# ---- the install ----

class Install:
    def __init__(self, root):
        self.root = root
        self.fresh = []       # (dir_fd, name) written under a fresh name, not yet renamed
        self.made_dirs = []   # (parent_fd, name) made by this run, in order
        self.replaced = []    # final names already in place

    def plan(self, entries):
        """Every place, checked before anything is made: (entry, dir_fd,
        shown directory, missing components)."""
        plan = []
        for entry in entries:
            fd, where, missing = self.root.resolve(entry.parts[:-1])
            name = entry.parts[-1]
            if not missing:
                try:
                    st = os.stat(name, dir_fd=fd, follow_symlinks=False)
                except FileNotFoundError:
                    st = None
                if st is not None and stat.S_ISDIR(st.st_mode):
                    raise Refused(f"{shown(self.root.path + where + '/' + name)} is a directory, "
                                  f"where {shown(entry.name)} goes")
            plan.append((entry, fd, where, missing))
        return plan

    def make_directories(self, fd, where, missing):
        for part in missing:
            try:
                os.mkdir(part, DIRECTORY_MODE, dir_fd=fd)
                self.made_dirs.append((fd, part))
            except FileExistsError:
                pass  # made for an earlier file of this bundle
            next_fd = os.open(part, O_DIR_NOFOLLOW, dir_fd=fd)
            self.root.held.append(next_fd)
            os.fchmod(next_fd, DIRECTORY_MODE)
            fd, where = next_fd, f"{where}/{part}"
        return fd, where

    def place(self, entry, fd, where):
        try:
            self.write(entry, fd, where)
        except OSError as error:
            raise Refused(f"{shown(self.root.path + where + '/' + entry.parts[-1])}: "
                          f"{error.strerror or error}")

    def write(self, entry, fd, where):
        name = entry.parts[-1]
        fresh = None
        for _ in range(100):
            candidate = f".{name}.{secrets.token_hex(6)}"
            try:
                out = os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                              | os.O_CLOEXEC, 0o600, dir_fd=fd)
                fresh = candidate
                break
            except FileExistsError:
                continue
        if fresh is None:
            raise Refused(f"{shown(self.root.path + where)}: no fresh name could be made")
        self.fresh.append((fd, fresh))
        with os.fdopen(out, "wb") as target, entry.open() as source:
            while True:
                block = source.read(1 << 16)
                if not block:
                    break
                target.write(block)
            target.flush()
            os.fchmod(target.fileno(), entry.mode)
            os.fsync(target.fileno())
        os.rename(fresh, name, src_dir_fd=fd, dst_dir_fd=fd)
        self.fresh.remove((fd, fresh))
        os.fsync(fd)
        shown_name = shown(self.root.path + where + "/" + name)
        self.replaced.append(shown_name)
        print(f"  {shown_name}", flush=True)

    def undo(self):
        """Removes what was written under fresh names and the directories
        made that are still empty."""
        for fd, fresh in self.fresh:
            try:
                os.unlink(fresh, dir_fd=fd)
            except OSError:
                pass
        for fd, name in reversed(self.made_dirs):
            try:
                os.rmdir(name, dir_fd=fd)
            except OSError:
                pass


def hook(*arguments):
    program = os.environ.get("INSTALL_TO_ROOT_TEST_HOOK")
    if program:
        subprocess.run([program, *arguments], check=True)


def interrupted(signum, frame):
    raise Interrupted(signum)


def main(argv):
    if len(argv) != 3:
        print("usage: scripts/install-to-root.sh ROOT BUNDLE", file=sys.stderr)
        return 2
    root_path, bundle = argv[1], argv[2]
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)
    install = None
    root = None
    try:
        if not os.path.isdir(root_path):
            raise Refused(f"{shown(root_path)} is not a directory")
        root = Root(os.path.realpath(root_path))
        if os.path.isdir(bundle):
            entries = stage_entries(bundle)
        else:
            entries = archive_entries(bundle)
        if not entries:
            raise Refused(f"bundle {shown(bundle)}: no file in it")
        entries.sort(key=lambda e: e.name.encode("utf-8", "surrogateescape"))
        install = Install(root)
        plan = install.plan(entries)
        hook("planned")
        for entry, fd, where, missing in plan:
            if missing:
                fd, where = install.make_directories(fd, where, missing)
            install.place(entry, fd, where)
            hook("placed", entry.name)
        return 0
    except (Refused, Interrupted, OSError, tarfile.TarError, subprocess.CalledProcessError) as error:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        if isinstance(error, OSError) and error.filename is not None:
            message = f"{shown(str(error.filename))}: {error.strerror}"
        elif isinstance(error, OSError):
            message = error.strerror or str(error)
        elif isinstance(error, Interrupted):
            message = f"stopped by {error}"
        else:
            message = str(error)
        print(f"{PROGRAM}: {message}", file=sys.stderr)
        if install is not None:
            install.undo()
            if install.replaced:
                print(f"{PROGRAM}: already replaced: {', '.join(install.replaced)}", file=sys.stderr)
            else:
                print(f"{PROGRAM}: nothing was replaced", file=sys.stderr)
        if isinstance(error, Interrupted):
            return 128 + error.signum
        return 1
    finally:
        if root is not None:
            root.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
