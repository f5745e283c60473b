/*
 * feed-pieces N: copies standard input to standard output, a pipe, N bytes
 * at a time, and after each piece waits until the reader has taken all of
 * it, so that every read at the other end gets exactly one piece. Gives up
 * with status 1 when the reader takes nothing for 10 seconds. The host's
 * tables have the same in C++ (feed_in_pieces, tests/support/run_program.h), kept
 * apart on purpose: this one runs in the board's BusyBox root.
 */
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define PATIENCE_SECONDS 10

static int wait_until_taken(void)
{
	struct timespec start, now;
	int pending = 0;

	clock_gettime(CLOCK_MONOTONIC, &start);
	while (ioctl(1, FIONREAD, &pending) == 0 && pending > 0) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (now.tv_sec - start.tv_sec > PATIENCE_SECONDS)
			return -1;
		/* On one CPU, the reader runs only when this yields. */
		sched_yield();
	}
	return 0;
}

int main(int argc, char **argv)
{
	static char piece[65536];
	long size = argc == 2 ? atol(argv[1]) : 0;
	ssize_t n;

	if (size <= 0 || size > (long)sizeof piece) {
		fputs("usage: feed-pieces N  (1 <= N <= 65536)\n", stderr);
		return 2;
	}
	for (;;) {
		size_t have = 0;
		while (have < (size_t)size && (n = read(0, piece + have, (size_t)size - have)) > 0)
			have += (size_t)n;
		if (have == 0)
			return 0;
		if (write(1, piece, have) != (ssize_t)have || wait_until_taken() != 0) {
			fputs("feed-pieces: the reader stopped\n", stderr);
			return 1;
		}
		if (have < (size_t)size)
			return 0;
	}
}
