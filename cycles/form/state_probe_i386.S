/* The state probe for the 32-bit program: every register the code under test
   may read loaded from probe_state_in, the code called once on a stack of the
   probe's own, every register it may have written stored to probe_state_out,
   and the caller's state back. The probe's stack is filled with the address
   of probe_stack_trap by the C++ side, so that a RET that takes a word the
   code never pushed ends the run instead of jumping into the program. A
   MachineState holds 64-bit slots: this width uses the low half of each. */
#include "platform/object_format.inc"
        .intel_syntax noprefix

#include "cycles/form/state_probe_layout.h"

#define GPR(n) probe_state_in + PROBE_GPR + 8 * n
#define GPR_OUT(n) probe_state_out + PROBE_GPR + 8 * n

        .section READ_ONLY_DATA
        .balign 4
default_mxcsr:
        .long   0x1F80          /* every exception masked, round to nearest */

        .text

#define LOW_VECTORS 0, 1, 2, 3, 4, 5, 6, 7
#define ALL_VECTORS LOW_VECTORS
#include "cycles/form/state_probe_moves.inc"

/* run_state_probe(): one run of the code at probe_entry (ending in RET) from
   probe_state_in; the state after it in probe_state_out. */
FUNCTION run_state_probe
        pushfd
        pusha
        fnstcw  WORD PTR [probe_host_fpu_control]
        mov     BYTE PTR [probe_stack_lost], 0
        movzx   eax, BYTE PTR [probe_vector_state]
        cmp     al, PROBE_VECTOR_NONE
        je      1f
        stmxcsr DWORD PTR [probe_host_mxcsr]
1:
        mov     DWORD PTR [probe_host_stack], esp
        mov     esp, DWORD PTR [probe_stack_top]

        /* FNINIT empties the x87 unit before the MMX loads make it MMX state. */
        fninit
        cmp     BYTE PTR [probe_vector_state], PROBE_VECTOR_NONE
        je      1f
        ldmxcsr DWORD PTR [default_mxcsr]
1:
        OTHER_REGISTERS probe_state_in, 1

        /* The flags first, through the probe's stack; nothing after them
           changes a flag. */
        push    DWORD PTR [probe_state_in + PROBE_FLAGS]
        popfd
        mov     eax, DWORD PTR [GPR(0)]
        mov     ecx, DWORD PTR [GPR(1)]
        mov     edx, DWORD PTR [GPR(2)]
        mov     ebx, DWORD PTR [GPR(3)]
        mov     ebp, DWORD PTR [GPR(5)]
        mov     esi, DWORD PTR [GPR(6)]
        mov     edi, DWORD PTR [GPR(7)]
        call    DWORD PTR [probe_entry]

        mov     DWORD PTR [GPR_OUT(0)], eax
        mov     DWORD PTR [GPR_OUT(1)], ecx
        mov     DWORD PTR [GPR_OUT(2)], edx
        mov     DWORD PTR [GPR_OUT(3)], ebx
        mov     DWORD PTR [GPR_OUT(5)], ebp
        mov     DWORD PTR [GPR_OUT(6)], esi
        mov     DWORD PTR [GPR_OUT(7)], edi
        /* The flags go through the probe's own stack top, whatever the code
           left in ESP; the comparison that checks ESP comes after them. */
        mov     DWORD PTR [probe_code_stack], esp
        mov     esp, DWORD PTR [probe_stack_top]
        pushfd
        pop     DWORD PTR [probe_state_out + PROBE_FLAGS]
        mov     eax, DWORD PTR [probe_code_stack]
        cmp     eax, esp
        jne     probe_stack_came_back_wrong

        OTHER_REGISTERS probe_state_out, 0

probe_end:
        mov     esp, DWORD PTR [probe_host_stack]
        call    C_NAME(restore_probe_host_state)
        popa
        popfd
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
   direction flag clear, no upper halves left in the vector registers: what a
   run leaves, also after a fault that abandoned it. */
FUNCTION restore_probe_host_state
        fninit
        fldcw   WORD PTR [probe_host_fpu_control]
        movzx   eax, BYTE PTR [probe_vector_state]
        cmp     al, PROBE_VECTOR_NONE
        je      1f
        ldmxcsr DWORD PTR [probe_host_mxcsr]
        cmp     al, PROBE_VECTOR_AVX
        jb      1f
        vzeroupper
1:
        cld
        ret
        END_FUNCTION restore_probe_host_state

        NO_EXECUTABLE_STACK
