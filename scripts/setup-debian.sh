#!/bin/sh
# Sets up a Debian 12 machine. Without options, for the main job, the musl
# device build (README's quick start): CMake, Ninja, python3 and Debian's
# ARMv5TE cross tool chain with its armel musl, and nothing else.
#
# With --tests, also everything the tests need (.ci/run passes it): the
# native tool chain and GoogleTest, Debian's armel glibc, qemu-user to run
# the ARM binaries, the checkers (clang with libFuzzer, clang-tidy,
# clang-format, cppcheck, valgrind), qemu-system-arm and what building the
# board's kernel takes; then it builds uClibc-ng for the device into the
# user's cache (scripts/build-uclibc-ng.sh), which the armv5te-uclibc preset
# needs.
#
# With --big-endian (which implies --tests), also the big-endian device
# build (armv5te-uclibc-be): GCC's build dependencies, then the big-endian
# libgcc (scripts/build-libgcc-be.sh) and uClibc-ng built big-endian, both
# cached like the rest.
#
# With --packages it installs the packages alone, none of the builds (CI
# starts the board's kernel between the two).
#
# Only the install needs root: run by another user, it installs through
# sudo, and only when a package is missing; with everything there it needs
# neither root nor sudo. Safe to run again.
# usage: scripts/setup-debian.sh [--tests] [--big-endian] [--packages]
set -eu
here=$(dirname "$0")
tests= big_endian= packages_only=
for option in "$@"; do
  case $option in
    --tests) tests=yes ;;
    --big-endian) tests=yes big_endian=yes ;;
    --packages) packages_only=yes ;;
    *) echo "usage: scripts/setup-debian.sh [--tests] [--big-endian] [--packages]" >&2; exit 2 ;;
  esac
done
# The main job: configure, build and install the musl device build (every
# install ends in bundle/install-to-root.py, hence python3).
packages="cmake ninja-build python3 g++-arm-linux-gnueabi binutils-arm-linux-gnueabi musl-dev:armel"
# The tests.
[ -z "$tests" ] || packages="$packages g++ gcc libc6-dev libgtest-dev binutils
  qemu-user
  clang libclang-rt-14-dev clang-tidy clang-format cppcheck valgrind git
  qemu-system-arm make cpio xz-utils flex bison bc libssl-dev e2fsprogs mtd-utils perl strace
  squashfs-tools"
# What building GCC's libgcc takes, for the big-endian build only.
[ -z "$big_endian" ] || packages="$packages libgmp-dev libmpfr-dev libmpc-dev"

# as_root COMMAND...: runs it as root, through sudo for another user.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo > /dev/null 2>&1; then
    sudo "$@"
  else
    echo "setup-debian.sh: installing needs root: run it as root, or install sudo" >&2
    exit 1
  fi
}

# musl and busybox for ARM come as Debian's armel packages.
missing=
dpkg --print-foreign-architectures | grep -qx armel || missing=armel
for package in $packages; do
  dpkg-query -W -f '${Status}\n' "$package" 2> /dev/null | grep -q '^install ok installed$' ||
    missing="$missing $package"
done
if [ -n "$missing" ]; then
  echo "setup-debian.sh: installing:$missing"
  dpkg --print-foreign-architectures | grep -qx armel || as_root dpkg --add-architecture armel
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  # shellcheck disable=SC2086 # one word a package
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $packages
fi

[ -z "$packages_only" ] || { echo "setup-debian.sh: packages ready"; exit 0; }

# The big-endian libgcc, whose build is mostly GCC's configure scripts, one
# at a time: built beside the little-endian uClibc-ng builds, which keep the
# other cores busy, and waited for before the big-endian uClibc-ng needs it.
libgcc=
if [ -n "$big_endian" ]; then
  "$here/build-libgcc-be.sh" > /dev/null &
  libgcc=$!
fi
# uClibc-ng for the armv5te-uclibc preset, as the user who builds.
[ -z "$tests" ] || "$here/build-uclibc-ng.sh" > /dev/null
# The tests' stand-in for a device's own uClibc-ng.
[ -z "$tests" ] || "$here/build-uclibc-ng.sh" --as-devices-have-it > /dev/null
if [ -n "$libgcc" ]; then
  wait "$libgcc" || { echo "setup-debian.sh: the big-endian libgcc was not built" >&2; exit 1; }
  "$here/build-uclibc-ng.sh" --big-endian > /dev/null
fi
echo "setup-debian.sh: ready"
