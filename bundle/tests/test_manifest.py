"""Every file proved against the bundle's manifest, the root's manifests kept
true, and upgrades as a package manager makes them."""
import os
import shutil
import subprocess
import unittest

from support import (BUNDLE, DEADLINE, INSTALLER, MANIFEST, bundle_members, elf, installer, member,
                     read, state, with_manifest)


LIBC_AND_LOADER = ["lib/ld-uClibc.so.1", "lib/libc.so.0"]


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
            self.assertFalse(os.path.exists(os.path.join(self.root, "usr/share/doc/uclibc")))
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
        # The root's own programs wherever they are, and whatever they load
        # the library through: each keeps the library it loads.
        program = elf("/lib/ld-uClibc.so.1", ["libc.so.0"], ["open"])
        shapes = [
            ("a program in usr/libexec", {"usr/libexec/tool": program}, {}, LIBC_AND_LOADER),
            ("a program in opt/vendor/bin", {"opt/vendor/bin/tool": program}, {},
             LIBC_AND_LOADER),
            ("sbin/init a link to ../lib/init/init", {"lib/init/init": program},
             {"sbin/init": "../lib/init/init"}, LIBC_AND_LOADER),
            ("a program that needs only a library of the root's, which needs the C library",
             {"bin/tool": elf("/lib/ld-uClibc.so.1", ["libfoo.so.1"], ["foo"]),
              "lib/libfoo.so.1": elf(None, ["libc.so.0"], ["open"], ["foo"])}, {},
             LIBC_AND_LOADER),
            ("a program whose loader is a link to the bundle's",
             {"bin/tool": elf("/lib/ld-uClibc.so.0", [], [])},
             {"lib/ld-uClibc.so.0": "ld-uClibc.so.1"}, ["lib/ld-uClibc.so.1"]),
        ]
        for name, files, links, kept in shapes:
            with self.row(f"a uClibc-ng bundle, then musl, the root with {name}"):
                self.installed(self.UCLIBC)
                for path, data in files.items():
                    os.makedirs(os.path.join(self.root, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(self.root, path), "wb") as f:
                        f.write(data)
                for path, target in links.items():
                    os.makedirs(os.path.join(self.root, os.path.dirname(path)), exist_ok=True)
                    os.symlink(target, os.path.join(self.root, path))
                result = self.upgrade(BUNDLE)
                for library in kept:
                    self.assertIn(f"  kept {self.shown_root()}/{library}: no longer in the bundle, "
                                  "and loaded by the root's own programs\n", result.out)
                    self.assertTrue(os.path.exists(os.path.join(self.root, library)), library)
        with self.row("a uClibc-ng bundle, then musl, the root's link to a program outside it"):
            # An absolute link leads inside the root on the device, where
            # nothing is at that path: the program it reaches on this
            # machine is none of the root's, and keeps nothing.
            self.installed(self.UCLIBC)
            outside = self.path("outside/tool")
            os.makedirs(os.path.dirname(outside))
            with open(outside, "wb") as f:
                f.write(elf("/lib/ld-uClibc.so.1", ["libc.so.0"], ["open"]))
            os.makedirs(os.path.join(self.root, "usr/libexec"))
            os.symlink(outside, os.path.join(self.root, "usr/libexec/tool"))
            result = self.upgrade(BUNDLE)
            for library in ("lib/ld-uClibc.so.1", "lib/libc.so.0"):
                self.assertIn(f"  removed {self.shown_root()}/{library}\n", result.out)
        with self.row("a uClibc-ng bundle, then musl, on a root in use, its proc mounted"):
            if os.geteuid() != 0 or shutil.which("unshare") is None:
                self.skipTest("mounting proc in the root takes root and unshare")
            self.installed(self.UCLIBC)
            os.makedirs(os.path.join(self.root, "proc"))
            result = self.install(
                self.archive(bundle_members(with_manifest(BUNDLE)), "next.tar.gz"),
                prefix=("unshare", "-m", "--propagation", "private", "sh", "-c",
                        f'mount -t proc proc "{self.root}/proc" && exec "$@"', "-"))
            self.assertEqual(result.returncode, 0, result.err)
            self.assertIn(f"  removed {self.shown_root()}/lib/libc.so.0\n", result.out)
        with self.row("a newer bundle without the library its decrypt still needs"):
            earlier = {**self.UCLIBC,
                       "bin/decrypt": (0o755, elf("/lib/ld-uClibc.so.1", ["libc.so.0"], [])),
                       "lib/ld-uClibc.so.1": (0o755, elf(None, [], [], ["_start"])),
                       "lib/libc.so.0": (0o755, elf(None, [], [], ["open"]))}
            self.installed(earlier)
            newer = {**earlier, "sbin/resetcheck": (0o755, b"a newer resetcheck\n")}
            del newer["lib/libc.so.0"]
            result = self.upgrade(newer)
            self.assertIn(f"  kept {self.shown_root()}/lib/libc.so.0: no longer in the bundle, and "
                          "loaded by the root's own programs\n", result.out)
            self.assertTrue(os.path.exists(os.path.join(self.root, "lib/libc.so.0")))
        with self.row("a uClibc-ng bundle of real programs, then musl: its own old programs "
                      "keep nothing"):
            earlier = {**self.UCLIBC,
                       "bin/decrypt": (0o755, elf("/lib/ld-uClibc.so.1", ["libc.so.0"], ["open"])),
                       "lib/ld-uClibc.so.1": (0o755, elf(None, [], [], ["_start"])),
                       "lib/libc.so.0": (0o755, elf(None, [], [], ["open"]))}
            self.installed(earlier)
            result = self.upgrade(BUNDLE)
            for name in LIBC_AND_LOADER:
                self.assertIn(f"  removed {self.shown_root()}/{name}\n", result.out)
        with self.row("a file no longer in the bundle, changed on the root"):
            os.makedirs(os.path.join(self.root, "usr/bin"))
            self.installed(BUNDLE)
            with open(os.path.join(self.root, "bin/decrypt"), "ab") as f:
                f.write(b"patched\n")
            result = self.upgrade(moved)
            self.assertIn(f"  kept {self.shown_root()}/bin/decrypt: no longer in the bundle, and changed on "
                          "the root since its install\n", result.out)
            self.assertEqual(read(os.path.join(self.root, "bin/decrypt")), b"decrypt\npatched\n")
        with self.row("a file no longer in the bundle, changed on the root after the plan"):
            self.installed(self.UCLIBC)
            licence = os.path.join(self.root, "usr/share/doc/uclibc/COPYING.LIB")
            env = self.hook(f'[ "$1" = planned ] && echo edited >> "{licence}"\nexit 0\n')
            result = self.install(self.archive(bundle_members(with_manifest(BUNDLE)), "next.tar.gz"),
                                  env=env)
            self.assertEqual(result.returncode, 0, result.err)
            self.assertIn(f"  kept {self.shown_root()}/usr/share/doc/uclibc/COPYING.LIB: no longer "
                          "in the bundle, and changed on the root since the plan\n", result.out)
            self.assertEqual(read(licence), b"uClibc-ng's licence\nedited\n")
            self.assertIn(", 2 removed", result.out.splitlines()[-1])

    def test_a_switch_of_bundle_kind_or_c_library_leaves_one_account(self):
        # uClibc-ng's programs alone (onto a root with its own uClibc-ng),
        # the whole musl bundle, then uClibc-ng's programs again: each
        # install's manifest is the root's only one, and what no manifest
        # holds any more goes, with the directories that leaves empty.
        programs = {name: what for name, what in self.UCLIBC.items() if not name.startswith("lib/")}
        documents = os.path.join(self.root, "usr/share/doc")
        accounts = os.path.join(documents, "resetbutton")

        def programs_alone():
            return self.install(self.archive(bundle_members(
                with_manifest(programs, manifest_name="programs.manifest")), "programs.tar.gz"))

        first = programs_alone()
        self.assertEqual(first.returncode, 0, first.err)
        result = self.upgrade(BUNDLE)
        for name in ("usr/share/doc/uclibc/COPYING.LIB",
                     "usr/share/doc/resetbutton/programs.manifest"):
            self.assertIn(f"  removed {self.shown_root()}/{name}\n", result.out)
        self.assertIn(f"  removed {self.shown_root()}/usr/share/doc/uclibc/, emptied\n", result.out)
        self.assertEqual(sorted(os.listdir(accounts)), ["bundle.manifest"])
        self.assertEqual(sorted(os.listdir(documents)), ["musl", "resetbutton"])

        result = programs_alone()
        self.assertEqual(result.returncode, 0, result.err)
        for name in ("lib/ld-musl-arm.so.1", "usr/share/doc/musl/copyright",
                     "usr/share/doc/resetbutton/bundle.manifest"):
            self.assertIn(f"  removed {self.shown_root()}/{name}\n", result.out)
            self.assertFalse(os.path.exists(os.path.join(self.root, name)), name)
        self.assertIn(f"  removed {self.shown_root()}/usr/share/doc/musl/, emptied\n", result.out)
        self.assertEqual(sorted(os.listdir(accounts)), ["programs.manifest"])
        self.assertEqual(sorted(os.listdir(documents)), ["resetbutton", "uclibc"])
        listed = read(os.path.join(accounts, "programs.manifest")).decode()
        for name in ("lib/ld-musl-arm.so.1", "usr/share/doc/musl/copyright"):
            self.assertNotIn(name, listed)
        self.assertTrue(os.path.isdir(os.path.join(self.root, "lib")), "the root's lib stays")
        self.assertIn(", 3 removed", result.out.splitlines()[-1])

    def test_the_account_is_written_after_what_it_accounts_for(self):
        # Each step in its order (the test hook's "placed" NAME): the files
        # written, then the removals, then the new manifest, then the old
        # one of another name, so that a stop between two steps leaves no
        # manifest naming a file that is not there yet, or gone already.
        programs = {name: what for name, what in self.UCLIBC.items() if not name.startswith("lib/")}
        first = self.install(self.archive(bundle_members(
            with_manifest(programs, manifest_name="programs.manifest")), "programs.tar.gz"))
        self.assertEqual(first.returncode, 0, first.err)
        order = self.path("order")
        env = self.hook(f'[ "$1" = placed ] && echo "$2" >> "{order}"\nexit 0\n')
        result = self.install(self.archive(bundle_members(with_manifest(BUNDLE)), "next.tar.gz"),
                              env=env)
        self.assertEqual(result.returncode, 0, result.err)
        self.assertEqual(read(order).decode().splitlines(),
                         ["bin/decrypt", "lib/ld-musl-arm.so.1", "sbin/resetcheck",
                          "usr/share/doc/musl/copyright", "usr/share/doc/uclibc/COPYING.LIB",
                          MANIFEST, "usr/share/doc/resetbutton/programs.manifest"])

    def test_a_file_two_manifests_list_is_removed_once(self):
        # A root that an older installer left with two manifests naming one
        # file: removed, and counted, once.
        os.makedirs(os.path.join(self.root, "usr/bin"))
        self.installed(BUNDLE)
        accounts = os.path.join(self.root, "usr/share/doc/resetbutton")
        shutil.copy(os.path.join(accounts, "bundle.manifest"),
                    os.path.join(accounts, "programs.manifest"))
        moved = {("usr/bin/decrypt" if name == "bin/decrypt" else name): what
                 for name, what in BUNDLE.items()}
        result = self.upgrade(moved)
        self.assertEqual(result.out.count(f"  removed {self.shown_root()}/bin/decrypt\n"), 1)
        self.assertIn(", 2 removed", result.out.splitlines()[-1])  # decrypt, programs.manifest
        self.assertEqual(sorted(os.listdir(accounts)), ["bundle.manifest"])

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
        # An earlier bundle recorded all four files; a stage made by hand,
        # which cannot say what it holds, brings the programs, one of them
        # the same as before.
        self.assert_installed(self.install(self.archive(bundle_members(with_manifest(BUNDLE)))))
        earlier = read(os.path.join(self.root, MANIFEST)).decode()
        newer = {"bin/decrypt": (0o755, b"a newer decrypt\n"),
                 "sbin/resetcheck": BUNDLE["sbin/resetcheck"]}
        result = self.install(self.stage(newer, name="stage-without"))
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
        # The environment's setting is the option, on every route.
        self.assert_refused(self.install(older, env={"RESETBUTTON_NO_DOWNGRADE": "1"}),
                            "this bundle is older than the one the root holds")
        for value in ("yes", "true", "2"):
            with self.subTest(value=value):
                result = self.install(older, env={"RESETBUTTON_NO_DOWNGRADE": value})
                self.assertEqual(result.returncode, 2, result.err)
                self.assertIn(f"RESETBUTTON_NO_DOWNGRADE is '{value}': give 1 for "
                              "--no-downgrade, or 0", result.err)
                self.assertEqual(state(self.root), self.before, "a refused setting wrote")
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
        short = subprocess.run([INSTALLER, "-h"], capture_output=True, text=True,
                               timeout=DEADLINE)
        self.assertEqual((short.returncode, short.stdout), (0, help_text.stdout))
        # A wrong line: an option it does not have, one cut short, a
        # bundle missing. Each the usage and its reason, status 2, nothing
        # written.
        for arguments in (["--force", self.root, "x"], ["--dry", self.root, "x"], [self.root]):
            with self.subTest(arguments):
                wrong = subprocess.run([INSTALLER, *arguments], capture_output=True, text=True,
                                       timeout=DEADLINE)
                self.assertEqual(wrong.returncode, 2)
                self.assertIn("usage: bundle/install-to-root.sh [--dry-run]", wrong.stderr)
                self.assertIn("install-to-root.sh: error: ", wrong.stderr)
                self.assertNotIn("Traceback", wrong.stderr)
        # An option after ROOT and BUNDLE is an option all the same.
        bundle = self.archive(bundle_members(with_manifest(BUNDLE)))
        before = state(self.root)
        late = subprocess.run([INSTALLER, self.root, bundle, "--dry-run"], capture_output=True,
                              text=True, timeout=DEADLINE)
        self.assertEqual(late.returncode, 0, late.stderr)
        self.assertIn("dry run, nothing written", late.stdout)
        self.assertEqual(state(self.root), before)

    def test_a_manifest_that_does_not_say_what_it_is_is_refused(self):
        # Its first line and its date, each as the release step writes
        # them or refused before anything is written; a date past what a
        # file system keeps dates nothing, and the latest it keeps is kept.
        def manifest(header):
            listed = with_manifest(BUNDLE)[MANIFEST][1].decode().split("\n", 1)[1]
            return {**BUNDLE, MANIFEST: (0o644, (header + "\n" + listed).encode())}
        first = "resetbutton 1.0.0 armv5te-musl commit c0ffee"
        for name, header, refusal in (
                ("a first line of four words", "resetbutton 1.0.0 armv5te-musl commit",
                 "is not 'resetbutton VERSION BUILD commit COMMIT'"),
                ("another project's first line", "otherthing 1.0.0 armv5te-musl commit c0ffee",
                 "is not 'resetbutton VERSION BUILD commit COMMIT'"),
                ("a date that is a word", first + "\ndate soon", "is not 'date SECONDS'"),
                ("a date of digits that are not 0 to 9", first + "\ndate \u00b2",
                 "is not 'date SECONDS'"),
                ("a date of two words", first + "\ndate 1 2", "is not 'date SECONDS'")):
            with self.row(name):
                result = self.install(self.archive(bundle_members(manifest(header)), "odd.tar.gz"))
                self.assert_refused(result, refusal)
                self.assertNotIn("Traceback", result.err)
        for name, date, mtime in (("the latest date a file keeps", 8589934591, 8589934591),
                                  ("a date past it", 8589934592, 0)):
            with self.row(name):
                result = self.install(self.archive(bundle_members(
                    manifest(f"{first}\ndate {date}")), "dated.tar.gz"))
                self.assertEqual(result.returncode, 0, result.err)
                self.assertEqual(os.stat(os.path.join(self.root, "bin/decrypt")).st_mtime, mtime)

    def test_a_format_it_does_not_read_is_named(self):
        zstd = self.archive([], "bundle.tar.zst", compress=lambda _: b"\x28\xb5\x2f\xfd" + bytes(60))
        self.assert_refused(self.install(zstd), "a zstd archive, which this installer does not read")


if __name__ == "__main__":
    unittest.main()
