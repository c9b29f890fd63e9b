/* The timed sequence of snippet mode. A trial gives the snippet a known state,
   runs its init once, reads the counter, runs the copies and their loop tail,
   reads the counter again, and puts the caller's state back whatever the
   snippet did to it. The snippet runs on a stack of its own, whose every word
   the engine fills with the address of snippet_stack_trap: a snippet that
   returns with another stack pointer than it got lands there (or faults), and
   never in the program's own frames. The init and the copies are entered
   and left by jumps: no return address lies on the snippet's stack, and
   neither the loop nor the way back to the caller needs the stack pointer
   the snippet leaves, so a snippet that loaded it with anything at all comes
   back without a fault. */
#include "platform/object_format.inc"
        .intel_syntax noprefix

#include "cycles/snippet/timed_sequence_constants.h"

        .section READ_ONLY_DATA
        .balign 4
default_mxcsr:
        .long   0x1F80          /* every exception masked, round to nearest */
/* Where the loop tail jumps after the last pass. */
        .balign POINTER_SIZE
snippet_copies_exit:
        ADDRESS snippet_copies_done
/* Where the jump behind the init goes. */
snippet_init_exit:
        ADDRESS snippet_init_done

        .text

/* run_snippet_trial(): one trial of what the engine built into code_buffer:
   the copies and the loop tail at its start, the init (ending in
   snippet_init_tail's jump) at
   snippet_init_entry, loop_counter passes. */
FUNCTION run_snippet_trial
        pushfd
        pusha
        /* The segment registers are registers a snippet may load too; the
           system's thread-local storage lives behind FS or GS. */
        push    ds
        push    es
        push    fs
        push    gs
        fnstcw  WORD PTR [snippet_host_fpu_control]
        mov     BYTE PTR [snippet_stack_lost], 0
        mov     BYTE PTR [snippet_stray_return], 0
        movzx   eax, BYTE PTR [snippet_vector_state]
        cmp     al, SNIPPET_VECTOR_NONE
        je      1f
        stmxcsr DWORD PTR [snippet_host_mxcsr]
1:
        mov     DWORD PTR [snippet_host_stack], esp
        mov     esp, DWORD PTR [snippet_stack_top]

        /* The state every trial starts from. FNINIT empties the x87 and MMX
           registers and loads the default control word. VZEROALL clears the
           whole of YMM0-7 (ZMM0-7 where AVX-512 is on), which XORPS would
           leave standing above bit 127. */
        fninit
        cmp     al, SNIPPET_VECTOR_AVX
        jb      2f
        vzeroall
        cmp     al, SNIPPET_VECTOR_AVX512
        jb      3f
        kxorw   k0, k0, k0
        kxorw   k1, k1, k1
        kxorw   k2, k2, k2
        kxorw   k3, k3, k3
        kxorw   k4, k4, k4
        kxorw   k5, k5, k5
        kxorw   k6, k6, k6
        kxorw   k7, k7, k7
        jmp     3f
2:
        cmp     al, SNIPPET_VECTOR_SSE
        jb      4f
        /* XORPS needs only SSE. */
        xorps   xmm0, xmm0
        xorps   xmm1, xmm1
        xorps   xmm2, xmm2
        xorps   xmm3, xmm3
        xorps   xmm4, xmm4
        xorps   xmm5, xmm5
        xorps   xmm6, xmm6
        xorps   xmm7, xmm7
3:
        ldmxcsr DWORD PTR [default_mxcsr]
4:
        cld
        xor     eax, eax
        xor     ebx, ebx
        xor     ecx, ecx
        xor     edx, edx
        xor     ebp, ebp
        mov     esi, DWORD PTR [snippet_source_start]
        mov     edi, DWORD PTR [snippet_destination_start]

        mov     BYTE PTR [snippet_phase], SNIPPET_PHASE_INIT
        jmp     DWORD PTR [snippet_init_entry]
snippet_init_done:
        cmp     esp, DWORD PTR [snippet_stack_top]
        jne     snippet_stack_came_back_wrong

        /* CPUID and RDTSC overwrite four registers the init may have set;
           neither touches the flags or a vector register. CPUID also waits
           for the init to finish, so none of it overlaps the copies. */
        mov     DWORD PTR [snippet_saved_registers], eax
        mov     DWORD PTR [snippet_saved_registers + 4], ebx
        mov     DWORD PTR [snippet_saved_registers + 8], ecx
        mov     DWORD PTR [snippet_saved_registers + 12], edx
        /* The blocks the loop tail keeps ESI and EDI in: those they point
           into as the copies begin. */
        mov     DWORD PTR [snippet_source_wrap], esi
        mov     DWORD PTR [snippet_destination_wrap], edi
        mov     BYTE PTR [snippet_phase], SNIPPET_PHASE_COPIES
        xor     eax, eax
        cpuid
        rdtsc
        mov     DWORD PTR [tsc_start], eax
        mov     DWORD PTR [tsc_start + 4], edx
        mov     eax, DWORD PTR [snippet_saved_registers]
        mov     ebx, DWORD PTR [snippet_saved_registers + 4]
        mov     ecx, DWORD PTR [snippet_saved_registers + 8]
        mov     edx, DWORD PTR [snippet_saved_registers + 12]
        jmp     DWORD PTR [code_buffer]
snippet_copies_done:
        rdtsc
        mov     DWORD PTR [tsc_end], eax
        mov     DWORD PTR [tsc_end + 4], edx
        cmp     esp, DWORD PTR [snippet_stack_top]
        jne     snippet_stack_came_back_wrong

snippet_trial_end:
        mov     esp, DWORD PTR [snippet_host_stack]
        call    C_NAME(restore_snippet_host_state)
        pop     gs
        pop     fs
        pop     es
        pop     ds
        popa
        popfd
        ret
        END_FUNCTION run_snippet_trial

/* Reached by a RET that took a word of the snippet's stack that the snippet
   never wrote, or from the checks above: the stack pointer is not the one
   the snippet got. */
FUNCTION snippet_stack_trap
        mov     BYTE PTR [snippet_stray_return], 1
snippet_stack_came_back_wrong:
        movzx   eax, BYTE PTR [snippet_phase]
        mov     BYTE PTR [snippet_stack_lost], al
        jmp     snippet_trial_end
        END_FUNCTION snippet_stack_trap

/* The loop tail behind the snippet's copies, copied with them: its operands
   are absolute, its one branch is relative to itself.
   The wrap: SI stored in snippet_source_low, ESI reloaded from
   snippet_source_wrap, which holds it as the copies began, and SI reloaded
   over its low half: ESI keeps its low 16 bits and gets back the 64 KiB block
   it began in. A pointer that a string instruction or a walking store moves
   on at every pass so stays in its scratch area however many passes run;
   one that stayed in its block is unchanged, and a chain through ESI runs on
   through the store and the reload. The reload is the store's own size at
   the store's own address, so the store forwards to it: a wider reload of a
   narrower store waits until the store leaves the core, a latency of some
   ninety cycles on Zen 5 that every pass carried from the one before, and
   that cheap copies hid in the smaller build but not in the larger, so that
   their difference read low (LEA and TEST at 0.13 cycles where six ALUs
   allow 0.167, VPADDD at 0.16 where four pipes allow 0.25). Both builds run the wrap once a pass, so its cost cancels
   in their difference; no MOV touches the flags. The same for EDI.
   Then the pass count as in the catalogue's tail (DEC leaves the carry flag
   alone), and after the last pass the jump back to the timed sequence. */
        .balign 16
        .globl  C_NAME(snippet_loop_tail)
C_NAME(snippet_loop_tail):
        mov     WORD PTR [snippet_source_low], si
        mov     esi, DWORD PTR [snippet_source_wrap]
        mov     si, WORD PTR [snippet_source_low]
        mov     WORD PTR [snippet_destination_low], di
        mov     edi, DWORD PTR [snippet_destination_wrap]
        mov     di, WORD PTR [snippet_destination_low]
        dec     DWORD PTR [loop_counter]
        .byte   0x74, 0x06              /* je past the next jump, in its short form */
        jmp     DWORD PTR [code_buffer]
        jmp     DWORD PTR [snippet_copies_exit]
snippet_loop_tail_end:
  .if (snippet_loop_tail_end - C_NAME(snippet_loop_tail)) - SNIPPET_TAIL_BYTES
        .error "the snippet's loop tail is not SNIPPET_TAIL_BYTES long"
  .endif

/* The jump that ends the init, copied behind it. */
        .balign 16
        .globl  C_NAME(snippet_init_tail)
C_NAME(snippet_init_tail):
        jmp     DWORD PTR [snippet_init_exit]
snippet_init_tail_end:
  .if (snippet_init_tail_end - C_NAME(snippet_init_tail)) - SNIPPET_INIT_TAIL_BYTES
        .error "the init's tail is not SNIPPET_INIT_TAIL_BYTES long"
  .endif

/* The caller's x87 control word and MXCSR, empty x87 registers, the
   direction flag clear: what a trial leaves, also after a fault that
   abandoned it with the snippet's floating-point state in place. */
FUNCTION restore_snippet_host_state
        fninit
        fldcw   WORD PTR [snippet_host_fpu_control]
        cmp     BYTE PTR [snippet_vector_state], SNIPPET_VECTOR_NONE
        je      1f
        ldmxcsr DWORD PTR [snippet_host_mxcsr]
1:
        cld
        ret
        END_FUNCTION restore_snippet_host_state

        NO_EXECUTABLE_STACK
