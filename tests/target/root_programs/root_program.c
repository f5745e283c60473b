/*
 * A program of a device root's own that needs only a library of the root's
 * (root_library.c), not the C library: linked without start files or C
 * library, it hands over to the library at once.
 */
void root_library_main(void) __attribute__((noreturn));

void _start(void)
{
    root_library_main();
}
