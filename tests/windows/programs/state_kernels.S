/* A template that records the XMM registers as every copy finds them, and a
   helper that sets every bit of them. Only xmm0 changes in the kernel: it
   counts the executions in each lane, so it shows whether the trials of one
   kernel carry their XMM state from one to the next. */
#include "core/kernel_template.inc"

        .bss
        .balign 16
        OBJECT  seen_xmm, 128
        .skip   128

        .section READ_ONLY_DATA
        .balign 16
ones:
        .long   1, 1, 1, 1

        .text

.macro RECORD_XMM_STATE
        paddd   xmm0, XMMWORD PTR [ones]
        movdqu  XMMWORD PTR [C_NAME(seen_xmm) + 0], xmm0
        movdqu  XMMWORD PTR [C_NAME(seen_xmm) + 16], xmm1
        movdqu  XMMWORD PTR [C_NAME(seen_xmm) + 32], xmm2
        movdqu  XMMWORD PTR [C_NAME(seen_xmm) + 48], xmm3
        movdqu  XMMWORD PTR [C_NAME(seen_xmm) + 64], xmm4
        movdqu  XMMWORD PTR [C_NAME(seen_xmm) + 80], xmm5
        movdqu  XMMWORD PTR [C_NAME(seen_xmm) + 96], xmm6
        movdqu  XMMWORD PTR [C_NAME(seen_xmm) + 112], xmm7
.endm

KERNEL record_xmm_state, RECORD_XMM_STATE

FUNCTION fill_xmm_registers
        pcmpeqd xmm0, xmm0
        pcmpeqd xmm1, xmm1
        pcmpeqd xmm2, xmm2
        pcmpeqd xmm3, xmm3
        pcmpeqd xmm4, xmm4
        pcmpeqd xmm5, xmm5
        pcmpeqd xmm6, xmm6
        pcmpeqd xmm7, xmm7
        ret
        END_FUNCTION fill_xmm_registers

        NO_EXECUTABLE_STACK
