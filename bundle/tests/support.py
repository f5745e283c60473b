"""The installer (bundle/install-to-root.sh), run as a user runs it,
against roots and bundles made here: a bundle of small stand-in files, so
that no device build is needed. Each row makes a root and a bundle, runs
the installer with a deadline, and judges its status, its lines and what
the root holds afterwards; a refusal must leave the root exactly as it
was. The rows that need the release archive itself, tar and the device's
BusyBox are bundle/tests/check-bundle.sh's.

The rows are by theme, one test_*.py each, over this module's bundles,
roots and helpers; the check install_to_root_test runs them all.

usage: python3 -m unittest discover -s bundle/tests [unittest's options]
       python3 bundle/tests/test_root.py [unittest's options]    # one theme"""
import contextlib
import io
import os
import re
import shutil
import stat
import struct
import subprocess
import tarfile
import tempfile
import unittest


BUNDLE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSTALLER = os.path.join(BUNDLE_DIR, "install-to-root.sh")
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
MANIFEST = "usr/share/doc/resetbutton/bundle.manifest"


def elf(interpreter=None, needed=(), imports=(), defines=(), machine=40, order="<", wide=False,
        sections=True, string_table_size=None, flags=0x5000200, weak=(), verneed_count=None,
        loaded_up_to=None):
    """An ELF file, 32- or 64-bit, with only what the dynamic linker reads,
    in its dynamic segment: the interpreter, the libraries needed, the
    symbols imported and defined, each NAME or NAME@VERSION (a version
    needed from the first library needed, or one defined here). A
    toolchain's file has section headers too, which the loader never reads;
    sections=False leaves them out, as some strip tools do; string_table_size
    gives the table another size than its own. A name in weak is bound
    weak, import or definition. verneed_count gives DT_VERNEEDNUM another
    count than the entries written. loaded_up_to names a part ("strings")
    where the loaded segment ends, just before it, instead of the file's
    end."""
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
        tags += [(0x6ffffffe, offsets["verneed"]), (0x6fffffff, verneed_count or 1)]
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
        phdr(1, 0, offsets[loaded_up_to] if loaded_up_to else total) + \
        phdr(2, dynamic_at, len(dynamic))
    ident = b"\x7fELF" + bytes([2 if wide else 1, 1 if order == "<" else 2, 1]) + bytes(9)
    header = ident + struct.pack(o + ("HHIQQQIHHHHHH" if wide else "HHIIIIIHHHHHH"), 3, machine,
                                 1, 0, header_size, shoff, flags, header_size, phentsize,
                                 phnum, 40 if not wide else 64, 1 if sections else 0, 0)
    body = b"".join(parts[name] for name in ["interp", "symbols", "versym", "hash", "verneed",
                                             "verdef", "strings"])
    return header + phdrs + body + dynamic + section_bytes
