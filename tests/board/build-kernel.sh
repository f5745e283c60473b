#!/usr/bin/env bash
# Builds the board's kernel and the stand-in buttons driver module against
# it, or finds them in the cache, and prints the kernel's directory: its
# image and device tree are in build/arch/arm/boot/, the module is
# buttons_module.ko.
#
# Cached under BOARD_CACHE (default ~/.cache/resetbutton-board), keyed by the
# source package's version, the defconfig, tests/board/kernel/kernel.config and the
# cross compiler's version (the module also by its source); an entry is used
# only when its stamp, written last, matches the key and its files match
# their recorded checksums, so a rerun builds nothing and a changed source or
# a half-written entry is made again.
# usage: tests/board/build-kernel.sh
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/board.sh"
FRAGMENT=$here/kernel/kernel.config

version=$(candidate "$BOARD_KERNEL_SOURCE")
key="$BOARD_KERNEL_SOURCE $version $BOARD_DEFCONFIG $(sha256sum < "$FRAGMENT" | cut -c1-16) $(${BOARD_CROSS}gcc -dumpfullversion)"
kernel=$BOARD_CACHE/kernel-$version-$(sha256sum <<< "$key" | cut -c1-12)
src=$kernel/$BOARD_KERNEL_SOURCE
kmake() { make -s -C "$src" O="$kernel/build" ARCH=arm CROSS_COMPILE="$BOARD_CROSS" "$@"; }
echo "== kernel: $key" >&2
usable "$BOARD_CACHE" "$kernel" "$key" || exit 1
if valid "$kernel" "$key"; then
  echo "   cached in $kernel" >&2
else
  start=$SECONDS
  # A stale kernel is a gigabyte and a half: only the current one is kept.
  rm -rf "$BOARD_CACHE"/kernel-*; mkdir -p "$kernel/download"
  # A source package: downloaded into the entry, gone once it is unpacked
  # (and from where an older version of this script kept it).
  rm -rf "$PACKAGE_CACHE/$BOARD_KERNEL_SOURCE"-*
  download "$BOARD_KERNEL_SOURCE" "$version" "$kernel/download"
  dpkg-deb --fsys-tarfile "$kernel"/download/*.deb |
    tar -xO "./usr/src/$BOARD_KERNEL_SOURCE.tar.xz" | tar -xJ -C "$kernel"
  rm -rf "$kernel/download"
  kmake "$BOARD_DEFCONFIG"
  apply_fragment "$kernel/build/.config" "$FRAGMENT"
  kmake olddefconfig
  check_fragment "$kernel/build/.config" "$FRAGMENT"
  kmake -j"$(nproc)" zImage dtbs modules_prepare
  seal "$kernel" "$key" build/arch/arm/boot/zImage "build/arch/arm/boot/dts/$BOARD_DTB" build/.config
  echo "   built in $((SECONDS - start))s with $(nproc) jobs" >&2
fi

# The stand-in driver module, against that kernel.
module_key="$key $(cat "$here/kernel/buttons_module.c" "$here/kernel/Kbuild" | sha256sum | cut -c1-16)"
module=$kernel/module-$(sha256sum <<< "$module_key" | cut -c1-12)
if ! valid "$module" "$module_key"; then
  usable "$BOARD_CACHE" "$module" "$module_key" || exit 1
  rm -rf "$module" "$kernel"/module-*; mkdir -p "$module/src"
  cp "$here/kernel/buttons_module.c" "$here/kernel/Kbuild" "$module/src/"
  # (Without a full kernel build there is no Module.symvers; the module uses
  # no other module's symbols.)
  kmake M="$module/src" modules > "$module/build.log" 2>&1 || { cat "$module/build.log" >&2; exit 1; }
  cp "$module/src/buttons_module.ko" "$module/"
  seal "$module" "$module_key" buttons_module.ko
fi
[ "$(readlink "$kernel/buttons_module.ko")" = "$module/buttons_module.ko" ] ||
  ln -sf "$module/buttons_module.ko" "$kernel/buttons_module.ko"
echo "$kernel"
