"""The bundle's manifest and the root's, every reading of them: the SHA-256
of every file, checked before any write, what the bundle is and when it was
made, and what the root's manifests record of the files installed."""
import hashlib
import os

from .common import FRESH_PREFIX, Refused, shown
from .root import regular_file_at


# Where a bundle keeps its manifest (bundle/manifest.cmake), as a
# path on the device.
MANIFEST_DIRECTORY = ("usr", "share", "doc", "resetbutton")
MANIFEST_SUFFIX = ".manifest"


def manifest_lines(text):
    """(SHA-256, role, path, line) of each file a manifest lists."""
    found = []
    for line in text.decode("utf-8", "replace").splitlines(keepends=True)[1:]:
        fields = line.rstrip("\n").split("  ")
        if len(fields) == 3:
            found.append((fields[0], fields[1], fields[2], line))
    return found


def manifest_records(text):
    """The header line of a manifest, and its (path, SHA-256) records."""
    lines = text.decode("utf-8", "replace").splitlines()
    records = set()
    for line in lines[1:]:
        fields = line.split("  ")
        if len(fields) == 3:
            records.add((fields[2], fields[0]))
    return (lines[0] if lines else ""), records


def is_manifest(parts):
    return tuple(parts[:-1]) == MANIFEST_DIRECTORY and parts[-1].endswith(MANIFEST_SUFFIX)


def check_against_manifest(entries):
    """Every file of the bundle against the SHA-256 its manifest lists,
    before anything is written: a file it does not list, one whose bytes
    are not the listed ones, or a listed one missing is refused. False for
    a bundle without a manifest, which cannot be checked."""
    listed = {}
    manifests = [entry for entry in entries if is_manifest(entry.parts)]
    for manifest in manifests:
        for path, digest in sorted(manifest_records(manifest.data)[1]):
            if listed.setdefault(path, digest) != digest:
                raise Refused(f"bundle entry {shown(path)}: listed twice in the bundle's "
                              "manifests, with two SHA-256s")
    if not manifests:
        return False
    for manifest in manifests:
        check_header(manifest)
    files = {entry.name: entry for entry in entries if not is_manifest(entry.parts)}
    for manifest in manifests:
        if manifest.name in listed:
            raise Refused(f"bundle entry {shown(manifest.name)}: a manifest, listed in the "
                          "bundle's manifest (no manifest can hold its own SHA-256)")
    for name, entry in sorted(files.items()):
        if name not in listed:
            raise Refused(f"bundle entry {shown(name)}: not in the bundle's manifest")
        if hashlib.sha256(entry.data).hexdigest() != listed[name]:
            raise Refused(f"bundle entry {shown(name)}: not the file the bundle's manifest "
                          "lists (its SHA-256 differs)")
    for path in sorted(set(listed) - set(files)):
        raise Refused(f"bundle entry {shown(path)}: listed in the bundle's manifest, and "
                      "missing from the bundle")
    return True


def check_header(manifest):
    """Refuses a bundle's manifest that does not say what the bundle is, or
    gives a date that is not one: a damaged or foreign file, which would be
    taken for a bundle without a manifest, or dated by the install."""
    header = manifest_records(manifest.data)[0]
    if bundle_name(header) is None:
        raise Refused(f"bundle entry {shown(manifest.name)}: its first line, '{shown(header)}', "
                      "is not 'resetbutton VERSION BUILD commit COMMIT'")
    for line in manifest.data.decode("utf-8", "replace").splitlines()[1:]:
        words = line.split(" ")
        if words[0] == "date" and not (len(words) == 2 and is_seconds(words[1])):
            raise Refused(f"bundle entry {shown(manifest.name)}: its date line, '{shown(line)}', "
                          "is not 'date SECONDS' (seconds since 1970)")


def is_seconds(word):
    """Digits 0 to 9 alone: str.isdigit() takes '²' too, which int() refuses."""
    return word.isascii() and word.isdigit()


def bundle_name(header):
    """A manifest's first line, "resetbutton VERSION BUILD commit COMMIT",
    as it is said; None for another line."""
    words = header.split()
    if len(words) == 5 and words[0] == "resetbutton" and words[3] == "commit":
        commit = words[4][:12] + (" with local changes" if words[4].endswith("-dirty") else "")
        return f"resetbutton {words[1]} ({words[2]}, commit {commit})"
    return None


def manifest_date(data):
    """The date a manifest gives its bundle ("date SECONDS"), or None."""
    for line in data.decode("utf-8", "replace").splitlines()[1:]:
        words = line.split()
        if len(words) == 2 and words[0] == "date" and is_seconds(words[1]):
            return int(words[1])
    return None


def bundle_names(entries):
    """What the bundle says it is, from its manifest's first line."""
    for entry in entries:
        if is_manifest(entry.parts):
            name = bundle_name(manifest_records(entry.data)[0])
            if name:
                return name
    return "a bundle without a manifest"


def root_manifests(root):
    """(name, bytes) of each manifest an earlier bundle of this project
    left in the root."""
    fd, _, missing = root.resolve(list(MANIFEST_DIRECTORY))
    if missing:
        return []
    found = []
    for name in sorted(os.listdir(fd)):
        if name.endswith(MANIFEST_SUFFIX) and not name.startswith(FRESH_PREFIX):
            there = regular_file_at(fd, name, name)
            if there is not None:
                found.append((name, there[1]))
    return found


def own_records(root):
    """(path, SHA-256) of every file an earlier bundle of this project
    recorded in the root's manifests."""
    records = set()
    for _, data in root_manifests(root):
        records |= manifest_records(data)[1]
    return records


def recorded_digests(root):
    """path -> the SHA-256s the root's manifests record for it."""
    recorded = {}
    for _, data in root_manifests(root):
        for digest, _, path, _ in manifest_lines(data):
            recorded.setdefault(path, set()).add(digest)
    return recorded


def listed_paths(root):
    """Every path the root's manifests list."""
    return {path for _, data in root_manifests(root) for _, _, path, _ in manifest_lines(data)}


def without_places(data, place_of_path, written):
    """A manifest of the root without the lines of the places in written,
    which would no longer describe them; place_of_path gives a listed
    path's place, or None where it has none."""
    lines = data.decode("utf-8", "surrogateescape").splitlines(keepends=True)
    kept = lines[:1]
    for line in lines[1:]:
        fields = line.rstrip("\n").split("  ")
        if len(fields) == 3 and place_of_path(fields[2]) in written:
            continue
        kept.append(line)
    return "".join(kept).encode("utf-8", "surrogateescape")


def holding(root):
    """What the root holds of this project's now, from its manifests."""
    names = []
    for _, data in root_manifests(root):
        name = bundle_name(manifest_records(data)[0])
        if name and name not in names:
            names.append(name)
    return "holding " + " and ".join(names) if names else "holding no bundle of this project's"


def older_than_installed(entries, root):
    """True when the bundle's date is before that of a bundle the root holds
    (a downgrade); dates that are not there compare as nothing."""
    dates = [manifest_date(data) for _, data in root_manifests(root)]
    mine = [manifest_date(entry.data) for entry in entries if is_manifest(entry.parts)]
    dates, mine = [d for d in dates if d is not None], [d for d in mine if d is not None]
    return bool(dates and mine and max(mine) < max(dates))
