/* Snippets for the engine's tests, assembled here so that the bytes come from
   the assembler and not from a table typed by hand. SNIPPET name ...
   END_SNIPPET name puts the instructions between the symbols name_begin and
   name_end. */
#include "platform/object_format.inc"
        .intel_syntax noprefix

.macro SNIPPET name
        .section READ_ONLY_DATA
        OBJECT  \name\()_begin, 0
.endm

.macro END_SNIPPET name
        OBJECT  \name\()_end, 0
.endm

/* Writes every register and the state the snippet sees into the destination
   area, and changes nothing it reads: every copy records the same state, the
   state the trial started with.
     [edi+0..27]    eax, ebx, ecx, edx, ebp, esi, edi
     [edi+28]       EFLAGS
     [edi+32]       MXCSR
     [edi+36]       the [esi] and [edi] dwords at both ends of each area,
                    or-ed together
     [edi+48..75]   the x87 environment (control, status, tag words)
     [edi+128..255] xmm0..xmm7 */
SNIPPET record_state
        mov     DWORD PTR [edi], eax
        mov     DWORD PTR [edi + 4], ebx
        mov     DWORD PTR [edi + 8], ecx
        mov     DWORD PTR [edi + 12], edx
        mov     DWORD PTR [edi + 16], ebp
        mov     DWORD PTR [edi + 20], esi
        mov     DWORD PTR [edi + 24], edi
        pushfd
        pop     DWORD PTR [edi + 28]
        stmxcsr DWORD PTR [edi + 32]
        fnstenv [edi + 48]
        movdqu  XMMWORD PTR [edi + 128], xmm0
        movdqu  XMMWORD PTR [edi + 144], xmm1
        movdqu  XMMWORD PTR [edi + 160], xmm2
        movdqu  XMMWORD PTR [edi + 176], xmm3
        movdqu  XMMWORD PTR [edi + 192], xmm4
        movdqu  XMMWORD PTR [edi + 208], xmm5
        movdqu  XMMWORD PTR [edi + 224], xmm6
        movdqu  XMMWORD PTR [edi + 240], xmm7
END_SNIPPET record_state

/* The upper halves of ymm0..ymm7 into [edi+256..511]. */
SNIPPET record_ymm
        vmovdqu YMMWORD PTR [edi + 256], ymm0
        vmovdqu YMMWORD PTR [edi + 288], ymm1
        vmovdqu YMMWORD PTR [edi + 320], ymm2
        vmovdqu YMMWORD PTR [edi + 352], ymm3
        vmovdqu YMMWORD PTR [edi + 384], ymm4
        vmovdqu YMMWORD PTR [edi + 416], ymm5
        vmovdqu YMMWORD PTR [edi + 448], ymm6
        vmovdqu YMMWORD PTR [edi + 480], ymm7
END_SNIPPET record_ymm

/* Dirties what the next snippet must find clean: both areas at both ends,
   the direction flag, MXCSR, the x87 stack, xmm3. */
SNIPPET dirty_state
        mov     DWORD PTR [esi - 32768], 1
        mov     DWORD PTR [esi + 32764], 1
        mov     DWORD PTR [edi - 32768], 1
        mov     DWORD PTR [edi + 32764], 1
        std
        fld1
        pcmpeqd xmm3, xmm3
END_SNIPPET dirty_state

/* Reads the four dwords that dirty_state wrote into [edi+36]. */
SNIPPET record_area_ends
        mov     eax, DWORD PTR [esi - 65536]
        or      eax, DWORD PTR [esi + 65532]
        or      eax, DWORD PTR [edi - 65536]
        or      eax, DWORD PTR [edi + 65532]
        mov     DWORD PTR [edi + 36], eax
        xor     eax, eax
END_SNIPPET record_area_ends

/* A load chain: EAX points at a dword holding its own address. */
SNIPPET self_pointer
        mov     eax, esi
        mov     DWORD PTR [esi], esi
END_SNIPPET self_pointer
SNIPPET load_chain
        mov     eax, DWORD PTR [eax]
END_SNIPPET load_chain

/* An init that costs far more than the snippet and leaves EAX as
   self_pointer does. */
SNIPPET long_init
        mov     ecx, 2000
1:
        imul    ebx, ebx
        dec     ecx
        jnz     1b
        mov     eax, esi
        mov     DWORD PTR [esi], esi
END_SNIPPET long_init

        NO_EXECUTABLE_STACK
