// Streams one file into another through the repeating-key XOR. The cipher
// text has no header and the plain file's exact length, so applying the
// transform twice with the same key gives the input back.
#include "xor_transform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace decrypt {
namespace {

constexpr mode_t OUTPUT_MODE = 0666;

static_assert(KEY_LENGTH == sizeof(uint64_t), "the key stream is XORed a word at a time");

// Retries reads interrupted by a signal; any other negative count is an
// error the caller reports.
ssize_t read_block(int fd, unsigned char *block, size_t size)
{
    for (;;) {
        const ssize_t n = read(fd, block, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// A short write is not an error: keep going until the whole block is out.
[[nodiscard]] int write_all(int fd, const unsigned char *block, size_t n)
{
    while (n > 0) {
        const ssize_t written = write(fd, block, n);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        block += written;
        n -= static_cast<size_t>(written);
    }
    return 0;
}

} // namespace

bool names_regular_file(const char *path, const struct stat &file)
{
    struct stat named;
    if (!S_ISREG(file.st_mode) || stat(path, &named) != 0)
        return false;
    return file.st_dev == named.st_dev && file.st_ino == named.st_ino;
}

void wipe(void *memory, size_t n)
{
    volatile unsigned char *p = static_cast<volatile unsigned char *>(memory);
    while (n-- > 0)
        *p++ = 0;
}

void xor_block(unsigned char *block, size_t n, const key &password, size_t &key_index)
{
    // The key rotated to the current position, so that whole words of the
    // block line up with it however the reads split the input.
    unsigned char stream[KEY_LENGTH];
    for (size_t i = 0; i < KEY_LENGTH; ++i)
        stream[i] = password.bytes[(key_index + i) % KEY_LENGTH];
    uint64_t stream_word = 0;
    memcpy(&stream_word, stream, sizeof stream_word);

    // Four words a step: the loop overhead is paid once per 32 bytes, and a
    // compiler with vector registers turns the step into two vector XORs.
    constexpr size_t STEP_SIZE = 4 * sizeof stream_word;
    const size_t steps = n / STEP_SIZE;
    for (size_t s = 0; s < steps; ++s) {
        unsigned char *step = block + s * STEP_SIZE;
        uint64_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
        memcpy(&w0, step, sizeof w0);
        memcpy(&w1, step + 8, sizeof w1);
        memcpy(&w2, step + 16, sizeof w2);
        memcpy(&w3, step + 24, sizeof w3);
        w0 ^= stream_word;
        w1 ^= stream_word;
        w2 ^= stream_word;
        w3 ^= stream_word;
        memcpy(step, &w0, sizeof w0);
        memcpy(step + 8, &w1, sizeof w1);
        memcpy(step + 16, &w2, sizeof w2);
        memcpy(step + 24, &w3, sizeof w3);
    }
    for (size_t i = steps * STEP_SIZE; i < n; ++i)
        block[i] ^= stream[i % KEY_LENGTH];

    key_index = (key_index + n) % KEY_LENGTH;
    wipe(stream, sizeof stream);
    wipe(&stream_word, sizeof stream_word);
}

int xor_transform_file(const char *input_path, const char *output_path, const key &password)
{
    size_t key_index = 0;

    const int input = open(input_path, O_RDONLY);
    if (input < 0) {
        puts("Unable to open input file");
        return -1;
    }
    // The output is truncated on open: an output that is the input would be
    // emptied before its first read.
    struct stat input_file;
    if (fstat(input, &input_file) == 0 && names_regular_file(output_path, input_file)) {
        close(input);
        puts("Input and output are the same file");
        return -1;
    }
    const int output = open(output_path, O_WRONLY | O_CREAT | O_TRUNC, OUTPUT_MODE);
    if (output < 0) {
        close(input);
        puts("Unable to open output file");
        return -1;
    }

    // Page-aligned, so that each copy to and from the kernel stays within one
    // page; measurably cheaper than a block that straddles two.
    alignas(4096) unsigned char block[TRANSFORM_BLOCK_SIZE];
    for (;;) {
        const ssize_t n = read_block(input, block, sizeof block);
        if (n < 0) {
            close(input);
            close(output);
            puts("Read error");
            return -1;
        }
        if (n == 0)
            break;
        const size_t count = static_cast<size_t>(n);
        xor_block(block, count, password, key_index);
        if (write_all(output, block, count) != 0) {
            close(input);
            close(output);
            puts("Write error");
            return -1;
        }
    }

    puts("End of file");
    close(input);
    // A full disk or a failing network file system may only report here.
    if (close(output) != 0) {
        puts("Write error");
        return -1;
    }
    return 0;
}

} // namespace decrypt
