#!/bin/sh
# Sets up a Debian 12 machine for building and testing: installs the native
# tool chain and GoogleTest, the ARMv5TE cross tool chain with Debian's armel
# glibc and musl, qemu-user to run the ARM binaries, the checkers (clang
# with libFuzzer, clang-tidy, clang-format, cppcheck, valgrind), and for the
# board test qemu-system-arm and what building its kernel takes; then builds
# uClibc-ng for the device into the user's cache
# (scripts/build-uclibc-ng.sh). Safe to run again.
#
# With --big-endian it also sets up the big-endian device build
# (armv5te-uclibc-be): GCC's build dependencies, then the big-endian libgcc
# (scripts/build-libgcc-be.sh) and uClibc-ng built big-endian, both cached
# like the rest. Without it none of that is installed or built.
#
# Only the install needs root: run by another user, it installs through
# sudo, and only when a package is missing; with everything there it needs
# neither root nor sudo.
# usage: scripts/setup-debian.sh [--big-endian]
set -eu
here=$(dirname "$0")
big_endian=
case ${1:-} in
  --big-endian) big_endian=yes ;;
  '') ;;
  *) echo "usage: scripts/setup-debian.sh [--big-endian]" >&2; exit 2 ;;
esac
packages="cmake ninja-build g++ gcc libc6-dev libgtest-dev binutils
  g++-arm-linux-gnueabi binutils-arm-linux-gnueabi musl-dev:armel
  qemu-user
  clang libclang-rt-14-dev clang-tidy clang-format cppcheck valgrind git
  qemu-system-arm make cpio python3 xz-utils flex bison bc libssl-dev e2fsprogs perl strace"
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

# uClibc-ng for the armv5te-uclibc preset, as the user who builds.
"$here/build-uclibc-ng.sh" > /dev/null
[ -z "$big_endian" ] || "$here/build-uclibc-ng.sh" --big-endian > /dev/null
echo "setup-debian.sh: ready"
