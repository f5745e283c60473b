#!/usr/bin/env bash
# The ARM binaries' check against known-bad binaries made here, one row
# each, so that a check that lets a wrong binary through fails here before
# it is trusted with a build's (check-arm-binaries.sh). Each row is the
# build's own facts with one binary swapped for a bad one, and must fail,
# naming what is wrong; the build's own binaries must pass, and meet a
# budget of their own size (readelf's and stat's) but not one a byte less.
# usage: tests/target/check-arm-binaries-test.sh BUILD_DIR
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/facts.sh"
. "$here/../support/tap.sh"
[ $# -eq 1 ] || { echo "usage: tests/target/check-arm-binaries-test.sh BUILD_DIR" >&2; exit 2; }
build_facts "$1"
# The build's own cross tools, by the prefix of its readelf.
cc=${READELF%readelf}gcc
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
# A program for ARMv7, not ARMv5TE; one that needs a library of its own
# (its loader the build's), one with another loader, and one that needs
# the library with no loader at all, which a static program must not.
"$cc" -march=armv7-a -marm $endian -nostdlib -static -Wl,-e,main -o "$scratch/armv7" "$scratch/main.c"
printf 'int extra(void) { return 1; }\n' > "$scratch/extra.c"
printf 'int extra(void);\nint main(void) { return extra(); }\n' > "$scratch/uses-extra.c"
"$cc" -march=armv5te -mthumb $endian -shared -fPIC -nostdlib -o "$scratch/libextra.so" "$scratch/extra.c"
link_extra() {
  "$cc" -march=armv5te -mthumb $endian -nostdlib -Wl,-e,main "$@" "$scratch/uses-extra.c" \
    -L"$scratch" -lextra
}
link_extra -Wl,--dynamic-linker="$LOADER" -o "$scratch/needs-extra"
link_extra -Wl,--dynamic-linker=/lib/ld-other.so.1 -o "$scratch/other-loader"
link_extra -Wl,--no-dynamic-linker -o "$scratch/static-needing"
link_extra -Wl,--dynamic-linker="$LOADER" -Wl,-z,norelro,-z,now -o "$scratch/no-relro"
# The build's decrypt with the BE8 flag set in its header (e_flags, at 36).
python3 - "$DECRYPT" "$scratch/be8" "$BYTE_ORDER" <<'PATCH'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
order = "big" if sys.argv[3] == "big" else "little"
flags = int.from_bytes(data[36:40], order) | 0x00800000
data[36:40] = flags.to_bytes(4, order)
open(sys.argv[2], "wb").write(data)
PATCH
# decrypt's sizes as readelf gives them: the stripped file, its first
# segment's bytes in the file.
"$STRIP" -o "$scratch/decrypt.stripped" "$DECRYPT"
decrypt_size=$(stat -c %s "$scratch/decrypt.stripped")
decrypt_code=$(("$("$READELF" -lW "$scratch/decrypt.stripped" | awk '$1 == "LOAD" { print $5; exit }')"))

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
row decrypt_a_byte_past_its_budget fail "$decrypt_size bytes, over its budget $((decrypt_size - 1))" \
  "DECRYPT_BUDGET=$((decrypt_size - 1))"
row decrypt_at_its_budget pass "$decrypt_size bytes, budget $decrypt_size" "DECRYPT_BUDGET=$decrypt_size"
row decrypt_padded_past_its_budget fail "over its budget" "DECRYPT=$scratch/padded" "DECRYPT_BUDGET=10240"
row decrypts_code_a_byte_past_its_budget fail "$decrypt_code bytes, over its budget $((decrypt_code - 1))" \
  "DECRYPT_CODE_BUDGET=$((decrypt_code - 1))"
row decrypts_code_at_its_budget pass "$decrypt_code bytes, budget $decrypt_code" \
  "DECRYPT_CODE_BUDGET=$decrypt_code"
row decrypt_for_armv7 fail "CPU architecture is not v5TE" "DECRYPT=$scratch/armv7"
row decrypt_be8 fail "BE8, which ARMv5 does not run" "DECRYPT=$scratch/be8"
row decrypt_needing_another_library fail "it needs [libextra.so ] besides its loader" \
  "DECRYPT=$scratch/needs-extra"
row decrypt_with_another_loader fail "it names [/lib/ld-other.so.1] as its interpreter, not $LOADER" \
  "DECRYPT=$scratch/other-loader"
row decrypt_bound_lazily fail "it binds its symbols lazily (no BIND_NOW)" "DECRYPT=$scratch/needs-extra"
row decrypt_without_relro fail "its relocated data stays writable (no GNU_RELRO)" \
  "DECRYPT=$scratch/no-relro"
row resetcheck_needing_a_library_without_a_loader fail "it needs a shared library" \
  "RESETCHECK=$scratch/static-needing"
row decrypt_without_its_stack_wipe fail "no function wipe_callee_stack of its own" "DECRYPT=$scratch/no-wipe"
plan
