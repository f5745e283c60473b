// decrypt's output file: what it may never be, its open, the directory
// that holds its name, and its durability before success is said.
//
// One rule for "the same file": when writing one file could lose another's
// content or feed it back to the run. Told by name, before an open that
// could wait (a FIFO with no writer), and again by descriptor once both are
// open, since a name checked before an open can be given to another file
// meanwhile.
#ifndef DECRYPT_OUTPUT_FILE_H
#define DECRYPT_OUTPUT_FILE_H

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace decrypt {

// A file the output must never be, under any name, and the line that
// refuses it.
struct guarded_file {
    struct stat file;
    const char *refusal;
};
constexpr size_t GUARDED_FILES = 2;

// The output as it is written: its descriptor, the directory that holds
// its name and the name there, the descriptors closed when it goes out of
// scope.
struct output_file {
    int fd = -1;
    int directory = -1;
    char name[NAME_MAX + 1];
    ~output_file()
    {
        if (fd >= 0)
            close(fd);
        if (directory >= 0)
            close(directory);
    }
    // A full disk or a failing network file system may only report at the
    // close, and success is not said before it has.
    [[nodiscard]] int close_fd()
    {
        const int closed = close(fd);
        fd = -1;
        return closed;
    }
};

// Each step gives the line that says why it failed, or nullptr.

// The output is the input, by name or by descriptor.
constexpr const char *SAME_FILE = "Input and output are the same file";
// Any write of the output that fails, its sync and its close among them.
constexpr const char *WRITE_ERROR = "Write error";

// By name: true when path names data (a regular file, a FIFO or pipe, a
// block device), under any name (another path, a hard link, a symbolic
// link, /proc/self/fd/N), or a node of its disk. A character device (a
// terminal, /dev/null) has no content to lose. Told before an open, which
// for a FIFO waits for a writer: one named twice by a run that would be
// its only writer waits for ever.
[[nodiscard]] bool same_data_by_name(const char *path, const struct stat &data);

// Opens the output for the opened input, refused as what was opened when it
// is the input or a guarded file, and only then truncated.
[[nodiscard]] const char *open_output(int input, const char *path,
                                      const guarded_file (&guarded)[GUARDED_FILES],
                                      output_file &output);

// Puts what was written on the disk, and the output's name with it: 0, or
// -1 when that failed.
[[nodiscard]] int make_durable(const output_file &output);

// The output made durable, then closed.
[[nodiscard]] inline const char *finish_output(output_file &output)
{
    return make_durable(output) != 0 || output.close_fd() != 0 ? WRITE_ERROR : nullptr;
}

} // namespace decrypt

#endif
