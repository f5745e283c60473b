#!/bin/sh
# Installs what building and testing need on Debian 12: the native tool
# chain and GoogleTest, the ARMv5TE cross tool chain with Debian's armel
# glibc and musl, qemu-user to run the ARM binaries, and the checkers (clang
# with libFuzzer, clang-tidy, clang-format, cppcheck, valgrind). Run as root;
# safe to run again.
set -eu
export DEBIAN_FRONTEND=noninteractive
# musl for ARM comes as Debian's armel package.
dpkg --print-foreign-architectures | grep -qx armel || dpkg --add-architecture armel
apt-get update -q
apt-get install -y -q --no-install-recommends \
    cmake ninja-build g++ gcc libc6-dev libgtest-dev binutils \
    g++-arm-linux-gnueabi binutils-arm-linux-gnueabi musl-dev:armel \
    qemu-user \
    clang libclang-rt-14-dev clang-tidy clang-format cppcheck valgrind git
