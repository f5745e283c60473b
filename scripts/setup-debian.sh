#!/bin/sh
# Installs what building and testing need on Debian 12. Run as root; safe to
# run again.
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends \
    cmake ninja-build g++ gcc libc6-dev libgtest-dev binutils
