#!/bin/sh
# Installs the device bundle onto a device's root file system that is
# mounted (or unpacked) on this machine, as the device will see it; the
# work is install-to-root.py's, which says what it does and refuses. It
# resolves every path inside the root by descriptor, which a shell cannot.
# Runs as root, or as a user who may write in the root; needs python3.
# usage: bundle/install-to-root.sh [--dry-run] [--replace-c-library] ROOT BUNDLE (--help tells more)
exec python3 "$(dirname "$0")/install-to-root.py" "$@"
