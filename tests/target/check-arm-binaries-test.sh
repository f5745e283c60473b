#!/usr/bin/env bash
# The ARM binaries' check against known-bad binaries made here, one row
# each, so that a check that lets a wrong binary through fails here before
# it is trusted with a build's (check-arm-binaries.sh). Each row is the
# build's own facts with one binary swapped for a bad one, and must fail,
# naming what is wrong; the build's own binaries must pass.
# usage: tests/target/check-arm-binaries-test.sh BUILD_DIR
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/facts.sh"
. "$here/../support/tap.sh"
[ $# -eq 1 ] || { echo "usage: tests/target/check-arm-binaries-test.sh BUILD_DIR" >&2; exit 2; }
build_facts "$1"
cc=arm-linux-gnueabi-gcc
command -v "$cc" > /dev/null || { echo "1..0 # SKIP needs $cc (scripts/setup-debian.sh)"; exit "$SKIP"; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
endian=
[ "$BYTE_ORDER" = big ] && endian=-mbig-endian
printf 'int main(void) { return 0; }\n' > "$scratch/main.c"
# A static program in ARM code (not Thumb); decrypt, which is dynamic, as
# resetcheck; a decrypt padded past its budget; a decrypt without the
# function that wipes its callees' stack.
"$cc" -march=armv5te -marm $endian -nostdlib -static -Wl,-e,main -o "$scratch/arm-mode" "$scratch/main.c"
head -c 20000 /dev/urandom > "$scratch/padding"
objcopy=${READELF%readelf}objcopy
"$objcopy" --add-section .padding="$scratch/padding" "$DECRYPT" "$scratch/padded"
"$objcopy" --wildcard --strip-symbol='*wipe_callee_stack*' "$DECRYPT" "$scratch/no-wipe"

# row NAME EXPECTED LINE [VARIABLE=VALUE...]: the check on the build's
# facts as changed, passing (pass) or failing (fail) with LINE in its TAP.
row() {
  local name=$1 expected=$2 line=$3 got; shift 3
  {
    sed -n 's/^\([A-Z_]*=\)/\1/p' "$BUILD/build-facts.sh"
    # No budgets but the row's own: a Debug build's binaries are past them.
    printf "RESETCHECK_BUDGET=''\nDECRYPT_BUDGET=''\nDECRYPT_CODE_BUDGET=''\n"
    for setting in "$@"; do printf '%s\n' "${setting%%=*}='${setting#*=}'"; done
  } > "$scratch/build-facts.sh"
  if "$here/check-arm-binaries.sh" "$scratch" > "$scratch/out" 2>&1; then got=pass; else got=fail; fi
  [ "$got" = "$expected" ] || problem "the check says $got, expected $expected: $(grep -v '^ok' "$scratch/out" | tr '\n' ' ')"
  grep -qF "$line" "$scratch/out" || problem "no '$line' in: $(grep -v '^ok' "$scratch/out" | tr '\n' ' ')"
  verdict "check-arm-binaries/$name"
}
row the_builds_own_binaries pass "1.."
row resetcheck_in_arm_code fail "main is not Thumb code" "RESETCHECK=$scratch/arm-mode" "CPU_FLAGS=-march=armv5te -mthumb"
row resetcheck_dynamic fail "it has a program interpreter" "RESETCHECK=$DECRYPT"
row decrypt_past_its_budget fail "over its budget" "DECRYPT=$scratch/padded" "DECRYPT_BUDGET=10240"
row decrypt_without_its_stack_wipe fail "no function wipe_callee_stack of its own" "DECRYPT=$scratch/no-wipe"
plan
