#!/bin/sh
# Installs the device bundle onto a device's root file system that is
# mounted (or unpacked) on this machine, as the device will see it; the
# work is the package install_to_root's, through install-to-root.py, and
# what it promises is bundle/README.md's. It resolves every path inside
# the root by descriptor, which a shell cannot.
# Runs as root, or as a user who may write in the root; needs python3.
# usage: bundle/install-to-root.sh [OPTION...] ROOT BUNDLE (--help lists the options)
exec python3 "$(dirname "$0")/install-to-root.py" "$@"
