#!/usr/bin/env bash
# Makes the board's root file system, OUT/rootfs.cpio, from the installed
# bundle of each build (cmake --install), so a file missing from a bundle
# fails on the board; plus busybox (busybox-static:armel), the stand-in
# driver module, the board's helpers, the scenarios' init.sh and
# power-cut.sh, the benchmark's bench-init.sh and the test data: one image
# for every boot. OUT/builds lists the builds as the board reads them: NAME
# PREFIX [LAUNCHER], the programs being PREFIX/sbin/resetcheck and
# PREFIX/bin/decrypt, run through LAUNCHER when one is given.
#
# A build that brings its own C library is the device's overlay: the first
# is installed at the root as a firmware build installs it (DESTDIR and the
# prefix /usr: resetcheck in /sbin, decrypt in /usr/bin, as
# bundle/layout.cmake has it), and every one's programs under
# /opt/NAME with its C library at the root (each has its own file names).
# A build that relies on the device's C library gets the loader and library
# it names from this machine's copy (its TARGET_RUNTIME_ROOT) in /lib. A
# build whose C library allows Linux 2.6.14 runs a second time under the
# 2.6.14 launcher.
# usage: tests/board/make-rootfs.sh KERNEL_DIR OUT ARM_BUILD...
set -euo pipefail
here=$(dirname "$(realpath "$0")")
[ $# -ge 3 ] || { echo "usage: tests/board/make-rootfs.sh KERNEL_DIR OUT ARM_BUILD..." >&2; exit 2; }
tests=$(dirname "$here")
source_dir=$(dirname "$tests")
. "$here/board.sh"
. "$tests/target/facts.sh"
. "$tests/target/linux-2.6.14.sh"
kernel=$1 out=$(realpath -m "$2"); shift 2

tree=$out/rootfs
rm -rf "$tree"; mkdir -p "$tree"/{bin,dev,etc,proc,sys,tmp,lib,data,opt,usr/bin}
: > "$out/builds"
at_root=
for dir in "$@"; do
  build_facts "$dir"
  name=$(basename "$BUILD")
  cmake --install "$BUILD" --prefix "$tree/opt/$name" --strip --component programs > /dev/null
  runtime=$(mktemp -d)
  cmake --install "$BUILD" --prefix "$runtime" --strip --component "$LIBC-runtime" > /dev/null
  if [ -d "$runtime/lib" ]; then
    cp -a "$runtime"/. "$tree/"
    if [ -z "$at_root" ]; then
      DESTDIR=$tree cmake --install "$BUILD" --prefix /usr --strip > /dev/null
      at_root=$name
    fi
  else
    cp -L "$RUNTIME_ROOT$LOADER" "$RUNTIME_ROOT/lib/$LIBC_SONAME" "$tree/lib/"
  fi
  rm -rf "$runtime"
  # A build with a stand-in for a device's own C library (uClibc-ng's,
  # built as the class builds it): its decrypt installed alone on a root
  # that holds only that library, entered with chroot on the board.
  if [ -n "$DEVICE_LIBC_ROOT" ]; then
    device=$tree/opt/device-$name
    mkdir -p "$device/lib" "$device/tmp" "$device/data"
    cp -a "$DEVICE_LIBC_ROOT/lib/." "$device/lib/"
    cmake --install "$BUILD" --prefix "$device" --strip --component programs > /dev/null
  fi
  printf '%s /opt/%s\n' "$name" "$name" >> "$out/builds"
  [ -n "$RUNS_ON_2_6_14" ] && printf '%s-on-2.6.14 /opt/%s /bin/as-linux-2.6.14\n' "$name" "$name" >> "$out/builds"
  # A copy of decrypt whose header says EABI version 4: the version is the
  # top byte of the header's flags (EF_ARM_EABI_MASK), the last of the
  # four at 0x24 in a little-endian 32-bit header.
  [ "$BYTE_ORDER" = little ] || { echo "$BUILD: the board is little-endian" >&2; exit 1; }
  mkdir -p "$tree/opt/eabi4/$name"
  cp -p "$tree/opt/$name/bin/decrypt" "$tree/opt/eabi4/$name/decrypt"
  printf '\x04' | dd of="$tree/opt/eabi4/$name/decrypt" bs=1 seek=$((0x27)) conv=notrunc status=none
done
[ -n "$at_root" ] || { echo "no build brings its C library: nothing for the root's /sbin and /bin" >&2; exit 1; }
cp "$out/builds" "$tree/builds"

busybox_deb=$(fetch busybox-static:armel "$(candidate busybox-static:armel)")
dpkg-deb --fsys-tarfile "$busybox_deb" | tar -xO ./bin/busybox > "$tree/bin/busybox"
chmod 755 "$tree/bin/busybox"
install -m 755 "$here/on-board/init.sh" "$tree/init"
install -m 755 "$here/on-board/power-cut.sh" "$tree/power-cut"
install -m 755 "$here/on-board/bench-init.sh" "$tree/bench-init"
cp "$here/on-board/board-setup.sh" "$tree/board-setup.sh"
cp "$here/../support/tap.sh" "$tree/tap.sh"
cp "$kernel/buttons_module.ko" "$tree/"
# The launcher needs the kernel's seccomp headers, which only glibc's
# sysroot has; it runs nothing of itself under its own filter but exec.
"${BOARD_CROSS}gcc" -march=armv5te -Os -static -Wall -Werror -DLAST_SYSCALL="$LAST_SYSCALL_IN_LINUX_2_6_14" \
  -o "$tree/bin/as-linux-2.6.14" "$here/on-board/as_linux_2_6_14.c"
board_helper "$tree/bin/newer-call" "$here/on-board/newer_call.c"
board_helper "$tree/bin/feed-pieces" "$here/on-board/feed_pieces.c"
board_helper "$tree/bin/instructions" "$here/on-board/instructions.c"
board_helper "$tree/bin/key-at-exit" "$here/on-board/key_at_exit.c"
# The start-up script the scenarios run is the one the root's bundle
# installed.
[ -s "$tree/usr/share/resetbutton/startup.sh" ] ||
  { echo "the bundle installed no usr/share/resetbutton/startup.sh" >&2; exit 1; }
python3 "$here/make-data.py" "$tree/data"
# A normal user for the scenarios that run as one (init.sh's USER_NAME).
printf 'root:x:0:0::/:/bin/sh\nuser:x:1000:1000::/tmp:/bin/sh\n' > "$tree/etc/passwd"
printf 'root:x:0:\nuser:x:1000:\n' > "$tree/etc/group"
# mktemp's 0700 would keep every user but root out of the whole tree.
chmod 755 "$tree"
(cd "$tree" && find . | cpio --quiet -o -H newc -R 0:0) > "$out/rootfs.cpio"
