# The facts of a device build, for the scripts that check, run and measure
# it. Sourced; `build_facts BUILD_DIR` reads the build's build-facts.sh,
# which CMake writes at configure time (BUILD, TOOLCHAIN_FILE, BUILD_TYPE,
# PACKAGE_BUILD_NAME, READELF, STRIP, LIBC, LOADER,
# LIBC_SONAME, RUNTIME_ROOT, BYTE_ORDER, EMULATOR, CPU_FLAGS, the budgets,
# INSTRUCTION_TARGET, RESETCHECK, DECRYPT), and adds what only the linked
# decrypt can say, its C library's ABI note:
#   MIN_KERNEL      the oldest kernel it allows, or empty when it states none
#   RUNS_ON_2_6_14  yes when that allows Linux 2.6.14
build_facts() {
  local dir=${1:-}
  [ -f "$dir/build-facts.sh" ] || { echo "'$dir' is not a configured device build" >&2; return 1; }
  . "$dir/build-facts.sh"
  MIN_KERNEL=
  RUNS_ON_2_6_14=
  if [ -x "$DECRYPT" ]; then
    MIN_KERNEL=$("$READELF" -n "$DECRYPT" | sed -n 's/.*OS: Linux, ABI: \([0-9.]*\).*/\1/p')
    if [ -z "$MIN_KERNEL" ] || [ "$(printf '%s\n2.6.14\n' "$MIN_KERNEL" | sort -V | head -n 1)" = "$MIN_KERNEL" ]; then
      RUNS_ON_2_6_14=yes
    fi
  fi
}

# SKIP: the status of a check that cannot run here, which CTest shows as
# skipped (SKIP_RETURN_CODE), with the line that says why.
SKIP=77

# host_build DIR: DIR is the host build whose tables and decrypt a device
# check runs; otherwise the check is skipped, saying how to make it.
host_build() {
  [ -x "${1:-}/tests/decrypt_test" ] && [ -x "$1/decrypt/decrypt" ] || {
    echo "1..0 # SKIP '${1:-}' holds no host build: make it first with cmake --workflow --preset host"
    exit "$SKIP"; }
}

# interpreter BINARY: the program interpreter BINARY names, or nothing.
interpreter() {
  "$READELF" -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p'
}
