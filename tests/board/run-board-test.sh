#!/usr/bin/env bash
# The full-system test: boots Debian's armmp kernel on an emulated ARM board
# (qemu-system-arm -M virt -cpu cortex-a15) with an initramfs that holds
# busybox, the stand-in buttons driver module built here against that
# kernel's headers, and the ARM builds under test; the board runs every
# scenario (init.sh) and the host compares the results (check-board.py).
# Debian's packages are fetched once with apt-get download into OUT/pkgs and
# unpacked under OUT; nothing is installed into this machine's /boot or
# /usr/src.
# usage: tests/board/run-board-test.sh OUT ARM_BUILD...
set -euo pipefail
here=$(dirname "$(realpath "$0")")
out=$(realpath -m "$1"); shift
mkdir -p "$out/pkgs"

kernel_pkg=$(apt-cache depends linux-image-armmp:armhf | sed -n 's/.*Depends: \(linux-image-[^:]*\):armhf/\1/p' | head -n 1)
abi=${kernel_pkg#linux-image-}                  # e.g. 6.1.0-59-armmp
common=linux-headers-${abi%-armmp}-common
kbuild=$(apt-cache depends "linux-headers-$abi:armhf" | sed -n 's/.*Depends: \(linux-kbuild-[^:]*\):armhf/\1/p' | head -n 1)
packages=("$kernel_pkg:armhf" "linux-headers-$abi:armhf" "$common" "$kbuild:amd64" "busybox-static:armel")

echo "== packages for $abi"
(cd "$out/pkgs" && for p in "${packages[@]}"; do
   name=${p%%:*}
   ls "${name}"_*.deb > /dev/null 2>&1 || apt-get download "$p" 2> /dev/null
 done)
root=$out/root-$abi
if [ ! -e "$root/.unpacked" ]; then
  rm -rf "$root"; mkdir -p "$root"
  for deb in "$out"/pkgs/*.deb; do dpkg-deb -x "$deb" "$root"; done
  # The headers' top Makefile names the common tree by an absolute path.
  sed -i "s|/usr/src/|$root/usr/src/|" "$root/usr/src/linux-headers-$abi/Makefile"
  touch "$root/.unpacked"
fi

echo "== module"
rm -rf "$out/module"; mkdir -p "$out/module"
cp "$here/buttons_standin.c" "$here/Kbuild" "$out/module/"
make -s -C "$root/usr/src/linux-headers-$abi" M="$out/module" ARCH=arm \
  CROSS_COMPILE=arm-linux-gnueabihf- modules

echo "== initramfs"
tree=$out/initramfs
rm -rf "$tree"; mkdir -p "$tree"/{bin,dev,proc,sys,tmp,lib,data,opt,usr/bin}
cp "$root/bin/busybox" "$tree/bin/busybox"
cp "$here/init.sh" "$tree/init"
cp "$out/module/buttons_standin.ko" "$tree/"
# The dynamic decrypt builds need their loaders and C libraries.
cp -L /usr/arm-linux-gnueabi/lib/ld-linux.so.3 /usr/arm-linux-gnueabi/lib/libc.so.6 "$tree/lib/"
cp -L /lib/ld-musl-arm.so.1 "$tree/lib/"
for build in "$@"; do
  name=$(basename "$build")
  mkdir -p "$tree/opt/$name"
  cp "$build/resetcheck/resetcheck" "$build/decrypt/decrypt" "$tree/opt/$name/"
done
python3 "$here/check-board.py" --make-data "$tree/data"
(cd "$tree" && find . | cpio --quiet -o -H newc) > "$out/initramfs.cpio"

echo "== boot (software emulation)"
start=$SECONDS
timeout 1200 qemu-system-arm -M virt -cpu cortex-a15 -m 1024 -nographic -no-reboot -nic none \
  -kernel "$root/boot/vmlinuz-$abi" -initrd "$out/initramfs.cpio" \
  -append "console=ttyAMA0 rdinit=/init quiet loglevel=1 panic=-1" < /dev/null > "$out/console.log" 2>&1 || true
echo "   board ran for $((SECONDS - start))s; console in $out/console.log"

python3 "$here/check-board.py" --check "$out/console.log" "$@"
