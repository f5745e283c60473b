#!/usr/bin/env python3
"""The installer's ELF reader against readelf on real files: for each FILE,
the symbols it imports (undefined, global) and those it defines (global,
weak or unique), each with its version, must be readelf's --dyn-syms. One
line a file; status 1 when any differs.

usage: bundle/tests/elf-as-readelf.py READELF FILE...
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from install_to_root.elf import Elf  # noqa: E402

SYMBOL = re.compile(r"^\s*\d+:\s+\S+\s+\S+\s+\S+\s+(\S+)\s+\S+\s+(\S+)\s+(\S+)")


def readelf_symbols(readelf, path):
    """Imports and definitions as readelf lists the dynamic symbols; a
    version definition's own symbol (glibc's GLIBC_2.4, ABS) is left out,
    as readelf prints no version beside it."""
    listing = subprocess.run([readelf, "--dyn-syms", "-W", path], capture_output=True,
                             text=True, check=True).stdout
    imports, defines = set(), {}
    for line in listing.splitlines():
        match = SYMBOL.match(line)
        if not match:
            continue
        binding, index, name = match.groups()
        name, _, version = name.partition("@")
        version = version.lstrip("@") or None
        if index == "UND":
            if binding == "GLOBAL":
                imports.add((name, version))
        elif binding in ("GLOBAL", "WEAK", "UNIQUE") and not (index == "ABS" and version is None):
            defines.setdefault(name, set()).add(version)
    return imports, defines


def main(argv):
    if len(argv) < 3:
        print("usage: bundle/tests/elf-as-readelf.py READELF FILE...", file=sys.stderr)
        return 2
    status = 0
    for path in argv[2:]:
        with open(path, "rb") as f:
            elf = Elf.of(f.read(), path)
        imports, defines = readelf_symbols(argv[1], path)
        ours = {name: versions for name, versions in elf.defines.items()
                if not (name in elf.defined_versions and versions == {name})}
        problems = []
        if elf.imports != imports:
            problems.append(f"imports: readelf alone {sorted(imports - elf.imports)}, "
                            f"the installer alone {sorted(elf.imports - imports)}")
        if ours != defines:
            differ = sorted(name for name in set(ours) | set(defines)
                            if ours.get(name) != defines.get(name))
            problems.append(f"definitions differ: {differ[:8]}")
        print(f"{path}: {'; '.join(problems) if problems else 'as readelf reads it'}"
              f" ({len(imports)} imports, {len(defines)} definitions)")
        status |= bool(problems)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
