/*
 * key-at-exit KEY_FILE PROGRAM [ARGUMENT...]: runs PROGRAM traced, stops it
 * in its exit (PTRACE_EVENT_EXIT, after its last instruction of its own),
 * and counts the copies of the key that its writable memory still holds:
 * the 8 bytes of KEY_FILE as a key stream starting at each of its 8
 * positions, anywhere in a writable mapping (stack, data, heap). Prints
 * "key copies at exit: N" on standard error, then lets the program end
 * and exits with its status. The host's tables read decrypt's memory the
 * same way (copies_in_writable_memory in tests/decrypt_test/key_in_memory.cpp, kept
 * apart on purpose: this one is C for the board's root); on the board the memory is the ARM build's own, with the
 * stack slots its Thumb code and its ARM step really use.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define KEY_LENGTH 8
#define CHUNK 65536

static int read_key(const char *path, unsigned char key[KEY_LENGTH])
{
	const int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	const ssize_t n = read(fd, key, KEY_LENGTH);
	close(fd);
	return n == KEY_LENGTH ? 0 : -1;
}

/* Copies of any rotation of key in [start, end) of the process's memory. */
static long copies_in(int mem, unsigned long start, unsigned long end,
		      const unsigned char key[KEY_LENGTH])
{
	static unsigned char chunk[CHUNK + KEY_LENGTH - 1];
	long copies = 0;
	for (unsigned long at = start; at < end; at += CHUNK) {
		unsigned long want = end - at < sizeof chunk ? end - at : sizeof chunk;
		const ssize_t n = pread(mem, chunk, want, (off_t)at);
		if (n <= 0)
			break;
		/* A copy across two chunks is counted once, in the first. */
		for (ssize_t i = 0; i + KEY_LENGTH <= n && i < CHUNK; ++i) {
			for (int r = 0; r < KEY_LENGTH; ++r) {
				int same = 1;
				for (int k = 0; k < KEY_LENGTH && same; ++k)
					same = chunk[i + k] == key[(r + k) % KEY_LENGTH];
				copies += same;
			}
		}
	}
	return copies;
}

static long copies_at_exit(pid_t pid, const unsigned char key[KEY_LENGTH])
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/maps", (int)pid);
	FILE *maps = fopen(path, "r");
	snprintf(path, sizeof path, "/proc/%d/mem", (int)pid);
	const int mem = open(path, O_RDONLY);
	if (maps == NULL || mem < 0)
		return -1;
	long copies = 0;
	char line[512];
	while (fgets(line, sizeof line, maps) != NULL) {
		unsigned long start, end;
		char perms[5];
		if (sscanf(line, "%lx-%lx %4s", &start, &end, perms) == 3 && perms[1] == 'w')
			copies += copies_in(mem, start, end, key);
	}
	fclose(maps);
	close(mem);
	return copies;
}

int main(int argc, char **argv)
{
	unsigned char key[KEY_LENGTH];
	if (argc < 3 || read_key(argv[1], key) != 0) {
		fprintf(stderr, "usage: key-at-exit KEY_FILE PROGRAM [ARGUMENT...]\n");
		return 2;
	}
	const pid_t pid = fork();
	if (pid == 0) {
		ptrace(PTRACE_TRACEME, 0, NULL, NULL);
		raise(SIGSTOP);
		execv(argv[2], argv + 2);
		_exit(127);
	}
	int status;
	waitpid(pid, &status, 0);
	ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(long)PTRACE_O_TRACEEXIT);
	ptrace(PTRACE_CONT, pid, NULL, NULL);
	long copies = -1;
	for (;;) {
		if (waitpid(pid, &status, 0) < 0)
			break;
		if (WIFEXITED(status) || WIFSIGNALED(status))
			break;
		int deliver = 0;
		if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
			copies = copies_at_exit(pid, key);
		else if (WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP)
			deliver = WSTOPSIG(status);
		ptrace(PTRACE_CONT, pid, NULL, (void *)(long)deliver);
	}
	fprintf(stderr, "key copies at exit: %ld\n", copies);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
