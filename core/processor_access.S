/* The instructions through which the programs ask the processor about itself:
   CPUID for its features and identity, RDTSC for the counter every figure is
   read from, a trial run of PHADDD, the one way to learn whether the SSSE3
   group is there, XGETBV for the register state the system has enabled, and
   (in 64-bit code) a trial run of RDFSBASE. */
#include "platform/object_format.inc"
        .intel_syntax noprefix
        .text

/* read_cpuid_leaf(leaf, &registers): EAX, EBX, ECX, EDX of one leaf, subleaf
   0. EBX (and in 32-bit code ESI) belong to the caller. */
FUNCTION read_cpuid_leaf
#ifdef __x86_64__
        /* Out of the way of CPUID's registers first. */
        mov     r9, ARG2
        mov     eax, ARG1_32
        push    rbx
        xor     ecx, ecx
        cpuid
        mov     DWORD PTR [r9], eax
        mov     DWORD PTR [r9 + 4], ebx
        mov     DWORD PTR [r9 + 8], ecx
        mov     DWORD PTR [r9 + 12], edx
        pop     rbx
#else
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
#endif
        ret
        END_FUNCTION read_cpuid_leaf

/* The 64-bit counter, as a C function returns a 64-bit integer: in EDX:EAX in
   32-bit code, in RAX in 64-bit code. Not serialised: it is read around a
   clock read that takes far longer than any instruction still in flight. */
FUNCTION read_time_stamp_counter
        rdtsc
#ifdef __x86_64__
        shl     rdx, 32
        or      rax, rdx
#endif
        ret
        END_FUNCTION read_time_stamp_counter

/* Faults with an invalid opcode where PHADDD is missing; the caller runs it in a
   guarded region. The 64-bit MMX form: 0F 38 02 C0. */
FUNCTION execute_phaddd_probe
        phaddd  mm0, mm0
        emms
        ret
        END_FUNCTION execute_phaddd_probe

/* read_xcr0(): XCR0, which says what register state the operating system
   saves and restores: only where CPUID 1 ECX reports OSXSAVE. */
FUNCTION read_xcr0
        xor     ecx, ecx
        xgetbv
        ret
        END_FUNCTION read_xcr0

#ifdef __x86_64__
/* probe_segment_bases(): an invalid opcode where the system has not turned
   RDFSBASE and RDGSBASE on. */
FUNCTION probe_segment_bases
        rdfsbase rax
        rdgsbase rax
        ret
        END_FUNCTION probe_segment_bases
#endif

        NO_EXECUTABLE_STACK
