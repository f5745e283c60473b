#!/usr/bin/env bash
# A device preset built with an integrator's own flags, passed the ways
# firmware build systems pass them, one row each: the binaries must still be
# for the preset's C library (its interpreter, the one the preset's own
# build names) and CPU (ARMv5TE Thumb code), within the size budget where
# the flags leave the release's code as it is, and decrypt's output on the
# emulator must be the host build's; for a build with a stand-in for a
# device's own C library (built without a stack protector), the installer
# must refuse a stack-protected decrypt for it and take any other. Each row
# is a build of its own under
# BUILD_ROOT/PRESET-flags/.
# usage: tests/target/check-integrator-flags.sh HOST_BUILD PRESET_BUILD
#   PRESET_BUILD: a build of the preset (build/armv5te-musl, or any -B
#   directory), whose decrypt names the interpreter every row must name.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
source_dir=$(dirname "$(dirname "$here")")
[ $# -eq 2 ] || { echo "usage: tests/target/check-integrator-flags.sh HOST_BUILD PRESET_BUILD" >&2; exit 2; }
. "$here/facts.sh"
. "$here/../support/tap.sh"
host_build "$1"
host=$(realpath "$1")
build_facts "$2"
preset=$PRESET
if [ -z "$preset" ]; then
  echo "1..0 # SKIP $BUILD was configured without a preset, whose rows these are"
  exit 77
fi
[ -x "$DECRYPT" ] || { echo "no $DECRYPT: build the preset first" >&2; exit 1; }
interpreter=$(interpreter "$DECRYPT")
emulator=$EMULATOR
runtime_root=$RUNTIME_ROOT

hardening="-fno-omit-frame-pointer -fstack-protector-strong -D_FORTIFY_SOURCE=2 -O2 -g"
# A flag that puts another C library's headers first undoes the preset's
# choice: configure must stop with its one line. These rows also fail when
# the row's arguments or environment do not reach the build.
other_libc=-isystem/usr/arm-linux-gnueabi/include
# name | budget (yes: the release's code; refused: configure must stop) |
# environment | cmake arguments
rows=(
  "c_library_undone_in_cmake_flags|refused||-DCMAKE_C_FLAGS=$other_libc|-DCMAKE_CXX_FLAGS=$other_libc"
  "c_library_undone_in_the_environment|refused|CFLAGS=$other_libc|CXXFLAGS=$other_libc"
  "debug_info_in_cmake_flags|yes||-DCMAKE_C_FLAGS=-g|-DCMAKE_CXX_FLAGS=-g"
  "hardening_in_cmake_flags|||-DCMAKE_C_FLAGS=$hardening|-DCMAKE_CXX_FLAGS=$hardening"
  "linker_flags_in_cmake|yes||-DCMAKE_EXE_LINKER_FLAGS=-Wl,-O1"
  "flags_in_the_environment||CFLAGS=$hardening|CXXFLAGS=$hardening|LDFLAGS=-Wl,-O1"
  "another_cpu_in_cmake_flags|yes||-DCMAKE_C_FLAGS=-marm -march=armv4t|-DCMAKE_CXX_FLAGS=-marm -march=armv4t"
)

base=$(dirname "$BUILD")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
head -c 5000 /dev/urandom > "$scratch/plain"
printf 'F1agsK3y' > "$scratch/key"
export DECRYPT_KEY_FILE=$scratch/key
"$host/decrypt/decrypt" "$scratch/plain" "$scratch/expected" > /dev/null

for row in "${rows[@]}"; do
  IFS='|' read -r -a fields <<< "$row"
  name=${fields[0]} budget=${fields[1]}
  environment=() arguments=()
  for field in "${fields[@]:2}"; do
    case $field in
      -D*) arguments+=("$field") ;;
      ?*) environment+=("$field") ;;
    esac
  done
  dir=$base/$preset-flags/$name
  mkdir -p "$(dirname "$dir")"
  echo "== $preset, $name"
  if [ "$budget" = refused ]; then
    if env "${environment[@]}" cmake -S "$source_dir" --preset "$preset" -B "$dir" --fresh \
        "${arguments[@]}" > "$dir.log" 2>&1; then
      problem "configure went on"
    fi
    grep -q 'a flag undid the selection' "$dir.log" ||
      problem "no line saying a flag undid the C library's selection"
  elif ! env "${environment[@]}" cmake -S "$source_dir" --preset "$preset" -B "$dir" --fresh \
      "${arguments[@]}" > "$dir.log" 2>&1 ||
     ! cmake --build "$dir" >> "$dir.log" 2>&1; then
    tail -n 5 "$dir.log"
    problem "it does not build"
  else
    budget_option=(--no-budget)
    [ -n "$budget" ] && budget_option=()
    "$here/check-arm-binaries.sh" "${budget_option[@]}" "$dir" | sed 's/^/  /' ||
      problem "its binaries"
    build_facts "$dir"
    [ "$(interpreter "$DECRYPT")" = "$interpreter" ] ||
      problem "decrypt names $(interpreter "$DECRYPT"), not $interpreter"
    rm -f "$scratch/out"
    timeout 60 "$emulator" -cpu arm926 -L "$runtime_root" "$DECRYPT" "$scratch/plain" "$scratch/out" \
      > /dev/null 2>&1 && cmp -s "$scratch/out" "$scratch/expected" ||
      problem "decrypt's output on $emulator is not the host build's"
    # The programs alone onto a device's own C library built without a
    # stack protector: a decrypt built with one cannot start there, and the
    # installer says so before it writes; one built without is installed.
    if [ -n "$DEVICE_LIBC_ROOT" ]; then
      device=$scratch/device-$name
      rm -rf "$device" "$device.stage"; mkdir -p "$device"
      cp -a "$DEVICE_LIBC_ROOT/lib" "$device/"
      cmake --install "$dir" --prefix "$device.stage" --strip --component programs > /dev/null
      before=$(cd "$device" && find . -printf '%p %s %T@\n' | sort)
      status=0
      python3 "$source_dir/bundle/install-to-root.py" "$device" "$device.stage" \
        > "$scratch/device.log" 2>&1 || status=$?
      if "$READELF" --dyn-syms -W "$DECRYPT" | grep -q ' UND __stack_chk_guard'; then
        [ "$status" -eq 1 ] && grep -q "no library it loads there defines __stack_chk_" "$scratch/device.log" ||
          problem "a stack-protected decrypt onto a library without the protector: status $status, $(tr '\n' ' ' < "$scratch/device.log")"
        [ "$(cd "$device" && find . -printf '%p %s %T@\n' | sort)" = "$before" ] ||
          problem "the refused install changed the device's root"
      else
        [ "$status" -eq 0 ] || problem "the programs alone onto the device's library: $(tr '\n' ' ' < "$scratch/device.log")"
      fi
    fi
  fi
  verdict "$preset/$name"
done
plan
