// Where decrypt's inner step comes from, decided here alone: the ARM
// instruction set's version (xor_steps_arm.S) on a CPU that has it, the
// portable C loop (xor_block.cpp, the reference) everywhere else.
// Included by the C++ and by the assembly source, so it holds nothing else
// outside the C++ guard.
#ifndef DECRYPT_XOR_STEPS_H
#define DECRYPT_XOR_STEPS_H

#if defined(__arm__) && defined(__ARM_ARCH_ISA_ARM)
#define DECRYPT_XOR_STEPS_ARM 1
#else
#define DECRYPT_XOR_STEPS_ARM 0
#endif

#ifndef __ASSEMBLER__
#include <stdint.h>

// The words of a step: the loop's own count, compare and branch are paid
// once per 64 bytes, and a full block is a whole number of steps.
constexpr uint32_t DECRYPT_STEP_WORDS = 16;

#if DECRYPT_XOR_STEPS_ARM
// XORs the whole steps of 16 words from word up to end (at least one) with
// the key stream's even and odd words, in place (xor_steps_arm.S).
extern "C" void decrypt_xor_steps(uint32_t *word, const uint32_t *end, uint32_t even, uint32_t odd);
#endif
#endif

#endif
