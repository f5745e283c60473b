/*
 * newer-call: shows whether system calls newer than Linux 2.6.14 reach the
 * kernel. Calls pipe2 (ARM EABI 359, Linux 2.6.27), then pipe (42, there
 * since the start), and prints for each "ok" or the errno it failed with.
 */
#include <errno.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

static void report(const char *name, long result)
{
	if (result == 0)
		printf("%s: ok\n", name);
	else
		printf("%s: errno %d\n", name, errno);
}

int main(void)
{
	int fds[2];

	report("pipe2", syscall(SYS_pipe2, fds, 0));
	report("pipe", syscall(SYS_pipe, fds));
	return 0;
}
