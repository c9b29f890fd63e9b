/* The state probe for the 64-bit program: every register the code under test
   may read loaded from probe_state_in, the code called once on a stack of the
   probe's own, every register it may have written stored to probe_state_out,
   and the caller's state back. The probe's stack is filled with the address
   of probe_stack_trap by the C++ side, so that a RET that takes a word the
   code never pushed ends the run instead of jumping into the program. */
#include "platform/object_format.inc"
        .intel_syntax noprefix

#include "cycles/form/state_probe_layout.h"

#define GPR(n) probe_state_in + PROBE_GPR + 8 * n
#define GPR_OUT(n) probe_state_out + PROBE_GPR + 8 * n

        .section READ_ONLY_DATA
        .balign 4
default_mxcsr:
        .long   0x1F80          /* every exception masked, round to nearest */

        .bss
        .balign 16
/* The caller's XMM6 to XMM15, which the Windows convention keeps across a
   call. */
host_xmm:
        .skip   160

        .text

#define LOW_VECTORS 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
#define ALL_VECTORS LOW_VECTORS, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
#include "cycles/form/state_probe_moves.inc"

/* run_state_probe(): one run of the code at probe_entry (ending in RET) from
   probe_state_in; the state after it in probe_state_out. */
FUNCTION run_state_probe
        pushfq
        PUSH_CALLEE_SAVED
        SAVE_XMM6_TO_15 movdqa, host_xmm
        fnstcw  WORD PTR [probe_host_fpu_control]
        stmxcsr DWORD PTR [probe_host_mxcsr]
        mov     BYTE PTR [probe_stack_lost], 0
        mov     QWORD PTR [probe_host_stack], rsp
        mov     rsp, QWORD PTR [probe_stack_top]

        /* FNINIT empties the x87 unit before the MMX loads make it MMX state. */
        fninit
        ldmxcsr DWORD PTR [default_mxcsr]
        OTHER_REGISTERS probe_state_in, 1

        /* The flags first, through the probe's stack; nothing after them
           changes a flag. */
        push    QWORD PTR [probe_state_in + PROBE_FLAGS]
        popfq
        mov     rax, QWORD PTR [GPR(0)]
        mov     rcx, QWORD PTR [GPR(1)]
        mov     rdx, QWORD PTR [GPR(2)]
        mov     rbx, QWORD PTR [GPR(3)]
        mov     rbp, QWORD PTR [GPR(5)]
        mov     rsi, QWORD PTR [GPR(6)]
        mov     rdi, QWORD PTR [GPR(7)]
        mov     r8, QWORD PTR [GPR(8)]
        mov     r9, QWORD PTR [GPR(9)]
        mov     r10, QWORD PTR [GPR(10)]
        mov     r11, QWORD PTR [GPR(11)]
        mov     r12, QWORD PTR [GPR(12)]
        mov     r13, QWORD PTR [GPR(13)]
        mov     r14, QWORD PTR [GPR(14)]
        mov     r15, QWORD PTR [GPR(15)]
        call    QWORD PTR [probe_entry]

        mov     QWORD PTR [GPR_OUT(0)], rax
        mov     QWORD PTR [GPR_OUT(1)], rcx
        mov     QWORD PTR [GPR_OUT(2)], rdx
        mov     QWORD PTR [GPR_OUT(3)], rbx
        mov     QWORD PTR [GPR_OUT(5)], rbp
        mov     QWORD PTR [GPR_OUT(6)], rsi
        mov     QWORD PTR [GPR_OUT(7)], rdi
        mov     QWORD PTR [GPR_OUT(8)], r8
        mov     QWORD PTR [GPR_OUT(9)], r9
        mov     QWORD PTR [GPR_OUT(10)], r10
        mov     QWORD PTR [GPR_OUT(11)], r11
        mov     QWORD PTR [GPR_OUT(12)], r12
        mov     QWORD PTR [GPR_OUT(13)], r13
        mov     QWORD PTR [GPR_OUT(14)], r14
        mov     QWORD PTR [GPR_OUT(15)], r15
        /* The flags go through the probe's own stack top, whatever the code
           left in RSP; the comparison that checks RSP comes after them. */
        mov     QWORD PTR [probe_code_stack], rsp
        mov     rsp, QWORD PTR [probe_stack_top]
        pushfq
        pop     QWORD PTR [probe_state_out + PROBE_FLAGS]
        mov     rax, QWORD PTR [probe_code_stack]
        cmp     rax, rsp
        jne     probe_stack_came_back_wrong

        OTHER_REGISTERS probe_state_out, 0

probe_end:
        mov     rsp, QWORD PTR [probe_host_stack]
        call    C_NAME(restore_probe_host_state)
        LOAD_XMM6_TO_15 movdqa, host_xmm
        POP_CALLEE_SAVED
        popfq
        ret
        END_FUNCTION run_state_probe

/* Reached by a RET that took a word of the probe's stack that the code never
   wrote, or from the check above: the stack pointer is not the one the code
   got. */
FUNCTION probe_stack_trap
probe_stack_came_back_wrong:
        mov     BYTE PTR [probe_stack_lost], 1
        jmp     probe_end
        END_FUNCTION probe_stack_trap

/* The caller's x87 control word and MXCSR, the x87 unit out of MMX state, the
   direction flag clear, no upper halves left in the vector registers (which
   would slow the program's SSE code on some processors; VZEROUPPER does not
   reach ZMM16 to ZMM31): what a run leaves, also after a fault that
   abandoned it. */
FUNCTION restore_probe_host_state
        fninit
        fldcw   WORD PTR [probe_host_fpu_control]
        ldmxcsr DWORD PTR [probe_host_mxcsr]
        cmp     BYTE PTR [probe_vector_state], PROBE_VECTOR_AVX
        jb      1f
        vzeroupper
        cmp     BYTE PTR [probe_vector_state], PROBE_VECTOR_AVX512
        jb      1f
        .irp    n, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
        vpxord  zmm\n, zmm\n, zmm\n
        .endr
1:
        cld
        ret
        END_FUNCTION restore_probe_host_state

        NO_EXECUTABLE_STACK
