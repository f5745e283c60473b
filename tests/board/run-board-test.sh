#!/usr/bin/env bash
# The full-system test on the device's CPU class: an ARM926EJ-S (ARMv5TE)
# board, qemu's versatilepb, with a kernel built here from Debian's
# linux-source-6.1. Its root file system is the installed bundle of each ARM
# build (cmake --install), plus busybox, the stand-in buttons driver module
# built against that kernel, and the test's own files: the scenarios
# (init.sh), their data, the 2.6.14 launcher and probe, the README's start-up
# fragment. The board prints every result; check-board.py compares them on
# the host.
#
# The kernel, the module and the downloaded packages are cached under
# BOARD_CACHE (default ~/.cache/resetbutton-board), keyed by what they are
# made from; an entry is used only when its stamp matches the key and its
# files their checksums, so a rerun builds nothing and a changed source or a
# half-written entry is made again.
#
# usage: tests/board/run-board-test.sh OUT ARM_BUILD...
set -euo pipefail
here=$(dirname "$(realpath "$0")")
tests=$(dirname "$here")
source_dir=$(dirname "$tests")
out=$(realpath -m "$1"); shift
cache=${BOARD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/resetbutton-board}
. "$tests/linux-2.6.14.sh"

# The board.
MACHINE=versatilepb
CPU=arm926
MEMORY=256
DEFCONFIG=versatile_defconfig
DTB=versatile-pb.dtb
CONSOLE=ttyAMA0
KERNEL_SOURCE=linux-source-6.1
CROSS=arm-linux-gnueabi-
FRAGMENT=$here/kernel.config

mkdir -p "$out" "$cache/pkgs"
jobs=$(nproc)

# candidate PACKAGE: the version apt would fetch.
candidate() { apt-cache show --no-all-versions "$1" | sed -n 's/^Version: //p' | head -n 1; }

# fetch PACKAGE[:ARCH] VERSION: prints the path of the package's .deb,
# downloaded once into the cache and checked by dpkg-deb before use.
fetch() {
  local dir=$cache/pkgs/${1/:/-}-$2
  if [ ! -e "$dir/.complete" ] || ! dpkg-deb --info "$dir"/*.deb > /dev/null 2>&1; then
    rm -rf "$dir"; mkdir -p "$dir"
    (cd "$dir" && apt-get download -q "$1=$2" > /dev/null 2>&1) || {
      echo "cannot download $1=$2" >&2; return 1; }
    touch "$dir/.complete"
  fi
  ls "$dir"/*.deb
}

# valid DIR KEY FILE...: the entry's stamp says KEY and its files are intact.
valid() {
  local dir=$1 key=$2
  [ -f "$dir/.complete" ] && [ "$(cat "$dir/.complete")" = "$key" ] &&
    (cd "$dir" && sha256sum --quiet --check .sha256 > /dev/null 2>&1)
}
# seal DIR KEY FILE...: records the checksums, then the stamp, last.
seal() {
  local dir=$1 key=$2; shift 2
  (cd "$dir" && sha256sum "$@" > .sha256)
  printf '%s\n' "$key" > "$dir/.complete"
}

# ---- the kernel ----
kernel_version=$(candidate "$KERNEL_SOURCE")
kernel_key="$KERNEL_SOURCE $kernel_version $DEFCONFIG $(sha256sum < "$FRAGMENT" | cut -c1-16) $(${CROSS}gcc -dumpfullversion)"
kernel=$cache/kernel-$kernel_version-$(sha256sum <<< "$kernel_key" | cut -c1-12)
echo "== kernel: $kernel_key"
if valid "$kernel" "$kernel_key"; then
  echo "   cached in $kernel"
else
  start=$SECONDS
  # A stale kernel is a gigabyte and a half: only the current one is kept.
  rm -rf "$cache"/kernel-*; mkdir -p "$kernel"
  deb=$(fetch "$KERNEL_SOURCE" "$kernel_version")
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/src/$KERNEL_SOURCE.tar.xz" | tar -xJ -C "$kernel"
  src=$kernel/$KERNEL_SOURCE
  kmake() { make -s -C "$src" O="$kernel/build" ARCH=arm CROSS_COMPILE="$CROSS" "$@"; }
  kmake "$DEFCONFIG"
  while read -r line; do
    case $line in
      "# CONFIG_"*" is not set") name=${line#"# CONFIG_"}; "$src/scripts/config" --file "$kernel/build/.config" -d "${name%% *}" ;;
      CONFIG_*=y) name=${line#CONFIG_}; "$src/scripts/config" --file "$kernel/build/.config" -e "${name%=y}" ;;
    esac
  done < "$FRAGMENT"
  kmake olddefconfig
  # Kconfig drops an option whose dependencies are not met: say so.
  while read -r line; do
    case $line in
      "# CONFIG_"*|CONFIG_*) grep -qxF "$line" "$kernel/build/.config" || {
        echo "kernel config does not hold: $line" >&2; exit 1; } ;;
    esac
  done < "$FRAGMENT"
  kmake -j"$jobs" zImage dtbs modules_prepare
  seal "$kernel" "$kernel_key" build/arch/arm/boot/zImage "build/arch/arm/boot/dts/$DTB" build/.config
  echo "   built in $((SECONDS - start))s with $jobs jobs"
fi

# ---- the stand-in driver module, against that kernel ----
module_key="$kernel_key $(cat "$here/buttons_standin.c" "$here/Kbuild" | sha256sum | cut -c1-16)"
module=$kernel/module-$(sha256sum <<< "$module_key" | cut -c1-12)
if ! valid "$module" "$module_key"; then
  rm -rf "$module" "$kernel"/module-*; mkdir -p "$module/src"
  cp "$here/buttons_standin.c" "$here/Kbuild" "$module/src/"
  # (Without a full kernel build there is no Module.symvers; the module uses
  # no other module's symbols.)
  make -s -C "$kernel/$KERNEL_SOURCE" O="$kernel/build" ARCH=arm CROSS_COMPILE="$CROSS" \
    M="$module/src" modules > "$module/build.log" 2>&1 || { cat "$module/build.log"; exit 1; }
  cp "$module/src/buttons_standin.ko" "$module/"
  seal "$module" "$module_key" buttons_standin.ko
fi

# ---- busybox for the board's shell ----
busybox_deb=$(fetch busybox-static:armel "$(candidate busybox-static:armel)")

# ---- the root file system ----
echo "== root file system"
tree=$out/rootfs
rm -rf "$tree"; mkdir -p "$tree"/{bin,dev,proc,sys,tmp,lib,data,opt,usr/bin}
: > "$out/builds"
names=()
for build in "$@"; do
  name=$(basename "$(realpath "$build")")
  if grep -q '^MUSL_SHARED_LIBDIR:' "$build/CMakeCache.txt"; then
    # The musl bundle is the overlay of the device's root file system, its
    # C library included: installed at the root, nothing added.
    cmake --install "$build" --prefix "$tree" --strip > /dev/null
    printf '%s /\n%s-on-2.6.14 / /bin/as-linux-2.6.14\n' "$name" "$name" >> "$out/builds"
    names+=("$name" "$name-on-2.6.14")
  else
    # A glibc build relies on the device's glibc; the board's is Debian's.
    cmake --install "$build" --prefix "$tree/opt/$name" --strip > /dev/null
    cp -L /usr/arm-linux-gnueabi/lib/ld-linux.so.3 /usr/arm-linux-gnueabi/lib/libc.so.6 "$tree/lib/"
    printf '%s /opt/%s\n' "$name" "$name" >> "$out/builds"
    names+=("$name")
  fi
done
cp "$out/builds" "$tree/builds"
# A copy of each decrypt whose header says EABI version 4.
while read -r name prefix _; do
  mkdir -p "$tree/opt/eabi4/$name"
  python3 "$here/check-board.py" --eabi4 "$tree$prefix/bin/decrypt" "$tree/opt/eabi4/$name/decrypt"
done < "$out/builds"

dpkg-deb --fsys-tarfile "$busybox_deb" | tar -xO ./bin/busybox > "$tree/bin/busybox"
chmod 755 "$tree/bin/busybox"
cp "$here/init.sh" "$tree/init"
cp "$module/buttons_standin.ko" "$tree/"
musl_cc=("${CROSS}gcc" -specs=/usr/lib/arm-linux-musleabi/musl-gcc.specs -march=armv5te -Os -static -Wall -Werror)
# The launcher needs the kernel's seccomp headers, which only glibc's
# sysroot has; it runs nothing of itself under its own filter but exec.
"${CROSS}gcc" -march=armv5te -Os -static -Wall -Werror -DLAST_SYSCALL="$LAST_SYSCALL_IN_LINUX_2_6_14" \
  -o "$tree/bin/as-linux-2.6.14" "$here/as_linux_2_6_14.c"
"${musl_cc[@]}" -o "$tree/bin/newer-call" "$here/newer_call.c"
"${musl_cc[@]}" -o "$tree/bin/feed-pieces" "$here/feed_pieces.c"
# The README's start-up fragment, exactly as the README shows it.
sed -n '/^<!-- start-up fragment/,/^```$/p' "$source_dir/README.md" | sed '1,2d;$d' > "$tree/startup-fragment.sh"
[ -s "$tree/startup-fragment.sh" ] || { echo "no start-up fragment in README.md" >&2; exit 1; }
python3 "$here/check-board.py" --make-data "$tree/data"
(cd "$tree" && find . | cpio --quiet -o -H newc -R 0:0) > "$out/rootfs.cpio"

echo "== boot $MACHINE ($CPU), software emulation"
start=$SECONDS
status=0
timeout 2400 qemu-system-arm -M "$MACHINE" -cpu "$CPU" -m "$MEMORY" -nographic -no-reboot -nic none \
  -audiodev none,id=none \
  -kernel "$kernel/build/arch/arm/boot/zImage" -dtb "$kernel/build/arch/arm/boot/dts/$DTB" \
  -initrd "$out/rootfs.cpio" -append "console=$CONSOLE rdinit=/init quiet loglevel=1 panic=-1" \
  < /dev/null > "$out/console.log" 2>&1 || status=$?
echo "   board ran for $((SECONDS - start))s; console in $out/console.log"
if [ "$status" -ne 0 ]; then
  echo "the board did not finish (qemu status $status); its last lines:"
  tail -n 20 "$out/console.log"
fi

python3 "$here/check-board.py" --check "$out/console.log" "${names[@]}"
