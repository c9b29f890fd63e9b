/* guarded_call(body, frame): calls body() and returns 1. While the body runs,
   frame (a GuardFrame, platform_windows.cpp) says where a fault resumes: the
   stack pointer with this function's saved registers on top, and the fault
   path, which returns 0. The exception handler loads both into the faulting
   context, so the body's registers and stack are dropped and the callee-saved
   registers come back from this frame, whatever the body did to them. */
#include "platform/object_format.inc"
        .intel_syntax noprefix
        .text

FUNCTION guarded_call
#ifdef __x86_64__
/* The 64-bit convention keeps RBX, RBP, RSI, RDI, R12 to R15 and XMM6 to XMM15
   for the caller, and a kernel's trial may leave any of them changed when it
   faults. Below the pushes: 32 bytes of home space for the body's call,
   XMM6..XMM15, and the frame's address, which keeps RSP a multiple of 16 at
   the call. */
        PUSH_CALLEE_SAVED
        sub     rsp, 200
        SAVE_XMM6_TO_15 movdqu, rsp + 32
        mov     QWORD PTR [rsp + 192], rdx                  /* frame */
        mov     QWORD PTR [rdx], rsp                        /* resume_stack */
        mov     QWORD PTR [rdx + 8], OFFSET guarded_call_fault  /* resume_address */
        mov     DWORD PTR [rdx + 16], 1                     /* active */
        call    rcx                                         /* body */
        mov     rdx, QWORD PTR [rsp + 192]
        mov     DWORD PTR [rdx + 16], 0
        mov     eax, 1
        jmp     guarded_call_return
guarded_call_fault:
        emms
        xor     eax, eax
guarded_call_return:
        LOAD_XMM6_TO_15 movdqu, rsp + 32
        add     rsp, 200
        POP_CALLEE_SAVED
        ret
#else
        push    ebp
        push    ebx
        push    esi
        push    edi
        mov     eax, DWORD PTR [esp + 20]                   /* body */
        mov     edx, DWORD PTR [esp + 24]                   /* frame */
        mov     DWORD PTR [edx], esp                        /* resume_stack */
        mov     DWORD PTR [edx + 4], OFFSET guarded_call_fault  /* resume_address */
        mov     DWORD PTR [edx + 8], 1                      /* active */
        call    eax
        mov     edx, DWORD PTR [esp + 24]
        mov     DWORD PTR [edx + 8], 0
        mov     eax, 1
        jmp     guarded_call_return
guarded_call_fault:
        /* A fault in a kernel leaves the x87 unit in the MMX state of the
           abandoned trial, in which the caller's next x87 instruction would
           yield NaN. Empty it, as Linux does for its signal handlers; the
           control word stays. A processor without MMX has none, and would
           fault on EMMS. */
        cmp     BYTE PTR [C_NAME(guard_empties_mmx_state)], 0
        je      1f
        emms
1:
        xor     eax, eax
guarded_call_return:
        pop     edi
        pop     esi
        pop     ebx
        pop     ebp
        ret
#endif
        END_FUNCTION guarded_call
