/*
 * decrypt's inner step in the ARM instruction set: each step of 16 words is
 * two loads and two stores of 8 words (ldm/stm) and 16 XORs, 22 instructions
 * for 64 bytes where GCC makes 52 of the C loop in Thumb code: it forms no
 * ldm/stm for a read-XOR-write, and Thumb reaches only r0-r7. The rest of
 * the program stays Thumb, for size.
 *
 * void decrypt_xor_steps(uint32_t *word, const uint32_t *end,
 *                        uint32_t even, uint32_t odd)
 * word (r0) is word-aligned by its type, so every access is aligned, and end
 * (r1) is a whole number of steps from it. r4-r11 are the callee's to save
 * under the calling convention, whichever of them the caller keeps as its
 * frame pointer, so they are saved and restored here.
 *
 * What only the count shows: a step cut to one half (.rept 1) is still
 * right, only slower (about 0.031 ARM instructions per byte more on every
 * build), and a misspelt condition in xor_steps.h builds the C loop on
 * ARM, right as well (about twice the count). Both pass every functional
 * check; bench/arm-instructions.sh --check fails both on every build, its
 * targets lying halfway between this step and the half step.
 */
#include "xor_steps.h"

#if DECRYPT_XOR_STEPS_ARM
	.syntax unified
	.arm
	.text
	.align	2
	.global	decrypt_xor_steps
	.type	decrypt_xor_steps, %function
decrypt_xor_steps:
	push	{r4-r11, lr}
1:
	.rept	2
	ldmia	r0, {r4-r11}
	eor	r4, r4, r2
	eor	r5, r5, r3
	eor	r6, r6, r2
	eor	r7, r7, r3
	eor	r8, r8, r2
	eor	r9, r9, r3
	eor	r10, r10, r2
	eor	r11, r11, r3
	stmia	r0!, {r4-r11}
	.endr
	cmp	r0, r1
	bne	1b
	pop	{r4-r11, lr}
	bx	lr			/* to Thumb or ARM alike, from ARMv4T on */
	.size	decrypt_xor_steps, .-decrypt_xor_steps
#endif

/*
 * No executable stack for the programs because of this file.
 */
	.section .note.GNU-stack,"",%progbits
