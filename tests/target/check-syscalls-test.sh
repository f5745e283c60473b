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

# name | expected verdict (pass, fail, or fail:CALL when the check must
# name that call) | the logs, each as its lines as qemu-arm -d strace writes
# them, logs apart by " + ", a line's bytes as printf %b reads them.
# qemu-arm logs a structure's raw bytes, NULs among them (LOOP_GET_STATUS64's
# lo_file_name): such a log, wherever it falls in the order the shell gives
# the logs, must hide no call from the check.
rows=(
  "calls_linux_2_6_14_has|pass|101 open(\"/etc/key\",O_RDONLY) = 3;101 read(3,0x7efff000,10) = 8;101 exit_group(0)"
  "a_newer_call_without_a_fallback|fail|101 open(\"/etc/key\",O_RDONLY) = 3;101 openat(AT_FDCWD,\"in\",O_RDONLY) = 4"
  "a_newer_call_with_a_fallback|pass|101 statx(AT_FDCWD,\"in\",0,0x7ff,0x7efff000) = -1 errno=38;101 stat64(\"in\",0x7efff000) = 0"
  "no_call_at_all|fail|"
  "a_call_of_no_known_name|fail|101 frobnicate(1) = 0"
  "a_newer_call_whose_name_has_a_digit|fail|101 open(\"/etc/key\",O_RDONLY) = 3;101 pipe2(0x7efff000,0) = 0"
  "a_log_with_nul_bytes_before_a_newer_call|fail:pipe2|101 ioctl(3,LOOP_GET_STATUS64,{lo_file_name=\"img\\0\\0\\0\"}) = 0;101 exit_group(0) + 102 pipe2(0x7efff000,0) = 0"
  "a_newer_call_after_nul_bytes_in_one_log|fail:pipe2|101 ioctl(3,0x4c05,\"\\0\\0\\0\") = 0;101 pipe2(0x7efff000,0) = 0"
  "calls_found_in_a_log_with_nul_bytes_first|pass|101 ioctl(3,0x4c05,\"\\0\\0\") = 0;101 close(3) = 0 + 102 open(\"in\",O_RDONLY) = 3"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name expected logs <<< "$row"
  mkdir "$scratch/$name"
  i=0
  while [ -n "$logs" ] || [ "$i" -eq 0 ]; do
    i=$((i + 1))
    log=${logs%% + *}
    case $logs in *" + "*) logs=${logs#* + } ;; *) logs= ;; esac
    printf '%b' "${log//;/\\n}${log:+\\n}" > "$scratch/$name/$i.log"
  done
  if "$here/check-syscalls.sh" "$scratch/$name"/*.log > "$scratch/out" 2>&1; then got=pass; else got=fail; fi
  [ "$got" = "${expected%%:*}" ] ||
    problem "the check says $got, expected ${expected%%:*}: $(tr '\n' ' ' < "$scratch/out")"
  case $expected in
    fail:*) grep -aq "^not ok [0-9]* - ${expected#fail:} " "$scratch/out" ||
      problem "the check did not name ${expected#fail:}: $(tr '\n' ' ' < "$scratch/out")" ;;
  esac
  verdict "check-syscalls/$name"
done
plan
