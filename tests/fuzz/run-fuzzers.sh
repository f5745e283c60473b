#!/usr/bin/env bash
# Runs every fuzz_* target of a fuzz build for a bounded time from the
# committed seeds; fails on any finding. New inputs go to a scratch corpus,
# so the committed seeds stay as they are. The targets run side by side, as
# many at once as there are cores: each gets its seconds of a core of its
# own, the same search as one after another, in a fraction of the time.
# usage: tests/fuzz/run-fuzzers.sh FUZZ_BUILD [seconds per target, default $FUZZ_SECONDS or 60]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: tests/fuzz/run-fuzzers.sh FUZZ_BUILD [seconds per target]" >&2; exit 2; }
build=$(realpath "$1") seconds=${2:-${FUZZ_SECONDS:-60}}
seeds=$(dirname "$(realpath "$0")")/corpus
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cores=$(nproc)
names=()
for target in "$build"/tests/fuzz/fuzz_*; do
  name=$(basename "$target"); name=${name#fuzz_}
  names+=("$name")
  mkdir -p "$scratch/$name"
  # At most one target a core.
  while [ "$(jobs -rp | wc -l)" -ge "$cores" ]; do wait -n || true; done
  echo "== fuzz_$name for ${seconds}s"
  (status=0
   (cd "$scratch" && "$target" -max_total_time="$seconds" "$scratch/$name" "$seeds/$name") \
     > "$scratch/$name.log" 2>&1 || status=$?
   echo "$status" > "$scratch/$name.status") &
done
wait
found=0
for name in "${names[@]}"; do
  if [ "$(cat "$scratch/$name.status" 2> /dev/null)" = 0 ]; then
    echo "fuzz_$name: $(tail -n 1 "$scratch/$name.log")"
  else
    cat "$scratch/$name.log"
    echo "fuzz_$name found a fault"
    found=1
  fi
done
exit "$found"
