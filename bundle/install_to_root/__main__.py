"""The command line: bundle/install-to-root.sh [options] ROOT BUNDLE."""
import argparse
import fcntl
import os
import re
import signal
import sys

from .archive import check_names, date_files, read_archive, read_stage
from .can_start import check_can_start
from .common import (HELD_SIGNALS, PROGRAM, hook, Interrupted, message, pending_signal, Refused,
                     say, shown, signal_name)
from .install import Install
from .manifest import bundle_names, check_against_manifest, holding, older_than_installed
from .root import Root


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
  -h, --help           this text
  --version            the installer's version

RESETBUTTON_REPLACE_C_LIBRARY=1 and RESETBUTTON_NO_DOWNGRADE=1 in the
environment are the options of those names, on every route (cmake
--install passes its environment on); 0 or empty is without them.

Exit status: 0 when every file is in place (or, with --dry-run, would be),
1 when it refused or stopped, 2 for a wrong command line, 128 and the
signal's number when a signal stopped it."""


def project_version():
    """The version of the project this installer belongs to, from the
    project's CMakeLists.txt, in the directory above bundle/."""
    try:
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, os.pardir, os.pardir, "CMakeLists.txt")) as f:
            found = re.search(r"^project\(resetbutton VERSION ([0-9.]+)", f.read(), re.M)
    except OSError:
        found = None
    return found.group(1) if found else "unknown"


def hold_the_root(root):
    """One installer at a time on a root: two at once would each plan from
    a root the other is changing. Held on the root directory itself (so
    nothing is written for it) until the process ends; a second installer
    refuses rather than wait for one that may never end."""
    held = os.open(root.path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(held)
        raise Refused(f"another install is running on {shown(root.path)}: run this one "
                      "once it has ended") from None


def parse(arguments):
    """The options, anywhere on the line, and ROOT and BUNDLE; a wrong
    line is said with the usage, status 2, as argparse says it."""
    parser = argparse.ArgumentParser(prog=PROGRAM, usage=USAGE[len("usage: "):], add_help=False,
                                     allow_abbrev=False)
    for option in ("--dry-run", "--replace-c-library", "--no-downgrade", "--version"):
        parser.add_argument(option, action="store_true")
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("root", nargs="?")
    parser.add_argument("bundle", nargs="?")
    parsed = parser.parse_args(arguments)
    if not (parsed.help or parsed.version) and parsed.bundle is None:
        parser.error("give the device's root and the bundle")
    return parsed


def main(argv):
    parsed = parse(argv[1:])
    if parsed.help:
        say(1, HELP)
        return 0
    if parsed.version:
        say(1, f"{PROGRAM} (resetbutton) {project_version()}")
        return 0
    options = {option for option, given in (("--dry-run", parsed.dry_run),
                                            ("--replace-c-library", parsed.replace_c_library),
                                            ("--no-downgrade", parsed.no_downgrade)) if given}
    for option, variable in (("--replace-c-library", "RESETBUTTON_REPLACE_C_LIBRARY"),
                             ("--no-downgrade", "RESETBUTTON_NO_DOWNGRADE")):
        value = os.environ.get(variable, "")
        if value not in ("", "0", "1"):
            say(2, f"{PROGRAM}: {variable} is '{shown(value)}': give 1 for {option}, or 0")
            return 2
        if value == "1":
            options.add(option)
    dry_run = "--dry-run" in options
    # Held from here to the exit: looked for between steps, never taken in
    # the middle of one.
    signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
    root_path, bundle = parsed.root, parsed.bundle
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
        hold_the_root(root)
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
                if getattr(step, "left", None):
                    say(1, f"  would leave {shown(root.path + step.place.where + '/' + step.left)}"
                           ": the root's own C library, which no name in its directory would "
                           "lead to")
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
    removals = sum(step.how == "removed" and not getattr(step, "kept", False) for step in plan)
    removed = f", {removals} removed" if removals else ""
    say(1, f"{PROGRAM}: complete: {files} files in {shown(root.path)}{kept}{removed}{after}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
