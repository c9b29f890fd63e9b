/* What the processor offers: CPUID leaf 1, and a trial run of PHADDD, the one
   way to learn whether the SSSE3 group is there. */
#include "platform/object_format.inc"
        .intel_syntax noprefix
        .text

/* read_feature_bits(&ecx, &edx): CPUID leaf 1, asked directly. */
FUNCTION read_feature_bits
        push    ebx
        mov     eax, 1
        cpuid
        mov     eax, DWORD PTR [esp + 8]
        mov     DWORD PTR [eax], ecx
        mov     eax, DWORD PTR [esp + 12]
        mov     DWORD PTR [eax], edx
        pop     ebx
        ret
        END_FUNCTION read_feature_bits

/* Faults with an invalid opcode where PHADDD is missing; the caller runs it in a
   guarded region. The 64-bit MMX form: 0F 38 02 C0. */
FUNCTION execute_phaddd_probe
        phaddd  mm0, mm0
        emms
        ret
        END_FUNCTION execute_phaddd_probe

        NO_EXECUTABLE_STACK
