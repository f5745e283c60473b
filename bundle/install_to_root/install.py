"""The core flow: the bundle read and checked whole, the root held, the
plan made and checked whole, then its writes, one step at a time; at any
stop, the undo and a true account of what was written."""
import fcntl
import os
import signal

from .archive import check_names, date_files, read_archive, read_stage
from .can_start import check_can_start
from .common import (HELD_SIGNALS, PROGRAM, hook, Interrupted, message, pending_signal, Refused,
                     say, shown, signal_name)
from .manifest import bundle_names, check_against_manifest, holding, older_than_installed
from .plan import Planner
from .root import Root
from .write import Writer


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


def read_bundle(bundle):
    """The bundle's entries, read whole, their names and bytes checked
    against its manifest; whether it had a manifest to check them by."""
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
    return entries, checked


def counted(plan):
    """The files the plan puts in the root, how many of them are written and
    how many left unchanged, and its removals (less those the writes found
    changed since the plan, and kept)."""
    files = sum(step.how != "removed" for step in plan)
    writes = sum(step.how in ("new", "replaced") for step in plan)
    unchanged = sum(step.how == "unchanged" for step in plan)
    removals = sum(step.how == "removed" and not getattr(step, "kept", False) for step in plan)
    return files, writes, unchanged, removals


def show_dry_run(plan, leftovers, root):
    """What the run would do, step by step, then its count."""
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
    files, writes, _, removals = counted(plan)
    removed = f", {removals} removed" if removals else ""
    say(1, f"{PROGRAM}: dry run, nothing written: {writes} of {files} files would be "
           f"written in {shown(root.path)}{removed}")


def install(root_path, bundle, options):
    """Installs bundle (an archive or a stage) onto the root at root_path;
    options are the command line's. The exit status."""
    # Held from here to the exit: looked for between steps, never taken in
    # the middle of one.
    signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
    writer = None
    root = None
    try:
        if not os.path.isdir(root_path):
            raise Refused(f"{shown(root_path)} is not a directory")
        entries, checked = read_bundle(bundle)
        root = Root(os.path.realpath(root_path), root_path)
        hold_the_root(root)
        writer = Writer(root)
        downgrade = older_than_installed(entries, root)
        older = "; a downgrade: this bundle is older than the one installed" if downgrade else ""
        say(1, f"{PROGRAM}: {bundle_names(entries)} into {shown(root.path)}, "
               f"{holding(root)}{older}")
        if downgrade and "--no-downgrade" in options:
            raise Refused("this bundle is older than the one the root holds, and --no-downgrade "
                          "refuses a downgrade")
        if not checked:
            say(1, f"{PROGRAM}: a bundle without a manifest: its files cannot be checked")
        check_can_start(entries, root)
        planner = Planner(root, "--replace-c-library" in options)
        plan = planner.plan(entries)
        leftovers = planner.leftovers(plan)
        if "--dry-run" in options:
            show_dry_run(plan, leftovers, root)
            return 0
        pending_signal()
        for fd, where, name in leftovers:
            os.unlink(name, dir_fd=fd)
            say(1, f"  removed a leftover of a stopped install: "
                   f"{shown(root.path + where + '/' + name)}")
        hook("planned")
        for step in plan:
            pending_signal()
            writer.place(step)
            hook("placed", step.entry.name)
    except Exception as error:  # every failure gets its one line and the undo
        say(2, f"{PROGRAM}: {message(error)}")
        if writer is not None:
            writer.undo()
            if writer.replaced:
                say(2, f"{PROGRAM}: already written: {', '.join(writer.replaced)}")
            else:
                say(2, f"{PROGRAM}: nothing was written")
        return 128 + error.signum if isinstance(error, Interrupted) else 1
    finally:
        if root is not None:
            root.close()
    late = signal.sigpending() & HELD_SIGNALS
    after = f" ({signal_name(min(late))} came after the last file)" if late else ""
    files, _, unchanged, removals = counted(plan)
    kept = f", {unchanged} of them unchanged" if unchanged else ""
    removed = f", {removals} removed" if removals else ""
    say(1, f"{PROGRAM}: complete: {files} files in {shown(root.path)}{kept}{removed}{after}")
    return 0
