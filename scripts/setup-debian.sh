#!/bin/sh
# Installs what building and testing need on Debian 12: the native tool
# chain and GoogleTest, the ARMv5TE cross tool chain with Debian's armel
# glibc and musl, qemu-user to run the ARM binaries, the checkers (clang
# with libFuzzer, clang-tidy, clang-format, cppcheck, valgrind), and for the
# board test qemu-system-arm and what building its kernel takes. Safe to run
# again. Run by a user other than root, it runs itself again through sudo.
set -eu
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo > /dev/null 2>&1; then
    exec sudo sh "$0" "$@"
  fi
  echo "setup-debian.sh installs packages and needs root: run it as root, or install sudo" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# musl and busybox for ARM come as Debian's armel packages.
dpkg --print-foreign-architectures | grep -qx armel || dpkg --add-architecture armel
apt-get update -q
apt-get install -y -q --no-install-recommends \
    cmake ninja-build g++ gcc libc6-dev libgtest-dev binutils \
    g++-arm-linux-gnueabi binutils-arm-linux-gnueabi musl-dev:armel \
    qemu-user \
    clang libclang-rt-14-dev clang-tidy clang-format cppcheck valgrind git \
    qemu-system-arm make cpio python3 xz-utils flex bison bc libssl-dev
