#!/usr/bin/env bash
# The system-call check against logs made here, one row each, so that a
# check that lets every call through, or passes an empty trace, fails here
# before it is trusted with the emulator's logs (cross-tests.sh).
# usage: tests/target/check-syscalls-test.sh
set -euo pipefail
here=$(dirname "$(realpath "$0")")
. "$here/../support/tap.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# name | expected verdict (pass or fail) | the log's lines, as qemu-arm -d strace writes them
rows=(
  "calls_linux_2_6_14_has|pass|101 open(\"/etc/key\",O_RDONLY) = 3;101 read(3,0x7efff000,10) = 8;101 exit_group(0)"
  "a_newer_call_without_a_fallback|fail|101 open(\"/etc/key\",O_RDONLY) = 3;101 openat(AT_FDCWD,\"in\",O_RDONLY) = 4"
  "a_newer_call_with_a_fallback|pass|101 statx(AT_FDCWD,\"in\",0,0x7ff,0x7efff000) = -1 errno=38;101 stat64(\"in\",0x7efff000) = 0"
  "no_call_at_all|fail|"
  "a_call_of_no_known_name|fail|101 frobnicate(1) = 0"
  "a_newer_call_whose_name_has_a_digit|fail|101 open(\"/etc/key\",O_RDONLY) = 3;101 pipe2(0x7efff000,0) = 0"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name expected lines <<< "$row"
  tr ';' '\n' <<< "$lines" > "$scratch/$name.log"
  if "$here/check-syscalls.sh" "$scratch/$name.log" > "$scratch/out" 2>&1; then got=pass; else got=fail; fi
  [ "$got" = "$expected" ] ||
    problem "the check says $got, expected $expected: $(tr '\n' ' ' < "$scratch/out")"
  verdict "check-syscalls/$name"
done
plan
