"""The bundle read whole before any write: the archive's members, what a
bundle may hold, and a damaged download."""
import unittest
import io
import os
import subprocess
import tarfile

from support import BUNDLE, RELEASE, bundle_members, hostile, installer, member, read, tar_bytes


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
            ("a dot component in an archive", None, [member("bin/./x", b"x\n")],
             "bin/./x: not a plain relative name"),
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


class a_damaged_download(hostile):
    """A flipped byte anywhere, an archive cut short: refused before
    anything is written."""

    def damaged(self, data):
        with open(self.path("damaged.tar.gz"), "wb") as f:
            f.write(data)
        return self.path("damaged.tar.gz")

    def test_damage_anywhere(self):
        import gzip
        data = read(self.release)
        size = len(data)

        def flipped(at):
            damaged = bytearray(data)
            damaged[at] ^= 0x10
            return bytes(damaged)
        # The tar itself cut after its first member and compressed again,
        # so that no checksum of the compression can tell.
        tar = gzip.decompress(data)
        first = tarfile.open(fileobj=io.BytesIO(tar)).next()
        end = first.offset_data + (first.size + 511) // 512 * 512
        rows = [*((f"byte {at} of {size} flipped", flipped(at))
                  for at in (size // 2, *range(20, size - 20, size // 12))),
                ("cut in half", data[:size // 2]),
                ("the tar cut after a member", gzip.compress(tar[:end]))]
        for name, damaged in rows:
            with self.subTest(name):
                self.assert_refused(self.install(self.damaged(damaged)), "a damaged archive")


if __name__ == "__main__":
    unittest.main()
