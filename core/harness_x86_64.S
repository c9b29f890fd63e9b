/* The harness's machine code for the 64-bit program: the timed sequence, the
   register zeroing and the byte copy, with the same names and the same effect
   on the kernel as the 32-bit harness.

   The difference: in 64-bit code the compiler does all float and double
   arithmetic in XMM registers, and the C library's string functions use them
   too, so the C++ that runs between two trials overwrites them. The kernel's
   vector registers therefore live in memory between trials, in
   kernel_vector_state, an FXSAVE image: the timed sequence loads it right
   before the first counter reading and stores it right after the second. A
   kernel then starts every trial from what its previous trial left, exactly
   as in the 32-bit program, where nothing between two trials touches an XMM
   register. The reference kernels that run between a kernel's trials touch no
   vector register either, so they carry the image on unchanged.

   FXSAVE is on every x86-64 processor and holds XMM0 to XMM15, the MXCSR and
   the x87/MMX registers: all a catalogue kernel can see. The caller's own
   state is saved first and loaded again last, which keeps the MXCSR and x87
   control words the C++ code expects to survive a call. Neither image is part
   of the timed span. */
#include "core/kernel_template.inc"

/* Offsets into an FXSAVE image. */
#define FX_FCW 0
#define FX_FSW 2
#define FX_FTW 4
#define FX_MXCSR 24
#define FX_REGISTERS 32         /* ST0/MM0 .. ST7/MM7, 16 bytes each */
#define FX_XMM 160              /* XMM0 .. XMM15, 16 bytes each */
#define FX_XMM_END 416
#define FX_SIZE 512

/* A valid state from the start, whatever runs first: the x87 control word and
   the MXCSR at their reset values (every exception masked), every register
   zero and every x87 register empty. A zero MXCSR would unmask the SIMD
   exceptions, and the first 0/0 of a DIVPS kernel would fault. */
        .data
        .balign 16
kernel_vector_state:
        .word   0x037F
        .skip   FX_MXCSR - 2
        .long   0x1F80
        .skip   FX_SIZE - FX_MXCSR - 4

        .bss
        .balign 16
caller_vector_state:
        .skip   FX_SIZE

        .text

/* One timed call of the assembled kernel. Every general register the caller
   keeps across a call is saved on the stack (RSI and RDI too, for the systems
   whose calls keep them); CPUID (leaf 0, EAX = 0) serialises before the first
   reading. The second reading is not serialised, so the kernel's last
   instructions may still be in flight when it is taken. The kernel finds EBP
   (and RBP) holding the marker, EAX and EDX zero, EBX and ECX what CPUID left. */
FUNCTION run_timed_sequence
        PUSH_CALLEE_SAVED
        fxsave64 [caller_vector_state]
        fxrstor64 [kernel_vector_state]
        mov     ebp, EBP_MARKER_VALUE
        xor     eax, eax
        cpuid
        rdtsc
        mov     DWORD PTR [tsc_start], eax
        mov     DWORD PTR [tsc_start + 4], edx
        xor     eax, eax
        xor     edx, edx
        call    QWORD PTR [code_buffer]
        rdtsc
        mov     DWORD PTR [tsc_end], eax
        mov     DWORD PTR [tsc_end + 4], edx
        fxsave64 [kernel_vector_state]
        fxrstor64 [caller_vector_state]
        POP_CALLEE_SAVED
        ret
        END_FUNCTION run_timed_sequence

/* The zeroing functions clear the registers as the next kernel will find
   them: in kernel_vector_state; the live registers keep what the compiler put
   there. Each takes its control word from the program's own, so that the
   kernel runs under the x87 control word and the MXCSR the program runs
   under. The MMX zeroing also empties the x87 registers. The XMM zeroing
   needs no feature check in 64-bit mode, so both forms do the same. */
FUNCTION zero_mmx_registers
        fnstcw  WORD PTR [kernel_vector_state + FX_FCW]
        xor     eax, eax
        mov     WORD PTR [kernel_vector_state + FX_FSW], ax
        mov     BYTE PTR [kernel_vector_state + FX_FTW], al
        lea     rcx, [kernel_vector_state + FX_REGISTERS]
1:
        mov     QWORD PTR [rcx], rax
        add     rcx, 8
        cmp     rcx, OFFSET kernel_vector_state + FX_XMM
        jne     1b
        ret
        END_FUNCTION zero_mmx_registers

FUNCTION zero_xmm_registers_pxor
        stmxcsr DWORD PTR [kernel_vector_state + FX_MXCSR]
        xor     eax, eax
        lea     rcx, [kernel_vector_state + FX_XMM]
1:
        mov     QWORD PTR [rcx], rax
        add     rcx, 8
        cmp     rcx, OFFSET kernel_vector_state + FX_XMM_END
        jne     1b
        ret
        END_FUNCTION zero_xmm_registers_pxor

FUNCTION zero_xmm_registers_xorps
        jmp     zero_xmm_registers_pxor
        END_FUNCTION zero_xmm_registers_xorps

/* EMMS at the end of a report pass, as in the 32-bit program; every x86-64
   processor has MMX. */
FUNCTION clear_mmx_state
        emms
        ret
        END_FUNCTION clear_mmx_state

/* copy_code_bytes(destination, source, size): a plain byte copy, the same as
   the 32-bit one. RSI and RDI are the caller's on Windows. */
FUNCTION copy_code_bytes
        push    rsi
        push    rdi
        mov     rax, ARG1
        mov     r9, ARG2
        mov     rcx, ARG3
        mov     rdi, rax
        mov     rsi, r9
        cld
        rep movsb
        pop     rdi
        pop     rsi
        ret
        END_FUNCTION copy_code_bytes

        NO_EXECUTABLE_STACK
