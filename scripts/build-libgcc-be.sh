#!/usr/bin/env bash
# Builds GCC's runtime library for a big-endian (BE32) ARMv5TE EABI device,
# which Debian does not ship: libgcc.a and the crtbegin/crtend files, from
# Debian's gcc-12-source, the same GCC as Debian's arm-linux-gnueabi-gcc 12.
# No compiler is built: GCC's tree is configured for the big-endian target
# only for the headers libgcc takes from it (the target's configuration and
# what GCC's small generator programs make of its machine description), and
# Debian's own cross compiler compiles libgcc, told -mbig-endian, with
# Debian's cross binutils told -EB. Its code is then that of a big-endian
# GCC's own libgcc, built with the thread model and options of Debian's
# little-endian one. That compiler makes big-endian code with -mbig-endian
# and links it against these (through the specs file of
# scripts/build-uclibc-ng.sh --big-endian).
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
  # The target's compiler and binutils: Debian's, little-endian by default,
  # told the byte order.
  wrap() {
    printf '#!/bin/sh\nexec %s%s %s "$@"\n' "$CROSS" "$1" "$2" > "$entry/tools/$TARGET-$1"
    chmod 755 "$entry/tools/$TARGET-$1"
  }
  wrap gcc -mbig-endian
  wrap as -EB
  wrap ld -EB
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
    # GCC's directory configured, and only the headers libgcc includes from
    # it made; xgcc and specs, which libgcc.mvars names, are never built.
    make -j"$(nproc)" configure-gcc all-build-libiberty > gcc.log 2>&1 ||
      { tail -n 30 gcc.log >&2; exit 1; }
    make -C gcc -j"$(nproc)" -o xgcc -o specs libgcc.mvars tconfig.h tm.h tm_p.h options.h \
      insn-constants.h insn-flags.h insn-modes.h arm-isa.h arm-cpu.h >> gcc.log 2>&1 ||
      { tail -n 30 gcc.log >&2; exit 1; }
    mkdir -p gcc/include
    # libgcc compiled by the target's compiler above, in place of the xgcc
    # that the top level would build first.
    make -j"$(nproc)" -o maybe-all-gcc -o all-gcc all-target-libgcc \
      CC_FOR_TARGET="$entry/tools/$TARGET-gcc" GCC_FOR_TARGET="$entry/tools/$TARGET-gcc" \
      > libgcc.log 2>&1 || { tail -n 30 libgcc.log >&2; exit 1; }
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
