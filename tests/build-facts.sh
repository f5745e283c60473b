# What the scripts that check, run and measure one build need to know of
# it, read from the build directory itself (its CMakeCache.txt and its
# binaries), so that they work for any build, a board SDK's included.
# Sourced; `build_facts BUILD_DIR` sets:
#   BUILD                 the build directory, absolute
#   READELF STRIP         the build's own binutils
#   LIBC                  gnu, musl or uclibc: the C library it compiled against
#   LIBC_SONAME           the shared C library decrypt must need, and nothing else
#   RUNTIME_ROOT          where this machine holds the target's loader and C
#                         library: the -L of the emulator
#   BYTE_ORDER            little or big, as the binaries' ELF header says
#   EMULATOR              qemu-arm or qemu-armeb, for that byte order
#   RESETCHECK DECRYPT    the built programs
#   LOADER                the program interpreter decrypt names
#   MIN_KERNEL            the oldest kernel the binaries' ABI note allows, or
#                         empty when they state none
#   RUNS_ON_2_6_14        yes when that allows Linux 2.6.14

# cache_value NAME: NAME's value in the build's CMakeCache.txt.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt" | head -n 1; }

build_facts() {
  if [ -z "${1:-}" ]; then
    echo "usage: $(sed -n 's/^# usage: //p' "$0" | head -n 1)" >&2
    exit 2
  fi
  BUILD=$(realpath "$1")
  [ -f "$BUILD/CMakeCache.txt" ] || { echo "$1 is not a configured build directory" >&2; return 1; }
  READELF=$(cache_value CMAKE_READELF)
  STRIP=$(cache_value CMAKE_STRIP)
  LIBC=$(cache_value TARGET_LIBC)
  case $LIBC in
    gnu) LIBC_SONAME=libc.so.6 ;;
    musl) LIBC_SONAME=libc.so ;;
    uclibc) LIBC_SONAME=libc.so.0 ;;
    *) echo "$BUILD: unknown C library '$LIBC'" >&2; return 1 ;;
  esac
  RUNTIME_ROOT=$(cache_value TARGET_RUNTIME_ROOT)
  RUNTIME_ROOT=${RUNTIME_ROOT:-/}
  RESETCHECK=$BUILD/resetcheck/resetcheck
  DECRYPT=$BUILD/decrypt/decrypt
  BYTE_ORDER=
  EMULATOR=
  if [ -x "$RESETCHECK" ]; then
    BYTE_ORDER=$("$READELF" -h "$RESETCHECK" | sed -n 's/.*Data:.*, \([a-z]*\) endian.*/\1/p')
    case $BYTE_ORDER in
      little) EMULATOR=qemu-arm ;;
      big) EMULATOR=qemu-armeb ;;
      *) echo "$RESETCHECK: no byte order in its ELF header" >&2; return 1 ;;
    esac
  fi
  LOADER=
  MIN_KERNEL=
  RUNS_ON_2_6_14=
  if [ -x "$DECRYPT" ]; then
    LOADER=$("$READELF" -l "$DECRYPT" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
    MIN_KERNEL=$("$READELF" -n "$DECRYPT" | sed -n 's/.*OS: Linux, ABI: \([0-9.]*\).*/\1/p')
    if [ -z "$MIN_KERNEL" ] || [ "$(printf '%s\n2.6.14\n' "$MIN_KERNEL" | sort -V | head -n 1)" = "$MIN_KERNEL" ]; then
      RUNS_ON_2_6_14=yes
    fi
  fi
}
