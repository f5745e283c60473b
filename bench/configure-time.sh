#!/usr/bin/env bash
# Each device preset's configure, timed against the musl preset's, which
# finds its C library in Debian's package: the medians of RUNS fresh
# configures each, interleaved, into scratch build trees, and the bound
# every preset is held to (3 times musl's, plus 2 s). Run from the
# project's root once scripts/setup-debian.sh --big-endian has run.
# usage: bench/configure-time.sh [PRESET...]   (default every device preset)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/scratch.sh
bench_scratch
runs=${RUNS:-5}
presets=("$@")
[ ${#presets[@]} -gt 0 ] || mapfile -t presets < <(tests/support/device-builds.py | cut -f1)
declare -A times
for _ in $(seq "$runs"); do
  for preset in armv5te-musl "${presets[@]}"; do
    start=$(date +%s%N)
    cmake --preset "$preset" -B "$scratch/$preset" --fresh > "$scratch/$preset.log" 2>&1 ||
      { cat "$scratch/$preset.log"; exit 1; }
    times[$preset]+="$(( ($(date +%s%N) - start) / 1000000 )) "
  done
done
median() { tr ' ' '\n' <<< "$1" | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
musl=$(median "${times[armv5te-musl]}")
bound=$((3 * musl + 2000))
printf '%-24s %8s\n' preset "median ms"
printf '%-24s %8d\n' armv5te-musl "$musl"
over=0
for preset in "${presets[@]}"; do
  [ "$preset" = armv5te-musl ] && continue
  t=$(median "${times[$preset]}")
  verdict=within; [ "$t" -le "$bound" ] || { verdict=over; over=1; }
  printf '%-24s %8d  (%s the bound of %d ms)\n' "$preset" "$t" "$verdict" "$bound"
done
exit $over
