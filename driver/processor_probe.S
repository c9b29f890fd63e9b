/* What the processor offers: CPUID leaf 1, and a trial run of PHADDD, the one
   way to learn whether the SSSE3 group is there. */
        .intel_syntax noprefix
        .text

/* read_feature_bits(&ecx, &edx): CPUID leaf 1, asked directly. */
        .globl  read_feature_bits
        .type   read_feature_bits, @function
read_feature_bits:
        push    ebx
        mov     eax, 1
        cpuid
        mov     eax, DWORD PTR [esp + 8]
        mov     DWORD PTR [eax], ecx
        mov     eax, DWORD PTR [esp + 12]
        mov     DWORD PTR [eax], edx
        pop     ebx
        ret
        .size   read_feature_bits, . - read_feature_bits

/* Faults with an invalid opcode where PHADDD is missing; the caller runs it in a
   guarded region. The 64-bit MMX form: 0F 38 02 C0. */
        .globl  execute_phaddd_probe
        .type   execute_phaddd_probe, @function
execute_phaddd_probe:
        phaddd  mm0, mm0
        emms
        ret
        .size   execute_phaddd_probe, . - execute_phaddd_probe

        .section .note.GNU-stack, "", @progbits
