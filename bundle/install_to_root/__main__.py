"""The command line: bundle/install-to-root.sh [options] ROOT BUNDLE."""
import argparse
import os
import re
import sys

from .common import PROGRAM, say, shown
from .install import install


USAGE = ("usage: bundle/install-to-root.sh [--dry-run] [--replace-c-library] [--no-downgrade] "
         "ROOT BUNDLE")
HELP = f"""{USAGE}

Installs the device bundle BUNDLE (the release archive, a plain tar or one
compressed with gzip, bzip2 or xz, or a stage directory) onto the device's
root file system ROOT, mounted or unpacked on this machine, resolving every
path inside ROOT as the device does. Every file is checked against the bundle's manifest and every place
in ROOT before the first write.

  --dry-run            check everything and say what each file would be
                       (new, replaced, unchanged); write nothing
  --replace-c-library  replace a C library the root has of its own
  --no-downgrade       refuse a bundle older than the one the root holds
  -h, --help           this text
  --version            the installer's version

RESETBUTTON_REPLACE_C_LIBRARY=1 and RESETBUTTON_NO_DOWNGRADE=1 in the
environment are the options of those names, on every route (cmake
--install passes its environment on); 0 or empty is without them.

Exit status: 0 when every file is in place (or, with --dry-run, would be),
1 when it refused or stopped, 2 for a wrong command line, 128 and the
signal's number when a signal stopped it."""


def project_version():
    """The version of the project this installer belongs to, from the
    project's CMakeLists.txt, in the directory above bundle/."""
    try:
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, os.pardir, os.pardir, "CMakeLists.txt")) as f:
            found = re.search(r"^project\(resetbutton VERSION ([0-9.]+)", f.read(), re.M)
    except OSError:
        found = None
    return found.group(1) if found else "unknown"


def parse(arguments):
    """The options, anywhere on the line, and ROOT and BUNDLE; a wrong
    line is said with the usage, status 2, as argparse says it."""
    parser = argparse.ArgumentParser(prog=PROGRAM, usage=USAGE[len("usage: "):], add_help=False,
                                     allow_abbrev=False)
    for option in ("--dry-run", "--replace-c-library", "--no-downgrade", "--version"):
        parser.add_argument(option, action="store_true")
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("root", nargs="?")
    parser.add_argument("bundle", nargs="?")
    parsed = parser.parse_args(arguments)
    if not (parsed.help or parsed.version) and parsed.bundle is None:
        parser.error("give the device's root and the bundle")
    return parsed


def main(argv):
    parsed = parse(argv[1:])
    if parsed.help:
        say(1, HELP)
        return 0
    if parsed.version:
        say(1, f"{PROGRAM} (resetbutton) {project_version()}")
        return 0
    options = {option for option, given in (("--dry-run", parsed.dry_run),
                                            ("--replace-c-library", parsed.replace_c_library),
                                            ("--no-downgrade", parsed.no_downgrade)) if given}
    for option, variable in (("--replace-c-library", "RESETBUTTON_REPLACE_C_LIBRARY"),
                             ("--no-downgrade", "RESETBUTTON_NO_DOWNGRADE")):
        value = os.environ.get(variable, "")
        if value not in ("", "0", "1"):
            say(2, f"{PROGRAM}: {variable} is '{shown(value)}': give 1 for {option}, or 0")
            return 2
        if value == "1":
            options.add(option)
    return install(parsed.root, parsed.bundle, options)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
