/* Kernel templates and machine-code helpers that only the unit tests use. They
   are stamped out of the same KERNEL macro as the catalogue, so they carry the
   same loop tail with the same live addresses. */
#include "core/kernel_template.inc"

        .bss
        .balign 16
        .globl  test_seen_xmm
test_seen_xmm:                      /* xmm0 .. xmm15 (xmm8 on in 64-bit code) */
        .skip   256
        .globl  test_seen_gp
test_seen_gp:                       /* eax, ebx, ecx, edx, ebp */
        .skip   20
        .globl  test_body_runs
test_body_runs:
        .skip   4
        .globl  test_fault_countdown
test_fault_countdown:
        .skip   4
        .globl  test_sleep_countdown
test_sleep_countdown:
        .skip   4
        .globl  test_sleep_every
test_sleep_every:
        .skip   4
        .globl  test_tsc_offset
        .balign 8
test_tsc_offset:
        .skip   8
        .globl  test_seen_mmx
test_seen_mmx:
        .skip   64
x87_environment:
        .skip   28

        .section .rodata
        .balign 16
test_ones:
        .long   1, 1, 1, 1
/* 100 microseconds: the thread blocks, and another thread or the idle task
   takes the processor. */
test_sleep_time:
#ifdef __x86_64__
        .quad   0, 100000
#else
        .long   0, 100000
#endif

        .text

/* Counts its own executions in memory: n copies and N passes must make n * N. */
.macro COUNT_RUNS
        inc     DWORD PTR [test_body_runs]
.endm

/* Faults once test_fault_countdown reaches zero, so the trial it faults in is
   chosen by the value the test stores. The short JNZ jumps over the UD2 inside
   the same copy, so it lands right wherever the copy lies. */
.macro FAULT_WHEN_COUNTED_DOWN
        dec     DWORD PTR [test_fault_countdown]
        jnz     1f
        ud2
1:
.endm

/* Gives up the processor inside the timed span once test_sleep_countdown
   reaches zero: nanosleep as the system call itself (int 0x80, call 162; in
   64-bit code syscall, call 35, which needs no 32-bit support in the kernel),
   so the trial really loses its processor. The countdown then starts again
   from test_sleep_every (0: not again for four billion copies). */
.macro SLEEP_WHEN_COUNTED_DOWN
        dec     DWORD PTR [test_sleep_countdown]
        jnz     1f
#ifdef __x86_64__
        mov     eax, 35
        mov     edi, OFFSET test_sleep_time
        xor     esi, esi
        syscall
#else
        mov     eax, 162
        mov     ebx, OFFSET test_sleep_time
        xor     ecx, ecx
        int     0x80
#endif
        mov     eax, DWORD PTR [test_sleep_every]
        mov     DWORD PTR [test_sleep_countdown], eax
1:
.endm

/* Records the registers as every copy finds them. Only xmm0 changes: it counts
   the executions in each lane, so it shows whether the trials of one kernel
   carry their XMM state from one to the next. */
.macro RECORD_ENTRY_STATE
        paddd   xmm0, XMMWORD PTR [test_ones]
        movdqu  XMMWORD PTR [test_seen_xmm + 0], xmm0
        movdqu  XMMWORD PTR [test_seen_xmm + 16], xmm1
        movdqu  XMMWORD PTR [test_seen_xmm + 32], xmm2
        movdqu  XMMWORD PTR [test_seen_xmm + 48], xmm3
        movdqu  XMMWORD PTR [test_seen_xmm + 64], xmm4
        movdqu  XMMWORD PTR [test_seen_xmm + 80], xmm5
        movdqu  XMMWORD PTR [test_seen_xmm + 96], xmm6
        movdqu  XMMWORD PTR [test_seen_xmm + 112], xmm7
#ifdef __x86_64__
        movdqu  XMMWORD PTR [test_seen_xmm + 128], xmm8
        movdqu  XMMWORD PTR [test_seen_xmm + 144], xmm9
        movdqu  XMMWORD PTR [test_seen_xmm + 160], xmm10
        movdqu  XMMWORD PTR [test_seen_xmm + 176], xmm11
        movdqu  XMMWORD PTR [test_seen_xmm + 192], xmm12
        movdqu  XMMWORD PTR [test_seen_xmm + 208], xmm13
        movdqu  XMMWORD PTR [test_seen_xmm + 224], xmm14
        movdqu  XMMWORD PTR [test_seen_xmm + 240], xmm15
#endif
        mov     DWORD PTR [test_seen_gp + 0], eax
        mov     DWORD PTR [test_seen_gp + 4], ebx
        mov     DWORD PTR [test_seen_gp + 8], ecx
        mov     DWORD PTR [test_seen_gp + 12], edx
        mov     DWORD PTR [test_seen_gp + 16], ebp
.endm

/* Rewrites the harness's first reading as "now minus test_tsc_offset", so that
   the difference the harness computes is that offset plus the few ticks from
   here to its second reading: the figure arithmetic sees a chosen difference. */
.macro SET_START_READING
        rdtsc
        sub     eax, DWORD PTR [test_tsc_offset]
        sbb     edx, DWORD PTR [test_tsc_offset + 4]
        mov     DWORD PTR [tsc_start], eax
        mov     DWORD PTR [tsc_start + 4], edx
.endm

/* Records mm0..mm7 as the copy finds them. A store from an MMX register puts
   the x87 unit in MMX state, which only an EMMS leaves. */
.macro RECORD_MMX_STATE
        movq    QWORD PTR [test_seen_mmx + 0], mm0
        movq    QWORD PTR [test_seen_mmx + 8], mm1
        movq    QWORD PTR [test_seen_mmx + 16], mm2
        movq    QWORD PTR [test_seen_mmx + 24], mm3
        movq    QWORD PTR [test_seen_mmx + 32], mm4
        movq    QWORD PTR [test_seen_mmx + 40], mm5
        movq    QWORD PTR [test_seen_mmx + 48], mm6
        movq    QWORD PTR [test_seen_mmx + 56], mm7
.endm

KERNEL test_empty_body
KERNEL test_ud2_body,               ud2
KERNEL test_nop3_body,              .byte 0x90, 0x90, 0x90
KERNEL test_count_body,             COUNT_RUNS
KERNEL test_late_fault_body,        FAULT_WHEN_COUNTED_DOWN
KERNEL test_entry_state_body,       RECORD_ENTRY_STATE
KERNEL test_fixed_difference_body,  SET_START_READING
KERNEL test_mmx_state_body,         RECORD_MMX_STATE
KERNEL test_sleep_body,             SLEEP_WHEN_COUNTED_DOWN

/* Sets every bit of xmm0..xmm7 (..xmm15 in 64-bit code), so that a test sees
   whether the harness zeroes them. */
        .globl  fill_xmm_registers
        .type   fill_xmm_registers, @function
fill_xmm_registers:
        pcmpeqd xmm0, xmm0
        pcmpeqd xmm1, xmm1
        pcmpeqd xmm2, xmm2
        pcmpeqd xmm3, xmm3
        pcmpeqd xmm4, xmm4
        pcmpeqd xmm5, xmm5
        pcmpeqd xmm6, xmm6
        pcmpeqd xmm7, xmm7
#ifdef __x86_64__
        pcmpeqd xmm8, xmm8
        pcmpeqd xmm9, xmm9
        pcmpeqd xmm10, xmm10
        pcmpeqd xmm11, xmm11
        pcmpeqd xmm12, xmm12
        pcmpeqd xmm13, xmm13
        pcmpeqd xmm14, xmm14
        pcmpeqd xmm15, xmm15
#endif
        ret
        .size   fill_xmm_registers, . - fill_xmm_registers

/* Sets every bit of mm0..mm7. */
        .globl  fill_mmx_registers
        .type   fill_mmx_registers, @function
fill_mmx_registers:
        pcmpeqd mm0, mm0
        pcmpeqd mm1, mm1
        pcmpeqd mm2, mm2
        pcmpeqd mm3, mm3
        pcmpeqd mm4, mm4
        pcmpeqd mm5, mm5
        pcmpeqd mm6, mm6
        pcmpeqd mm7, mm7
        ret
        .size   fill_mmx_registers, . - fill_mmx_registers

/* The x87 tag word: 0xFFFF with every register empty, as EMMS leaves it, and
   0x0000 in MMX state. FNSTENV masks the exceptions; FLDENV puts the control
   word back. */
        .globl  read_x87_tag_word
        .type   read_x87_tag_word, @function
read_x87_tag_word:
        fnstenv [x87_environment]
        fldenv  [x87_environment]
        movzx   eax, WORD PTR [x87_environment + 8]
        ret
        .size   read_x87_tag_word, . - read_x87_tag_word

/* An invalid opcode outside any guarded region. */
        .globl  execute_ud2
        .type   execute_ud2, @function
execute_ud2:
        ud2
        ret
        .size   execute_ud2, . - execute_ud2

        .section .note.GNU-stack, "", @progbits
