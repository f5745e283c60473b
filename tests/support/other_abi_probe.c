/*
 * Makes system calls of the other ABIs that an x86-64 kernel takes, as a
 * binary under test could: i386's int 0x80 (an open of /dev/buttons and an
 * ioctl on what it returns) and an x32 number (getpid). Prints each result
 * as the kernel's raw return value: the supervisor must refuse every one
 * with -ENOSYS (-38), so that nothing reaches the kernel unwatched. Built
 * without PIE, so that its string sits below 4 GiB where i386 calls can
 * address it.
 */
#include <stdio.h>

static long i386_call(long nr, long a, long b, long c)
{
    long result;
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
    return result;
}

static long x86_64_call(long nr)
{
    long result;
    __asm__ volatile("syscall" : "=a"(result) : "a"(nr) : "rcx", "r11", "memory");
    return result;
}

int main(void)
{
    static const char path[] = "/dev/buttons";
    const long i386_open = 5, i386_ioctl = 54, o_rdwr = 2;
    const long x32_bit = 0x40000000, getpid = 39;
    const long fd = i386_call(i386_open, (long)path, o_rdwr, 0);
    printf("i386 open: %ld\n", fd);
    printf("i386 ioctl: %ld\n", i386_call(i386_ioctl, fd, 0x80046b04L, 0));
    printf("x32 getpid: %ld\n", x86_64_call(x32_bit | getpid));
    return 0;
}
