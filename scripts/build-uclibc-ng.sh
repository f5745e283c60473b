#!/usr/bin/env bash
# Builds uClibc-ng, the C library of the device's class, from Debian's
# uclibc-source package for the device (scripts/uclibc-ng.config) with
# Debian's arm-linux-gnueabi cross compiler, and installs it into a sysroot
# in the cache with a gcc specs file that builds against it, in the style
# of musl's. cmake/armv5te-uclibc.cmake uses it.
#
# Cached under UCLIBC_NG_CACHE (default
# ${XDG_CACHE_HOME:-~/.cache}/resetbutton-uclibc-ng), keyed by the package
# version, the config fragments, the recipe (scripts/uclibc-ng-recipe.sh)
# and the compiler, so a change of this script alone builds nothing. An
# entry is used only when its stamp matches the key and its files their
# checksums, so a rerun builds nothing and a changed input is built again;
# a whole entry is used from a cache that cannot be written. Each key has an entry of its own: a tree (an older checkout,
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
# The key is what makes the library and its specs file: the source, the
# config, the recipe (scripts/uclibc-ng-recipe.sh, not this script), the
# compiler and the byte order's settings.
RECIPE=$here/uclibc-ng-recipe.sh
. "$RECIPE"
settings="$ORDER_CONFIG|$link_flags|$libgcc|$crtbegin|$crtend|$libgcc_dir"
key="$PACKAGE $version $({ cat "$FRAGMENT" ${DEVICE_FRAGMENT:+"$DEVICE_FRAGMENT"} "$RECIPE"; echo "$settings"; } | sha256sum | cut -c1-16) $(${CROSS}gcc -dumpfullversion) $CPU_FLAGS"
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
usable "$cache" "$entry" "$key" || exit 1
if valid "$entry" "$key"; then
  echo "uClibc-ng: cached ($key)" >&2
else
  echo "uClibc-ng: building ($key)" >&2
  start=$SECONDS
  build_uclibc_ng
  seal "$entry" "$key" "${files[@]}"
  echo "uClibc-ng: built in $((SECONDS - start))s" >&2
fi
used "$entry"
prune "$cache" "$name" "$entry"
echo "$entry"
