/* Snippets for the engine's tests in 64-bit code, assembled here so that the
   bytes come from the assembler and not from a table typed by hand: the same
   names as the 32-bit ones, each doing the same with every 64-bit register.
   SNIPPET name ... END_SNIPPET name puts the instructions between the symbols
   name_begin and name_end. */
#include "platform/object_format.inc"
        .intel_syntax noprefix

.macro SNIPPET name
        .section READ_ONLY_DATA
        OBJECT  \name\()_begin, 0
.endm

.macro END_SNIPPET name
        OBJECT  \name\()_end, 0
.endm

/* Writes every register and the state the snippet sees into the destination
   area, and changes nothing it reads: every copy records the same state, the
   state the trial started with.
     [rdi+0..119]   rax, rbx, rcx, rdx, rbp, rsi, rdi, r8..r15
     [rdi+120]      RFLAGS
     [rdi+128]      MXCSR
     [rdi+132]      the [rsi] and [rdi] dwords at both ends of each area,
                    or-ed together
     [rdi+144..171] the x87 environment (control, status, tag words)
     [rdi+256..511] xmm0..xmm15 */
SNIPPET record_state
        mov     QWORD PTR [rdi], rax
        mov     QWORD PTR [rdi + 8], rbx
        mov     QWORD PTR [rdi + 16], rcx
        mov     QWORD PTR [rdi + 24], rdx
        mov     QWORD PTR [rdi + 32], rbp
        mov     QWORD PTR [rdi + 40], rsi
        mov     QWORD PTR [rdi + 48], rdi
        mov     QWORD PTR [rdi + 56], r8
        mov     QWORD PTR [rdi + 64], r9
        mov     QWORD PTR [rdi + 72], r10
        mov     QWORD PTR [rdi + 80], r11
        mov     QWORD PTR [rdi + 88], r12
        mov     QWORD PTR [rdi + 96], r13
        mov     QWORD PTR [rdi + 104], r14
        mov     QWORD PTR [rdi + 112], r15
        pushfq
        pop     QWORD PTR [rdi + 120]
        stmxcsr DWORD PTR [rdi + 128]
        fnstenv [rdi + 144]
        .irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        movdqu  XMMWORD PTR [rdi + 256 + 16 * \n], xmm\n
        .endr
END_SNIPPET record_state

/* The whole of ymm0..ymm15 into [rdi+512..1023]. */
SNIPPET record_ymm
        .irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        vmovdqu YMMWORD PTR [rdi + 512 + 32 * \n], ymm\n
        .endr
END_SNIPPET record_ymm

/* Dirties what the next snippet must find clean: both areas at both ends,
   the direction flag, MXCSR, the x87 stack, the high registers. */
SNIPPET dirty_state
        mov     DWORD PTR [rsi - 65536], 1
        mov     DWORD PTR [rsi + 65532], 1
        mov     DWORD PTR [rdi - 65536], 1
        mov     DWORD PTR [rdi + 65532], 1
        std
        fld1
        mov     r15, -1
        mov     r8, -1
        pcmpeqd xmm15, xmm15
        pcmpeqd xmm3, xmm3
END_SNIPPET dirty_state

/* Reads the four dwords that dirty_state wrote into [rdi+132]. */
SNIPPET record_area_ends
        mov     eax, DWORD PTR [rsi - 65536]
        or      eax, DWORD PTR [rsi + 65532]
        or      eax, DWORD PTR [rdi - 65536]
        or      eax, DWORD PTR [rdi + 65532]
        mov     DWORD PTR [rdi + 132], eax
        xor     eax, eax
END_SNIPPET record_area_ends

/* A load chain: RAX points at a quadword holding its own address. */
SNIPPET self_pointer
        mov     rax, rsi
        mov     QWORD PTR [rsi], rsi
END_SNIPPET self_pointer
SNIPPET load_chain
        mov     rax, QWORD PTR [rax]
END_SNIPPET load_chain

/* An init that costs far more than the snippet and leaves RAX as
   self_pointer does. */
SNIPPET long_init
        mov     ecx, 2000
1:
        imul    rbx, rbx
        dec     ecx
        jnz     1b
        mov     rax, rsi
        mov     QWORD PTR [rsi], rsi
END_SNIPPET long_init

        NO_EXECUTABLE_STACK
