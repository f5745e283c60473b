// decrypt's file transform: the input streamed through the block transform
// (xor_block.h) into an output that is refused when it is the input or a
// guarded file, and made durable before success (output_file.h).
#ifndef DECRYPT_XOR_TRANSFORM_H
#define DECRYPT_XOR_TRANSFORM_H

#include "output_file.h"
#include "xor_block.h"

namespace decrypt {

// Writes output_path as the bytes of input_path XORed with the key stream
// that starts at key byte 0, unless the output is one of the guarded files
// or the input one it may not be. nullptr once the whole input is in the
// output, durable and closed; otherwise the line that says why not, for
// the command line to print.
[[nodiscard]] const char *xor_transform_file(const char *input_path, const char *output_path,
                                             const password &password,
                                             const guarded_file (&guarded)[GUARDED_FILES]);

} // namespace decrypt

#endif
