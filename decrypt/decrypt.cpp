// decrypt - XOR a file with the deployment's 8-byte key
//
// usage: decrypt <input filename> <output filename>
//
// Writes the output file as the input's bytes XORed with the repeating key;
// the same run enciphers a plain file, since the transform is its own
// inverse. The key is read from the key file: DECRYPT_KEY_FILE in the
// environment when set and not empty, else the path fixed at build time.
// It holds exactly the 8 key bytes, optionally followed by one newline; a
// line ending is never a key byte. An output that is the input, the key
// file or standard output's own file or pipe is refused, as is an input
// that is standard output's own file or pipe, and an input that cannot be
// read leaves the output as it was.
//
// Exit status: 0 when the whole input was transformed, 1 otherwise.
#include "xor_transform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef DECRYPT_DEFAULT_KEY_FILE
#error "DECRYPT_DEFAULT_KEY_FILE must name the key file fixed at build time"
#endif

namespace decrypt {
namespace {

// The longest file name, in bytes, that the command line accepts.
constexpr size_t MAX_FILENAME_LENGTH = 256;

constexpr const char KEY_FILE_VARIABLE[] = "DECRYPT_KEY_FILE";

constexpr const char NULL_DEVICE[] = "/dev/null";
constexpr const char STAND_IN[] = "/";
// The longest line names the key file, whose path comes from the
// environment: any path the kernel can open fits, with the words around it
// (a longer one, which it cannot open, goes out in more than one write).
constexpr size_t OUTPUT_BUFFER_SIZE = PATH_MAX + 64;
static_assert(OUTPUT_BUFFER_SIZE > sizeof "output filename is \n" + MAX_FILENAME_LENGTH,
              "an echoed name fits the output buffer");

// One trailing newline is allowed so that `echo KEY > file` provisions it.
// Reading one byte more than that tells an over-long key from a valid one.
constexpr size_t KEY_FILE_READ_SIZE = KEY_LENGTH + 2;

[[nodiscard]] const char *key_file_path()
{
    const char *path = getenv(KEY_FILE_VARIABLE);
    return path != nullptr && path[0] != '\0' ? path : DECRYPT_DEFAULT_KEY_FILE;
}

// Reads until end of file or until size bytes are in; -1 on a read error.
// The transform has its own EINTR loop (read_block), on purpose: one loop
// shared by both would put a call in the transform's inner loop.
[[nodiscard]] ssize_t read_up_to(int fd, unsigned char *buffer, size_t size)
{
    size_t total = 0;
    while (total < size) {
        const ssize_t n = read(fd, buffer + total, size - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

// A mistyped key such as `echo 1234567` gives eight bytes whose last is a
// line end; taken as a key it would decipher every file wrong.
[[nodiscard]] bool holds_line_end(const unsigned char *bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] == '\n' || bytes[i] == '\r')
            return true;
    }
    return false;
}

// What the key file holds, read one byte past the longest valid content.
// Wiped when it goes out of scope, on every path.
struct key_file_content {
    unsigned char bytes[KEY_FILE_READ_SIZE];
    ~key_file_content() { wipe(bytes, sizeof bytes); }
};

// Why a key file gives no key. Its lines name the file, so the command
// line prints them, with the path it asked for.
enum class key_fault { none, unreadable, not_a_key };

// key_file describes the file the key came from.
[[nodiscard]] key_fault load_password(const char *path, password &password, struct stat &key_file)
{
    key_file_content content;
    ssize_t n = -1; // -1: the file could not be opened, read or identified
    const int fd = open(path, O_RDONLY);
    if (fd >= 0) {
        n = read_up_to(fd, content.bytes, sizeof content.bytes);
        if (fstat(fd, &key_file) != 0)
            n = -1;
        close(fd);
    }
    if (n < 0)
        return key_fault::unreadable;
    if (!(n == KEY_LENGTH || (n == KEY_LENGTH + 1 && content.bytes[KEY_LENGTH] == '\n')) ||
        holds_line_end(content.bytes, KEY_LENGTH))
        return key_fault::not_a_key;
    memcpy(password.words, content.bytes, KEY_LENGTH);
    return key_fault::none;
}

// Prints line, the reason a run fails, and gives -1, the failure's result.
int fail(const char *line)
{
    puts(line);
    return -1;
}

// Copies as much of a name as fits, NUL-terminated, and gives its length
// in bytes, counted no further than one past the limit: a longer name is
// refused before its copy is used.
[[nodiscard]] size_t copy_name(char (&name)[MAX_FILENAME_LENGTH + 1], const char *argument)
{
    size_t n = 0;
    for (; n < MAX_FILENAME_LENGTH && argument[n] != '\0'; ++n)
        name[n] = argument[n];
    name[n] = '\0';
    return argument[n] == '\0' ? n : n + 1;
}

// The run once the names are echoed: 0 when the output is whole, -1 after
// the line that says why not.
[[nodiscard]] int decrypt_named(const char *input_name, const char *output_name)
{
    password password;
    // Overwriting the key file would make every later run fail. The
    // messages go to standard output, so an output that is standard
    // output's own file or pipe (/dev/stdout, /proc/self/fd/1, the file it
    // is redirected to) would hold them mixed into the data, and such an
    // input would be read back with them in it.
    guarded_file guarded[GUARDED_FILES];
    guarded_file &key_file = guarded[0];
    guarded_file &standard_output = guarded[1];
    key_file.refusal = "Output is the key file";
    standard_output.refusal = "Output is the standard output";
    // The key file's lines name its path, never a key byte.
    const char *key_path = key_file_path();
    switch (load_password(key_path, password, key_file.file)) {
    case key_fault::none:
        break;
    case key_fault::unreadable:
        printf("Unable to read key file '%s'\n", key_path);
        return -1;
    case key_fault::not_a_key:
        printf("Key file '%s' must hold exactly %d key bytes\n", key_path,
               static_cast<int>(KEY_LENGTH));
        return -1;
    }
    if (fstat(STDOUT_FILENO, &standard_output.file) != 0)
        standard_output.file.st_mode = S_IFCHR; // nothing there to guard
    // Told by name first, where it saves an open that would wait (a FIFO
    // with no reader); the transform tells again by what it opened.
    for (const guarded_file &kept : guarded) {
        if (same_data_by_name(output_name, kept.file))
            return fail(kept.refusal);
    }
    if (same_data_by_name(input_name, standard_output.file))
        return fail("Input is the standard output");
    if (const char *failure = xor_transform_file(input_name, output_name, password, guarded))
        return fail(failure);
    puts("End of file");
    return 0;
}

[[nodiscard]] int run(const char *input_argument, const char *output_argument)
{
    char input_name[MAX_FILENAME_LENGTH + 1];
    char output_name[MAX_FILENAME_LENGTH + 1];
    if (copy_name(input_name, input_argument) > MAX_FILENAME_LENGTH ||
        copy_name(output_name, output_argument) > MAX_FILENAME_LENGTH) {
        printf("File name too long - Max length is %d\n", static_cast<int>(MAX_FILENAME_LENGTH));
        return -1;
    }
    printf("input file is %s\n", input_name);
    printf("output filename is %s\n", output_name);
    if (decrypt_named(input_name, output_name) != 0)
        return fail("Unable to decrypt");
    return 0;
}

// Started with a standard descriptor closed (a daemon's child, a start-up
// script's `<&- >&-`), the program would get that number for the key file,
// the input or the output, and "End of file" would be written into the
// output. Something stands in for each closed one:
//  - for standard input, the root directory, opened read-only: an input
//    named as standard input (/dev/stdin, /proc/self/fd/0) then fails its
//    first read, as an input that is not there must, instead of reading as
//    empty and truncating the output;
//  - for standard output and error, /dev/null; early in a boot, before /dev
//    is filled, the root directory, on which every write fails.
// -1 when nothing can (a user in a root it may not read, with no /dev/null):
// the run must stop before it opens anything.
//
// resetcheck has a function of this name too, on purpose: the two programs
// share no code, and each says why the descriptors matter to it.
[[nodiscard]] int open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat standard;
        if (fstat(fd, &standard) == 0 || errno != EBADF)
            continue;
        // Every lower number is open, so each open takes fd itself.
        if ((fd == STDIN_FILENO || open(NULL_DEVICE, O_WRONLY) < 0) &&
            open(STAND_IN, O_RDONLY | O_DIRECTORY) < 0)
            return -1;
    }
    return 0;
}

// Each line reaches the kernel in one write, on every C library: a line cut
// in pieces would interleave with another run's lines in a shared log.
char output_buffer[OUTPUT_BUFFER_SIZE];

} // namespace
} // namespace decrypt

int main(int argc, char **argv)
{
    using namespace decrypt;

    if (open_standard_descriptors() != 0)
        return 1;
    // Each line out as it is printed, whatever standard output is (a log, a
    // logger's pipe): a run killed while it waits must leave what it said.
    setvbuf(stdout, output_buffer, _IOLBF, sizeof output_buffer);
    // A reader that goes away, or a file size limit, must show as a failed
    // write ("Write error", status 1), not as a silent death by signal.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    if (argc != 3) {
        puts("decrypt utility Usage:");
        puts("\t decrypt <input filename> <output filename>");
        return 1;
    }
    return run(argv[1], argv[2]) < 0 ? 1 : 0;
}
