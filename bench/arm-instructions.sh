#!/usr/bin/env bash
# decrypt's work per byte on the device's CPU, as a count that repeats
# exactly: user-space instructions executed on an emulated ARMv5TE core
# (qemu-arm -cpu arm926), one translation block per instruction and each
# block's execution logged, for a 256 KiB input minus an empty input,
# divided by 262144. Start-up, the dynamic loader and the key file are in
# both runs and so drop out; the kernel's side of read and write is not
# user space and is not counted (the board test board_bench counts it).
# usage: bench/arm-instructions.sh [--check|--informative] ARM_BUILD_DIR...
#   --check: a build above its target fails (INSTRUCTION_TARGET in
#   its build facts, set by tests/target/CMakeLists.txt)
#   --informative: a build with an integrator's flags: the figure is shown
#   against the target, which is the project's for its own flags
# A build whose decrypt does not run on the emulator has no figure, and
# fails with the reason, whatever the option.
set -euo pipefail
. "$(dirname "$0")/../tests/target/facts.sh"
. "$(dirname "$0")/../tests/support/tap.sh"
. "$(dirname "$0")/scratch.sh"
check=0
informative=
case ${1:-} in
  --check) check=1; shift ;;
  --informative) informative=" (informative: the build has flags of its own)"; shift ;;
esac
[ $# -gt 0 ] || { echo "usage: $0 [--check|--informative] ARM_BUILD_DIR..." >&2; exit 2; }

bench_scratch
: > "$scratch/empty"
head -c 262144 /dev/urandom > "$scratch/input"

# Debian 12's qemu 7.2 spells the one-instruction blocks -singlestep; later
# ones -one-insn-per-tb.
if qemu-arm -h | grep -q -- '-one-insn-per-tb'; then one=-one-insn-per-tb; else one=-singlestep; fi

# instructions INPUT: the count of executed instructions.
instructions() {
  timeout 600 "$EMULATOR" -cpu arm926 -L "$RUNTIME_ROOT" "$one" -d nochain,exec -D /dev/stderr \
    "$DECRYPT" "$1" "$scratch/out" 2>&1 > /dev/null | grep -c '^Trace'
}

# Said first, so that CI can tell a count held to its target.
[ "$check" -eq 1 ] && echo "# counts held to the project's targets"
for dir in "$@"; do
  build_facts "$dir"
  [ -x "$DECRYPT" ] || { echo "no decrypt in $BUILD: build it first" >&2; exit 1; }
  target=$INSTRUCTION_TARGET
  # A count needs a run that works: a wrong C library root (-L) runs
  # nothing and counts nothing, which is no figure.
  if ! ran=$(timeout 600 "$EMULATOR" -cpu arm926 -L "$RUNTIME_ROOT" "$DECRYPT" "$scratch/empty" \
      "$scratch/out" 2>&1) || [ "$(tail -n 1 <<< "$ran")" != "End of file" ]; then
    problem "no count, decrypt does not run on $EMULATOR -L $RUNTIME_ROOT: $(tr '\n' ' ' <<< "$ran")"
    verdict "$(basename "$BUILD")"
    continue
  fi
  empty=$(instructions "$scratch/empty")
  full=$(instructions "$scratch/input")
  per_byte=$(awk -v f="$full" -v e="$empty" 'BEGIN { printf "%.3f", (f - e) / 262144 }')
  note=$(printf '%d - %d over 256 KiB; target <= %s' "$full" "$empty" "$target")
  if awk -v p="$per_byte" -v t="$target" 'BEGIN { exit !(p > t) }'; then
    if [ -z "$informative" ] && [ "$check" -eq 1 ]; then problem "above $target"
    else note="$note; above it"; fi
  fi
  verdict "$(basename "$BUILD"): $per_byte ARM instructions per byte" "$note$informative"
done
plan
