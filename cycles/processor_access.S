/* The two instructions the provenance asks the processor directly: CPUID for
   its identity and RDTSC for the counter that every figure is read from. */
#include "platform/object_format.inc"
        .intel_syntax noprefix
        .text

/* read_cpuid_leaf(leaf, &registers): EAX, EBX, ECX, EDX of one leaf, subleaf
   0. EBX and ESI belong to the caller. */
FUNCTION read_cpuid_leaf
        push    ebx
        push    esi
        mov     eax, DWORD PTR [esp + 12]
        xor     ecx, ecx
        cpuid
        mov     esi, DWORD PTR [esp + 16]
        mov     DWORD PTR [esi], eax
        mov     DWORD PTR [esi + 4], ebx
        mov     DWORD PTR [esi + 8], ecx
        mov     DWORD PTR [esi + 12], edx
        pop     esi
        pop     ebx
        ret
        END_FUNCTION read_cpuid_leaf

/* The 64-bit counter comes back in EDX:EAX, where a C function returns a
   64-bit integer. Not serialised: it is read around a clock read that takes
   far longer than any instruction still in flight. */
FUNCTION read_time_stamp_counter
        rdtsc
        ret
        END_FUNCTION read_time_stamp_counter

        NO_EXECUTABLE_STACK
