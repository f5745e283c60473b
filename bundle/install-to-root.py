#!/usr/bin/env python3
"""The installer's command, as CMake's install rules and install-to-root.sh
run it: the package install_to_root beside this file does the work, and its
__init__ says what the code must keep."""
import os
import sys

# Nothing written into the source tree or the release's copy of it, which
# a user other than its owner may run.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_to_root.__main__ import main  # noqa: E402 (after the path it needs)

sys.exit(main(sys.argv))
