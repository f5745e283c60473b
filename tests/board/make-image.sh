#!/usr/bin/env bash
# The board's one image, made once for every boot of the board tests (the
# scenarios, the power cut, the benchmark): the kernel built here or found
# in the cache (build-kernel.sh), recorded in OUT/kernel, and the root file
# system made from each ARM build's installed bundle (make-rootfs.sh),
# OUT/rootfs.cpio, with OUT/builds naming the builds as the board reads them.
# usage: tests/board/make-image.sh OUT ARM_BUILD...
set -euo pipefail
here=$(dirname "$(realpath "$0")")
[ $# -ge 2 ] || { echo "usage: tests/board/make-image.sh OUT ARM_BUILD..." >&2; exit 2; }
out=$(realpath -m "$1"); shift
rm -rf "$out"
# A host build's plain ctest has the board's tests too: without the device
# builds they are skipped (77), saying which to make; BOARD_MUST_RUN=1 (CI)
# makes that a failure.
missing=()
for build in "$@"; do [ -f "$build/build-facts.sh" ] || missing+=("$build"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "1..0 # SKIP the board needs these device builds first: ${missing[*]}; make each with cmake --workflow --preset $(basename "${missing[0]}") (and so on)"
  [ "${BOARD_MUST_RUN:-}" = 1 ] && exit 1
  exit 77
fi
mkdir -p "$out"
kernel=$("$here/build-kernel.sh")
echo "== root file system from $*"
"$here/make-rootfs.sh" "$kernel" "$out" "$@"
# Written last: a half-made image has no kernel to boot.
printf '%s\n' "$kernel" > "$out/kernel"
