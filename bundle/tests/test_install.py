"""The plan and its writes: flash images made from two installs, the account
of each file, modes, one plan, and a run stopped part-way."""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from support import (BUNDLE, DEADLINE, INSTALLER, RELEASE, bundle_members, hostile, installer,
                     read, state, with_manifest)


class flash_images(installer):
    """Two installs of one bundle, seconds apart, and an upgrade to it, give
    files of equal times (the bundle's date), so that a firmware's flash
    image made from each root, with the directories' times clamped as
    bundle/README.md says, is the same byte for byte."""

    IMAGERS = {
        "mkfs.jffs2": lambda root, image: ["mkfs.jffs2", "-r", root, "-o", image, "-U"],
        "mksquashfs": lambda root, image: ["mksquashfs", root, image, "-noappend",
                                           "-mkfs-time", "0", "-all-root", "-quiet"],
    }

    def test_two_installs_make_one_image(self):
        # Two fresh installs seconds apart, and a root upgraded to the
        # bundle from an earlier release of the same files, which it leaves
        # unchanged but for their date.
        date = 1700000000
        bundle = self.archive(bundle_members(with_manifest(BUNDLE, date=date)))
        earlier = self.archive(bundle_members(with_manifest(BUNDLE, "0.9.0", date=1600000000)),
                               "earlier.tar.gz")
        roots = []
        for n in range(3):
            root = self.path(f"root{n}")
            os.makedirs(os.path.join(root, "lib"))
            for given in ([earlier, bundle] if n == 2 else [bundle]):
                result = subprocess.run([INSTALLER, root, given], capture_output=True,
                                        timeout=DEADLINE)
                self.assertEqual(result.returncode, 0, result.stderr)
            roots.append(root)
            if n == 0:
                time.sleep(1.1)
        for name in BUNDLE:
            times = {os.stat(os.path.join(root, name)).st_mtime for root in roots}
            self.assertEqual(times, {date}, name)
        # The image step's own part: every directory dated alike.
        for root in roots:
            for directory, _, _ in os.walk(root):
                os.utime(directory, (date, date))
        found = [name for name in self.IMAGERS if shutil.which(name)]
        if not found:
            self.skipTest("neither mkfs.jffs2 (mtd-utils) nor mksquashfs (squashfs-tools) here")
        for name in found:
            with self.subTest(name):
                images = []
                for n, root in enumerate(roots):
                    image = self.path(f"{name}-{n}.img")
                    subprocess.run(self.IMAGERS[name](root, image), check=True,
                                   capture_output=True, timeout=DEADLINE)
                    images.append(read(image))
                self.assertEqual(images[0], images[1], f"two {name} images differ")
                self.assertEqual(images[0], images[2], f"the upgraded root's {name} image differs")


class said_of_each_file(installer):
    def test_the_bundle_and_each_file_new_or_replaced(self):
        with open(os.path.join(self.root, "bin/decrypt"), "wb") as f:
            f.write(b"an older decrypt\n")
        result = self.install(self.archive(bundle_members(with_manifest(BUNDLE))))
        self.assert_installed(result)
        out = result.stdout.decode()
        root = os.path.realpath(self.root)
        self.assertTrue(out.startswith(f"install-to-root.sh: resetbutton 1.0.0 (armv5te-musl, "
                                       f"commit c0ffeec0ffee) into {root}, holding no bundle "
                                       "of this project's\n"), out)
        self.assertIn(f"  replaced {root}/bin/decrypt\n", out)
        self.assertIn(f"  new {root}/sbin/resetcheck\n", out)


class stage_modes(installer):
    def test_a_stages_modes_become_the_plain_ones(self):
        rows = [("owner-only modes", {"bin/decrypt": 0o700, "usr/share/doc/musl/copyright": 0o600}),
                ("a program others may run stays a program",
                 {"bin/decrypt": 0o655, "sbin/resetcheck": 0o615})]
        for name, modes in rows:
            with self.row(name):
                files = {**BUNDLE, **{path: (mode, BUNDLE[path][1]) for path, mode in modes.items()}}
                self.assert_installed(self.install(self.stage(files)), files)
        # The directories it makes are the plain mode whatever the umask:
        # under 077 a new usr/bin would be 0700, and only root could run
        # decrypt.
        with self.row("new directories under umask 077"):
            files = {**BUNDLE, "opt/vendor/tool": (0o755, b"tool\n")}
            self.assert_installed(self.install(self.archive(bundle_members(files)),
                                               preexec_fn=lambda: os.umask(0o077)), files)
            for directory in ("opt", "opt/vendor"):
                mode = os.stat(os.path.join(self.root, directory)).st_mode & 0o7777
                self.assertEqual(oct(mode), "0o755", directory)


class one_plan(installer):
    """Every path is resolved before anything is written; names are
    compared as the places they reach, not as text."""

    def test_a_second_installer_on_one_root_is_refused(self):
        # Another installer holds the root (its lock is on the root
        # directory): this one says so, status 1, and writes nothing.
        held = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, held)
        fcntl.flock(held, fcntl.LOCK_EX)
        self.assert_refused(self.install(self.archive(bundle_members(with_manifest(BUNDLE)))),
                            f"another install is running on {self.root}")
        fcntl.flock(held, fcntl.LOCK_UN)
        self.assert_installed(self.install(self.archive(bundle_members(with_manifest(BUNDLE)))))

    def test_two_bundle_paths_that_reach_one_file_are_refused(self):
        shutil.rmtree(os.path.join(self.root, "bin"))
        os.makedirs(os.path.join(self.root, "usr/bin"))
        os.symlink("usr/bin", os.path.join(self.root, "bin"))
        files = {**BUNDLE, "usr/bin/decrypt": (0o755, b"another decrypt\n")}
        self.assert_refused(self.install(self.archive(bundle_members(files))),
                            "bin/decrypt and usr/bin/decrypt: one file in the root")

    def test_a_path_whose_directory_another_makes_a_file_is_refused(self):
        # opt/tool goes in opt, which a link makes lib/ld-musl-arm.so.1,
        # itself a file of the bundle.
        os.symlink("lib/ld-musl-arm.so.1", os.path.join(self.root, "opt"))
        files = {**BUNDLE, "opt/tool": (0o755, b"tool\n")}
        self.assert_refused(self.install(self.archive(bundle_members(files))),
                            "lib/ld-musl-arm.so.1: a file, where opt/tool needs a directory")

    def test_directory_made_by_another_meanwhile_keeps_its_mode(self):
        env = self.hook(f'[ "$1" = planned ] && mkdir -m 0700 "{self.root}/opt"\nexit 0\n')
        files = {**BUNDLE, "opt/tool": (0o755, b"tool\n")}
        result = self.install(self.archive(bundle_members(files)), env)
        self.assert_installed(result, files)
        self.assertEqual(oct(os.stat(os.path.join(self.root, "opt")).st_mode & 0o7777), "0o700")


class interrupted(hostile):
    """Every signal whose default ends the process is held between steps:
    part-way, the account is true and nothing is left half done; once the
    last file is in place, the install is complete and says so."""

    def test_every_terminating_signal_part_way(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                    signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM,
                    signal.SIGPROF, signal.SIGRTMIN + 1):
            with self.row(signal=sig):
                env = self.hook(f'[ "$1 $2" = "placed bin/decrypt" ] && kill -{int(sig)} $PPID\n'
                                "exit 0\n")
                result = self.install(env=env)
                self.assertEqual(result.returncode, 128 + sig, result.err)
                self.assertIn(f"already written: {os.path.realpath(self.root)}/bin/decrypt (new)\n",
                              result.err)
                self.assertFalse(os.path.exists(os.path.join(self.root, "sbin/resetcheck")))
                self.assertEqual(self.fresh_names_left(), [])

    def test_term_once_or_twice_at_each_step(self):
        names = sorted(RELEASE)
        for step in ("planned", f"placed {names[0]}", f"placed {names[-1]}"):
            for times in (1, 2):
                with self.row(step=step, times=times):
                    env = self.hook(f'[ "$*" = "{step}" ] || exit 0\n'
                                    + "kill -TERM $PPID\n" * times + "exit 0\n")
                    result = self.install(env=env)
                    if step.endswith(names[-1]):
                        self.assert_installed(result)
                        self.assertRegex(result.out,
                                         r"complete: .*\(SIGTERM came after the last file\)")
                    else:
                        self.assert_stopped(result, 128 + signal.SIGTERM)

    @unittest.skipIf(shutil.which("strace") is None, "no strace to send a signal mid-plan")
    def test_term_during_the_plan_leaves_a_leftover_where_it_was(self):
        # The SIGTERM comes while the plan checks the space (its first
        # fstatfs), before a stopped install's leftover is removed: the run
        # stops there, the leftover and all else as they were.
        leftover = os.path.join(self.root, "bin", ".install.0123456789ab")
        self.write("bin/.install.0123456789ab", b"half a decrypt")
        result = self.install(prefix=("strace", "-qq", "-f", "-o", "/dev/null", "-e",
                                      "trace=fstatfs", "-e",
                                      "inject=fstatfs:signal=SIGTERM:when=1"))
        self.assertEqual(result.returncode, 128 + signal.SIGTERM, result.err)
        self.assert_no_traceback(result)
        self.assertIn("nothing was written", result.err)
        self.assertEqual(read(leftover), b"half a decrypt")
        self.assertEqual(state(self.root), self.before)

    def test_a_rename_that_fails_is_not_counted_as_replaced(self):
        # The loader's final name becomes a directory with a file in it once
        # decrypt is in place: its rename fails.
        loader = os.path.join(self.root, "lib/ld-musl-arm.so.1")
        env = self.hook(f'[ "$1 $2" = "placed bin/decrypt" ] && mkdir "{loader}" && '
                        f'touch "{loader}/x"\nexit 0\n')
        result = self.install(env=env)
        self.assertEqual(result.returncode, 1, result.err)
        self.assertIn(f"already written: {os.path.realpath(self.root)}/bin/decrypt (new)\n", result.err)
        self.assertEqual(self.fresh_names_left(), [])


class failures_said_truly(installer):
    def test_messages_to_a_full_device_do_not_stop_the_install(self):
        with open("/dev/full", "wb") as full:
            result = self.install(self.archive(bundle_members()), stdout=full)
        self.assert_installed(result)

    def test_a_failed_write_names_the_final_name(self):
        def small_files():
            import resource
            resource.setrlimit(resource.RLIMIT_FSIZE, (4, 4))
        result = self.install(self.archive(bundle_members()), preexec_fn=small_files)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"{os.path.realpath(self.root)}/bin/decrypt: File too large", result.err)
        self.assertNotIn(".install.", result.err)
        self.assertIn("nothing was written", result.err)
        self.assertEqual(self.fresh_names_left(), [])

    @unittest.skipIf(shutil.which("strace") is None, "no strace to answer the syncs")
    def test_a_directory_that_cannot_be_synced_is_not_a_failure(self):
        # The second fsync is bin's, after decrypt's own: CIFS and 9p say
        # EINVAL for a directory, as decrypt takes it. A file's EINVAL is
        # its data lost.
        inject = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e"]
        result = self.install(self.archive(bundle_members()),
                              prefix=inject + ["inject=fsync:error=EINVAL:when=2"])
        self.assert_installed(result)
        self.again()
        result = self.install(self.archive(bundle_members()),
                              prefix=inject + ["inject=fsync:error=EINVAL:when=1"])
        self.assertEqual(result.returncode, 1, result.err)
        self.assertIn("Invalid argument", result.err)


class stopped_part_way(hostile):
    """A failure at any step: one line, the account true, the fresh name
    and the directories it made gone; the messages never decide it."""

    def test_failure_in_the_directories_it_made(self):
        # The first file fails (the file size limit) in the two directories
        # made for it: both go again.
        import resource
        bundle = self.release_stage({"aaa/bbb/big": (0o644, bytes(300000))})
        result = self.install(bundle, preexec_fn=lambda: resource.setrlimit(
            resource.RLIMIT_FSIZE, (200 << 10, 200 << 10)))
        self.assert_refused(result, "File too large")
        self.assert_no_traceback(result)

    def test_failure_outside_the_write_step(self):
        # The root changes under it after the first file, where a directory
        # is to be made.
        files = {**RELEASE, "opt/tool": (0o755, b"tool\n")}
        env = self.hook(f'[ "$1 $2" = "placed bin/decrypt" ] && echo "in the way" > '
                        f'"{self.root}/opt"\nexit 0\n')
        result = self.install(self.stage(files), env)
        self.assertIn("opt: Not a directory", result.err)
        self.assert_stopped(result, 1, files)

    def test_reader_gone(self):
        # Standard output and error both lead to a pipe nobody reads.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = self.install(stdout=write_end, stderr=write_end)
        finally:
            os.close(write_end)
        self.assert_installed(result)

    @unittest.skipIf(shutil.which("strace") is None, "no strace to fail a sync")
    def test_a_directorys_sync_that_fails(self):
        """The second sync of the run is the first directory's, after its
        file's rename: EINVAL (CIFS, 9p) is no failure, the file itself
        being synced; any other error is, and is said."""
        for error, status in (("EINVAL", 0), ("EIO", 1)):
            with self.row(error):
                result = self.install(prefix=("strace", "-qq", "-f", "-o", "/dev/null", "-e",
                                              "trace=fsync", "-e",
                                              f"inject=fsync:error={error}:when=2"))
                if status == 0:
                    self.assert_installed(result)
                else:
                    self.assertIn("Input/output error", result.err)
                    self.assert_stopped(result, status)

    @unittest.skipIf(shutil.which("strace") is None, "no strace to record the syncs")
    def test_syncs_in_order(self):
        # Every file synced after its last write and before its rename, and
        # its directory synced after the rename.
        files = {**RELEASE, "bin/small": (0o644, b"a small file\n")}
        record = self.path("syscalls")
        result = self.install(self.stage(files), prefix=(
            "strace", "-qq", "-f", "-y", "-e", "trace=write,fsync,rename,renameat,renameat2",
            "-o", record))
        self.assert_installed(result, files)
        with open(record) as f:
            calls = [line.split(None, 1)[1] for line in f if " " in line]
        renamed = []
        for i, call in enumerate(calls):
            m = re.match(r'renameat2?\((\d+)<([^>]*)>, "([^"]*)", \d+<[^>]*>, "([^"]*)"', call)
            if not m:
                continue
            fd, directory, fresh, name = m.groups()
            renamed.append(name)
            with self.subTest(name):
                before = [c for c in calls[:i] if c.startswith(("write(", "fsync("))
                          and f"<{directory}/{fresh}>" in c]
                self.assertTrue(before and before[-1].startswith("fsync("),
                                "not synced after its last write, before its rename")
                after = [c for c in calls[i + 1:] if c.startswith(("fsync(", "renameat"))]
                self.assertTrue(after and after[0].startswith(f"fsync({fd}<{directory}>"),
                                f"its directory {directory} not synced after the rename")
        self.assertEqual(sorted(renamed), sorted(os.path.basename(name) for name in files))


if __name__ == "__main__":
    unittest.main()
