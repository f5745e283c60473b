# The last ARM EABI system call number in Linux 2.6.14, sourced by the
# scripts that hold the musl build to that kernel: tests/target/check-syscalls.sh,
# and tests/board/make-rootfs.sh, which builds the board's launcher with it.
#
# ARM's system call table is numbered in the order the calls were added. In
# Linux 2.6.14 it ended at 318, inotify_rm_watch (added with the other
# inotify calls in 2.6.13). Everything from 319 on came later: mbind and the
# NUMA policy calls, the *at family (openat 322, fstatat64 327, ...),
# pselect6, ppoll and unshare in 2.6.16; splice and the robust futex lists in
# 2.6.17; utimensat in 2.6.22; the *2/*4 variants (pipe2, dup3, eventfd2)
# in 2.6.27; statx in 4.11. The ARM private calls (breakpoint, cacheflush,
# usr26, usr32, set_tls, 0x0f0001 to 0x0f0005) were all there by 2.6.12.
LAST_SYSCALL_IN_LINUX_2_6_14=318
