/*
 * instructions [-o FILE] COMMAND [ARG]...: runs COMMAND with standard input
 * and standard error on /dev/null and standard output on FILE (default
 * /dev/null), and prints how long it took on CLOCK_MONOTONIC, in
 * nanoseconds, and its exit status. On a board under qemu-system-arm
 * -icount shift=0 one guest instruction takes one virtual nanosecond, so
 * the figure is the instructions that the command and the kernel on its
 * behalf executed, from fork to exit.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char **argv)
{
	const char *output = "/dev/null";
	int first = 1, status = 0;
	long long start;
	pid_t pid;

	if (argc > 2 && strcmp(argv[1], "-o") == 0) {
		output = argv[2];
		first = 3;
	}
	if (first >= argc) {
		fputs("usage: instructions [-o FILE] COMMAND [ARG]...\n", stderr);
		return 2;
	}
	start = now();
	pid = fork();
	if (pid == 0) {
		int in = open("/dev/null", O_RDONLY);
		int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);

		if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(in, 2) < 0)
			_exit(126);
		execv(argv[first], argv + first);
		_exit(127);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return 1;
	printf("%lld %d\n", now() - start, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
	return 0;
}
