// The repeating-key XOR's block transform: the key, the block, and the XOR
// of one block with the key stream.
#ifndef DECRYPT_XOR_BLOCK_H
#define DECRYPT_XOR_BLOCK_H

#include <stddef.h>
#include <stdint.h>

namespace decrypt {

constexpr size_t KEY_LENGTH = 8;
// The most one read asks for and one write hands on.
constexpr size_t TRANSFORM_BLOCK_SIZE = 1024;

// Overwrites memory that held key material in a way the compiler may not
// drop as a dead store.
void wipe(void *memory, size_t n);

// The key's 8 bytes in file order, held as two words so that the transform
// takes them with two plain loads. Wiped when it goes out of scope, on
// every path.
struct password {
    uint32_t words[KEY_LENGTH / sizeof(uint32_t)];
    ~password() { wipe(words, sizeof words); }
    [[nodiscard]] const unsigned char *bytes() const
    {
        return reinterpret_cast<const unsigned char *>(words);
    }
};
static_assert(sizeof(password) == KEY_LENGTH, "the key is its 8 bytes and nothing else");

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
void xor_block(transform_block &block, size_t n, const password &password, size_t &key_index);

} // namespace decrypt

#endif
