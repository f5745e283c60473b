#!/bin/sh
# Installs what building and testing need on Debian 12: the native tool
# chain and GoogleTest, the ARMv5TE cross tool chain with Debian's armel
# glibc and musl, qemu-user to run the ARM binaries, the checkers (clang
# with libFuzzer, clang-tidy, clang-format, cppcheck, valgrind), and for the
# board test qemu-system-arm and the armhf compiler for its kernel module.
# Run as root; safe to run again.
set -eu
export DEBIAN_FRONTEND=noninteractive
# musl and busybox for ARM come as Debian's armel packages, the board test's
# kernel as armhf packages (fetched by that test, not installed).
for arch in armel armhf; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
done
apt-get update -q
apt-get install -y -q --no-install-recommends \
    cmake ninja-build g++ gcc libc6-dev libgtest-dev binutils \
    g++-arm-linux-gnueabi binutils-arm-linux-gnueabi musl-dev:armel \
    qemu-user \
    clang libclang-rt-14-dev clang-tidy clang-format cppcheck valgrind git \
    qemu-system-arm gcc-arm-linux-gnueabihf make cpio python3
