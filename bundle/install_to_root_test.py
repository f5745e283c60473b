#!/usr/bin/env python3
"""The installer (bundle/install-to-root.sh), run as a user runs it,
against roots and bundles made here: a bundle of small stand-in files, so
that no device build is needed. Each row makes a root and a bundle, runs
the installer with a deadline, and judges its status, its lines and what
the root holds afterwards; a refusal must leave the root exactly as it
was. The rows that need the release archive itself, tar and the device's
BusyBox are tests/target/check-bundle.sh's.

usage: bundle/install_to_root_test.py [unittest's options]
"""
import contextlib
import io
import os
import re
import shutil
import signal
import stat
import subprocess
import struct
import tarfile
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
INSTALLER = os.path.join(HERE, "install-to-root.sh")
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

    def again(self):
        """A fresh scratch and root (and, for the hostile rows, release)."""
        self.tearDown()
        self.setUp()

    @contextlib.contextmanager
    def row(self, *args, **kwargs):
        """One row of a table, as a subtest with a scratch and root of its
        own, so that no row sees what another left."""
        with self.subTest(*args, **kwargs):
            self.again()
            yield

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

    def install(self, bundle, env=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                preexec_fn=None, prefix=(), options=(), installer=INSTALLER):
        """Runs the installer (under the commands of prefix, a tracer or
        another user) and keeps the root as it was before, for
        assert_refused."""
        self.before = state(self.root)
        command = [*prefix, installer, *options, self.root, bundle]
        result = subprocess.run(command, stdout=stdout,
                                stderr=stderr, env={**os.environ, **(env or {})},
                                timeout=DEADLINE, preexec_fn=preexec_fn)
        result.err = (result.stderr or b"").decode("utf-8", "replace")
        result.out = (result.stdout or b"").decode("utf-8", "replace")
        return result

    def as_a_user(self, *tops):
        """install()'s arguments that run the installer as a user who owns
        the root and tops, from a copy of it that user can reach: root
        reads and writes every directory, whatever its mode."""
        if os.geteuid() != 0:
            return {}
        scripts = self.path("scripts")
        shutil.copytree(os.path.dirname(INSTALLER), scripts)
        os.chmod(self.scratch, 0o755)
        for top in (self.root, scripts, *tops):
            subprocess.run(["chown", "-R", "65534:65534", top], check=True)
        return {"prefix": ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"),
                "installer": os.path.join(scripts, os.path.basename(INSTALLER))}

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


def pseudo_random(size, seed):
    import random
    return random.Random(seed).randbytes(size)


# A bundle with the proportions of a release: a loader larger than the
# other files, so that a small root fills part-way, and bytes that do not
# compress, so that a flipped byte of the archive lands in data.
RELEASE = {
    "bin/decrypt": (0o755, pseudo_random(8 << 10, 1)),
    "lib/ld-musl-arm.so.1": (0o755, pseudo_random(64 << 10, 2)),
    "sbin/resetcheck": (0o755, pseudo_random(32 << 10, 3)),
    "usr/share/doc/musl/copyright": (0o644, b"the licence\n"),
}


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


class hostile(installer):
    """A root or a bundle made to mislead the installer. The root is laid
    out as a device's: real directories with modes (and, as root, owners)
    of their own, a shell and a C library. `outside` stands for everything
    beyond the root: every run must leave it byte for byte as it was."""

    def setUp(self):
        super().setUp()
        for directory in ("usr/bin", "usr/sbin", "usr/lib"):
            os.makedirs(os.path.join(self.root, directory))
        self.write("usr/bin/sh", b"the shell\n")
        self.write("usr/lib/libc.so.device", b"the C library\n")
        for directory, mode in (("bin", 0o751), ("usr/bin", 0o751), ("lib", 0o775),
                                ("usr/lib", 0o775)):
            os.chmod(os.path.join(self.root, directory), mode)
        if os.geteuid() == 0:
            os.chown(os.path.join(self.root, "bin"), 12, 34)
            os.chown(os.path.join(self.root, "usr/bin"), 12, 34)
        self.outside = self.path("outside")
        os.makedirs(os.path.join(self.outside, "elsewhere"))
        with open(os.path.join(self.outside, "secret"), "wb") as f:
            f.write(b"not the device\n")
        self.release = self.archive(bundle_members(RELEASE), "release.tar.gz")

    def write(self, name, data):
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(data)

    def install(self, bundle=None, env=None, **options):
        outside = state(self.outside)
        result = super().install(bundle or self.release, env, **options)
        self.assertEqual(state(self.outside), outside, "outside the root changed")
        return result

    def assert_installed(self, result, files=RELEASE, at=lambda name: name):
        super().assert_installed(result, files, at)

    def assert_no_traceback(self, result):
        self.assertNotIn("Traceback", result.err)

    def assert_account_is_true(self, result, files=RELEASE):
        """The files it says were written are exactly those of the bundle
        now in the root, each said new when it was not there before."""
        root = os.path.realpath(self.root)
        there = sorted(f"{root}/{name}" for name, (_, data) in files.items()
                       if read(os.path.join(root, name)) == data)
        if "nothing was written" in result.err:
            self.assertEqual(there, [], "said nothing was written")
            return
        said = re.search(r"^install-to-root\.sh: already written: (.*)$", result.err, re.M)
        self.assertIsNotNone(said, f"no account: {result.err}")
        written = dict(re.fullmatch(r"(.*) \((new|replaced)\)", item).groups()
                       for item in said.group(1).split(", "))
        self.assertEqual(sorted(written), there)
        for path, how in written.items():
            before = path[len(root) + 1:] in self.before
            self.assertEqual(how, "replaced" if before else "new", path)

    def assert_stopped(self, result, status, files=RELEASE):
        self.assertEqual(result.returncode, status, result.err)
        self.assert_account_is_true(result, files)
        self.assert_no_traceback(result)
        self.assertEqual(self.fresh_names_left(), [])

    def release_stage(self, extra=None):
        """A stage of the release, with extra files."""
        return self.stage({**RELEASE, **(extra or {})})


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
        tar = tar_bytes(bundle_members())
        half = len(tar) // 2
        xz, bz = lzma.compress, bz2.compress
        # (name, the file's bytes, whether it is whole): each stream to its
        # last byte, and for xz the stream padding its format allows (null
        # bytes, a multiple of four, after any stream) and no other.
        rows = [
            ("xz", xz(tar), True),
            ("xz in two streams", xz(tar[:half]) + xz(tar[half:]), True),
            ("xz padded at its end", xz(tar) + bytes(8), True),
            ("xz padded between its streams", xz(tar[:half]) + bytes(4) + xz(tar[half:]), True),
            ("xz padded by three bytes", xz(tar) + bytes(3), False),
            ("xz with bytes after it", xz(tar) + b"trailing bytes", False),
            ("xz cut by its last byte", xz(tar)[:-1], False),
            ("bzip2", bz(tar), True),
            ("bzip2 in two streams", bz(tar[:half]) + bz(tar[half:]), True),
            ("bzip2 padded", bz(tar) + bytes(4), False),
            ("bzip2 with bytes after it", bz(tar) + b"trailing bytes", False),
            ("bzip2 cut by its last byte", bz(tar)[:-1], False),
        ]
        for name, data, whole in rows:
            with self.row(name):
                bundle = self.archive([], "bundle.tar.x", compress=lambda _, data=data: data)
                if whole:
                    self.assert_installed(self.install(bundle))
                else:
                    self.assert_refused(self.install(bundle), "a damaged archive")

    def test_a_tar_with_one_end_block_is_cut_short(self):
        tar = tar_bytes(bundle_members())
        archive = tarfile.open(fileobj=io.BytesIO(tar))
        archive.getmembers()
        one_block = tar[:archive.offset + tarfile.BLOCKSIZE]
        bundle = self.archive([], compress=lambda _: one_block)
        self.assert_refused(self.install(bundle), "no end-of-archive blocks")

    def test_a_sparse_header_of_a_later_version_is_refused(self):
        info, data = member("bin/decrypt", b"decrypt\n", 0o755)
        info.pax_headers = {"GNU.sparse.major": "2", "GNU.sparse.minor": "0",
                            "GNU.sparse.name": "bin/decrypt", "GNU.sparse.realsize": "8"}
        bundle = self.archive([(info, data)] + bundle_members()[1:])
        self.assert_refused(self.install(bundle), "a sparse file")


def with_manifest(files, version="1.0.0", commit="c0ffee" * 6 + "c0ff", date=None,
                  manifest_name="bundle.manifest"):
    """files with the manifest a bundle of this project carries."""
    import hashlib
    lines = [f"resetbutton {version} armv5te-musl commit {commit}"]
    if date is not None:
        lines.append(f"date {date}")
    for name, (_, data) in sorted(files.items()):
        role = "library" if name.startswith("lib/") else "file"
        lines.append(f"{hashlib.sha256(data).hexdigest()}  {role}  {name}")
    manifest = ("\n".join(lines) + "\n").encode()
    return {**files, f"usr/share/doc/resetbutton/{manifest_name}": (0o644, manifest)}


class upgrades(installer):
    """A bundle over an earlier one, as a package manager upgrades: what the
    earlier bundle installed and this one has not is removed and said,
    unless the root changed it since, or it is a C library the root's own
    programs load (kept, said and still listed); and a file the root
    changed or deleted since its install is said so, not taken for an
    upgrade."""

    UCLIBC = {
        "bin/decrypt": (0o755, b"decrypt for uClibc-ng\n"),
        "lib/ld-uClibc.so.1": (0o755, b"uClibc-ng's loader\n"),
        "lib/libc.so.0": (0o755, b"uClibc-ng\n"),
        "sbin/resetcheck": (0o755, b"resetcheck\n"),
        "usr/share/doc/uclibc/COPYING.LIB": (0o644, b"uClibc-ng's licence\n"),
    }

    def installed(self, files):
        result = self.install(self.archive(bundle_members(with_manifest(files)), "first.tar.gz"))
        self.assertEqual(result.returncode, 0, result.err)

    def upgrade(self, files):
        result = self.install(self.archive(bundle_members(with_manifest(files)), "next.tar.gz"))
        self.assertEqual(result.returncode, 0, result.err)
        return result

    def shown_root(self):
        return os.path.realpath(self.root)

    def manifest(self):
        return read(os.path.join(self.root, "usr/share/doc/resetbutton/bundle.manifest")).decode()

    def test_what_the_earlier_bundle_had_and_this_one_has_not(self):
        moved = {("usr/bin/decrypt" if name == "bin/decrypt" else name): what
                 for name, what in BUNDLE.items()}
        with self.row("decrypt moved from bin to usr/bin"):
            os.makedirs(os.path.join(self.root, "usr/bin"))
            self.installed(BUNDLE)
            result = self.upgrade(moved)
            self.assertIn(f"  removed {self.shown_root()}/bin/decrypt\n", result.out)
            self.assertFalse(os.path.exists(os.path.join(self.root, "bin/decrypt")))
            self.assertEqual(read(os.path.join(self.root, "usr/bin/decrypt")), b"decrypt\n")
            self.assertNotIn("  bin/decrypt\n", self.manifest())
            self.assertIn(", 1 removed", result.out)
        with self.row("a uClibc-ng bundle, then a musl one"):
            self.installed(self.UCLIBC)
            result = self.upgrade(BUNDLE)
            for name in ("lib/ld-uClibc.so.1", "lib/libc.so.0",
                         "usr/share/doc/uclibc/COPYING.LIB"):
                self.assertIn(f"  removed {self.shown_root()}/{name}\n", result.out)
                self.assertFalse(os.path.exists(os.path.join(self.root, name)), name)
        with self.row("a uClibc-ng bundle whose library the root's shell loads, then musl"):
            self.installed(self.UCLIBC)
            with open(os.path.join(self.root, "bin/sh"), "wb") as f:
                f.write(elf("/lib/ld-uClibc.so.1", ["libc.so.0"], ["open"]))
            result = self.upgrade(BUNDLE)
            for name in ("lib/ld-uClibc.so.1", "lib/libc.so.0"):
                self.assertIn(f"  kept {self.shown_root()}/{name}: no longer in the bundle, and loaded by the "
                              "root's own programs\n", result.out)
                self.assertTrue(os.path.exists(os.path.join(self.root, name)), name)
                self.assertIn(f"  library  {name}\n", self.manifest())
            self.assertFalse(os.path.exists(
                os.path.join(self.root, "usr/share/doc/uclibc/COPYING.LIB")))
        with self.row("a file no longer in the bundle, changed on the root"):
            os.makedirs(os.path.join(self.root, "usr/bin"))
            self.installed(BUNDLE)
            with open(os.path.join(self.root, "bin/decrypt"), "ab") as f:
                f.write(b"patched\n")
            result = self.upgrade(moved)
            self.assertIn(f"  kept {self.shown_root()}/bin/decrypt: no longer in the bundle, and changed on "
                          "the root since its install\n", result.out)
            self.assertEqual(read(os.path.join(self.root, "bin/decrypt")), b"decrypt\npatched\n")

    def test_changes_on_the_root_since_the_install_are_said(self):
        self.installed(BUNDLE)
        with open(os.path.join(self.root, "bin/decrypt"), "ab") as f:
            f.write(b"patched\n")
        with open(os.path.join(self.root, "usr/share/doc/musl/copyright"), "ab") as f:
            f.write(b"edited\n")
        os.unlink(os.path.join(self.root, "sbin/resetcheck"))
        result = self.upgrade(BUNDLE)
        for name in ("bin/decrypt", "usr/share/doc/musl/copyright"):
            self.assertIn(f"  replaced {self.shown_root()}/{name} (changed on the root since its install)\n",
                          result.out)
        self.assertIn(f"  new {self.shown_root()}/sbin/resetcheck (deleted on the root since its install)\n",
                      result.out)
        self.assertIn(f"  unchanged {self.shown_root()}/lib/ld-musl-arm.so.1\n", result.out)


class flash_images(installer):
    """Two installs of one bundle, seconds apart, give files of equal times
    (the bundle's date), so that a firmware's flash image made from each
    root, with the directories' times clamped as the README says, is the
    same byte for byte."""

    IMAGERS = {
        "mkfs.jffs2": lambda root, image: ["mkfs.jffs2", "-r", root, "-o", image, "-U"],
        "mksquashfs": lambda root, image: ["mksquashfs", root, image, "-noappend",
                                           "-mkfs-time", "0", "-all-root", "-quiet"],
    }

    def test_two_installs_make_one_image(self):
        date = 1700000000
        bundle = self.archive(bundle_members(with_manifest(BUNDLE, date=date)))
        roots = []
        for n in range(2):
            root = self.path(f"root{n}")
            os.makedirs(os.path.join(root, "lib"))
            result = subprocess.run([INSTALLER, root, bundle], capture_output=True,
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


class small_rules(installer):
    """Rules of a line each, with a row each."""

    def test_names_under_every_leading_dot_slash(self):
        # GNU tar writes ./ before each name; an archive made by hand may
        # write it more than once.
        members = [member("././" + name, data, mode) for name, (mode, data) in BUNDLE.items()]
        self.assert_installed(self.install(self.archive(members)))

    def test_the_manifest_placed_last_whatever_sorts_after_it(self):
        files = with_manifest({**BUNDLE, "usr/share/zz/after": (0o644, b"after\n")})
        order = self.path("order")
        env = self.hook(f'[ "$1" = placed ] && echo "$2" >> "{order}"\nexit 0\n')
        result = self.install(self.archive(bundle_members(files)), env)
        self.assertEqual(result.returncode, 0, result.err)
        with open(order) as f:
            self.assertEqual(f.read().splitlines()[-1], MANIFEST)

    def test_a_tree_with_local_changes_is_said_so(self):
        files = with_manifest(BUNDLE, commit="c0ffee" * 6 + "c0ff-dirty")
        result = self.install(self.archive(bundle_members(files)))
        self.assertEqual(result.returncode, 0, result.err)
        self.assertIn("(armv5te-musl, commit c0ffeec0ffee with local changes)",
                      result.out.splitlines()[0])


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
        result = self.install(bundle, options=("--replace-c-library",))
        self.assertEqual(result.returncode, 0, result.err)
        self.assertIn(f"  pointed {root}/lib/ld-uClibc.so.0 at ld-uClibc.so.1\n", result.out)
        self.assertEqual(os.readlink(os.path.join(self.root, "lib/ld-uClibc.so.0")),
                         "ld-uClibc.so.1")
        self.assertEqual(read(os.path.join(self.root, "lib/ld-uClibc.so.1")), b"ld\n")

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


MANIFEST = "usr/share/doc/resetbutton/bundle.manifest"


class proves_itself(installer):
    """Every file against the bundle's manifest before any write; the
    root's manifests true afterwards; an account of what was there."""

    def test_a_file_that_is_not_the_manifests_is_refused(self):
        files = with_manifest(BUNDLE)
        flipped = dict(files)
        data = bytearray(BUNDLE["bin/decrypt"][1])
        data[0] ^= 1
        flipped["bin/decrypt"] = (0o755, bytes(data))
        unlisted = {**files, "bin/extra": (0o755, b"not in the manifest\n")}
        missing = {name: files[name] for name in files if name != "sbin/resetcheck"}
        manifest_mode, manifest = files[MANIFEST]
        self_listed = {**files, MANIFEST: (manifest_mode, manifest + b"0" * 64 + b"  file  " +
                                           MANIFEST.encode() + b"\n")}
        other = "usr/share/doc/resetbutton/programs.manifest"
        disagreeing = {**files, other: (0o644, b"resetbutton 1.0.0 armv5te-musl commit c0ffee\n" +
                                        b"0" * 64 + b"  file  bin/decrypt\n")}
        beside = {**files, "usr/share/doc/resetbutton/notes": (0o644, b"not a manifest\n")}
        rows = [("a manifest that lists itself", lambda: self.stage(self_listed),
                 f"{MANIFEST}: a manifest, listed in the bundle's manifest"),
                ("two manifests of two SHA-256s for one file", lambda: self.stage(disagreeing),
                 "bin/decrypt: listed twice in the bundle's manifests, with two SHA-256s"),
                ("an unlisted file beside the manifest", lambda: self.stage(beside),
                 "usr/share/doc/resetbutton/notes: not in the bundle's manifest"),("a flipped byte in an archive", lambda: self.archive(bundle_members(flipped)),
                 "bin/decrypt: not the file the bundle's manifest lists"),
                ("a flipped byte in a stage", lambda: self.stage(flipped),
                 "bin/decrypt: not the file the bundle's manifest lists"),
                ("a file the manifest does not list", lambda: self.stage(unlisted),
                 "bin/extra: not in the bundle's manifest"),
                ("a listed file missing", lambda: self.stage(missing),
                 "sbin/resetcheck: listed in the bundle's manifest, and missing from the bundle")]
        for name, bundle, line in rows:
            with self.row(name):
                result = self.install(bundle())
                self.assert_refused(result, line)
                self.assertEqual(len(result.err.splitlines()), 1, result.err)

    def test_a_bundle_without_a_manifest_is_said_and_installed(self):
        result = self.install(self.stage(BUNDLE))
        self.assert_installed(result)
        self.assertIn("a bundle without a manifest: its files cannot be checked", result.out)

    def test_the_roots_manifests_keep_only_what_is_still_true(self):
        # An earlier bundle recorded all four files; this one brings the
        # programs, one of them the same as before.
        self.assert_installed(self.install(self.archive(bundle_members(with_manifest(BUNDLE)))))
        earlier = read(os.path.join(self.root, MANIFEST)).decode()
        newer = {"bin/decrypt": (0o755, b"a newer decrypt\n"),
                 "sbin/resetcheck": BUNDLE["sbin/resetcheck"]}
        for name, files in (("without a manifest", newer),
                            ("with one of another name",
                             with_manifest(newer, "1.0.1", manifest_name="programs.manifest"))):
            with self.subTest(name):
                result = self.install(self.stage(files, name="stage-" + name.split()[0]))
                self.assertEqual(result.returncode, 0, result.err)
                kept = read(os.path.join(self.root, MANIFEST)).decode()
                self.assertNotIn("  bin/decrypt\n", kept, "it still claims the old decrypt")
                for line in earlier.splitlines():
                    if not line.endswith("  bin/decrypt"):
                        self.assertIn(line, kept.splitlines())

    def test_the_same_bundle_again_is_unchanged(self):
        bundle = self.archive(bundle_members(with_manifest(BUNDLE)))
        self.assert_installed(self.install(bundle))
        inodes = {name: os.stat(os.path.join(self.root, name)).st_ino for name in BUNDLE}
        result = self.install(bundle)
        self.assert_installed(result)
        root = os.path.realpath(self.root)
        for name in BUNDLE:
            self.assertIn(f"  unchanged {root}/{name}\n", result.out)
            self.assertEqual(os.stat(os.path.join(self.root, name)).st_ino, inodes[name],
                             f"{name} written again")
        self.assertIn("holding resetbutton 1.0.0 (armv5te-musl, commit c0ffeec0ffee)", result.out)
        self.assertIn("complete: 5 files", result.out)
        self.assertIn("5 of them unchanged", result.out)

    def test_an_older_bundle_is_said_to_be_a_downgrade(self):
        self.assert_installed(self.install(self.archive(
            bundle_members(with_manifest(BUNDLE, "1.0.1", date=1700000000)), "newer.tar.gz")))
        result = self.install(self.archive(
            bundle_members(with_manifest(BUNDLE, "1.0.0", date=1600000000)), "older.tar.gz"))
        self.assertEqual(result.returncode, 0, result.err)
        first = result.out.splitlines()[0]
        self.assertIn("holding resetbutton 1.0.1", first)
        self.assertIn("; a downgrade: this bundle is older than the one installed", first)

    def test_older_than_the_newest_bundle_the_root_holds(self):
        # Two bundles in the root, under two manifests: older than the
        # newer of them is a downgrade, though newer than the other.
        programs = {"bin/decrypt": BUNDLE["bin/decrypt"]}
        self.assert_installed(self.install(self.archive(bundle_members(with_manifest(
            programs, "1.0.0", date=1600000000, manifest_name="programs.manifest")),
            "programs.tar.gz")), programs)
        self.assert_installed(self.install(self.archive(
            bundle_members(with_manifest(BUNDLE, "1.0.2", date=1800000000)), "newest.tar.gz")))
        result = self.install(self.archive(
            bundle_members(with_manifest(BUNDLE, "1.0.1", date=1700000000)), "between.tar.gz"))
        self.assertEqual(result.returncode, 0, result.err)
        self.assertIn("; a downgrade: this bundle is older than the one installed",
                      result.out.splitlines()[0])

    def test_a_downgrade_refused_when_asked(self):
        self.assert_installed(self.install(self.archive(
            bundle_members(with_manifest(BUNDLE, "1.0.1", date=1700000000)), "newer.tar.gz")))
        older = self.archive(bundle_members(with_manifest(BUNDLE, "1.0.0", date=1600000000)),
                             "older.tar.gz")
        for option in ("--dry-run", None):
            with self.subTest(option):
                options = ("--no-downgrade",) + ((option,) if option else ())
                self.assert_refused(self.install(older, options=options),
                                    "this bundle is older than the one the root holds")
        same = self.archive(bundle_members(with_manifest(BUNDLE, "1.0.1", date=1700000000)),
                            "same.tar.gz")
        self.assert_installed(self.install(same, options=("--no-downgrade",)))

    def test_a_dry_run_says_the_plan_and_writes_nothing(self):
        with open(os.path.join(self.root, "bin/decrypt"), "wb") as f:
            f.write(b"an older decrypt\n")
        bundle = self.archive(bundle_members(with_manifest(BUNDLE)))
        result = self.install(bundle, options=("--dry-run",))
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(state(self.root), self.before, "a dry run changed the root")
        root = os.path.realpath(self.root)
        self.assertIn(f"  replaced {root}/bin/decrypt\n", result.out)
        self.assertIn(f"  new {root}/sbin/resetcheck\n", result.out)
        self.assertIn("dry run, nothing written: 5 of 5 files would be written", result.out)
        # A refusal is the real run's.
        data = bytearray(BUNDLE["bin/decrypt"][1])
        data[0] ^= 1
        flipped = {**with_manifest(BUNDLE), "bin/decrypt": (0o755, bytes(data))}
        self.assert_refused(self.install(self.stage(flipped), options=("--dry-run",)),
                            "not the file the bundle's manifest lists")

    @unittest.skipUnless(os.geteuid() == 0, "a read-only mount needs root")
    def test_a_read_only_usr_is_found_before_the_first_write(self):
        usr = os.path.join(self.root, "usr")
        subprocess.run(["mount", "--bind", usr, usr], check=True)
        try:
            subprocess.run(["mount", "-o", "remount,ro,bind", usr], check=True)
            self.assert_refused(self.install(self.archive(bundle_members(with_manifest(BUNDLE)))),
                                "usr/share: Read-only file system")
        finally:
            subprocess.run(["umount", usr], check=True)

    def test_the_command_line(self):
        help_text = subprocess.run([INSTALLER, "--help"], capture_output=True, text=True,
                                   timeout=DEADLINE)
        self.assertEqual(help_text.returncode, 0)
        self.assertEqual(help_text.stderr, "")
        for option in ("--dry-run", "--replace-c-library", "--help", "--version"):
            self.assertIn(option, help_text.stdout)
        version = subprocess.run([INSTALLER, "--version"], capture_output=True, text=True,
                                 timeout=DEADLINE)
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^install-to-root\.sh \(resetbutton\) [0-9]+\.[0-9]+")
        wrong = subprocess.run([INSTALLER, "--force", self.root, "x"], capture_output=True,
                               text=True, timeout=DEADLINE)
        self.assertEqual(wrong.returncode, 2)
        self.assertIn("usage:", wrong.stderr)

    def test_a_format_it_does_not_read_is_named(self):
        zstd = self.archive([], "bundle.tar.zst", compress=lambda _: b"\x28\xb5\x2f\xfd" + bytes(60))
        self.assert_refused(self.install(zstd), "a zstd archive, which this installer does not read")


def elf(interpreter=None, needed=(), imports=(), defines=(), machine=40, order="<", wide=False,
        sections=True, string_table_size=None, flags=0x5000200, weak=()):
    """An ELF file, 32- or 64-bit, with only what the dynamic linker reads,
    in its dynamic segment: the interpreter, the libraries needed, the
    symbols imported and defined, each NAME or NAME@VERSION (a version
    needed from the first library needed, or one defined here). A
    toolchain's file has section headers too, which the loader never reads;
    sections=False leaves them out, as some strip tools do; string_table_size
    gives the table another size than its own. A name in weak is bound
    weak, import or definition."""
    o, entry = order, "qQ" if wide else "iI"
    strings, placed = bytearray(b"\0"), {}

    def string(text):
        if text not in placed:
            placed[text] = len(strings)
            strings.extend(text.encode() + b"\0")
        return placed[text]

    def split(named):
        name, _, version = named.partition("@")
        return name, version or None

    needs = sorted({split(n)[1] for n in imports} - {None})
    gives = sorted({split(n)[1] for n in defines} - {None})
    index = {version: i + 2 for i, version in enumerate(needs + gives)}
    symbols, versym = [(0, 0, 0)], [0]
    for named in imports:
        name, version = split(named)
        symbols.append((string(name), 0x22 if named in weak else 0x12, 0))
        versym.append(index.get(version, 1))
    for named in defines:
        name, version = split(named)
        symbols.append((string(name), 0x22 if named in weak else 0x12, 1))
        versym.append(index.get(version, 1))
    packed = b"".join(struct.pack(o + "IBBHQQ", n, info, 0, shndx, 0, 0) if wide else
                      struct.pack(o + "IIIBBH", n, 0, 0, info, 0, shndx)
                      for n, info, shndx in symbols)
    hashes = struct.pack(o + "II", 1, len(symbols)) + struct.pack(o + "I", 0) * (1 + len(symbols))
    verneed = b""
    if needs:
        verneed = struct.pack(o + "HHIII", 1, len(needs), string(needed[0]), 16, 0)
        for i, version in enumerate(needs):
            verneed += struct.pack(o + "IHHII", 0, 0, index[version], string(version),
                                   16 if i + 1 < len(needs) else 0)
    verdef = b""
    if gives:
        for i, version in enumerate(["base"] + gives):
            last = i == len(gives)
            verdef += struct.pack(o + "HHHHIII", 1, 1 if i == 0 else 0, 1 if i == 0 else
                                  index[version], 1, 0, 20, 0 if last else 28)
            verdef += struct.pack(o + "II", string(version), 0)
    needed_at = [string(name) for name in needed]
    interp = interpreter.encode() + b"\0" if interpreter else b""
    header_size, phentsize = (64, 56) if wide else (52, 32)
    phnum = 3 if interpreter else 2
    at = header_size + phentsize * phnum
    parts = {"interp": interp, "strings": None, "symbols": packed,
             "versym": b"".join(struct.pack(o + "H", v) for v in versym),
             "hash": hashes, "verneed": verneed, "verdef": verdef}
    offsets = {}
    for name in parts:
        offsets[name] = at
        if name == "strings":
            continue
        at += len(parts[name])
    # The strings are complete now; they go last before the dynamic table.
    offsets["strings"] = at
    parts["strings"] = bytes(strings)
    at += len(strings)
    tags = [(1, n) for n in needed_at] + [(5, offsets["strings"]),
                                          (10, string_table_size or len(strings)),
                                          (6, offsets["symbols"]), (4, offsets["hash"]),
                                          (0x6ffffff0, offsets["versym"])]
    if needs:
        tags += [(0x6ffffffe, offsets["verneed"]), (0x6fffffff, 1)]
    if gives:
        tags += [(0x6ffffffc, offsets["verdef"]), (0x6ffffffd, 1 + len(gives))]
    dynamic = b"".join(struct.pack(o + entry, tag, value) for tag, value in tags + [(0, 0)])
    dynamic_at = at
    at += len(dynamic)
    section_bytes = struct.pack(o + ("IIQQQQIIQQ" if wide else "IIIIIIIIII"), *([0] * 10)) \
        if sections else b""
    shoff = at if sections else 0
    total = at + len(section_bytes)

    def phdr(p_type, offset, size):
        return struct.pack(o + "IIQQQQQQ", p_type, 4, offset, offset, offset, size, size, 1) \
            if wide else struct.pack(o + "IIIIIIII", p_type, offset, offset, offset, size, size,
                                     4, 1)

    phdrs = (phdr(3, offsets["interp"], len(interp)) if interpreter else b"") + \
        phdr(1, 0, total) + phdr(2, dynamic_at, len(dynamic))
    ident = b"\x7fELF" + bytes([2 if wide else 1, 1 if order == "<" else 2, 1]) + bytes(9)
    header = ident + struct.pack(o + ("HHIQQQIHHHHHH" if wide else "HHIIIIIHHHHHH"), 3, machine,
                                 1, 0, header_size, shoff, flags, header_size, phentsize,
                                 phnum, 40 if not wide else 64, 1 if sections else 0, 0)
    body = b"".join(parts[name] for name in ["interp", "symbols", "versym", "hash", "verneed",
                                             "verdef", "strings"])
    return header + phdrs + body + dynamic + section_bytes


class readers(unittest.TestCase):
    """The installer's ELF and archive readers on their own, read from the
    package as the command imports them: what each gives for a file, not
    only whether a whole install goes on."""

    @classmethod
    def setUpClass(cls):
        import sys
        sys.path.insert(0, HERE)
        from install_to_root import archive, common, elf as elf_reader
        cls.Elf, cls.Refused, cls.archive = elf_reader.Elf, common.Refused, archive

    def test_elf_files(self):
        rows = [
            ("a 32-bit little-endian program", elf("/lib/ld.so.1", ["libc.so"], ["open"]),
             (False, "<", 40, "/lib/ld.so.1", ["libc.so"], {("open", None)}, {})),
            ("a 64-bit big-endian one", elf("/lib/ld64.so.1", ["libc.so.6"], ["read"],
                                            machine=21, order=">", wide=True),
             (True, ">", 21, "/lib/ld64.so.1", ["libc.so.6"], {("read", None)}, {})),
            ("without section headers", elf(None, ["libc.so"], ["open"], sections=False),
             (False, "<", 40, None, ["libc.so"], {("open", None)}, {})),
            ("versions asked and given", elf(None, ["libc.so.6"], ["open@GLIBC_2.34"],
                                             ["stat@GLIBC_2.4"]),
             (False, "<", 40, None, ["libc.so.6"], {("open", "GLIBC_2.34")},
              {"stat": {"GLIBC_2.4"}})),
            ("a weak import is not needed", elf(None, ["libc.so"], ["open", "__gmon_start__"],
                                                weak=("__gmon_start__",)),
             (False, "<", 40, None, ["libc.so"], {("open", None)}, {})),
        ]
        for name, data, (wide, order, machine, interpreter, needed, imports, defines) in rows:
            with self.subTest(name):
                read = self.Elf.of(data, "x")
                self.assertEqual((read.wide, read.order, read.machine), (wide, order, machine))
                self.assertEqual((read.interpreter, read.needed), (interpreter, needed))
                self.assertEqual(read.imports, imports)
                self.assertEqual({k: v for k, v in read.defines.items() if k}, defines)
        self.assertIsNone(self.Elf.of(b"#!/bin/sh\n", "x"))
        with self.assertRaisesRegex(self.Refused, "x cannot be read as an ELF file"):
            self.Elf.of(elf(None, ["libc.so"], ["open"])[:100], "x")

    def test_archive_entries(self):
        path = os.path.join(tempfile.mkdtemp(prefix="install-to-root-"), "bundle.tar")
        self.addCleanup(shutil.rmtree, os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(tar_bytes([member("./bin", kind=tarfile.DIRTYPE, mode=0o755),
                               member("./bin/decrypt", b"d\n", 0o4755, mtime=1700000000),
                               member("usr/share/doc/x", b"x\n", 0o600, mtime=1)]))
        entries = self.archive.read_archive(path)
        self.assertEqual([(e.name, e.mode, e.data, e.mtime) for e in entries],
                         [("bin/decrypt", 0o755, b"d\n", 1700000000),
                          ("usr/share/doc/x", 0o644, b"x\n", 1)])


class can_it_start(installer):
    """A program that cannot start on the root is refused before any write:
    its loader, the libraries it needs and the symbols it imports must be
    in the bundle or the root as it will be, of its machine and byte
    order, whatever --replace-c-library says."""

    MUSL = "/lib/ld-musl-arm.so.1"
    DECRYPT = elf(MUSL, ["libc.so"], ["open", "read", "__errno_location"])
    LOADER = elf(None, [], [], ["open", "read", "__errno_location", "__stack_chk_guard"])

    def bundle(self, decrypt=DECRYPT, loader=LOADER, resetcheck=b"static\n"):
        files = {"bin/decrypt": (0o755, decrypt), "sbin/resetcheck": (0o755, resetcheck)}
        if loader is not None:
            files["lib/ld-musl-arm.so.1"] = (0o755, loader)
        return self.archive(bundle_members(with_manifest(files)))

    def root_library(self, name, data):
        with open(os.path.join(self.root, "lib", name), "wb") as f:
            f.write(data)

    def root_program(self, data):
        """The root's own shell, whose machine every program must have."""
        with open(os.path.join(self.root, "bin", "sh"), "wb") as f:
            f.write(data)

    def test_rows(self):
        uclibc = elf(None, [], [], ["open", "read", "errno"])
        rows = [
            ("the bundle's own loader", lambda: self.bundle(), None, ()),
            ("the programs alone on a root with the loader",
             lambda: (self.root_library("ld-musl-arm.so.1", self.LOADER),
                      self.bundle(loader=None))[1], None, ()),
            ("the programs alone on a root whose loader is a link beside it",
             lambda: (self.root_library("ld-musl-1.2.so", self.LOADER),
                      os.symlink("ld-musl-1.2.so", os.path.join(self.root, "lib",
                                                                "ld-musl-arm.so.1")),
                      self.bundle(loader=None))[2], None, ()),
            ("the loader in neither", lambda: self.bundle(loader=None),
             "bin/decrypt cannot start on this root: no /lib/ld-musl-arm.so.1 (its loader)", ()),
            ("a glibc program on a uClibc-ng root",
             lambda: (self.root_library("libc.so.0", uclibc),
                      self.bundle(elf("/lib/ld-linux.so.3", ["libc.so.6"], ["open"]), None))[1],
             "no /lib/ld-linux.so.3 (its loader)", ()),
            ("a library it needs missing",
             lambda: self.bundle(elf(self.MUSL, ["libc.so", "libfoo.so.1"], ["open"])),
             "no libfoo.so.1 (a library it needs)", ()),
            ("a stack protector's guard the library lacks",
             lambda: self.bundle(elf(self.MUSL, ["libc.so"], ["open", "__stack_chk_guard"]),
                                 elf(None, [], [], ["open"])),
             "no library it loads there defines __stack_chk_guard", ("--replace-c-library",)),
            ("a threadless library's errno on a threaded one",
             lambda: self.bundle(elf(self.MUSL, ["libc.so"], ["errno"])),
             "no library it loads there defines errno", ()),
            ("a glibc symbol at a version the root's library lacks",
             lambda: (self.root_library("libc.so.6", elf(None, [], [], ["open@GLIBC_2.4"])),
                      self.root_library("ld-linux.so.3", elf(None, [], [], ["_dl_x"])),
                      self.bundle(elf("/lib/ld-linux.so.3", ["libc.so.6"], ["open@GLIBC_2.34"]),
                                  None))[2],
             "no library it loads there defines open at version GLIBC_2.34", ()),
            ("a glibc symbol at the version the root's library has",
             lambda: (self.root_library("libc.so.6",
                                        elf(None, [], [], ["open@GLIBC_2.4", "open@GLIBC_2.34"])),
                      self.root_library("ld-linux.so.3", elf(None, [], [], ["_dl_x"])),
                      self.bundle(elf("/lib/ld-linux.so.3", ["libc.so.6"], ["open@GLIBC_2.34"]),
                                  None))[2],
             None, ()),
            ("a program without section headers, its library missing",
             lambda: self.bundle(elf(self.MUSL, ["libc.so", "libfoo.so.1"], ["open"],
                                     sections=False)),
             "no libfoo.so.1 (a library it needs)", ()),
            ("a 64-bit program on a root of 32-bit ARM programs",
             lambda: (self.root_program(elf(self.MUSL, ["libc.so"], ["open"])),
                      self.bundle(elf("/lib64/ld-linux-x86-64.so.2", ["libc.so.6"], ["open"],
                                      machine=62, wide=True), None))[1],
             "bin/decrypt is for a 64-bit little-endian machine 62, not for the 32-bit "
             "little-endian soft-float machine 40 of the root's own programs", ()),
            ("a static program of another machine",
             lambda: (self.root_program(elf(self.MUSL, ["libc.so"], ["open"])),
                      self.bundle(resetcheck=elf(machine=3)))[1],
             "sbin/resetcheck is for a 32-bit little-endian machine 3", ()),
            ("a program cut to half its length",
             lambda: self.bundle(self.DECRYPT[:len(self.DECRYPT) // 2]),
             "bin/decrypt cannot be read as an ELF file", ()),
            ("a program whose header points past its end",
             lambda: self.bundle(self.DECRYPT[:28] + struct.pack("<I", 1 << 20) +
                                 self.DECRYPT[32:]),
             "bin/decrypt cannot be read as an ELF file", ()),
            ("a program whose names are outside its string table",
             lambda: self.bundle(elf(self.MUSL, ["libc.so"], ["open"], string_table_size=1)),
             "bin/decrypt cannot be read as an ELF file (string offset", ()),
            # Every symbol of a loader names one long string: refused at
            # once, not read once a symbol.
            ("symbols naming one long string",
             lambda: self.bundle(loader=elf(None, [], [], ["x" * (1 << 20)] * 16000)),
             "lib/ld-musl-arm.so.1 cannot be read as an ELF file (a name of more than 4096 "
             "bytes)", ()),
            ("a hard-float loader for a soft-float program",
             lambda: self.bundle(loader=elf(None, [], [], ["open", "read", "__errno_location"],
                                            flags=0x5000400)),
             "/lib/ld-musl-arm.so.1 (its loader) is not a library for its machine and byte order",
             ()),
            ("a loader that does not say its float ABI",
             lambda: self.bundle(loader=elf(None, [], [], ["open", "read", "__errno_location"],
                                            flags=0x5000000)),
             None, ()),
            ("a soft-float bundle on a root of hard-float programs",
             lambda: (self.root_program(elf(self.MUSL, ["libc.so"], ["open"], flags=0x5000400)),
                      self.bundle())[1],
             "bin/decrypt is for a 32-bit little-endian soft-float machine 40, not for the 32-bit "
             "little-endian hard-float machine 40 of the root's own programs", ()),
            ("a weak import that no library defines",
             lambda: self.bundle(elf(self.MUSL, ["libc.so"], ["open", "__cxa_finalize"],
                                     weak=("__cxa_finalize",))), None, ()),
            ("an import the loader defines weakly",
             lambda: self.bundle(loader=elf(None, [], [], ["open", "read", "__errno_location"],
                                            weak=("open",))), None, ()),
            ("a library the loader itself needs, missing",
             lambda: self.bundle(loader=elf(None, ["libextra.so.1"], [],
                                            ["open", "read", "__errno_location"])),
             "no libextra.so.1 (a library it needs)", ()),
            ("a loader of the other byte order",
             lambda: self.bundle(loader=elf(None, [], [], ["open", "read", "__errno_location"],
                                            order=">")),
             "/lib/ld-musl-arm.so.1 (its loader) is not a library for its machine and byte order",
             ()),
        ]
        for name, bundle, line, options in rows:
            with self.row(name):
                result = self.install(bundle(), options=options)
                if line is None:
                    self.assertEqual(result.returncode, 0, result.err)
                else:
                    self.assert_refused(result, line)

    def test_a_root_without_lib_that_the_bundle_gives_a_loader_is_checked(self):
        # The bundle's loader makes /lib: a root for it to start in, not a stage.
        shutil.rmtree(os.path.join(self.root, "lib"))
        loader = elf(None, [], [], ["open", "read", "__errno_location"], order=">")
        self.assert_refused(self.install(self.bundle(loader=loader)),
                            "(its loader) is not a library for its machine and byte order")

    def test_a_stage_is_not_checked_and_says_so(self):
        shutil.rmtree(os.path.join(self.root, "lib"))
        result = self.install(self.bundle(loader=None))
        self.assertEqual(result.returncode, 0, result.err)
        self.assertIn("so it is a stage, not a device's root: whether bin/decrypt can start is "
                      "not checked", result.out)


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
    def test_owner_only_modes_become_the_plain_ones(self):
        files = {**BUNDLE, "bin/decrypt": (0o700, b"decrypt\n"),
                 "usr/share/doc/musl/copyright": (0o600, b"the licence\n")}
        self.assert_installed(self.install(self.stage(files)), files)

    def test_a_program_others_may_run_stays_a_program(self):
        files = {**BUNDLE, "bin/decrypt": (0o655, b"decrypt\n"),
                 "sbin/resetcheck": (0o615, b"resetcheck\n")}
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


class what_a_bundle_may_hold(hostile):
    """Regular files only, with plain modes and plain relative names: any
    other entry is refused with one line naming it, before anything is
    written."""

    def test_entries_refused(self):
        link = {"kind": tarfile.SYMTYPE, "linkname": "/etc/shadow"}
        pax_name = lambda name: member("placeholder", b"x", pax_headers={"path": name})
        # (row, a stage's extra entries as (name, "link TARGET" | "fifo"),
        # or an archive's extra members; the line refusing it)
        rows = (
            ("link in a stage", [("bin/decrypt-link", "link decrypt")], None,
             "bin/decrypt-link: a symbolic link"),
            ("link to the build machine in a stage", [("etc/x", "link /etc/shadow")], None,
             "etc/x: a symbolic link"),
            ("fifo in a stage", [("bin/fifo", "fifo")], None, "bin/fifo: a FIFO"),
            ("link in an archive", None, [member("bin/x", **link)], "bin/x: a symbolic link"),
            ("fifo in an archive", None, [member("bin/fifo", kind=tarfile.FIFOTYPE)],
             "bin/fifo: a FIFO"),
            ("dot-dot in an archive", None, [member("../x", b"x\n")],
             "not a plain relative name"),
            ("NUL in a pax name", None, [pax_name("bin/a\0b")], "bin/a\\x00b: a NUL in its name"),
            ("file where the bundle needs a directory", None,
             [pax_name("opt"), pax_name("opt/tool")],
             "opt: a file, where another entry needs a directory"),
            ("name given twice", None, [pax_name("bin/x"), pax_name("bin/x")],
             "bin/x: given twice"),
        )
        for row, stage_entries, members, line in rows:
            with self.row(row):
                if stage_entries is not None:
                    bundle = self.release_stage()
                    for name, what in stage_entries:
                        path = os.path.join(bundle, name)
                        os.makedirs(os.path.dirname(path), exist_ok=True)
                        if what == "fifo":
                            os.mkfifo(path)
                        else:
                            os.symlink(what.split(" ", 1)[1], path)
                else:
                    bundle = self.archive(bundle_members(RELEASE) + members)
                result = self.install(bundle)
                self.assert_refused(result, line)
                self.assert_no_traceback(result)

    def test_set_user_id_and_world_writable_modes_become_plain(self):
        bundle = self.release_stage({"bin/notes": (0o666, b"notes\n")})
        os.chmod(os.path.join(bundle, "bin/decrypt"), 0o4755)
        result = self.install(bundle)
        self.assert_installed(result, {**RELEASE, "bin/notes": (0o644, b"notes\n")})

    def test_names_beginning_with_a_dash(self):
        dashed = {"-x": (0o644, b"x\n"), "bin/--y": (0o644, b"y\n")}
        self.assert_installed(self.install(self.release_stage(dashed)), {**RELEASE, **dashed})

    def test_stage_file_swapped_for_a_fifo_after_it_was_listed(self):
        stage = self.release_stage()
        hook = self.hook(f'[ "$1 $2" = "listed bin/decrypt" ] || exit 0\n'
                         f'rm "{stage}/bin/decrypt" && mkfifo "{stage}/bin/decrypt"\n')
        self.assert_refused(self.install(stage, env=hook), "bin/decrypt: no longer a regular file")

    def test_name_of_250_bytes_in_a_stage(self):
        long = {"bin/" + "n" * 250: (0o644, b"long\n")}
        self.assert_installed(self.install(self.release_stage(long)), {**RELEASE, **long})
        self.assertEqual(self.fresh_names_left(), [])

    def test_newline_in_a_name_is_printed_escaped(self):
        odd = {"bin/two\nlines": (0o644, b"x\n")}
        result = self.install(self.release_stage(odd))
        self.assert_installed(result, {**RELEASE, **odd})
        lines = result.out.splitlines()
        self.assertIn(f"  new {os.path.realpath(self.root)}/bin/two\\nlines", lines)
        self.assertNotIn("lines", lines)

    def test_four_hundred_files_under_64_descriptors(self):
        import resource
        many = {f"many/d{d}/f{f}": (0o644, f"{d} {f}\n".encode())
                for d in range(10, 30) for f in range(10, 30)}
        result = self.install(self.release_stage(many),
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                    (64, 64)))
        self.assert_installed(result, {**RELEASE, **many})

    def test_unreadable_directory_in_a_stage(self):
        # Root reads every directory: as root the installer runs as a user
        # who owns the root and the stage, from a copy that user can reach.
        bundle = self.release_stage({"hidden/x": (0o644, b"x\n")})
        os.chmod(os.path.join(bundle, "hidden"), 0)
        self.assert_refused(self.install(bundle, **self.as_a_user(bundle)),
                            "hidden: cannot be read")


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

    def test_a_directory_the_user_cannot_write_is_found_before_the_first_write(self):
        bundle = self.archive(bundle_members(with_manifest(BUNDLE)))
        as_user = self.as_a_user(bundle)
        os.chmod(os.path.join(self.root, "usr/share"), 0o555)
        self.assert_refused(self.install(bundle, **as_user), "usr/share: Permission denied")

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


class a_damaged_download(hostile):
    """A flipped byte anywhere, an archive cut short: refused before
    anything is written."""

    def damaged(self, data):
        with open(self.path("damaged.tar.gz"), "wb") as f:
            f.write(data)
        return self.path("damaged.tar.gz")

    def test_a_flipped_byte(self):
        data = read(self.release)
        size = len(data)
        for at in (size // 2, *range(20, size - 20, size // 12)):
            with self.subTest(byte=at, of=size):
                flipped = bytearray(data)
                flipped[at] ^= 0x10
                self.assert_refused(self.install(self.damaged(bytes(flipped))),
                                    "a damaged archive")

    def test_cut_in_half(self):
        data = read(self.release)
        self.assert_refused(self.install(self.damaged(data[:len(data) // 2])),
                            "a damaged archive")

    def test_cut_after_a_member(self):
        # The tar itself cut after its first member and compressed again,
        # so that no checksum of the compression can tell.
        import gzip
        tar = gzip.decompress(read(self.release))
        first = tarfile.open(fileobj=io.BytesIO(tar)).next()
        end = first.offset_data + (first.size + 511) // 512 * 512
        self.assert_refused(self.install(self.damaged(gzip.compress(tar[:end]))),
                            "a damaged archive")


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
