#!/usr/bin/env bash
# decrypt's throughput, measured in ways that can be rerun anywhere:
#  - on this machine, wall time on a 256 MiB file in tmpfs, interleaved with
#    dd copying the same file in 1024-byte blocks (the floor at that block
#    size), medians and their ratio;
#  - the same on a disk-backed file system (the build directory's, or
#    BENCH_DISK_DIR), 64 MiB, against dd bs=1024 conv=fsync: decrypt syncs
#    its output before it reports success, so this is what durability costs
#    where there is a disk to sync to (tmpfs has none);
#  - on this machine, user-space instructions per byte under callgrind on a
#    16 MiB file, a count that repeats exactly on a noisy machine;
#  - on the device's CPU, ARM instructions per byte of every ARM build that
#    is there (bench/arm-instructions.sh).
# usage: bench/decrypt-bench.sh [build-dir]   (default build/host)
set -euo pipefail
. "$(dirname "$0")/scratch.sh"
build=${1:-build/host}
decrypt=$build/decrypt/decrypt
runs=${RUNS:-11}
[ -x "$decrypt" ] || { echo "no decrypt in $build: build it first" >&2; exit 1; }

bench_scratch /dev/shm/decrypt-bench.XXXXXX

head -c $((256 << 20)) /dev/urandom > "$scratch/big"
head -c $((16 << 20)) /dev/urandom > "$scratch/small"

now() { date +%s%N; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# compare WHAT INPUT OUTPUT DD_OPTION...: decrypt against dd over INPUT,
# alternately, each run's wall time, then the medians and their ratio.
compare() {
  local what=$1 input=$2 output=$3 d c t0 t1; shift 3
  : > "$scratch/t_decrypt"; : > "$scratch/t_dd"
  for _ in $(seq "$runs"); do
    t0=$(now); "$decrypt" "$input" "$output" > /dev/null; t1=$(now)
    echo $(( (t1 - t0) / 1000 )) >> "$scratch/t_decrypt"
    t0=$(now); dd if="$input" of="$output" bs=1024 "$@" status=none; t1=$(now)
    echo $(( (t1 - t0) / 1000 )) >> "$scratch/t_dd"
  done
  d=$(median < "$scratch/t_decrypt"); c=$(median < "$scratch/t_dd")
  echo "wall time, $what, median of $runs:"
  printf '  %-16s %d ms\n' decrypt $((d / 1000)) "dd bs=1024 $*" $((c / 1000))
  awk -v d="$d" -v c="$c" 'BEGIN { printf "  ratio            %.3f (target <= 1.05)\n", d / c }'
}
compare "256 MiB in tmpfs" "$scratch/big" "$scratch/out"

# On a disk: both sync what they wrote before they exit.
disk=$(mktemp -d "${BENCH_DISK_DIR:-$build}/decrypt-bench-disk.XXXXXX")
trap 'rm -rf "$scratch" "$disk"' EXIT
head -c $((64 << 20)) "$scratch/big" > "$disk/in"
compare "64 MiB on $(df --output=fstype "$disk" | tail -n 1) ($disk)" "$disk/in" "$disk/out" conv=fsync

if command -v valgrind > /dev/null; then
  valgrind --tool=callgrind --callgrind-out-file="$scratch/cg" \
    "$decrypt" "$scratch/small" "$scratch/out" > /dev/null 2> "$scratch/cg.log"
  refs=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$scratch/cg.log")
  echo "instructions, 16 MiB under callgrind:"
  echo "  total            $refs"
  awk -v r="$refs" -v n=$((16 << 20)) 'BEGIN { printf "  per byte         %.3f (target <= 0.45)\n", r / n }'
else
  echo "valgrind not installed: no instruction count"
fi

arm_builds=()
for dir in build/armv5te-*/; do
  [ -x "$dir/decrypt/decrypt" ] && arm_builds+=("${dir%/}")
done
if [ ${#arm_builds[@]} -gt 0 ] && command -v qemu-arm > /dev/null; then
  echo "instructions on an emulated ARM926 (ARMv5TE), 256 KiB less an empty run:"
  "$(dirname "$0")/arm-instructions.sh" "${arm_builds[@]}"
else
  echo "no ARM build or no qemu-arm: no ARM instruction count"
fi

# The flash budget: stripped sizes of every build that is there.
. "$(dirname "$0")/../tests/target/facts.sh"
echo "stripped sizes:"
for dir in build/*/; do
  [ -f "$dir/CMakeCache.txt" ] || continue
  # A device build says which binutils are its own; a host build uses this
  # machine's.
  if [ -f "$dir/build-facts.sh" ]; then
    build_facts "$dir"
  else
    BUILD=${dir%/} STRIP=strip RESETCHECK=$dir/resetcheck/resetcheck DECRYPT=$dir/decrypt/decrypt
  fi
  for bin in "$RESETCHECK" "$DECRYPT"; do
    [ -f "$bin" ] || continue
    "$STRIP" -o "$scratch/stripped" "$bin"
    printf '  %-22s %-11s %7d bytes\n' "$(basename "$BUILD")" "$(basename "$bin")" "$(stat -c %s "$scratch/stripped")"
  done
done
