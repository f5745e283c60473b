// Streams one file into another through the repeating-key XOR (the block
// transform is xor_block.cpp's, the output's handling output_file.cpp's).
// The cipher text has no header and the plain file's exact length, so
// applying the transform twice with the same key gives the input back.
#include "xor_transform.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace decrypt {
namespace {

constexpr const char *READ_ERROR = "Read error";

// Retries reads interrupted by a signal; any other negative count is an
// error the caller reports. Not shared with the key file's read loop in
// decrypt.cpp, on purpose (see read_up_to there).
ssize_t read_block(int fd, void *block, size_t size)
{
    for (;;) {
        const ssize_t n = read(fd, block, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// A short write is not an error: keep going until the whole block is out.
[[nodiscard]] int write_all(int fd, const void *data, size_t n)
{
    const auto *block = static_cast<const unsigned char *>(data);
    while (n > 0) {
        const ssize_t written = write(fd, block, n);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // Nothing moved for a non-empty block: trying again would spin
        // for ever on a driver or file system that never takes the data.
        if (written == 0)
            return -1;
        block += written;
        n -= static_cast<size_t>(written);
    }
    return 0;
}

// The stack the transform's callees used below the caller's frame, where
// they left words of the key stream: xor_block's locals, the C step's
// spilled arguments, the ARM step's saved registers.
// Their frames are dead, not gone, and which words the compiler keeps there
// is its own choice (the Thumb build keeps the rotated key at sp+8, a Debug
// build every local). Called once the last block is done, from the frame
// that called them, so its own array lies over theirs; it must never be
// inlined, or the array would sit in the caller's frame instead.
constexpr size_t CALLEE_STACK_SIZE = 512;

[[gnu::noinline]] void wipe_callee_stack()
{
    unsigned char area[CALLEE_STACK_SIZE];
    wipe(area, sizeof area);
}

// Writes the first block, already read into block (n bytes), and the rest
// of the input into the output.
[[nodiscard]] const char *stream(int input, int output, transform_block &block, ssize_t n,
                                 const password &password)
{
    size_t key_index = 0;
    for (; n > 0; n = read_block(input, block.words, sizeof block.words)) {
        const size_t count = static_cast<size_t>(n);
        xor_block(block, count, password, key_index);
        if (write_all(output, block.words, count) != 0)
            break;
    }
    wipe_callee_stack();
    return n < 0 ? READ_ERROR : n > 0 ? WRITE_ERROR : nullptr;
}

// Everything between the input's open and its close. Kept out of its
// caller: inlined, each of its returns would repeat the block's wipe and
// the input's close there.
[[gnu::noinline, nodiscard]] const char *
transform_into(int input, const char *output_path, const password &password,
               const guarded_file (&guarded)[GUARDED_FILES])
{
    // Page-aligned, so that each copy to and from the kernel stays within one
    // page; measurably cheaper than a block that straddles two.
    alignas(4096) transform_block block;
    // The first block is read before the output is opened: an input that
    // cannot be read at all (a directory, an I/O error) must not cost an
    // existing output its content.
    const ssize_t n = read_block(input, block.words, sizeof block.words);
    if (n < 0)
        return READ_ERROR;
    output_file output;
    if (const char *failure = open_output(input, output_path, guarded, output))
        return failure;
    if (const char *failure = stream(input, output.fd, block, n, password))
        return failure;
    return finish_output(output);
}

} // namespace

const char *xor_transform_file(const char *input_path, const char *output_path,
                               const password &password,
                               const guarded_file (&guarded)[GUARDED_FILES])
{
    // Told by name first: opening a FIFO waits for a writer.
    struct stat named_input;
    if (stat(input_path, &named_input) == 0 && same_data_by_name(output_path, named_input))
        return SAME_FILE;
    const int input = open(input_path, O_RDONLY);
    if (input < 0)
        return "Unable to open input file";
    const char *const failure = transform_into(input, output_path, password, guarded);
    close(input);
    return failure;
}

} // namespace decrypt
