#!/usr/bin/env bash
# Fails on any system call, in the qemu-arm strace logs given, that Linux
# 2.6.14 on ARM EABI does not have.
#
# ARM's system call table is numbered in the order the calls were added. In
# Linux 2.6.14 it ended at 318, inotify_rm_watch (added with the other
# inotify calls in 2.6.13). Everything from 319 on came later: mbind and the
# NUMA policy calls, the *at family (openat 322, fstatat64 327, ...),
# pselect6, ppoll and unshare in 2.6.16; splice and the robust futex lists in
# 2.6.17; utimensat in 2.6.22; the *2/*4 variants (pipe2, dup3, eventfd2)
# in 2.6.27; statx in 4.11. The ARM private calls (breakpoint, cacheflush,
# usr26, usr32, set_tls, 0x0f0001 to 0x0f0005) were all there by 2.6.12.
#
# usage: tests/check-syscalls.sh [--report] LOG...
#   --report: list the newer calls as "newer", and do not fail on them
set -euo pipefail
verdict=FAIL
if [ "${1:-}" = --report ]; then verdict=newer; shift; fi
unistd=${ARM_UNISTD:-/usr/arm-linux-gnueabi/include/asm/unistd-eabi.h}
LAST_IN_2_6_14=318

# A newer call is allowed only where the C library, on ENOSYS, falls back on
# one that 2.6.14 has:
declare -A fallback=(
  # musl's stat() tries statx first and on ENOSYS uses stat64 (195) for a
  # path relative to the working directory or absolute, fstat64 (197) for a
  # descriptor; both calls are in its fstatat, see objdump of fstatat.lo.
  [statx]="stat64/fstat64 on ENOSYS (musl)"
)

declare -A number
while read -r _ name expr; do
  n=${expr//[^0-9+]/}; n=${n#+}
  number[${name#__NR_}]=$(( ${n:-0} ))
done < <(grep -E '^#define __NR_[a-z0-9_]+ +\(__NR_SYSCALL_BASE *\+ *[0-9]+\)' "$unistd")

failures=0
for call in $(sed -E 's/^[0-9]+ //' "$@" | grep -oE '^[a-z_0-9]+\(' | tr -d '(' | sort -u); do
  n=${number[$call]:-}
  if [ -z "$n" ]; then
    echo "FAIL $call: not in $unistd"; failures=$((failures + 1))
  elif [ "$n" -le "$LAST_IN_2_6_14" ]; then
    echo "ok   $call ($n)"
  elif [ -n "${fallback[$call]:-}" ]; then
    echo "ok   $call ($n): ${fallback[$call]}"
  else
    echo "$verdict $call ($n): not in Linux 2.6.14"; failures=$((failures + 1))
  fi
done
[ "$verdict" = newer ] && exit 0
exit $((failures > 0))
