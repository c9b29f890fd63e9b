/* Templates whose first instruction raises an exception of each kind a kernel
   can meet: an invalid opcode, an access violation, a division by zero and a
   breakpoint. */
#include "core/kernel_template.inc"
        .text

.macro DIVIDE_BY_ZERO
        xor     ecx, ecx
        div     ecx
.endm

KERNEL fault_invalid_opcode,        ud2
KERNEL fault_access_violation,      mov eax, DWORD PTR ds:[0]
KERNEL fault_divide_by_zero,        DIVIDE_BY_ZERO
KERNEL fault_breakpoint,            int3

/* The same invalid opcode, called directly, outside any guarded region. */
FUNCTION execute_invalid_opcode
        ud2
        ret
        END_FUNCTION execute_invalid_opcode

#ifdef __x86_64__
/* The 64-bit convention leaves XMM6 to XMM15 to the caller. A body that
   changes them and then faults, or returns, must not change them for the
   caller of the guarded region.

   xmm_kept_across_guarded(body, out): sets every bit of XMM6..XMM15, runs
   body through run_guarded_body, and stores XMM6..XMM15 as they came back to
   out (160 bytes); returns what run_guarded_body returned. Its own caller's
   XMM6..XMM15 are saved and loaded again around all that. */
FUNCTION xmm_kept_across_guarded
        push    rbx
        sub     rsp, 192                /* 32 bytes of home space, then 160 */
        movdqu  XMMWORD PTR [rsp + 32], xmm6
        movdqu  XMMWORD PTR [rsp + 48], xmm7
        movdqu  XMMWORD PTR [rsp + 64], xmm8
        movdqu  XMMWORD PTR [rsp + 80], xmm9
        movdqu  XMMWORD PTR [rsp + 96], xmm10
        movdqu  XMMWORD PTR [rsp + 112], xmm11
        movdqu  XMMWORD PTR [rsp + 128], xmm12
        movdqu  XMMWORD PTR [rsp + 144], xmm13
        movdqu  XMMWORD PTR [rsp + 160], xmm14
        movdqu  XMMWORD PTR [rsp + 176], xmm15
        mov     rbx, rdx
        .irp r, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        pcmpeqd xmm\r, xmm\r
        .endr
        call    run_guarded_body        /* the body is still in RCX */
        movdqu  XMMWORD PTR [rbx + 0], xmm6
        movdqu  XMMWORD PTR [rbx + 16], xmm7
        movdqu  XMMWORD PTR [rbx + 32], xmm8
        movdqu  XMMWORD PTR [rbx + 48], xmm9
        movdqu  XMMWORD PTR [rbx + 64], xmm10
        movdqu  XMMWORD PTR [rbx + 80], xmm11
        movdqu  XMMWORD PTR [rbx + 96], xmm12
        movdqu  XMMWORD PTR [rbx + 112], xmm13
        movdqu  XMMWORD PTR [rbx + 128], xmm14
        movdqu  XMMWORD PTR [rbx + 144], xmm15
        movdqu  xmm6, XMMWORD PTR [rsp + 32]
        movdqu  xmm7, XMMWORD PTR [rsp + 48]
        movdqu  xmm8, XMMWORD PTR [rsp + 64]
        movdqu  xmm9, XMMWORD PTR [rsp + 80]
        movdqu  xmm10, XMMWORD PTR [rsp + 96]
        movdqu  xmm11, XMMWORD PTR [rsp + 112]
        movdqu  xmm12, XMMWORD PTR [rsp + 128]
        movdqu  xmm13, XMMWORD PTR [rsp + 144]
        movdqu  xmm14, XMMWORD PTR [rsp + 160]
        movdqu  xmm15, XMMWORD PTR [rsp + 176]
        add     rsp, 192
        pop     rbx
        ret
        END_FUNCTION xmm_kept_across_guarded

/* Bodies that zero XMM6..XMM15, then fault or return. */
FUNCTION clear_xmm_then_fault
        .irp r, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        xorps   xmm\r, xmm\r
        .endr
        ud2
        END_FUNCTION clear_xmm_then_fault

FUNCTION clear_xmm_then_return
        .irp r, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        xorps   xmm\r, xmm\r
        .endr
        ret
        END_FUNCTION clear_xmm_then_return
#endif

        NO_EXECUTABLE_STACK
