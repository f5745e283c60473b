// The repeating-key XOR on one block: the key stream lined up with the
// block's words, whole steps of 16 words (xor_steps.h chooses the ARM code
// or the portable C loop), and the rest byte by byte.
#include "xor_block.h"
#include "xor_steps.h"

#include <stdint.h>

namespace decrypt {
namespace {

static_assert(KEY_LENGTH == 2 * sizeof(uint32_t), "the key stream is two words");

constexpr size_t STEP_SIZE = DECRYPT_STEP_WORDS * sizeof(uint32_t);
static_assert(TRANSFORM_BLOCK_SIZE % STEP_SIZE == 0, "a full block is whole steps");

// XORs the whole steps from word up to end (at least one) with the key
// stream's even and odd words.
#if DECRYPT_XOR_STEPS_ARM
void xor_steps(uint32_t *word, const uint32_t *end, uint32_t even, uint32_t odd)
{
    decrypt_xor_steps(word, end, even, odd); // xor_steps_arm.S
}
#else
// The reference for the step that xor_steps_arm.S makes in ARM code.
void xor_steps(uint32_t *word, const uint32_t *end, uint32_t even, uint32_t odd)
{
    static_assert(DECRYPT_STEP_WORDS == 16, "the loop below takes 16 words a step");
    for (; word != end; word += DECRYPT_STEP_WORDS) {
        word[0] ^= even;
        word[1] ^= odd;
        word[2] ^= even;
        word[3] ^= odd;
        word[4] ^= even;
        word[5] ^= odd;
        word[6] ^= even;
        word[7] ^= odd;
        word[8] ^= even;
        word[9] ^= odd;
        word[10] ^= even;
        word[11] ^= odd;
        word[12] ^= even;
        word[13] ^= odd;
        word[14] ^= even;
        word[15] ^= odd;
    }
}
#endif

} // namespace

void wipe(void *memory, size_t n)
{
    volatile unsigned char *p = static_cast<volatile unsigned char *>(memory);
    while (n-- > 0)
        *p++ = 0;
}

void xor_block(transform_block &block, size_t n, const password &password, size_t &key_index)
{
    // The key stream from the current position, as two words: word i of
    // the block lines up with the even or the odd word by the parity of i,
    // however the reads split the input. A regular file is read in whole
    // blocks, so the position is almost always 0 and the key's own words are
    // the stream. Otherwise the words are filled through their bytes, so
    // that they hold the key in file order on either byte order.
    const unsigned char *const key_bytes = password.bytes();
    uint32_t even = password.words[0];
    uint32_t odd = password.words[1];
    if (key_index != 0) {
        uint32_t rotated[2];
        auto *const rotated_bytes = reinterpret_cast<unsigned char *>(rotated);
        for (size_t i = 0; i < KEY_LENGTH; ++i)
            rotated_bytes[i] = key_bytes[(key_index + i) % KEY_LENGTH];
        even = rotated[0];
        odd = rotated[1];
        // Wiped where it is made: where the compiler puts it in this frame
        // is its own choice, and a sanitizer's redzones can put it beyond
        // what the wipe of the callees' stack (xor_transform.cpp) covers.
        wipe(rotated, sizeof rotated);
    }

    const size_t stepped = n / STEP_SIZE * STEP_SIZE;
    if (stepped != 0)
        xor_steps(block.words, block.words + stepped / sizeof(uint32_t), even, odd);

    // The rest, less than a step, byte by byte: only a last block or a
    // short read has any. Kept this plain on purpose: the device binary's
    // code is held to a budget (bench/README.md).
    unsigned char *const bytes = reinterpret_cast<unsigned char *>(block.words);
    for (size_t i = stepped; i < n; ++i)
        bytes[i] ^= key_bytes[(key_index + i) % KEY_LENGTH];

    key_index = (key_index + n) % KEY_LENGTH;
}

} // namespace decrypt
