/*
 * For the transform check on an ARM build: calls decrypt_xor_steps with
 * r4-r11 and sp holding known values, and returns a mask of those that came
 * back changed (bit n for rn, bit 13 for sp); 0 when the step kept the
 * calling convention. The compiler cannot show this: whatever registers it
 * keeps for itself (r7 or r11 as a frame pointer), a C caller sees only the
 * ones it happens to use.
 *
 * unsigned callee_saved_changed(uint32_t *word, const uint32_t *end,
 *                               uint32_t even, uint32_t odd)
 */
#include "xor_steps.h"

#if DECRYPT_XOR_STEPS_ARM
	.syntax unified
	.arm
	.text
	.align	2
	.global	callee_saved_changed
	.type	callee_saved_changed, %function
callee_saved_changed:
	push	{r4-r11, lr}
	sub	sp, sp, #4		/* 8-byte aligned at the call */
	.irp	n, 4, 5, 6, 7, 8, 9, 10, 11
	ldr	r\n, =(0x5a000000 + \n * 0x010101)
	.endr
	str	sp, [sp]
	bl	decrypt_xor_steps
	mov	r0, #0
	.irp	n, 4, 5, 6, 7, 8, 9, 10, 11
	ldr	r12, =(0x5a000000 + \n * 0x010101)
	cmp	r\n, r12
	orrne	r0, r0, #(1 << \n)
	.endr
	ldr	r12, [sp]
	cmp	sp, r12
	orrne	r0, r0, #(1 << 13)
	add	sp, sp, #4
	pop	{r4-r11, lr}
	bx	lr
	.ltorg
	.size	callee_saved_changed, .-callee_saved_changed
#endif

	.section .note.GNU-stack,"",%progbits
