/*
 * A library of a device root's own, for the installer's rows on real files:
 * it needs the C library, and the program beside it (root_program.c) needs
 * nothing but this library. It says so and ends the program.
 */
#include <unistd.h>

void root_library_main(void) __attribute__((noreturn));

void root_library_main(void)
{
    static const char line[] = "the root's own program\n";
    (void)!write(STDOUT_FILENO, line, sizeof line - 1);
    _exit(0);
}
