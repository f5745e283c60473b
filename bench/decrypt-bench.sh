#!/usr/bin/env bash
# decrypt's throughput, measured two ways that can be rerun anywhere:
#  - wall time on a 256 MiB file in tmpfs, interleaved with dd copying the
#    same file in 1024-byte blocks (the floor at that block size), medians
#    and their ratio;
#  - user-space instructions per byte under callgrind on a 16 MiB file, a
#    count that repeats exactly on a noisy machine.
# usage: bench/decrypt-bench.sh [build-dir]   (default build/host)
set -euo pipefail
build=${1:-build/host}
decrypt=$build/decrypt/decrypt
runs=${RUNS:-11}
[ -x "$decrypt" ] || { echo "no decrypt in $build: build it first" >&2; exit 1; }

scratch=$(mktemp -d /dev/shm/decrypt-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
printf 'B3nchK3y' > "$scratch/key"
chmod 600 "$scratch/key"
export DECRYPT_KEY_FILE=$scratch/key

head -c $((256 << 20)) /dev/urandom > "$scratch/big"
head -c $((16 << 20)) /dev/urandom > "$scratch/small"

now() { date +%s%N; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

: > "$scratch/t_decrypt"; : > "$scratch/t_dd"
for _ in $(seq "$runs"); do
  t0=$(now); "$decrypt" "$scratch/big" "$scratch/out" > /dev/null; t1=$(now)
  echo $(( (t1 - t0) / 1000 )) >> "$scratch/t_decrypt"
  t0=$(now); dd if="$scratch/big" of="$scratch/out" bs=1024 status=none; t1=$(now)
  echo $(( (t1 - t0) / 1000 )) >> "$scratch/t_dd"
done
d=$(median < "$scratch/t_decrypt"); c=$(median < "$scratch/t_dd")
echo "wall time, 256 MiB in tmpfs, median of $runs:"
echo "  decrypt          $((d / 1000)) ms"
echo "  dd bs=1024       $((c / 1000)) ms"
awk -v d="$d" -v c="$c" 'BEGIN { printf "  ratio            %.3f (target <= 1.05)\n", d / c }'

if command -v valgrind > /dev/null; then
  valgrind --tool=callgrind --callgrind-out-file="$scratch/cg" \
    "$decrypt" "$scratch/small" "$scratch/out" > /dev/null 2> "$scratch/cg.log"
  refs=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$scratch/cg.log")
  echo "instructions, 16 MiB under callgrind:"
  echo "  total            $refs"
  awk -v r="$refs" -v n=$((16 << 20)) 'BEGIN { printf "  per byte         %.3f (target <= 0.5)\n", r / n }'
else
  echo "valgrind not installed: no instruction count"
fi

# The flash budget: stripped sizes of every build that is there.
echo "stripped sizes:"
for dir in build/*/; do
  for bin in "$dir"resetcheck/resetcheck "$dir"decrypt/decrypt; do
    [ -f "$bin" ] || continue
    case $dir in *armv5te*) strip=arm-linux-gnueabi-strip ;; *) strip=strip ;; esac
    "$strip" -o "$scratch/stripped" "$bin"
    printf '  %-22s %-11s %7d bytes\n' "$(basename "$dir")" "$(basename "$bin")" "$(stat -c %s "$scratch/stripped")"
  done
done
