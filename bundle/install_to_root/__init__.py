"""Installs the device bundle onto a device's root file system that is
mounted (or unpacked) on this machine, as the device will see it.

What it promises its user is bundle/README.md's ("What it promises"),
and the rows of bundle/tests/ hold it
to every promise.

Its parts, by role: __main__ the command line; install the core flow
(read, hold, plan, write, account); archive the bundle's source (a
release archive or a stage); manifest every reading of the bundle's and
the root's manifests; plan the plan and its checks; c_library the policy
for the C library on the root; write the writes and their undo; root the
root's paths, walked by descriptor; elf and can_start the programs'
imports, read as the loader reads them; common what all of them share.

What the code must keep for its promises:

- Nothing in ROOT is trusted, so the whole bundle is read into memory and
  checked (read_archive, read_stage, check_names), and every place
  resolved (Planner.plan), before the first write. A refusal is Refused,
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
  directory synced (Writer.place).
- Every signal in HELD_SIGNALS stays blocked from the start to the exit
  and is taken only between steps (pending_signal), so the Writer's fresh,
  made_dirs and replaced are true whenever a step can stop:
  undo() relies on them, and so does the account install() prints.
- A message never decides the outcome (say() swallows a failed write).

For the tests only: INSTALL_TO_ROOT_TEST_HOOK names a program that is run
with `listed NAME` when a stage directory's file has been looked at and is
about to be opened, `planned` once every place is checked, and `placed
NAME` after each file is in place, so that a test can change the bundle or
the root, or send a signal, at those moments.
"""
