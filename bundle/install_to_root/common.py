"""What every part of the installer shares: its name and limits, the held
signals, the one-line refusal, and how lines and names are printed."""
import os
import re
import signal
import stat
import subprocess


PROGRAM = "install-to-root.sh"
MAX_LINKS = 40
NAME_MAX = 255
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
# A file being written goes under a fresh name in its final directory: the
# prefix and 12 hex digits.
FRESH_PREFIX = ".install."
FRESH_NAME = re.compile(re.escape(FRESH_PREFIX) + "[0-9a-f]{12}")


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
