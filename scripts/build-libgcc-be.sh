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
# Cached under LIBGCC_BE_CACHE (default
# ${XDG_CACHE_HOME:-~/.cache}/resetbutton-libgcc-be), keyed by the package
# version, the recipe (scripts/libgcc-be-recipe.sh) and the cross
# compiler's version; an entry is used only when its stamp matches the key
# and its files their checksums (from a cache that cannot be written too),
# and an entry no tree has used for 30 days goes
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
RECIPE=$here/libgcc-be-recipe.sh
. "$RECIPE"
key="$PACKAGE $version $(sha256sum < "$RECIPE" | cut -c1-16) $(${CROSS}gcc -dumpfullversion)"
entry=$cache/libgcc-be-$version-$(sha256sum <<< "$key" | cut -c1-12)
files=(libgcc.a libgcc_eh.a crtbegin.o crtend.o crtbeginS.o crtendS.o crtbeginT.o COPYING.RUNTIME)
if [ "${1:-}" = --where ]; then echo "$entry"; exit 0; fi

usable "$cache" "$entry" "$key" || exit 1
if valid "$entry" "$key"; then
  echo "libgcc (big-endian): cached ($key)" >&2
else
  echo "libgcc (big-endian): building ($key)" >&2
  start=$SECONDS
  build_libgcc_be
  seal "$entry" "$key" "${files[@]}"
  echo "libgcc (big-endian): built in $((SECONDS - start))s" >&2
fi
used "$entry"
prune "$cache" libgcc-be "$entry"
echo "$entry"
