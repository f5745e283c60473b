#!/usr/bin/env bash
# Builds uClibc-ng, the C library of the device's class, from Debian's
# uclibc-source package for the device (scripts/uclibc-ng.config) with
# Debian's arm-linux-gnueabi cross compiler, and installs it into a sysroot
# in the cache with a gcc specs file that builds against it, in the style
# of musl's. cmake/armv5te-uclibc.cmake uses it.
#
# Cached under UCLIBC_NG_CACHE (default ~/.cache/resetbutton-uclibc-ng),
# keyed by the package version, the config fragments, this script and the
# compiler; an entry is used only when its stamp matches the key and its
# files their checksums, so a rerun builds nothing and a changed input is
# built again. Each key has an entry of its own: a tree (an older checkout,
# say) builds and uses its own and never takes or deletes another's, and an
# entry no tree has used for 30 days goes. Prints the entry's path.
#
# With --big-endian it builds for a big-endian (BE32) device instead, with
# the big-endian libgcc of scripts/build-libgcc-be.sh; the byte order is
# then in the key, the config and the specs file.
#
# With --as-devices-have-it it builds the tests' stand-in for a device's own
# uClibc-ng instead: the same source with the options a root file system
# of this class has on top (scripts/uclibc-ng-device.config), little-endian.
# The uClibc-ng build's decrypt must start and run on it as on the bundle's
# own library.
#
# With --where it builds nothing: it prints the path of the entry this
# tree's settings give, which is what the toolchain files and the checks
# ask it, and fails when that entry is not there whole.
# usage: scripts/build-uclibc-ng.sh [--where] [--big-endian|--as-devices-have-it]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/cache.sh"
. "$here/config-fragment.sh"
cache=${UCLIBC_NG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/resetbutton-uclibc-ng}
where=
if [ "${1:-}" = --where ]; then where=yes; shift; fi
PACKAGE=uclibc-source
CROSS=arm-linux-gnueabi-
FRAGMENT=$here/uclibc-ng.config
CPU_FLAGS="-march=armv5te"
# The byte order's own settings: options, compiler and link flags, and what
# the specs file names for GCC's runtime (the compiler's own, or the
# big-endian one, by path).
name=uclibc-ng link_flags= libgcc='libgcc.a%s %:if-exists(libgcc_eh.a%s)'
crtbegin=crtbeginS.o%s crtend=crtendS.o%s libgcc_dir=.%s
ORDER_CONFIG='ARCH_WANTS_LITTLE_ENDIAN=y
# ARCH_WANTS_BIG_ENDIAN is not set'
# The device's own options on top of the bundle's (none for the bundle).
DEVICE_FRAGMENT=
if [ "${1:-}" = --as-devices-have-it ]; then
  name=uclibc-ng-device DEVICE_FRAGMENT=$here/uclibc-ng-device.config
elif [ "${1:-}" = --big-endian ]; then
  be=$("$here/build-libgcc-be.sh" ${where:+--where})
  name=uclibc-ng-be link_flags=-EB libgcc=$be/libgcc.a
  crtbegin=$be/crtbeginS.o crtend=$be/crtendS.o libgcc_dir=$be
  CPU_FLAGS="$CPU_FLAGS -mbig-endian -B$be"
  ORDER_CONFIG='ARCH_WANTS_BIG_ENDIAN=y
# ARCH_WANTS_LITTLE_ENDIAN is not set'
elif [ $# -gt 0 ]; then
  echo "usage: scripts/build-uclibc-ng.sh [--where] [--big-endian|--as-devices-have-it]" >&2
  exit 2
fi
version=$(candidate "$PACKAGE")
[ -n "$version" ] || { echo "no $PACKAGE in the package lists: apt-get update" >&2; exit 1; }
# This script is in the key too: it writes the specs file.
key="$PACKAGE $version $(cat "$FRAGMENT" ${DEVICE_FRAGMENT:+"$DEVICE_FRAGMENT"} "$0" | sha256sum | cut -c1-16) $(${CROSS}gcc -dumpfullversion) $CPU_FLAGS"
entry=$cache/$name-$version-$(sha256sum <<< "$key" | cut -c1-12)
# What must be there, checked before use.
files=(sysroot/lib/ld-uClibc.so.1 sysroot/lib/libc.so.0 sysroot/usr/lib/libc.a
       sysroot/usr/lib/libc.so sysroot/usr/lib/Scrt1.o sysroot/usr/include/stdio.h
       sysroot/usr/include/linux/errno.h
       uclibc.specs COPYING.LIB)

if [ -n "$where" ]; then
  echo "$entry"
  valid "$entry" "$key" || { echo "uClibc-ng: not built for these settings ($key)" >&2; exit 1; }
  used "$entry"
  exit 0
fi
lock "$cache"
if valid "$entry" "$key"; then
  echo "uClibc-ng: cached ($key)" >&2
else
  echo "uClibc-ng: building ($key)" >&2
  start=$SECONDS
  rm -rf "$entry"; mkdir -p "$entry/download"
  download "$PACKAGE" "$version" "$entry/download"
  dpkg-deb --fsys-tarfile "$entry"/download/*.deb | tar -x -C "$entry/download" ./usr/src
  tarball=$(ls "$entry"/download/usr/src/uClibc-ng-*.tar.xz)
  tar -xJf "$tarball" -C "$entry"
  src=$(ls -d "$entry"/uClibc-ng-*/)
  umake() { make -s -C "$src" ARCH=arm CROSS_COMPILER_PREFIX="$CROSS" "$@"; }
  umake defconfig > /dev/null
  config=$src/.config
  printf '%s\n' "$ORDER_CONFIG" > "$entry/byte-order.config"
  apply_fragment "$config" "$FRAGMENT"
  apply_fragment "$config" "$entry/byte-order.config"
  [ -z "$DEVICE_FRAGMENT" ] || apply_fragment "$config" "$DEVICE_FRAGMENT"
  # The kernel headers of the cross compiler's own sysroot.
  sed -i '/^KERNEL_HEADERS=/d' "$config"
  echo "KERNEL_HEADERS=\"/usr/${CROSS%-}/include\"" >> "$config"
  sed -i '/^UCLIBC_EXTRA_CFLAGS=/d' "$config"
  echo "UCLIBC_EXTRA_CFLAGS=\"$CPU_FLAGS\"" >> "$config"
  umake olddefconfig > /dev/null
  check_fragment "$config" "$FRAGMENT"
  check_fragment "$config" "$entry/byte-order.config"
  [ -z "$DEVICE_FRAGMENT" ] || check_fragment "$config" "$DEVICE_FRAGMENT"
  # Two of uClibc-ng's rules that keep its build on one core, rewritten; its
  # files come out byte for byte the same. The locale's makefile, which every
  # build includes, makes the whole build serial (.NOTPARALLEL) for the sake
  # of the locale data, which these builds leave out. And an archive's
  # members are picked by one nm per object, one after another (a thousand
  # for libc.a), where one nm over them all picks the same.
  grep -q '^UCLIBC_HAS_LOCALE=y' "$config" || sed -i '/^\.NOTPARALLEL:/d' "$src/extra/locale/Makefile.in"
  python3 - "$src/Makerules" <<'REWRITE'
import sys
rules = open(sys.argv[1]).read()
one_by_one = "$(foreach o,$(2),$(if $(shell $(NM) $(1) $(o) | grep .),$(o)))"
all_at_once = "$(shell $(NM) -A $(1) $(2) 2> /dev/null | awk -F: '!($$1 in s) { s[$$1]; print $$1 }')"
if one_by_one in rules:
    open(sys.argv[1], "w").write(rules.replace(one_by_one, all_at_once))
REWRITE
  umake -j"$(nproc)" > "$entry/build.log" 2>&1 || { tail -n 30 "$entry/build.log"; exit 1; }
  umake install PREFIX="$entry/sysroot" > "$entry/install.log" 2>&1 ||
    { tail -n 30 "$entry/install.log"; exit 1; }
  cp "$src/COPYING.LIB" "$entry/"
  sysroot=$entry/sysroot
  # uClibc-ng's headers include the kernel's, as a tool chain's sysroot has
  # them: those the cross compiler has (Debian's linux-libc-dev-armel-cross).
  cp -a "/usr/${CROSS%-}/include/linux" "/usr/${CROSS%-}/include/asm" \
    "/usr/${CROSS%-}/include/asm-generic" "$sysroot/usr/include/"
  # The linker script libc.so names the libraries by their paths on the
  # device; the link takes them from the sysroot.
  sed -i -e "s| /lib/| $sysroot/lib/|g" -e "s| /usr/lib/| $sysroot/usr/lib/|g" "$sysroot/usr/lib/libc.so"
  # The specs file, in the style of musl's: uClibc-ng's headers, start files
  # and libraries instead of glibc's, and its loader. Position-independent
  # start files, since Debian's compiler makes position-independent
  # executables by default.
  cat > "$entry/uclibc.specs" <<SPECS
%rename cpp_options old_cpp_options

*cpp_options:
-nostdinc -isystem $sysroot/usr/include -isystem include%s %(old_cpp_options)

*cc1:
%(cc1_cpu) -nostdinc -isystem $sysroot/usr/include -isystem include%s

*link_libgcc:
-L$sysroot/usr/lib -L$sysroot/lib -L $libgcc_dir

*libgcc:
$libgcc

*startfile:
%{!shared: $sysroot/usr/lib/Scrt1.o} $sysroot/usr/lib/crti.o $crtbegin

*endfile:
$crtend $sysroot/usr/lib/crtn.o

*link:
$link_flags -dynamic-linker /lib/ld-uClibc.so.1 -nostdlib %{shared:-shared} %{static:-static} %{rdynamic:-export-dynamic}
SPECS
  rm -rf "$entry/download" "$src"
  seal "$entry" "$key" "${files[@]}"
  echo "uClibc-ng: built in $((SECONDS - start))s" >&2
fi
used "$entry"
prune "$cache" "$name" "$entry"
echo "$entry"
