"""The root as the device sees it: its own C library, its links, what stands
in the way, and this machine's own directories refused."""
import os
import shutil
import subprocess
import tempfile
import unittest

from support import (BUNDLE, DEADLINE, INSTALLER, RELEASE, bundle_members, hostile, installer,
                     read, with_manifest)


class c_library_of_the_root(installer):
    """A C library the root has is the device's, which its other programs
    are built against: never replaced unless it is this project's own."""

    def root_library(self, name, data=b"the device's own library\n", link=None):
        path = os.path.join(self.root, "lib", name)
        if link:
            os.symlink(link, path)
        else:
            with open(path, "wb") as f:
                f.write(data)

    def test_a_musl_loader_of_the_root_is_refused(self):
        self.root_library("ld-musl-arm.so.1")
        result = self.install(self.archive(bundle_members(with_manifest(BUNDLE))))
        self.assert_refused(result, "lib/ld-musl-arm.so.1: the root's own C library")
        first = result.err.splitlines()[0]
        self.assertIn("--component programs", first)
        self.assertIn("--replace-c-library", first)

    def test_a_uclibc_of_the_root_by_its_link_is_refused(self):
        files = {"bin/decrypt": (0o755, b"decrypt\n"), "lib/ld-uClibc.so.1": (0o755, b"ld\n"),
                 "lib/libc.so.0": (0o755, b"libc\n")}
        self.root_library("libuClibc-1.0.35.so")
        self.root_library("libc.so.0", link="libuClibc-1.0.35.so")
        self.assert_refused(self.install(self.archive(bundle_members(with_manifest(files)))),
                            "lib/libc.so.0: the root's own C library")

    def test_replaced_when_asked(self):
        self.root_library("ld-musl-arm.so.1")
        result = self.install(self.archive(bundle_members(with_manifest(BUNDLE))),
                              options=("--replace-c-library",))
        self.assert_installed(result)

    def test_replaced_when_asked_with_no_name_left_on_the_old_file(self):
        """The root's loader by two names, both links to its versioned
        file: replacing one, the other is pointed at the new one too, or a
        program that names it would load the old loader with the new C
        library."""
        files = {"bin/decrypt": (0o755, b"decrypt\n"), "lib/ld-uClibc.so.1": (0o755, b"ld\n"),
                 "lib/libc.so.0": (0o755, b"libc\n")}
        self.root_library("ld-uClibc-1.0.30.so", b"the old loader\n")
        self.root_library("ld-uClibc.so.1", link="ld-uClibc-1.0.30.so")
        self.root_library("ld-uClibc.so.0", link="/lib/ld-uClibc-1.0.30.so")
        bundle = self.archive(bundle_members(with_manifest(files)))
        root = os.path.realpath(self.root)
        dry = self.install(bundle, options=("--dry-run", "--replace-c-library"))
        self.assertIn(f"  would point {root}/lib/ld-uClibc.so.0 at ld-uClibc.so.1\n", dry.out)
        # The old loader stays, and is said: the device's own, whose owner
        # may want its room back.
        self.assertIn(f"  would leave {root}/lib/ld-uClibc-1.0.30.so: the root's own C library, "
                      "which no name in its directory would lead to\n", dry.out)
        result = self.install(bundle, options=("--replace-c-library",))
        self.assertEqual(result.returncode, 0, result.err)
        self.assertIn(f"  pointed {root}/lib/ld-uClibc.so.0 at ld-uClibc.so.1\n", result.out)
        self.assertIn(f"  left {root}/lib/ld-uClibc-1.0.30.so: the root's own C library, which no "
                      "name in its directory leads to now\n", result.out)
        self.assertEqual(read(os.path.join(self.root, "lib/ld-uClibc-1.0.30.so")), b"the old loader\n")
        self.assertEqual(os.readlink(os.path.join(self.root, "lib/ld-uClibc.so.0")),
                         "ld-uClibc.so.1")
        self.assertEqual(read(os.path.join(self.root, "lib/ld-uClibc.so.1")), b"ld\n")

    def test_two_of_its_names_linked_to_one_file_are_both_the_bundles(self):
        # The root's loader and C library one file under two names (as
        # musl has them): each name the bundle writes is its own file, not
        # pointed at the other's.
        files = {"bin/decrypt": (0o755, b"decrypt\n"), "lib/ld-uClibc.so.1": (0o755, b"ld\n"),
                 "lib/libc.so.0": (0o755, b"libc\n")}
        self.root_library("uClibc-all.so", b"the root's one file\n")
        self.root_library("ld-uClibc.so.1", link="uClibc-all.so")
        self.root_library("libc.so.0", link="uClibc-all.so")
        result = self.install(self.archive(bundle_members(with_manifest(files))),
                              options=("--replace-c-library",))
        self.assertEqual(result.returncode, 0, result.err)
        for name in ("lib/ld-uClibc.so.1", "lib/libc.so.0"):
            self.assertFalse(os.path.islink(os.path.join(self.root, name)), name)
            self.assertEqual(read(os.path.join(self.root, name)), files[name][1], name)
        self.assertNotIn("pointed", result.out)

    def test_a_byte_identical_library_is_no_conflict(self):
        self.root_library("ld-musl-arm.so.1", BUNDLE["lib/ld-musl-arm.so.1"][1])
        self.assert_installed(self.install(self.archive(bundle_members(with_manifest(BUNDLE)))))

    def test_a_library_whose_bytes_are_not_the_recorded_ones_is_the_roots(self):
        # An earlier bundle recorded the loader; the root's is another now.
        self.assert_installed(self.install(self.archive(bundle_members(with_manifest(BUNDLE)))))
        self.root_library("ld-musl-arm.so.1", b"the device's own loader since\n")
        newer = {**BUNDLE, "lib/ld-musl-arm.so.1": (0o755, b"a newer loader\n")}
        self.assert_refused(self.install(self.archive(bundle_members(with_manifest(newer, "1.0.1")),
                                                      "newer.tar.gz")),
                            "lib/ld-musl-arm.so.1: the root's own C library")

    def test_an_upgrade_over_this_projects_own_library(self):
        self.assert_installed(self.install(self.archive(bundle_members(with_manifest(BUNDLE)))))
        newer = {**BUNDLE, "lib/ld-musl-arm.so.1": (0o755, b"a newer loader\n")}
        result = self.install(self.archive(bundle_members(with_manifest(newer, "1.0.1")),
                                           "newer.tar.gz"))
        self.assert_installed(result, newer)


class paths_through_the_roots_links(hostile):
    """Every path is resolved inside the root as the device resolves it:
    a link at a file's name is replaced, never followed; an absolute link
    starts from the root; `..` stops there."""

    # (row, what the root holds instead: name -> link target, or None for
    # a directory; where the bundle's file lands, or the line refusing it)
    ROWS = (
        ("link to a directory at a file's name", {"bin/decrypt": "{outside}/elsewhere"},
         "bin/decrypt", None),
        ("link to an outside file at a file's name", {"bin/decrypt": "{outside}/secret"},
         "bin/decrypt", None),
        ("partial name placed beforehand", {"bin/.decrypt.partial": "{outside}/secret"},
         "bin/decrypt", None),
        ("newline in a link target", {"lib": "lib2\n{outside}"},
         "lib2\n{outside}/ld-musl-arm.so.1", None),
        ("dot-dot link at the top", {"lib": "../usr/lib"}, "usr/lib/ld-musl-arm.so.1", None),
        ("absolute link below the top", {"usr/share": "/data/share"},
         "data/share/doc/musl/copyright", None),
        ("dot-dot one level below the top",
         {"realbin": None, "usr/bin": "../realbin", "bin": "usr/bin"}, "realbin/decrypt", None),
        ("chain of five links",
         {"l4": "usr/bin", "l3": "l4", "l2": "l3", "l1": "l2", "bin": "l1"},
         "usr/bin/decrypt", None),
        ("chain of 40 links, as many as Linux follows",
         {**{f"l{i}": f"l{i + 1}" for i in range(1, 39)}, "l39": "usr/bin", "bin": "l1"},
         "usr/bin/decrypt", None),
        ("chain of 41 links",
         {**{f"l{i}": f"l{i + 1}" for i in range(1, 40)}, "l40": "usr/bin", "bin": "l1"},
         None, "too many links"),
        ("link that loops", {"sbin": "/sbin"}, None, "too many links"),
        ("dot-dot through a missing directory", {"bin": "gone/../../escape"}, None,
         "missing, and the path goes on through '..'"),
    )

    def put(self, name, target):
        path = os.path.join(self.root, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)
        if target is None:
            os.mkdir(path)
        else:
            os.symlink(target.format(outside=self.outside), path)

    def test_links_of_the_root(self):
        for row, links, lands, refused in self.ROWS:
            with self.row(row):
                for name, target in links.items():
                    self.put(name, target)
                result = self.install()
                if refused:
                    self.assert_refused(result, refused)
                    continue
                name = next(name for name in RELEASE if lands.endswith(os.path.basename(name)))
                self.assert_installed(result, {name: RELEASE[name]},
                                      at=lambda _: lands.format(outside=self.outside))

    def test_newline_in_the_roots_path(self):
        odd = self.path("root with a\nnewline")
        os.rename(self.root, odd)
        os.symlink(odd, self.root)
        self.assert_installed(self.install())

    def test_directory_swapped_for_a_link_after_the_check(self):
        env = self.hook(f'[ "$1" = planned ] || exit 0\n'
                        f'mv "{self.root}/bin" "{self.root}/bin.moved" && '
                        f'ln -s "{self.outside}" "{self.root}/bin"\n')
        self.assert_installed(self.install(env=env), {"bin/decrypt": RELEASE["bin/decrypt"]},
                              at=lambda _: "bin.moved/decrypt")


class the_root_in_the_way(hostile):
    """What the root holds where the bundle needs something else, and a root
    that cannot take the bundle: refused, or stopped with a true account."""

    def test_a_stopped_installs_leftovers_are_removed_and_said(self):
        """A SIGKILL or a power cut part-way leaves a fresh name behind; the
        next run, which repairs the install, removes those of its own
        pattern in the directories it writes, and says so. A name like it
        that is not of the pattern is not its own, and stays."""
        leftover = os.path.join(self.root, "bin", ".install.0123456789ab")
        other = os.path.join(self.root, "bin", ".install.not-ours")
        self.write("bin/.install.0123456789ab", b"half a decrypt")
        self.write("bin/.install.not-ours", b"someone's")
        # Of its pattern but longer, or not a file: not its own either.
        self.write("bin/.install.0123456789abc", b"someone else's")
        os.symlink("decrypt", os.path.join(self.root, "bin", ".install.0123456789ac"))
        shown = f"a leftover of a stopped install: {os.path.realpath(leftover)}\n"
        dry = self.install(options=("--dry-run",))
        self.assertEqual(dry.returncode, 0, dry.err)
        self.assertIn(f"  would remove {shown}", dry.out)
        self.assertTrue(os.path.exists(leftover), "the dry run removed it")
        result = self.install()
        self.assert_installed(result)
        self.assertIn(f"  removed {shown}", result.out)
        self.assertFalse(os.path.exists(leftover))
        self.assertEqual(read(other), b"someone's")
        self.assertEqual(read(os.path.join(self.root, "bin", ".install.0123456789abc")),
                         b"someone else's")
        self.assertTrue(os.path.islink(os.path.join(self.root, "bin", ".install.0123456789ac")))

    def test_a_directory_the_user_cannot_write_is_found_before_the_first_write(self):
        bundle = self.archive(bundle_members(with_manifest(BUNDLE)))
        as_user = self.as_a_user(bundle)
        os.chmod(os.path.join(self.root, "usr/share"), 0o555)
        self.assert_refused(self.install(bundle, **as_user), "usr/share: Permission denied")

    def test_a_drop_box_the_user_cannot_read_is_named_whole(self):
        # Written to, never read (0733): the walk cannot hold it, and says
        # which directory of the root, before the first write.
        bundle = self.archive(bundle_members(with_manifest(BUNDLE)))
        as_user = self.as_a_user(bundle)
        documents = os.path.join(self.root, "usr/share/doc")
        os.makedirs(documents, exist_ok=True)
        os.chown(documents, 0, 0)
        os.chmod(documents, 0o733)
        self.assert_refused(self.install(bundle, **as_user),
                            f"{os.path.realpath(self.root)}/usr/share/doc: Permission denied")

    def test_file_in_the_way_of_a_directory(self):
        # bin must be made first, and nothing may be, directories included.
        shutil.rmtree(os.path.join(self.root, "bin"))
        shutil.rmtree(os.path.join(self.root, "sbin"))
        self.write("sbin", b"a file\n")
        self.assert_refused(self.install(), "in the way of a directory")

    def test_directory_at_a_files_name(self):
        os.mkdir(os.path.join(self.root, "bin/decrypt"))
        self.assert_refused(self.install(), "is a directory, where bin/decrypt goes")

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small or read-only root needs root")
    def test_full_root(self):
        """Found before the first write, so the dry run says what the real
        run does: a decrypt that fits, then a loader that does not, would
        leave a new decrypt without its loader."""
        size = sum(len(data) for _, data in RELEASE.values()) // 2
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "full", self.root],
                       check=True)
        try:
            for directory in ("bin", "sbin", "lib", "usr/share"):
                os.makedirs(os.path.join(self.root, directory))
            for options in (("--dry-run",), ()):
                with self.subTest(options):
                    self.assert_refused(self.install(options=options),
                                        "No space left on device")
        finally:
            subprocess.run(["umount", self.root], check=True)

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small or read-only root needs root")
    def test_room_counted_in_whole_blocks(self):
        # Each file takes whole blocks, however few its bytes: twenty small
        # files (their bytes a few hundred) do not fit in sixteen blocks.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "blocks", self.root],
                       check=True)
        try:
            for directory in ("bin", "sbin", "lib", "usr/share/tiny"):
                os.makedirs(os.path.join(self.root, directory))
            tiny = self.stage({f"usr/share/tiny/{n:02}": (0o644, b"a few bytes\n")
                               for n in range(20)})
            for options in (("--dry-run",), ()):
                with self.subTest(options):
                    self.assert_refused(self.install(tiny, options=options),
                                        "No space left on device")
        finally:
            subprocess.run(["umount", self.root], check=True)

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small or read-only root needs root")
    def test_root_without_the_inodes_it_takes(self):
        # Room for the bytes, not for the files: each file and directory
        # made takes an inode, found free before the first write.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,nr_inodes=8", "few", self.root],
                       check=True)
        try:
            for directory in ("bin", "sbin", "lib", "usr/share"):
                os.makedirs(os.path.join(self.root, directory))
            self.assert_refused(self.install(), "inodes to take")
        finally:
            subprocess.run(["umount", self.root], check=True)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mkfs.ext4", path="/usr/sbin:/sbin"),
                         "an ext4 root of its own needs root and mkfs.ext4")
    def test_blocks_kept_for_root_are_not_a_users(self):
        # An ext4 filled up to the blocks it keeps for root (mkfs -m 50):
        # room for root's install, none for a user's, who is refused before
        # the first write rather than stopped by the file system part-way.
        image = self.path("reserved.img")
        subprocess.run([shutil.which("mkfs.ext4", path="/usr/sbin:/sbin"), "-q", "-F", "-m", "50",
                        image, "2M"], check=True)
        subprocess.run(["mount", "-o", "loop", image, self.root], check=True)
        try:
            for directory in ("bin", "sbin", "lib", "usr/share"):
                os.makedirs(os.path.join(self.root, directory))
            vfs = os.statvfs(self.root)
            with open(os.path.join(self.root, "filler"), "wb") as f:
                f.write(bytes(max(0, (vfs.f_bavail - 32) * vfs.f_frsize)))
            vfs = os.statvfs(self.root)
            self.assertLess(vfs.f_bavail * vfs.f_frsize, 64 << 10, "the user's room")
            bundle = self.release_stage()
            self.assert_refused(self.install(bundle, **self.as_a_user(bundle)), "KiB free")
            subprocess.run(["chown", "-R", "0:0", self.root], check=True)
            self.assert_installed(self.install(bundle))
        finally:
            subprocess.run(["umount", self.root], check=True)

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small or read-only root needs root")
    def test_read_only_root(self):
        subprocess.run(["mount", "--bind", self.root, self.root], check=True)
        try:
            subprocess.run(["mount", "-o", "remount,ro,bind", self.root], check=True)
            self.assert_refused(self.install(), "Read-only file system")
        finally:
            subprocess.run(["umount", self.root], check=True)


@unittest.skipUnless(os.geteuid() == 0, "a private mount namespace with an overlay needs root")
class this_machines_own_directories(installer):
    """This machine's /, /usr and /usr/local, however they are spelt, are
    refused before anything is written. Each row runs in a private mount
    namespace whose /usr (and whichever of /bin, /sbin and /lib is not a
    link into it) is an overlay, so that a fault lands in the overlay and
    never on this machine."""

    # Where each spelling leads: a path, or a name in the scratch directory
    # made as a link or a bind mount.
    ROWS = [("/", "/"), ("//", "/"), ("/usr", "/usr"), ("//usr/", "/usr"),
            ("/usr/local", "/usr/local"), ("/usr/./local/", "/usr/local"),
            ("/tmp/../usr", "/usr"), ("/proc/self/root", "/"),
            ("/proc/self/root/usr", "/usr"), ("link-to-root", "/"), ("link-to-usr", "/usr"),
            ("usr-bound", "/usr")]

    def run_overlaid(self, command):
        """command's result, and every entry it wrote into the overlays."""
        overlaid = ["/usr"] + [d for d in ("/bin", "/sbin", "/lib")
                               if not os.path.islink(d) and os.path.isdir(d)]
        mounts, uppers = [], []
        for directory in overlaid:
            upper, work = tempfile.mkdtemp(dir=self.scratch), tempfile.mkdtemp(dir=self.scratch)
            uppers.append(upper)
            mounts.append(f"mount -t overlay overlay -o lowerdir={directory},upperdir={upper},"
                          f"workdir={work} {directory}")
        bound = self.path("usr-bound")
        os.makedirs(bound, exist_ok=True)
        script = " && ".join(mounts + [f"mount --bind /usr '{bound}'", 'exec "$@"'])
        result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                 script, "-", *command], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=DEADLINE)
        written = [os.path.join(directory, name)
                   for upper in uppers for directory, names, files in os.walk(upper)
                   for name in names + files]
        return result, written

    def test_refused_however_spelt(self):
        os.symlink("/", self.path("link-to-root"))
        os.symlink("/usr", self.path("link-to-usr"))
        # The programs alone: a C library this machine has of its own name
        # would be kept by the C library rule, and hide the fault.
        bundle = self.archive(bundle_members({name: BUNDLE[name]
                                              for name in ("bin/decrypt", "sbin/resetcheck")}))
        for spelling, own in self.ROWS:
            with self.subTest(spelling):
                root = spelling if spelling.startswith("/") else self.path(spelling)
                result, written = self.run_overlaid([INSTALLER, root, bundle])
                err = result.stderr.decode("utf-8", "replace")
                self.assertEqual(written, [], "written into this machine's directories")
                self.assertEqual(result.returncode, 1, err)
                self.assertIn(f"is this machine's own {own}, not a device's root", err)
                self.assertEqual(err.count("\n"), 1, err)


if __name__ == "__main__":
    unittest.main()
