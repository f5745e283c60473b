#!/usr/bin/env bash
# Fails on any system call, in the qemu-arm strace logs given, that Linux
# 2.6.14 on ARM EABI does not have.
#
# (tests/target/linux-2.6.14.sh gives the kernel history it checks against.)
#
# usage: tests/target/check-syscalls.sh [--report] LOG...
#   --report: list the newer calls as "newer", and do not fail on them
set -euo pipefail
. "$(dirname "$0")/../support/tap.sh"
report=
if [ "${1:-}" = --report ]; then report=yes; shift; fi
[ $# -gt 0 ] || { echo "usage: tests/target/check-syscalls.sh [--report] LOG..." >&2; exit 2; }
unistd=${ARM_UNISTD:-/usr/arm-linux-gnueabi/include/asm/unistd-eabi.h}
. "$(dirname "$0")/linux-2.6.14.sh"

# A newer call is allowed only where the C library, on ENOSYS, falls back on
# one that 2.6.14 has:
declare -A fallback=(
  # musl's stat() tries statx first and on ENOSYS uses stat64 (195) for a
  # path relative to the working directory or absolute, fstat64 (197) for a
  # descriptor; both calls are in its fstatat, see objdump of fstatat.lo.
  [statx]="stat64/fstat64 on ENOSYS (musl)"
  # uClibc-ng's loader reads /proc/self/exe with readlinkat for the name it
  # gives the program in its messages, and takes argv[0] when that fails
  # (_dl_setup_progname in ldso/ldso/ldso.c).
  [readlinkat]="the loader's name for the program, argv[0] on ENOSYS (uClibc-ng)"
  # uClibc-ng with threads registers the main thread's robust futex list at
  # start-up and, when the call fails, only notes that robust mutexes are
  # not to be had (__pthread_initialize_minimal_internal in
  # libpthread/nptl/init.c); neither program takes a lock.
  [set_robust_list]="robust futexes noted as missing on ENOSYS (uClibc-ng with threads)"
)

declare -A number
while read -r _ name expr; do
  n=${expr//[^0-9+]/}; n=${n#+}
  number[${name#__NR_}]=$(( ${n:-0} ))
done < <(grep -E '^#define __NR_[a-z0-9_]+ +\(__NR_SYSCALL_BASE *\+ *[0-9]+\)' "$unistd")

# qemu-arm logs the raw bytes of the structures that calls pass (a loop
# device's file name, NULs and all), so the logs are read as bytes: a tool
# that took them for binary would stop reading at the first such log and
# hide every call after it.
calls=$(LC_ALL=C sed -E 's/^[0-9]+ //' "$@" | LC_ALL=C grep -aoE '^[a-z_0-9]+\(' | tr -d '(' | sort -u || true)
# Every program makes calls: none seen means the trace itself is broken,
# and that must not pass for a clean record.
if [ -z "$calls" ]; then
  echo "Bail out! no system call in the logs given ($*): is the trace working?"
  exit 1
fi
for call in $calls; do
  n=${number[$call]:-}
  if [ -z "$n" ]; then
    problem "not in $unistd"; verdict "$call"
  elif [ "$n" -le "$LAST_SYSCALL_IN_LINUX_2_6_14" ]; then
    verdict "$call ($n)"
  elif [ -n "${fallback[$call]:-}" ]; then
    verdict "$call ($n)" "${fallback[$call]}"
  elif [ -n "$report" ]; then
    verdict "$call ($n)" "newer: not in Linux 2.6.14"
  else
    problem "not in Linux 2.6.14"; verdict "$call ($n)"
  fi
done
# Shown, not held, in a report.
plan || [ -n "$report" ]
