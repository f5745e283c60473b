/*
 * as-linux-2.6.14 PROGRAM [ARG]...
 *
 * Runs PROGRAM as Linux 2.6.14 would: every ARM EABI system call numbered
 * above the last one 2.6.14 had (LAST_SYSCALL, from tests/target/linux-2.6.14.sh)
 * fails with ENOSYS, as it does on a kernel that lacks it; the ARM private
 * calls (0x0f0000 and up: cacheflush, set_tls, ...) pass. The filter is
 * inherited across exec, so the C library's fallbacks for the newer calls
 * run on a real kernel.
 */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

#ifndef LAST_SYSCALL
#error "LAST_SYSCALL must be the last system call number of Linux 2.6.14"
#endif

#define ARM_PRIVATE_CALLS 0x0f0000

int main(int argc, char **argv)
{
	struct sock_filter code[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, ARM_PRIVATE_CALLS, 2, 0),
		BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, LAST_SYSCALL, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog program = { sizeof code / sizeof code[0], code };

	if (argc < 2) {
		fputs("usage: as-linux-2.6.14 PROGRAM [ARG]...\n", stderr);
		return 2;
	}
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
		perror("as-linux-2.6.14: seccomp");
		return 126;
	}
	execv(argv[1], argv + 1);
	perror("as-linux-2.6.14: exec");
	return 127;
}
