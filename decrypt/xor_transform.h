// The repeating-key XOR that decrypt streams a file through.
#ifndef DECRYPT_XOR_TRANSFORM_H
#define DECRYPT_XOR_TRANSFORM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

namespace decrypt {

constexpr size_t KEY_LENGTH = 8;
// The longest file name, in bytes, that the command line accepts.
constexpr size_t MAX_FILENAME_LENGTH = 256;
// The most one read asks for and one write hands on.
constexpr size_t TRANSFORM_BLOCK_SIZE = 1024;

// Overwrites memory that held key material in a way the compiler may not
// drop as a dead store.
void wipe(void *memory, size_t n);

// The key's 8 bytes in file order, held as two words so that the transform
// takes them with two plain loads. Wiped when it goes out of scope, on
// every path.
struct key {
    uint32_t words[KEY_LENGTH / sizeof(uint32_t)];
    ~key() { wipe(words, sizeof words); }
    [[nodiscard]] const unsigned char *bytes() const
    {
        return reinterpret_cast<const unsigned char *>(words);
    }
};
static_assert(sizeof(key) == KEY_LENGTH, "the key is its 8 bytes and nothing else");

// A file the output must never be, under any name, and the line that
// refuses it: the key file, standard output's own file or pipe.
struct guarded_file {
    struct stat file;
    const char *refusal;
};
constexpr size_t GUARDED_FILES = 2;

// True when data is a file whose content a run could lose or feed back to
// itself (a regular file, a FIFO or pipe, a block device) and file is it,
// or a node of its disk. A character device (a terminal, /dev/null) has no
// content to lose.
[[nodiscard]] bool same_data_file(const struct stat &data, const struct stat &file);

// True when path names such a file, under any name (another path, a hard
// link, a symbolic link, /proc/self/fd/N).
[[nodiscard]] bool names_data_file(const char *path, const struct stat &data);

// Writes output_path as the bytes of input_path XORed with the key stream
// that starts at key byte 0, unless the output opened is one of the
// guarded files. nullptr once the whole input is in the output, durable
// and closed; otherwise the line that says why not, for the command line
// to print.
[[nodiscard]] const char *xor_transform_file(const char *input_path, const char *output_path,
                                             const key &password,
                                             const guarded_file (&guarded)[GUARDED_FILES]);

// The block as it is read, transformed and written: whole 32-bit words, so
// that the transform works a word at a time and never makes an unaligned
// access (ARMv5 has none: it traps, or silently rotates the word). read and
// write take it as bytes. Wiped when it goes out of scope: wherever the input
// was zeros, the transformed block is the key itself.
struct transform_block {
    uint32_t words[TRANSFORM_BLOCK_SIZE / sizeof(uint32_t)];
    ~transform_block() { wipe(words, sizeof words); }
};
static_assert(TRANSFORM_BLOCK_SIZE % sizeof(uint32_t) == 0, "the block is whole words");

// XORs the first n bytes of block in place with the key stream from
// *key_index on, and advances *key_index. Exposed for the checks that call
// it directly: the fuzzer and the transform check.
void xor_block(transform_block &block, size_t n, const key &password, size_t &key_index);

} // namespace decrypt

#endif
