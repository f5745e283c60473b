// The XOR transform's block function, fed arbitrary content, key and pattern
// of read sizes: the output must equal a byte-at-a-time reference however
// the input is split, and a second pass must restore the input.
//
// Input: 8 key bytes, one byte k, k little-endian 16-bit read sizes (each
// taken as 1 + value % 1024), then the content.
#include "xor_transform.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using decrypt::KEY_LENGTH;
using decrypt::password;
using decrypt::TRANSFORM_BLOCK_SIZE;

namespace {

void transform_in_reads(std::vector<unsigned char> &data, const password &password,
                        const std::vector<size_t> &reads)
{
    size_t key_index = 0;
    size_t at = 0;
    for (size_t r = 0; at < data.size(); ++r) {
        const size_t n = std::min(reads[r % reads.size()], data.size() - at);
        // A block as a read leaves it: n new bytes, then whatever an earlier
        // read left, which the transform must not touch.
        decrypt::transform_block block;
        std::memset(&block, 0xa5, sizeof block);
        std::memcpy(block.words, data.data() + at, n);
        decrypt::xor_block(block, n, password, key_index);
        if (key_index >= KEY_LENGTH)
            abort();
        const auto *bytes = reinterpret_cast<const unsigned char *>(block.words);
        for (size_t i = n; i < sizeof block; ++i)
            if (bytes[i] != 0xa5)
                abort();
        std::memcpy(data.data() + at, block.words, n);
        at += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < KEY_LENGTH + 1)
        return 0;
    password password;
    std::memcpy(password.words, input, KEY_LENGTH);
    size_t at = KEY_LENGTH;
    const size_t splits = input[at++];
    std::vector<size_t> reads;
    for (size_t i = 0; i < splits && at + 2 <= size; ++i, at += 2)
        reads.push_back(1 + (input[at] | (input[at + 1] << 8)) % TRANSFORM_BLOCK_SIZE);
    if (reads.empty())
        reads.push_back(TRANSFORM_BLOCK_SIZE);
    const std::vector<unsigned char> plain(input + at, input + size);

    std::vector<unsigned char> expected = plain;
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] ^= password.bytes()[i % KEY_LENGTH];

    std::vector<unsigned char> data = plain;
    transform_in_reads(data, password, reads);
    if (data != expected)
        abort();
    transform_in_reads(data, password, {TRANSFORM_BLOCK_SIZE});
    if (data != plain)
        abort();
    return 0;
}
