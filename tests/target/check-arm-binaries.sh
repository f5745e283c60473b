#!/usr/bin/env bash
# Checks what the ARM binaries of one build are: 32-bit ARM ELF in the byte
# order the build asks for (big-endian with -mbig-endian, and then BE32,
# the ARMv5 byte order, not ARMv6's BE8), EABI version 5 (what every
# current tool chain writes), ARMv5TE code only;
# resetcheck static with no interpreter and no needed library; decrypt
# dynamic, naming its C library's loader, against the C library alone, with
# neither libstdc++ nor libgcc_s, bound at start-up; and, for the C
# libraries that are meant for the device's flash, the stripped sizes
# within the budgets of the build's facts.
# usage: tests/target/check-arm-binaries.sh [--no-budget|--informative] BUILD_DIR
#   --no-budget: a build whose flags are not the project's (the builds of
#   check-integrator-flags.sh): everything but the sizes
#   --informative: a release build with an integrator's flags: the sizes
#   are printed against the budgets, which are the project's figures for
#   its own flags, and not held
set -euo pipefail
. "$(dirname "$0")/facts.sh"
. "$(dirname "$0")/../support/tap.sh"
budgets=yes
informative=
case ${1:-} in
  --no-budget) budgets=; shift ;;
  --informative) informative=yes; shift ;;
esac
[ $# -eq 1 ] || { echo "usage: tests/target/check-arm-binaries.sh [--no-budget|--informative] BUILD_DIR" >&2; exit 2; }
build_facts "$1"
# Said first, so that CI can tell a release build held to the budgets from
# one whose flags made it informative.
if [ -n "$informative" ]; then echo "# sizes shown against the budgets, not held (flags of its own)"
elif [ -n "$budgets" ]; then echo "# sizes held to the project's budgets"; fi

check_common() {
  local bin=$1 header attrs
  header=$("$READELF" -h "$bin")
  attrs=$("$READELF" -A "$bin")
  grep -q 'Class:.*ELF32' <<< "$header" || problem "not ELF32"
  grep -q 'Machine:.*ARM' <<< "$header" || problem "not ARM"
  grep -q "Data:.*$expected_order endian" <<< "$header" || problem "not $expected_order-endian"
  grep -q 'BE8' <<< "$header" && problem "BE8, which ARMv5 does not run"
  # The device is described as EABI version 4. An EABI kernel's ELF loader
  # (arch/arm/kernel/elf.c, elf_check_arch) looks at the version field only
  # to tell EABI (any non-zero version) from the old ABI (zero); it never
  # compares the number. A C library's dynamic loader does not check the
  # executable's flags at all (the kernel has mapped it); it checks only the
  # libraries it loads, which are the device's own. What must hold is that
  # the binaries are EABI, and version 5 is what this tool chain makes; the
  # board test runs a copy rewritten to version 4 as well.
  grep -q 'Flags:.*Version5 EABI' <<< "$header" || problem "not EABI version 5"
  grep -q 'Tag_CPU_arch: v5TE$' <<< "$attrs" || problem "CPU architecture is not v5TE"
}

expected_order=$BYTE_ORDER
for bin in "$RESETCHECK" "$DECRYPT"; do
  check_common "$bin"
  verdict "$(basename "$bin"): 32-bit ARM ELF, $expected_order-endian, EABI 5, v5TE"
done
# Thumb code, as ARM_CPU_FLAGS asks, whatever other flags the build had: a
# Thumb function's symbol has its lowest bit set.
if [[ " $CPU_FLAGS " == *" -mthumb "* ]]; then
  for bin in "$RESETCHECK" "$DECRYPT"; do
    main=$("$READELF" -sW "$bin" | awk '$8 == "main" && !seen { print $2; seen = 1 }')
    [ -n "$main" ] && [ $((0x$main & 1)) -eq 1 ] || problem "main is not Thumb code"
    verdict "$(basename "$bin"): Thumb code"
  done
fi

dyn=$("$READELF" -l -d "$RESETCHECK")
grep -q 'INTERP' <<< "$dyn" && problem "it has a program interpreter"
grep -q 'NEEDED' <<< "$dyn" && problem "it needs a shared library"
verdict "resetcheck: static"

dyn=$("$READELF" -l -d "$DECRYPT")
[ "$(interpreter "$DECRYPT")" = "$LOADER" ] ||
  problem "it names [$(interpreter "$DECRYPT")] as its interpreter, not $LOADER"
# The C library, and nothing else but its own loader, which a
# stack-protected uClibc-ng build needs by name for the guard it holds.
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<< "$dyn" | grep -vxF "$(basename "$LOADER")" |
  sort | tr '\n' ' ')
[ "$needed" = "$LIBC_SONAME " ] || problem "it needs [$needed] besides its loader, expected only $LIBC_SONAME"
verdict "decrypt: dynamic, $LOADER and $LIBC_SONAME alone"
# Every symbol bound at start-up and its table then read-only (-z now, -z
# relro): no lazy binding, whose resolver would spill key material.
grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<< "$dyn" || problem "it binds its symbols lazily (no BIND_NOW)"
grep -q 'GNU_RELRO' <<< "$dyn" || problem "its relocated data stays writable (no GNU_RELRO)"
verdict "decrypt: bound at start-up, then read-only"

# decrypt wipes the stack its transform's callees used from a function of
# its own, whose array then lies over their dead frames; inlined, the array
# would sit in its caller's frame and wipe nothing of theirs.
"$READELF" -sW "$DECRYPT" | awk '$4 == "FUNC" && $8 ~ /wipe_callee_stack/ { found = 1 } END { exit !found }' ||
  problem "no function wipe_callee_stack of its own: inlined into its caller"
verdict "decrypt: its callees' stack wiped by a function of its own"

# sized WHAT BYTES BUDGET: a figure within its budget (none: only shown);
# above it, it fails, or is said in an informative run.
sized() {
  local what=$1 bytes=$2 budget=$3 note="$2 bytes"
  if [ -n "$budgets" ] && [ -n "$budget" ]; then
    note="$note, budget $budget"
    if [ "$bytes" -gt "$budget" ]; then
      if [ -n "$informative" ]; then note="$note, over it (informative, flags of its own)"
      else problem "$bytes bytes, over its budget $budget"; fi
    fi
  fi
  verdict "$what ($LIBC)" "$note"
}
for bin in "$RESETCHECK" "$DECRYPT"; do
  "$STRIP" -o "$bin.stripped" "$bin"
done
sized "resetcheck stripped" "$(stat -c %s "$RESETCHECK.stripped")" "$RESETCHECK_BUDGET"
sized "decrypt stripped" "$(stat -c %s "$DECRYPT.stripped")" "$DECRYPT_BUDGET"
if [ -n "$DECRYPT_CODE_BUDGET" ]; then
  code=$("$READELF" -lW "$DECRYPT.stripped" | awk '$1 == "LOAD" && !seen { print $5; seen = 1 }')
  sized "decrypt's code (the first segment)" "$((code))" "$DECRYPT_CODE_BUDGET"
fi

plan
