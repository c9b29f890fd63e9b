/* The timed sequence of snippet mode for the 64-bit program: the same trial
   as the 32-bit one (a known state, the init once, the counter, the copies
   and their loop tail, the counter again, the caller's state back whatever
   the snippet did to it), with every 64-bit register. The snippet runs on a
   stack of its own, whose every quadword the engine fills with the address of
   snippet_stack_trap: a snippet that returns with another stack pointer than
   it got lands there (or faults), and never in the program's own frames. The
   init and the copies are entered and left by jumps: no return address lies
   on the snippet's stack, and neither the loop nor the way back to the
   caller needs the stack pointer the snippet leaves, so a snippet that
   loaded it with anything at all comes back without a fault. */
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

        .bss
        .balign 16
/* The caller's XMM6 to XMM15, which the Windows convention keeps across a
   call (the System V one keeps none). */
host_xmm:
        .skip   160
/* The caller's segment selectors and, where they can be read, the FS and GS
   bases. */
host_ds:
        .skip   2
host_es:
        .skip   2
host_fs:
        .skip   2
host_gs:
        .skip   2
        .balign 8
host_fs_base:
        .skip   8
host_gs_base:
        .skip   8

        .text

/* Zeroes four consecutive XMM registers with XORPS, which the snippet then
   finds zero whatever runs before it. */
/* Loads a segment register from its saved selector where the snippet
   changed it. */
.macro RESTORE_SELECTOR register, saved
        mov     ax, \register
        cmp     ax, WORD PTR [\saved]
        je      1f
        mov     \register, WORD PTR [\saved]
1:
.endm

.macro ZERO_XMM4 a, b, c, d
        xorps   xmm\a, xmm\a
        xorps   xmm\b, xmm\b
        xorps   xmm\c, xmm\c
        xorps   xmm\d, xmm\d
.endm

/* ZMM16 to ZMM31 lie outside VZEROALL's reach; an EVEX VPXORD of a register
   with itself clears the whole 512 bits. */
.macro ZERO_ZMM4 a, b, c, d
        vpxord  zmm\a, zmm\a, zmm\a
        vpxord  zmm\b, zmm\b, zmm\b
        vpxord  zmm\c, zmm\c, zmm\c
        vpxord  zmm\d, zmm\d, zmm\d
.endm

/* run_snippet_trial(): one trial of what the engine built into code_buffer:
   the copies and the loop tail at its start, the init (ending in
   snippet_init_tail's jump) at
   snippet_init_entry, loop_counter passes. */
FUNCTION run_snippet_trial
        pushfq
        PUSH_CALLEE_SAVED
        SAVE_XMM6_TO_15 movdqa, host_xmm
        /* The segment registers are registers a snippet may load too; the
           system's thread-local storage lives behind FS or GS. */
        mov     WORD PTR [host_ds], ds
        mov     WORD PTR [host_es], es
        mov     WORD PTR [host_fs], fs
        mov     WORD PTR [host_gs], gs
        cmp     BYTE PTR [snippet_segment_bases], 0
        je      1f
        rdfsbase rax
        mov     QWORD PTR [host_fs_base], rax
        rdgsbase rax
        mov     QWORD PTR [host_gs_base], rax
1:
        fnstcw  WORD PTR [snippet_host_fpu_control]
        stmxcsr DWORD PTR [snippet_host_mxcsr]
        mov     BYTE PTR [snippet_stack_lost], 0
        mov     BYTE PTR [snippet_stray_return], 0
        mov     QWORD PTR [snippet_host_stack], rsp
        mov     rsp, QWORD PTR [snippet_stack_top]

        /* The state every trial starts from. FNINIT empties the x87 and MMX
           registers and loads the default control word. VZEROALL clears the
           whole of YMM0-15 (ZMM0-15 where AVX-512 is on), which XORPS would
           leave standing above bit 127. */
        fninit
        movzx   eax, BYTE PTR [snippet_vector_state]
        cmp     al, SNIPPET_VECTOR_AVX
        jb      2f
        vzeroall
        cmp     al, SNIPPET_VECTOR_AVX512
        jb      3f
        ZERO_ZMM4 16, 17, 18, 19
        ZERO_ZMM4 20, 21, 22, 23
        ZERO_ZMM4 24, 25, 26, 27
        ZERO_ZMM4 28, 29, 30, 31
        /* KXORW clears the whole mask register, above bit 15 too. */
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
        ZERO_XMM4 0, 1, 2, 3
        ZERO_XMM4 4, 5, 6, 7
        ZERO_XMM4 8, 9, 10, 11
        ZERO_XMM4 12, 13, 14, 15
3:
        ldmxcsr DWORD PTR [default_mxcsr]
        cld
        /* A 32-bit XOR clears the whole 64-bit register. */
        xor     eax, eax
        xor     ebx, ebx
        xor     ecx, ecx
        xor     edx, edx
        xor     ebp, ebp
        xor     r8d, r8d
        xor     r9d, r9d
        xor     r10d, r10d
        xor     r11d, r11d
        xor     r12d, r12d
        xor     r13d, r13d
        xor     r14d, r14d
        xor     r15d, r15d
        mov     rsi, QWORD PTR [snippet_source_start]
        mov     rdi, QWORD PTR [snippet_destination_start]

        mov     BYTE PTR [snippet_phase], SNIPPET_PHASE_INIT
        jmp     QWORD PTR [snippet_init_entry]
snippet_init_done:
        cmp     rsp, QWORD PTR [snippet_stack_top]
        jne     snippet_stack_came_back_wrong

        /* CPUID and RDTSC overwrite four registers the init may have set;
           neither touches the flags or a vector register. CPUID also waits
           for the init to finish, so none of it overlaps the copies. */
        mov     QWORD PTR [snippet_saved_registers], rax
        mov     QWORD PTR [snippet_saved_registers + 8], rbx
        mov     QWORD PTR [snippet_saved_registers + 16], rcx
        mov     QWORD PTR [snippet_saved_registers + 24], rdx
        /* The blocks the loop tail keeps RSI and RDI in: those they point
           into as the copies begin. */
        mov     QWORD PTR [snippet_source_wrap], rsi
        mov     QWORD PTR [snippet_destination_wrap], rdi
        mov     BYTE PTR [snippet_phase], SNIPPET_PHASE_COPIES
        xor     eax, eax
        cpuid
        rdtsc
        mov     DWORD PTR [tsc_start], eax
        mov     DWORD PTR [tsc_start + 4], edx
        mov     rax, QWORD PTR [snippet_saved_registers]
        mov     rbx, QWORD PTR [snippet_saved_registers + 8]
        mov     rcx, QWORD PTR [snippet_saved_registers + 16]
        mov     rdx, QWORD PTR [snippet_saved_registers + 24]
        jmp     QWORD PTR [code_buffer]
snippet_copies_done:
        rdtsc
        mov     DWORD PTR [tsc_end], eax
        mov     DWORD PTR [tsc_end + 4], edx
        cmp     rsp, QWORD PTR [snippet_stack_top]
        jne     snippet_stack_came_back_wrong

snippet_trial_end:
        mov     rsp, QWORD PTR [snippet_host_stack]
        call    C_NAME(restore_snippet_host_state)
        /* A selector is loaded again only where the snippet changed it: on
           some processors the load itself resets the base behind it, which
           the system set up by other means. */
        RESTORE_SELECTOR ds, host_ds
        RESTORE_SELECTOR es, host_es
        RESTORE_SELECTOR fs, host_fs
        RESTORE_SELECTOR gs, host_gs
        cmp     BYTE PTR [snippet_segment_bases], 0
        je      8f
        mov     rax, QWORD PTR [host_fs_base]
        wrfsbase rax
        mov     rax, QWORD PTR [host_gs_base]
        wrgsbase rax
8:
        LOAD_XMM6_TO_15 movdqa, host_xmm
        POP_CALLEE_SAVED
        popfq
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
   The wrap: SI stored in snippet_source_low, RSI reloaded from
   snippet_source_wrap, which holds it as the copies began, and SI reloaded
   over its low half: RSI keeps its low 16 bits and gets back the 64 KiB block
   it began in. A pointer that a string instruction or a walking store moves
   on at every pass so stays in its scratch area however many passes run;
   one that stayed in its block is unchanged, and a chain through RSI runs on
   through the store and the reload. The reload is the store's own size at
   the store's own address, so the store forwards to it: a wider reload of a
   narrower store waits until the store leaves the core, a latency of some
   ninety cycles on Zen 5 that every pass carried from the one before, and
   that cheap copies hid in the smaller build but not in the larger, so that
   their difference read low (LEA and TEST at 0.13 cycles where six ALUs
   allow 0.167, VPADDD at 0.16 where four pipes allow 0.25). Both builds run the wrap once a pass, so its cost cancels
   in their difference; no MOV touches the flags. The same for RDI.
   Then the pass count as in the catalogue's tail (DEC leaves the carry flag
   alone), and after the last pass the jump back to the timed sequence. In
   64-bit code every absolute operand takes the SIB byte 25 (no base, no
   index): the short form would be relative to RIP, which breaks in a copy.
   The program is linked below 2 GiB. */
        .balign 16
        .globl  C_NAME(snippet_loop_tail)
C_NAME(snippet_loop_tail):
        .byte   0x66, 0x89, 0x34, 0x25          /* mov [snippet_source_low], si */
        .long   snippet_source_low
        .byte   0x48, 0x8B, 0x34, 0x25          /* mov rsi, [snippet_source_wrap] */
        .long   snippet_source_wrap
        .byte   0x66, 0x8B, 0x34, 0x25          /* mov si, [snippet_source_low] */
        .long   snippet_source_low
        .byte   0x66, 0x89, 0x3C, 0x25          /* mov [snippet_destination_low], di */
        .long   snippet_destination_low
        .byte   0x48, 0x8B, 0x3C, 0x25          /* mov rdi, [snippet_destination_wrap] */
        .long   snippet_destination_wrap
        .byte   0x66, 0x8B, 0x3C, 0x25          /* mov di, [snippet_destination_low] */
        .long   snippet_destination_low
        .byte   0xFF, 0x0C, 0x25                /* dec DWORD PTR [loop_counter] */
        .long   loop_counter
        .byte   0x74, 0x07                      /* je past the next jump */
        .byte   0xFF, 0x24, 0x25                /* jmp [code_buffer] */
        .long   code_buffer
        .byte   0xFF, 0x24, 0x25                /* jmp [snippet_copies_exit] */
        .long   snippet_copies_exit
snippet_loop_tail_end:
  .if (snippet_loop_tail_end - C_NAME(snippet_loop_tail)) - SNIPPET_TAIL_BYTES
        .error "the snippet's loop tail is not SNIPPET_TAIL_BYTES long"
  .endif

/* The jump that ends the init, copied behind it: jmp [snippet_init_exit]. */
        .balign 16
        .globl  C_NAME(snippet_init_tail)
C_NAME(snippet_init_tail):
        .byte   0xFF, 0x24, 0x25
        .long   snippet_init_exit
snippet_init_tail_end:
  .if (snippet_init_tail_end - C_NAME(snippet_init_tail)) - SNIPPET_INIT_TAIL_BYTES
        .error "the init's tail is not SNIPPET_INIT_TAIL_BYTES long"
  .endif

/* The caller's x87 control word and MXCSR, empty x87 registers, the
   direction flag clear: what a trial leaves, also after a fault that
   abandoned it with the snippet's floating-point state in place. VZEROUPPER
   drops the upper halves a snippet left in the YMM registers, which would
   slow the program's own SSE code on some processors; it leaves the low 128
   bits, which the caller may keep, alone. */
FUNCTION restore_snippet_host_state
        fninit
        fldcw   WORD PTR [snippet_host_fpu_control]
        ldmxcsr DWORD PTR [snippet_host_mxcsr]
        cmp     BYTE PTR [snippet_vector_state], SNIPPET_VECTOR_AVX
        jb      1f
        vzeroupper
1:
        cld
        ret
        END_FUNCTION restore_snippet_host_state

        NO_EXECUTABLE_STACK
