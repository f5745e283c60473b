// The transform's block function against a byte-at-a-time XOR, for every
// read size from 0 to a whole block at every key position: every split a
// sequence of reads can make. Built for the target as well as this machine,
// so that on an ARM build it checks the ARM step (tests/target/cross-tests.sh runs
// it under the emulator). Written over the C library only, like the
// programs, since a device build has no C++ library.
#include "xor_steps.h"
#include "xor_transform.h"

#include <stdio.h>
#include <string.h>
#include <sys/types.h>

using decrypt::KEY_LENGTH;
using decrypt::TRANSFORM_BLOCK_SIZE;

namespace {

constexpr unsigned char UNTOUCHED = 0xa5;
constexpr unsigned char KEY_BYTES[KEY_LENGTH] = {'K', '3', 'y', '!', 0x00, 0x80, 0xff, 0x7f};

// The same content on every CPU: a small linear congruential generator.
void fill(unsigned char *content, size_t n)
{
    unsigned state = 2026;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1103515245U + 12345U;
        content[i] = static_cast<unsigned char>(state >> 16);
    }
}

[[nodiscard]] bool agrees(const unsigned char *content, size_t n, size_t start,
                          const decrypt::password &password)
{
    decrypt::transform_block block;
    memset(block.words, UNTOUCHED, sizeof block.words);
    memcpy(block.words, content, n);
    size_t key_index = start;
    decrypt::xor_block(block, n, password, key_index);
    const auto *bytes = reinterpret_cast<const unsigned char *>(block.words);
    for (size_t i = 0; i < TRANSFORM_BLOCK_SIZE; ++i) {
        const unsigned expected =
            i < n ? content[i] ^ KEY_BYTES[(start + i) % KEY_LENGTH] : UNTOUCHED;
        if (bytes[i] != expected) {
            printf("FAIL %zu bytes from key position %zu: byte %zu is %u, expected %u\n", n, start,
                   i, bytes[i], expected);
            return false;
        }
    }
    if (key_index != (start + n) % KEY_LENGTH) {
        printf("FAIL %zu bytes from key position %zu: key position %zu after\n", n, start,
               key_index);
        return false;
    }
    return true;
}

// wipe clears exactly its n bytes, every one of them (a key byte left in
// the key record is a byte of the key), and nothing around them.
[[nodiscard]] bool wipes_exactly()
{
    constexpr size_t MOST = 3 * KEY_LENGTH + 3;
    constexpr unsigned char KEPT = 0x5a;
    for (size_t n = 0; n <= MOST; ++n) {
        unsigned char memory[MOST + 2];
        memset(memory, KEPT, sizeof memory);
        decrypt::wipe(memory + 1, n);
        for (size_t i = 0; i < sizeof memory; ++i) {
            const unsigned expected = i >= 1 && i <= n ? 0 : KEPT;
            if (memory[i] != expected) {
                printf("FAIL wipe of %zu bytes: byte %zd is %u, expected %u\n", n,
                       static_cast<ssize_t>(i) - 1, memory[i], expected);
                return false;
            }
        }
    }
    return true;
}

#if DECRYPT_XOR_STEPS_ARM
extern "C" unsigned callee_saved_changed(uint32_t *word, const uint32_t *end, uint32_t even,
                                         uint32_t odd);

// The ARM step saves and restores the registers a callee must preserve.
[[nodiscard]] bool keeps_callee_saved_registers()
{
    decrypt::transform_block block;
    memset(block.words, UNTOUCHED, sizeof block.words);
    const unsigned changed =
        callee_saved_changed(block.words, block.words + 2 * DECRYPT_STEP_WORDS, 1, 2);
    if (changed == 0)
        return true;
    printf("FAIL the ARM step changed registers a callee must preserve:");
    for (unsigned r = 4; r <= 11; ++r)
        if ((changed & (1U << r)) != 0)
            printf(" r%u", r);
    if ((changed & (1U << 13)) != 0)
        printf(" sp");
    printf("\n");
    return false;
}
#else
[[nodiscard]] bool keeps_callee_saved_registers()
{
    return true; // the C loop: the compiler keeps the convention
}
#endif

} // namespace

int main()
{
    decrypt::password password;
    memcpy(password.words, KEY_BYTES, KEY_LENGTH);
    static unsigned char content[TRANSFORM_BLOCK_SIZE];
    fill(content, sizeof content);

    int failures = 0, cases = 0;
    for (size_t start = 0; start < KEY_LENGTH; ++start)
        for (size_t n = 0; n <= TRANSFORM_BLOCK_SIZE; ++n, ++cases)
            if (!agrees(content, n, start, password) && ++failures >= 10)
                return 1;
    printf("transform: %d cases, %d differ from the byte-at-a-time XOR\n", cases, failures);
    if (!keeps_callee_saved_registers() || !wipes_exactly())
        return 1;
    return failures == 0 ? 0 : 1;
}
