/* The harness's machine code: the timed sequence, the register zeroing and the
   byte copy. None of it may be left to the compiler: the timed sequence loads
   EBP with the marker, which a compiler would use to address the stores of the
   counter readings, and the copy must not be a library memcpy, whose SSE2
   variants would overwrite the zeroed XMM registers. */
        .intel_syntax noprefix
        .text

/* One timed call of the assembled kernel. PUSHA/POPA keep every general
   register of the caller; CPUID (leaf 0, EAX = 0) serialises before the first
   reading. The second reading is not serialised, so the kernel's last
   instructions may still be in flight when it is taken. */
        .globl  run_timed_sequence
        .type   run_timed_sequence, @function
run_timed_sequence:
        pusha
        mov     ebp, 0x12345678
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
        emms
        ret
        .size   run_timed_sequence, . - run_timed_sequence

/* Leaves the x87 unit in MMX state until the next EMMS: no x87 instruction
   may run before the first trial's EMMS. */
        .globl  zero_mmx_registers
        .type   zero_mmx_registers, @function
zero_mmx_registers:
        pxor    mm0, mm0
        pxor    mm1, mm1
        pxor    mm2, mm2
        pxor    mm3, mm3
        pxor    mm4, mm4
        pxor    mm5, mm5
        pxor    mm6, mm6
        pxor    mm7, mm7
        ret
        .size   zero_mmx_registers, . - zero_mmx_registers

/* The 128-bit PXOR is SSE2. */
        .globl  zero_xmm_registers_pxor
        .type   zero_xmm_registers_pxor, @function
zero_xmm_registers_pxor:
        pxor    xmm0, xmm0
        pxor    xmm1, xmm1
        pxor    xmm2, xmm2
        pxor    xmm3, xmm3
        pxor    xmm4, xmm4
        pxor    xmm5, xmm5
        pxor    xmm6, xmm6
        pxor    xmm7, xmm7
        ret
        .size   zero_xmm_registers_pxor, . - zero_xmm_registers_pxor

/* XORPS needs only SSE and clears the same 128 bits. */
        .globl  zero_xmm_registers_xorps
        .type   zero_xmm_registers_xorps, @function
zero_xmm_registers_xorps:
        xorps   xmm0, xmm0
        xorps   xmm1, xmm1
        xorps   xmm2, xmm2
        xorps   xmm3, xmm3
        xorps   xmm4, xmm4
        xorps   xmm5, xmm5
        xorps   xmm6, xmm6
        xorps   xmm7, xmm7
        ret
        .size   zero_xmm_registers_xorps, . - zero_xmm_registers_xorps

/* copy_code_bytes(destination, source, size): a plain byte copy that touches
   no XMM register. */
        .globl  copy_code_bytes
        .type   copy_code_bytes, @function
copy_code_bytes:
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
        .size   copy_code_bytes, . - copy_code_bytes

        .section .note.GNU-stack, "", @progbits

        .text
/* EMMS at the end of a report pass: leaves the MMX state empty. */
        .globl  clear_mmx_state
        .type   clear_mmx_state, @function
clear_mmx_state:
        emms
        ret
        .size   clear_mmx_state, . - clear_mmx_state
        .section .note.GNU-stack, "", @progbits
