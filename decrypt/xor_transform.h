// decrypt's file transform: the input streamed through the block transform
// (xor_block.h) into an output that is refused when it is the input, the
// key file or standard output's file, and made durable before success.
#ifndef DECRYPT_XOR_TRANSFORM_H
#define DECRYPT_XOR_TRANSFORM_H

#include "xor_block.h"

#include <stddef.h>
#include <sys/stat.h>

namespace decrypt {

// The longest file name, in bytes, that the command line accepts.
constexpr size_t MAX_FILENAME_LENGTH = 256;

// A file the output must never be, under any name, and the line that
// refuses it: the key file, standard output's own file or pipe.
struct guarded_file {
    struct stat file;
    const char *refusal;
};
constexpr size_t GUARDED_FILES = 2;

// True when data is a file whose content a run could lose or feed back to
// itself (a regular file, a FIFO or pipe, a block device) and path names
// it, under any name (another path, a hard link, a symbolic link,
// /proc/self/fd/N), or a node of its disk. A character device (a
// terminal, /dev/null) has no content to lose.
[[nodiscard]] bool names_data_file(const char *path, const struct stat &data);

// Writes output_path as the bytes of input_path XORed with the key stream
// that starts at key byte 0, unless the output opened is one of the
// guarded files. nullptr once the whole input is in the output, durable
// and closed; otherwise the line that says why not, for the command line
// to print.
[[nodiscard]] const char *xor_transform_file(const char *input_path, const char *output_path,
                                             const key &password,
                                             const guarded_file (&guarded)[GUARDED_FILES]);

} // namespace decrypt

#endif
