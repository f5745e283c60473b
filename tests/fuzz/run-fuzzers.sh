#!/usr/bin/env bash
# Runs every fuzz_* target of a fuzz build for a bounded time from the
# committed seeds; fails on any finding. New inputs go to a scratch corpus,
# so the committed seeds stay as they are.
# usage: tests/fuzz/run-fuzzers.sh FUZZ_BUILD [seconds per target, default $FUZZ_SECONDS or 60]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: tests/fuzz/run-fuzzers.sh FUZZ_BUILD [seconds per target]" >&2; exit 2; }
build=$(realpath "$1") seconds=${2:-${FUZZ_SECONDS:-60}}
seeds=$(dirname "$(realpath "$0")")/corpus
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in "$build"/tests/fuzz/fuzz_*; do
  name=$(basename "$target"); name=${name#fuzz_}
  mkdir -p "$scratch/$name"
  echo "== fuzz_$name for ${seconds}s"
  if (cd "$scratch" && "$target" -max_total_time="$seconds" "$scratch/$name" "$seeds/$name" \
        > "$scratch/$name.log" 2>&1); then
    tail -n 1 "$scratch/$name.log"
  else
    cat "$scratch/$name.log"
    echo "fuzz_$name found a fault"
    exit 1
  fi
done
