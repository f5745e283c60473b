#!/usr/bin/env bash
# Builds GCC's runtime library for a big-endian (BE32) ARMv5TE EABI device,
# which Debian does not ship: libgcc.a and the crtbegin/crtend files, from
# Debian's gcc-12-source, the same GCC as Debian's arm-linux-gnueabi-gcc 12,
# with Debian's cross binutils told -EB. That compiler then makes big-endian
# code with -mbig-endian and links it against these (through the specs file
# of scripts/build-uclibc-ng.sh --big-endian). Only the C compiler and
# libgcc are built; the host compiler is asked for -O1, which is enough for
# a compiler that only ever compiles libgcc.
#
# Cached under LIBGCC_BE_CACHE (default ~/.cache/resetbutton-libgcc-be),
# keyed by the package version, this script and the cross compiler's
# version; an entry is used only when its stamp matches the key and its
# files their checksums, and an entry no tree has used for 30 days goes
# (scripts/cache.sh's prune). Prints the entry's path; with --where, builds
# nothing and prints the path this tree's key gives. Needs libgmp-dev,
# libmpfr-dev and libmpc-dev (scripts/setup-debian.sh --big-endian).
# libgcc is GPL-3.0 with the GCC Runtime Library Exception (COPYING.RUNTIME,
# kept beside it), which lets the static resetcheck carry it.
# usage: scripts/build-libgcc-be.sh [--where]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/cache.sh"
cache=${LIBGCC_BE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/resetbutton-libgcc-be}
PACKAGE=gcc-12-source
CROSS=arm-linux-gnueabi-
TARGET=armeb-linux-gnueabi

version=$(candidate "$PACKAGE")
[ -n "$version" ] || { echo "no $PACKAGE in the package lists: apt-get update" >&2; exit 1; }
key="$PACKAGE $version $(sha256sum < "$0" | cut -c1-16) $(${CROSS}gcc -dumpfullversion)"
entry=$cache/libgcc-be-$version-$(sha256sum <<< "$key" | cut -c1-12)
files=(libgcc.a libgcc_eh.a crtbegin.o crtend.o crtbeginS.o crtendS.o crtbeginT.o COPYING.RUNTIME)
if [ "${1:-}" = --where ]; then echo "$entry"; exit 0; fi

lock "$cache"
if valid "$entry" "$key"; then
  echo "libgcc (big-endian): cached ($key)" >&2
else
  echo "libgcc (big-endian): building ($key)" >&2
  start=$SECONDS
  rm -rf "$entry"; mkdir -p "$entry/download" "$entry/tools" "$entry/build"
  download "$PACKAGE" "$version" "$entry/download"
  dpkg-deb --fsys-tarfile "$entry"/download/*.deb |
    tar -xO --wildcards './usr/src/gcc-12/gcc-*.tar.xz' | tar -xJ -C "$entry"
  src=$(ls -d "$entry"/gcc-*/)
  # The target's binutils: Debian's, little-endian by default, told -EB.
  for tool in as ld; do
    printf '#!/bin/sh\nexec %s%s -EB "$@"\n' "$CROSS" "$tool" > "$entry/tools/$TARGET-$tool"
    chmod 755 "$entry/tools/$TARGET-$tool"
  done
  for tool in ar ranlib nm objdump readelf strip objcopy; do
    ln -s "$(command -v "$CROSS$tool")" "$entry/tools/$TARGET-$tool"
  done
  (
    cd "$entry/build"
    export PATH=$entry/tools:$PATH
    "$src/configure" --target="$TARGET" --prefix="$entry/unused" --with-arch=armv5te \
      --with-float=soft --enable-languages=c --without-headers --disable-shared \
      --disable-threads --disable-multilib --disable-lto --disable-nls --disable-plugin \
      --without-isl --disable-libssp --disable-libgomp --disable-libquadmath \
      --disable-libatomic --disable-decimal-float \
      --with-as="$entry/tools/$TARGET-as" --with-ld="$entry/tools/$TARGET-ld" > configure.log 2>&1 ||
      { tail -n 30 configure.log >&2; exit 1; }
    make -j"$(nproc)" all-gcc CFLAGS=-O1 CXXFLAGS=-O1 > gcc.log 2>&1 || { tail -n 30 gcc.log >&2; exit 1; }
    make -j"$(nproc)" all-target-libgcc > libgcc.log 2>&1 || { tail -n 30 libgcc.log >&2; exit 1; }
  )
  built=$entry/build/$TARGET/libgcc
  for file in libgcc.a crtbegin.o crtend.o crtbeginS.o crtendS.o crtbeginT.o; do
    "${CROSS}strip" -g -o "$entry/$file" "$built/$file"
  done
  # An empty libgcc_eh.a beside it, so that the driver never falls back on
  # its own little-endian one.
  "${CROSS}ar" rc "$entry/libgcc_eh.a"
  cp "$src/COPYING.RUNTIME" "$entry/"
  rm -rf "$entry/download" "$entry/tools" "$entry/build" "$src"
  seal "$entry" "$key" "${files[@]}"
  echo "libgcc (big-endian): built in $((SECONDS - start))s" >&2
fi
used "$entry"
prune "$cache" libgcc-be "$entry"
echo "$entry"
