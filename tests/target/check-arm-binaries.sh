#!/usr/bin/env bash
# Checks what the ARM binaries of one build are: 32-bit ARM ELF in the byte
# order the build asks for (big-endian with -mbig-endian, and then BE32,
# the ARMv5 byte order, not ARMv6's BE8), EABI version 5 (what every
# current tool chain writes), ARMv5TE code only;
# resetcheck static with no interpreter and no needed library; decrypt
# dynamic, naming its C library's loader, against the C library alone, with
# neither libstdc++ nor libgcc_s; and, for the C libraries that are meant
# for the device's flash, the stripped sizes within the budgets of the
# build's facts.
# usage: tests/target/check-arm-binaries.sh [--no-budget|--informative] BUILD_DIR
#   --no-budget: a build with other flags than the release's (Debug, a
#   firmware build's hardening): everything but the sizes
#   --informative: a release build with an integrator's flags: the sizes
#   are printed against the budgets, which are the project's figures for
#   its own flags, and not held
set -euo pipefail
. "$(dirname "$0")/facts.sh"
budgets=yes
informative=
case ${1:-} in
  --no-budget) budgets=; shift ;;
  --informative) informative=yes; shift ;;
esac
[ $# -eq 1 ] || { echo "usage: tests/target/check-arm-binaries.sh [--no-budget|--informative] BUILD_DIR" >&2; exit 2; }
build_facts "$1"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

check_common() {
  local bin=$1 header attrs
  header=$("$READELF" -h "$bin")
  attrs=$("$READELF" -A "$bin")
  grep -q 'Class:.*ELF32' <<< "$header" || fail "$bin: not ELF32"
  grep -q 'Machine:.*ARM' <<< "$header" || fail "$bin: not ARM"
  grep -q "Data:.*$expected_order endian" <<< "$header" || fail "$bin: not $expected_order-endian"
  grep -q 'BE8' <<< "$header" && fail "$bin: BE8, which ARMv5 does not run"
  # The device is described as EABI version 4. An EABI kernel's ELF loader
  # (arch/arm/kernel/elf.c, elf_check_arch) looks at the version field only
  # to tell EABI (any non-zero version) from the old ABI (zero); it never
  # compares the number. A C library's dynamic loader does not check the
  # executable's flags at all (the kernel has mapped it); it checks only the
  # libraries it loads, which are the device's own. What must hold is that
  # the binaries are EABI, and version 5 is what this tool chain makes; the
  # board test runs a copy rewritten to version 4 as well.
  grep -q 'Flags:.*Version5 EABI' <<< "$header" || fail "$bin: not EABI version 5"
  grep -q 'Tag_CPU_arch: v5TE$' <<< "$attrs" || fail "$bin: CPU architecture is not v5TE"
}

expected_order=$BYTE_ORDER
for bin in "$RESETCHECK" "$DECRYPT"; do check_common "$bin"; done
# Thumb code, as ARM_CPU_FLAGS asks, whatever other flags the build had: a
# Thumb function's symbol has its lowest bit set.
if [[ " $CPU_FLAGS " == *" -mthumb "* ]]; then
  for bin in "$RESETCHECK" "$DECRYPT"; do
    main=$("$READELF" -sW "$bin" | awk '$8 == "main" && !seen { print $2; seen = 1 }')
    [ -n "$main" ] && [ $((0x$main & 1)) -eq 1 ] || fail "$bin: main is not Thumb code"
  done
fi

dyn=$("$READELF" -l -d "$RESETCHECK")
grep -q 'INTERP' <<< "$dyn" && fail "$RESETCHECK: has a program interpreter"
grep -q 'NEEDED' <<< "$dyn" && fail "$RESETCHECK: needs a shared library"

dyn=$("$READELF" -l -d "$DECRYPT")
[ "$(interpreter "$DECRYPT")" = "$LOADER" ] ||
  fail "$DECRYPT: names [$(interpreter "$DECRYPT")] as its interpreter, not $LOADER"
# The C library, and nothing else but its own loader, which a
# stack-protected uClibc-ng build needs by name for the guard it holds.
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<< "$dyn" | grep -vxF "$(basename "$LOADER")" |
  sort | tr '\n' ' ')
[ "$needed" = "$LIBC_SONAME " ] || fail "$DECRYPT: needs [$needed] besides its loader, expected only $LIBC_SONAME"

echo "stripped sizes ($BUILD, $LIBC):"
for bin in "$RESETCHECK" "$DECRYPT"; do
  "$STRIP" -o "$bin.stripped" "$bin"
  printf '  %-12s %6d bytes\n' "$(basename "$bin")" "$(stat -c %s "$bin.stripped")"
done
# over WHAT: a figure above its budget fails, or is said in an informative
# run.
over() {
  if [ -n "$informative" ]; then echo "  (informative, flags of its own) $*"; else fail "$*"; fi
}
within() {
  local bin=$1 budget=$2
  [ -z "$budget" ] && return
  [ "$(stat -c %s "$bin.stripped")" -le "$budget" ] || over "$bin: over $budget bytes stripped"
}
if [ -n "$budgets" ]; then
  within "$RESETCHECK" "$RESETCHECK_BUDGET"
  within "$DECRYPT" "$DECRYPT_BUDGET"
fi
if [ -n "$budgets" ] && [ -n "$DECRYPT_CODE_BUDGET" ]; then
  code=$("$READELF" -lW "$DECRYPT.stripped" | awk '$1 == "LOAD" && !seen { print $5; seen = 1 }')
  printf '  %-12s %6d bytes of code (the first segment)\n' decrypt "$((code))"
  [ "$((code))" -le "$DECRYPT_CODE_BUDGET" ] ||
    over "$DECRYPT: its code is over $DECRYPT_CODE_BUDGET bytes, one page ($((code)) bytes)"
fi

[ "$failures" -eq 0 ] && echo "ARM binaries of $BUILD: all checks hold"
exit $((failures > 0))
