// The repeating-key XOR that decrypt streams a file through.
#ifndef DECRYPT_XOR_TRANSFORM_H
#define DECRYPT_XOR_TRANSFORM_H

#include <stddef.h>
#include <sys/stat.h>

namespace decrypt {

constexpr size_t KEY_LENGTH = 8;
// The most one read asks for and one write hands on.
constexpr size_t TRANSFORM_BLOCK_SIZE = 1024;

struct key {
    unsigned char bytes[KEY_LENGTH];
};

// Writes output_path as the bytes of input_path XORed with the key stream
// that starts at key byte 0. Prints its own progress and failure lines.
// 0 when the whole input reached the output, -1 otherwise.
[[nodiscard]] int xor_transform_file(const char *input_path, const char *output_path,
                                     const key &password);

// XORs n bytes of block in place with the key stream from *key_index on, and
// advances *key_index. Exposed for the fuzzer and for nothing else.
void xor_block(unsigned char *block, size_t n, const key &password, size_t &key_index);

// True when path names the regular file that `file` describes, under any
// name (another path, a hard link, a symbolic link). Opening such a path as
// the output would truncate that file. Devices and pipes have no content to
// lose, so they never match.
[[nodiscard]] bool names_regular_file(const char *path, const struct stat &file);

// Overwrites memory that held key material in a way the compiler may not
// drop as a dead store.
void wipe(void *memory, size_t n);

} // namespace decrypt

#endif
