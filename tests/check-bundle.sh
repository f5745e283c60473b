#!/usr/bin/env bash
# Checks the release archive of one build against its install: the archive
# that CPack makes from the build holds exactly the files, modes and
# contents that `cmake --install --strip` puts in a stage, and the stage is
# complete for the device: a build that brings its own C library has
# decrypt's loader in it under the name decrypt asks for, with the
# library's licence, and the component `programs` is the two programs
# alone; a build that relies on the device's C library installs none.
# usage: tests/check-bundle.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/build-facts.sh"
build_facts "$1"
build=$BUILD
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$scratch/stage" --strip > /dev/null
cpack --config "$build/CPackConfig.cmake" -B "$scratch/package" > "$scratch/cpack.log" ||
  { cat "$scratch/cpack.log"; exit 1; }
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

if [ -d "$scratch/stage/lib" ]; then
  [ -x "$scratch/stage$LOADER" ] || fail "decrypt asks for $LOADER, which the stage lacks"
  [ -n "$(find "$scratch/stage/share/doc" -type f -size +0 2> /dev/null)" ] ||
    fail "the C library's licence is missing"
  # The programs alone, for a root file system that has the C library.
  cmake --install "$build" --prefix "$scratch/programs" --strip --component programs > /dev/null
  [ "$(cd "$scratch/programs" && find . -type f | sort | tr '\n' ' ')" = "./bin/decrypt ./sbin/resetcheck " ] ||
    fail "component programs holds more than the two programs"
else
  echo "  (no C library: decrypt needs the device's $LOADER)"
fi

[ "$failures" -eq 0 ] && echo "bundle of $build: archive and stage agree"
exit $((failures > 0))
