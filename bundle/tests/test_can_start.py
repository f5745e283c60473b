"""Whether the programs can start on the root: the ELF and archive readers
on their own, then the check on whole installs."""
import os
import shutil
import struct
import tarfile
import tempfile
import unittest

from support import BUNDLE_DIR, bundle_members, elf, installer, member, read, tar_bytes, with_manifest


class readers(unittest.TestCase):
    """The installer's ELF and archive readers on their own, read from the
    package as the command imports them: what each gives for a file, not
    only whether a whole install goes on."""

    @classmethod
    def setUpClass(cls):
        import sys
        sys.path.insert(0, BUNDLE_DIR)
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
            # Read as the loader reads it, to the entry that says it is the
            # last, whatever the count says: at once, not for hours.
            ("a count of versions needed past its chain's end",
             elf(None, ["libc.so.6"], ["open@GLIBC_2.34"], verneed_count=0xffffffff),
             (False, "<", 40, None, ["libc.so.6"], {("open", "GLIBC_2.34")}, {})),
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

    def root_library(self, name, data, directory="lib"):
        os.makedirs(os.path.join(self.root, directory), exist_ok=True)
        with open(os.path.join(self.root, directory, name), "wb") as f:
            f.write(data)

    def root_program(self, data):
        """The root's own shell, whose machine every program must have."""
        with open(os.path.join(self.root, "bin", "sh"), "wb") as f:
            f.write(data)

    def test_the_loader_is_written_before_the_program_it_starts(self):
        # Written in the order the device needs them: a stop between two
        # writes never leaves a decrypt whose loader is not there yet.
        order = self.path("order")
        env = self.hook(f'[ "$1" = placed ] && echo "$2" >> "{order}"\nexit 0\n')
        result = self.install(self.bundle(), env=env)
        self.assertEqual(result.returncode, 0, result.err)
        placed = read(order).decode().split()
        self.assertLess(placed.index("lib/ld-musl-arm.so.1"), placed.index("bin/decrypt"), placed)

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
            # The root's shell is its bin/sh: a file named sh at its top is
            # nobody's shell.
            ("a top-level sh of another machine",
             lambda: (self.root_library("sh", elf(machine=3), directory=""),
                      self.bundle())[1], None, ()),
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
            ("a program whose string table begins where its loaded segment ends",
             lambda: self.bundle(elf(self.MUSL, ["libc.so"], ["open"], loaded_up_to="strings")),
             "bin/decrypt cannot be read as an ELF file (address", ()),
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
            ("a library it needs in usr/lib",
             lambda: (self.root_library("libfoo.so.1", elf(None, [], [], ["foo"]), "usr/lib"),
                      self.bundle(elf(self.MUSL, ["libc.so", "libfoo.so.1"], ["open", "foo"])))[1],
             None, ()),
            ("two libraries that need each other",
             lambda: (self.root_library("libfoo.so.1", elf(None, ["libbar.so.1"], [], ["foo"])),
                      self.root_library("libbar.so.1", elf(None, ["libfoo.so.1"], [], ["bar"])),
                      self.bundle(elf(self.MUSL, ["libc.so", "libfoo.so.1"], ["open", "bar"])))[2],
             None, ()),
            # musl's loader is its C library under every name of libc.so's
            # kind; another loader has no such names.
            ("a uClibc-ng program that needs a libm.so the root lacks",
             lambda: (self.root_library("ld-uClibc.so.1", elf(None, [], [], ["open"])),
                      self.bundle(elf("/lib/ld-uClibc.so.1", ["libm.so"], ["open"]), None))[1],
             "no libm.so (a library it needs)", ()),
            # A library without versions of its own answers any version the
            # program asks for, as the loader takes it.
            ("a versioned import from a library without versions",
             lambda: (self.root_library("libfoo.so.1", elf(None, [], [], ["foo"])),
                      self.bundle(elf(self.MUSL, ["libfoo.so.1", "libc.so"], ["open", "foo@FOO_1"])))[1],
             None, ()),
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

    def test_a_bundle_of_another_byte_order_than_the_files_it_replaces(self):
        # No shell or init to ask: the loader an earlier install left says
        # the device's kind, with --replace-c-library too.
        first = self.install(self.bundle())
        self.assertEqual(first.returncode, 0, first.err)
        big = self.archive(bundle_members(with_manifest({
            "bin/decrypt": (0o755, elf(self.MUSL, ["libc.so"], ["open"], order=">")),
            "sbin/resetcheck": (0o755, b"static\n"),
            "lib/ld-musl-arm.so.1": (0o755, elf(None, [], [], ["open"], order=">"))})),
            "big.tar.gz")
        for options in ((), ("--replace-c-library",)):
            with self.subTest(options=options):
                self.assert_refused(self.install(big, options=options),
                                    "is for a 32-bit big-endian soft-float machine 40, not for "
                                    "the 32-bit little-endian soft-float machine 40 of the file "
                                    "it would replace")

    def test_a_stage_is_not_checked_and_says_so(self):
        shutil.rmtree(os.path.join(self.root, "lib"))
        result = self.install(self.bundle(loader=None))
        self.assertEqual(result.returncode, 0, result.err)
        self.assertIn("so it is a stage, not a device's root: whether bin/decrypt can start is "
                      "not checked", result.out)


if __name__ == "__main__":
    unittest.main()
