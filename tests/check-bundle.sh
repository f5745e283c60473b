#!/usr/bin/env bash
# Checks the release archive of one build against its install: the archive
# that `cpack --preset NAME` makes holds exactly the files, modes and
# contents that `cmake --install --strip` puts in a stage, and, for a musl
# build, the stage is complete for the device: decrypt's loader is in it
# under the name decrypt asks for, with musl's licence.
# usage: tests/check-bundle.sh BUILD_DIR PRESET
set -euo pipefail
build=$(realpath "$1") preset=$2
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$scratch/stage" --strip > /dev/null
cpack --preset "$preset" > "$scratch/cpack.log" || { cat "$scratch/cpack.log"; exit 1; }
archive=$(sed -n 's/.*package: \(.*\.tar\.gz\) generated.*/\1/p' "$scratch/cpack.log")
[ -f "$archive" ] || { echo "FAIL no archive in: $(cat "$scratch/cpack.log")"; exit 1; }
echo "archive: $archive"
mkdir "$scratch/unpacked"
tar -xzf "$archive" -C "$scratch/unpacked"

# listing DIR: every file with its mode and checksum, relative to DIR.
listing() { (cd "$1" && find . -type f -printf '%m ' -exec sha256sum {} \; | sort -k3); }
listing "$scratch/stage" > "$scratch/stage.list"
listing "$scratch/unpacked" > "$scratch/archive.list"
diff -u "$scratch/stage.list" "$scratch/archive.list" > "$scratch/diff" ||
  fail "archive and stage differ: $(cat "$scratch/diff")"
sed 's/^\([0-9]*\) [0-9a-f]*  \.\//  \1 /' "$scratch/stage.list"

interp=$(arm-linux-gnueabi-readelf -l "$scratch/stage/bin/decrypt" |
  sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
if grep -q '^MUSL_SHARED_LIBDIR:' "$build/CMakeCache.txt"; then
  [ -x "$scratch/stage$interp" ] || fail "decrypt asks for $interp, which the stage lacks"
  [ -s "$scratch/stage/share/doc/musl/copyright" ] || fail "musl's licence is missing"
  # The programs alone, for a root file system that has musl.
  cmake --install "$build" --prefix "$scratch/programs" --strip --component programs > /dev/null
  [ "$(cd "$scratch/programs" && find . -type f | sort | tr '\n' ' ')" = "./bin/decrypt ./sbin/resetcheck " ] ||
    fail "component programs holds more than the two programs"
else
  [ ! -e "$scratch/stage/lib" ] || fail "a glibc build installs a C library"
fi

[ "$failures" -eq 0 ] && echo "bundle of $build: archive and stage agree"
exit $((failures > 0))
