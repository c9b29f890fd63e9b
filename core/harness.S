/* The harness's machine code: the timed sequence, the register zeroing and the
   byte copy. None of it may be left to the compiler: the timed sequence loads
   EBP with the marker, which a compiler would use to address the stores of the
   counter readings, and the copy must not be a library memcpy, whose SSE2
   variants would overwrite the zeroed XMM registers. */
/* For the names of the variables the timed sequence addresses. */
#include "core/kernel_template.inc"
        .text

/* One timed call of the assembled kernel. PUSHA/POPA keep every general
   register of the caller; CPUID (leaf 0, EAX = 0) serialises before the first
   reading. The second reading is not serialised, so the kernel's last
   instructions may still be in flight when it is taken. */
FUNCTION run_timed_sequence
        pusha
        mov     ebp, EBP_MARKER_VALUE
        xor     eax, eax
        cpuid
        rdtsc
        mov     DWORD PTR [tsc_start], eax
        mov     DWORD PTR [tsc_start + 4], edx
        xor     eax, eax
        xor     edx, edx
        call    DWORD PTR [code_buffer]
        rdtsc
        mov     DWORD PTR [tsc_end], eax
        mov     DWORD PTR [tsc_end + 4], edx
        popa
        /* Outside the timed span: a processor without MMX has no MMX state
           to empty, and would fault on EMMS. */
        cmp     BYTE PTR [has_mmx], 0
        je      1f
        emms
1:
        ret
        END_FUNCTION run_timed_sequence

/* Leaves the x87 unit in MMX state until the next EMMS: no x87 instruction
   may run before the first trial's EMMS. */
FUNCTION zero_mmx_registers
        pxor    mm0, mm0
        pxor    mm1, mm1
        pxor    mm2, mm2
        pxor    mm3, mm3
        pxor    mm4, mm4
        pxor    mm5, mm5
        pxor    mm6, mm6
        pxor    mm7, mm7
        ret
        END_FUNCTION zero_mmx_registers

/* The 128-bit PXOR is SSE2. */
FUNCTION zero_xmm_registers_pxor
        pxor    xmm0, xmm0
        pxor    xmm1, xmm1
        pxor    xmm2, xmm2
        pxor    xmm3, xmm3
        pxor    xmm4, xmm4
        pxor    xmm5, xmm5
        pxor    xmm6, xmm6
        pxor    xmm7, xmm7
        ret
        END_FUNCTION zero_xmm_registers_pxor

/* XORPS needs only SSE and clears the same 128 bits. */
FUNCTION zero_xmm_registers_xorps
        xorps   xmm0, xmm0
        xorps   xmm1, xmm1
        xorps   xmm2, xmm2
        xorps   xmm3, xmm3
        xorps   xmm4, xmm4
        xorps   xmm5, xmm5
        xorps   xmm6, xmm6
        xorps   xmm7, xmm7
        ret
        END_FUNCTION zero_xmm_registers_xorps

/* copy_code_bytes(destination, source, size): a plain byte copy that touches
   no XMM register. */
FUNCTION copy_code_bytes
        push    esi
        push    edi
        mov     edi, DWORD PTR [esp + 12]
        mov     esi, DWORD PTR [esp + 16]
        mov     ecx, DWORD PTR [esp + 20]
        cld
        rep movsb
        pop     edi
        pop     esi
        ret
        END_FUNCTION copy_code_bytes

/* EMMS at the end of a report pass: leaves the MMX state empty. */
FUNCTION clear_mmx_state
        cmp     BYTE PTR [has_mmx], 0
        je      1f
        emms
1:
        ret
        END_FUNCTION clear_mmx_state
        NO_EXECUTABLE_STACK
