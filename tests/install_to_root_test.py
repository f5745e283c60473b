#!/usr/bin/env python3
"""The installer (scripts/install-to-root.sh), run as a user runs it,
against roots and bundles made here: a bundle of small stand-in files, so
that no device build is needed. Each row makes a root and a bundle, runs
the installer with a deadline, and judges its status, its lines and what
the root holds afterwards; a refusal must leave the root exactly as it
was. The rows that need the release archive itself, tar and the device's
BusyBox are tests/target/check-bundle.sh's.

usage: tests/install_to_root_test.py [unittest's options]
"""
import io
import os
import shutil
import signal
import stat
import subprocess
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
INSTALLER = os.path.join(os.path.dirname(HERE), "scripts", "install-to-root.sh")
DEADLINE = 60

# What a musl bundle holds, in stand-in bytes.
BUNDLE = {
    "bin/decrypt": (0o755, b"decrypt\n"),
    "lib/ld-musl-arm.so.1": (0o755, b"the loader\n"),
    "sbin/resetcheck": (0o755, b"resetcheck\n"),
    "usr/share/doc/musl/copyright": (0o644, b"the licence\n"),
}


def member(name, data=b"", mode=0o644, kind=tarfile.REGTYPE, **fields):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.size = kind, mode, len(data) if kind == tarfile.REGTYPE else 0
    for field, value in fields.items():
        setattr(info, field, value)
    return info, data


def tar_bytes(members, format=tarfile.PAX_FORMAT):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=format) as archive:
        for info, data in members:
            archive.addfile(info, io.BytesIO(data) if info.isreg() else None)
    return buffer.getvalue()


def bundle_members(files=BUNDLE):
    return [member(name, data, mode) for name, (mode, data) in files.items()]


def state(top):
    """Every entry under top: its kind and mode, a file's bytes, a link's
    target."""
    seen = {}
    for directory, names, files in os.walk(top):
        for name in names + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            what = (oct(st.st_mode), st.st_uid, st.st_gid)
            if stat.S_ISLNK(st.st_mode):
                what += (os.readlink(path),)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what += (f.read(),)
            seen[os.path.relpath(path, top)] = what
    return seen


class installer(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="install-to-root-")
        self.root = os.path.join(self.scratch, "root")
        for directory in ("bin", "sbin", "lib", "usr/share"):
            os.makedirs(os.path.join(self.root, directory))

    def tearDown(self):
        for directory, names, _ in os.walk(self.scratch):
            for name in names:
                path = os.path.join(directory, name)
                if not os.path.islink(path):
                    os.chmod(path, 0o755)
        shutil.rmtree(self.scratch)

    def path(self, name):
        return os.path.join(self.scratch, name)

    def archive(self, members, name="bundle.tar.gz", compress=None):
        data = tar_bytes(members)
        import gzip
        data = (compress or gzip.compress)(data)
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def stage(self, files, name="stage"):
        top = self.path(name)
        for relative, (mode, data) in files.items():
            path = os.path.join(top, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)
        return top

    def hook(self, script):
        """A test hook (INSTALL_TO_ROOT_TEST_HOOK): a shell script run with
        `planned`, then `placed NAME` after each file."""
        path = self.path("hook")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(path, 0o755)
        return {"INSTALL_TO_ROOT_TEST_HOOK": path}

    def install(self, bundle, env=None, stdout=subprocess.PIPE, preexec_fn=None, prefix=()):
        self.before = state(self.root)
        command = [*prefix, self.root, bundle] if INSTALLER in prefix else [*prefix, INSTALLER,
                                                                             self.root, bundle]
        result = subprocess.run(command, stdout=stdout,
                                stderr=subprocess.PIPE, env={**os.environ, **(env or {})},
                                timeout=DEADLINE, preexec_fn=preexec_fn)
        result.err = result.stderr.decode("utf-8", "replace")
        return result

    def assert_installed(self, result, files=BUNDLE, at=lambda name: name):
        self.assertEqual(result.returncode, 0, result.err)
        for name, (mode, data) in files.items():
            path = os.path.join(self.root, at(name))
            st = os.lstat(path)
            self.assertTrue(stat.S_ISREG(st.st_mode), name)
            self.assertEqual(oct(st.st_mode & 0o7777), oct(0o755 if mode & 0o111 else 0o644), name)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, name)

    def assert_refused(self, result, line):
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(line, result.err)
        self.assertEqual(state(self.root), self.before, "the root changed")

    def fresh_names_left(self):
        return [name for name in state(self.root) if ".install." in name]


class archive_members(installer):
    """What an archive may hold: regular files, read whole."""

    def test_sparse_members_of_every_pax_version_are_refused(self):
        sparse = self.path("sparse")
        os.mkdir(sparse)
        with open(os.path.join(sparse, "data"), "wb") as f:
            f.write(b"x")
            f.seek(1 << 20)
            f.write(b"y")
        for version in ("0.0", "0.1", "1.0"):
            with self.subTest(version=version):
                archive = self.path(f"sparse-{version}.tar.gz")
                subprocess.run(["tar", "--format=pax", "--sparse", f"--sparse-version={version}",
                                "-czf", archive, "-C", sparse, "data"], check=True)
                self.assert_refused(self.install(archive), "data: a sparse file")

    def test_hard_link_member_is_refused(self):
        members = bundle_members() + [member("bin/again", kind=tarfile.LNKTYPE,
                                             linkname="bin/decrypt")]
        self.assert_refused(self.install(self.archive(members)), "bin/again: a hard link")

    def test_archive_ending_in_an_empty_member_is_whole(self):
        files = {**BUNDLE, "usr/share/zz-empty": (0o644, b"")}
        self.assert_installed(self.install(self.archive(bundle_members(files))), files)

    def test_components_up_to_255_bytes(self):
        longest = {**BUNDLE, "bin/" + "n" * 255: (0o644, b"long\n")}
        self.assert_installed(self.install(self.archive(bundle_members(longest))), longest)
        too_long = {**BUNDLE, "bin/" + "n" * 256: (0o644, b"long\n")}
        self.assert_refused(self.install(self.archive(bundle_members(too_long), "long.tar.gz")),
                            "a component longer than 255 bytes")

    def test_xz_and_bzip2_are_read_to_their_end(self):
        import bz2
        import lzma
        for name, compress in (("xz", lzma.compress), ("bz2", bz2.compress)):
            with self.subTest(compression=name):
                whole = self.archive(bundle_members(), f"bundle.tar.{name}", compress)
                self.assert_installed(self.install(whole))
                with open(whole, "ab") as f:
                    f.write(b"trailing bytes")
                self.assert_refused(self.install(whole), "a damaged archive")


def with_manifest(files, version="1.0.0", commit="c0ffee" * 6 + "c0ff"):
    """files with the manifest a bundle of this project carries."""
    import hashlib
    lines = [f"resetbutton {version} armv5te-musl commit {commit}"]
    for name, (_, data) in sorted(files.items()):
        role = "library" if name.startswith("lib/") else "file"
        lines.append(f"{hashlib.sha256(data).hexdigest()}  {role}  {name}")
    manifest = ("\n".join(lines) + "\n").encode()
    return {**files, "usr/share/doc/resetbutton/bundle.manifest": (0o644, manifest)}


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
                              prefix=(INSTALLER, "--replace-c-library"))
        self.assert_installed(result)

    def test_a_byte_identical_library_is_no_conflict(self):
        self.root_library("ld-musl-arm.so.1", BUNDLE["lib/ld-musl-arm.so.1"][1])
        self.assert_installed(self.install(self.archive(bundle_members(with_manifest(BUNDLE)))))

    def test_an_upgrade_over_this_projects_own_library(self):
        self.assert_installed(self.install(self.archive(bundle_members(with_manifest(BUNDLE)))))
        newer = {**BUNDLE, "lib/ld-musl-arm.so.1": (0o755, b"a newer loader\n")}
        result = self.install(self.archive(bundle_members(with_manifest(newer, "1.0.1")),
                                           "newer.tar.gz"))
        self.assert_installed(result, newer)


class said_of_each_file(installer):
    def test_the_bundle_and_each_file_new_or_replaced(self):
        with open(os.path.join(self.root, "bin/decrypt"), "wb") as f:
            f.write(b"an older decrypt\n")
        result = self.install(self.archive(bundle_members(with_manifest(BUNDLE))))
        self.assert_installed(result)
        out = result.stdout.decode()
        root = os.path.realpath(self.root)
        self.assertTrue(out.startswith(f"install-to-root.sh: resetbutton 1.0.0 (armv5te-musl, "
                                       f"commit c0ffeec0ffee) into {root}\n"), out)
        self.assertIn(f"  replaced {root}/bin/decrypt\n", out)
        self.assertIn(f"  new {root}/sbin/resetcheck\n", out)


class stage_modes(installer):
    def test_owner_only_modes_become_the_plain_ones(self):
        files = {**BUNDLE, "bin/decrypt": (0o700, b"decrypt\n"),
                 "usr/share/doc/musl/copyright": (0o600, b"the licence\n")}
        self.assert_installed(self.install(self.stage(files)), files)


class one_plan(installer):
    """Every path is resolved before anything is written; names are
    compared as the places they reach, not as text."""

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


class interrupted(installer):
    """Every signal whose default ends the process is held like INT, TERM
    and HUP: part-way, the account is true and nothing is left half done."""

    def test_every_terminating_signal_part_way(self):
        for sig in (signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM,
                    signal.SIGVTALRM, signal.SIGPROF, signal.SIGRTMIN + 1):
            with self.subTest(signal=sig):
                self.tearDown()
                self.setUp()
                env = self.hook(f'[ "$1 $2" = "placed bin/decrypt" ] && kill -{int(sig)} $PPID\n'
                                "exit 0\n")
                result = self.install(self.archive(bundle_members()), env)
                self.assertEqual(result.returncode, 128 + sig, result.err)
                self.assertIn(f"already replaced: {os.path.realpath(self.root)}/bin/decrypt\n",
                              result.err)
                self.assertFalse(os.path.exists(os.path.join(self.root, "sbin/resetcheck")))
                self.assertEqual(self.fresh_names_left(), [])

    def test_a_rename_that_fails_is_not_counted_as_replaced(self):
        # The loader's final name becomes a directory with a file in it once
        # decrypt is in place: its rename fails.
        loader = os.path.join(self.root, "lib/ld-musl-arm.so.1")
        env = self.hook(f'[ "$1 $2" = "placed bin/decrypt" ] && mkdir "{loader}" && '
                        f'touch "{loader}/x"\nexit 0\n')
        result = self.install(self.archive(bundle_members()), env)
        self.assertEqual(result.returncode, 1, result.err)
        self.assertIn(f"already replaced: {os.path.realpath(self.root)}/bin/decrypt\n", result.err)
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
        self.assertIn("nothing was replaced", result.err)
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
        self.tearDown()
        self.setUp()
        result = self.install(self.archive(bundle_members()),
                              prefix=inject + ["inject=fsync:error=EINVAL:when=1"])
        self.assertEqual(result.returncode, 1, result.err)
        self.assertIn("Invalid argument", result.err)


if __name__ == "__main__":
    unittest.main()
