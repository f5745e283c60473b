"""Installs the device bundle onto a device's root file system that is
mounted (or unpacked) on this machine, as the device will see it.

What it promises its user is bundle/README.md's ("What it promises"),
and the rows of bundle/tests/ hold it
to every promise. What the code must keep for that:

- Nothing in ROOT is trusted, so the whole bundle is read into memory and
  checked (read_archive, read_stage, check_names), and every place
  resolved (Install.plan), before the first write. A refusal is Refused,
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
  directory synced (Install.place).
- Every signal in HELD_SIGNALS stays blocked from the start to the exit
  and is taken only between steps (pending_signal), so self.fresh,
  self.made_dirs and self.replaced are true whenever a step can stop:
  undo() relies on them, and so does the account main() prints.
- A message never decides the outcome (say() swallows a failed write).

For the tests only: INSTALL_TO_ROOT_TEST_HOOK names a program that is run
with `listed NAME` when a stage directory's file has been looked at and is
about to be opened, `planned` once every place is checked, and `placed
NAME` after each file is in place, so that a test can change the bundle or
the root, or send a signal, at those moments.
"""
