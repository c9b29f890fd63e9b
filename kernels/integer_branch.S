/* Integer multiply and add with register, immediate and memory sources, two
   mixed streams, and never-taken compare-and-branch sequences. The mixed and
   branch bodies hold 16 or 24 instructions; their figures count eight per copy
   all the same, so they are per pair or group. */
#include "core/kernel_template.inc"
        .text

/* Latency: one ring eax <- edx <- ecx <- ebx <- eax; the first instruction
   reads the edx that the copy before wrote last. */
.macro INT_CHAIN8 op
  .rept 2
        \op     eax, edx
        \op     ebx, eax
        \op     ecx, ebx
        \op     edx, ecx
  .endr
.endm

/* Throughput: ebp is only read, four independent chains through the
   destinations. */
.macro INT_EBP8 op
  .rept 2
        \op     eax, ebp
        \op     ebx, ebp
        \op     ecx, ebp
        \op     edx, ebp
  .endr
.endm

/* The 32-bit immediate (the same number as the EBP marker, so it never fits a
   short immediate form). IMUL takes its three-operand form with the destination
   as source. */
.macro INT_IMM8 op
  .rept 2
    .ifc \op, imul
        imul    eax, eax, EBP_MARKER_VALUE
        imul    ebx, ebx, EBP_MARKER_VALUE
        imul    ecx, ecx, EBP_MARKER_VALUE
        imul    edx, edx, EBP_MARKER_VALUE
    .else
        \op     eax, EBP_MARKER_VALUE
        \op     ebx, EBP_MARKER_VALUE
        \op     ecx, EBP_MARKER_VALUE
        \op     edx, EBP_MARKER_VALUE
    .endif
  .endr
.endm

/* All eight read the first word of store_area, which stays zero. */
.macro INT_MEM8 op
  .rept 2
        \op     eax, DWORD PTR [store_area]
        \op     ebx, DWORD PTR [store_area]
        \op     ecx, DWORD PTR [store_area]
        \op     edx, DWORD PTR [store_area]
  .endr
.endm

/* JE in its six-byte near form 0F 84 rel32 = 4, written as bytes because the
   assembler would pick the two-byte short form. It is never taken: its target
   lies in the next copy or the loop tail. */
.macro JE_NEAR_4
        .byte   0x0F, 0x84, 0x04, 0x00, 0x00, 0x00
.endm

/* ebp holds the marker throughout, never equal to 0..7. */
.macro CMP_JE8
  .irp k, 0, 1, 2, 3, 4, 5, 6, 7
        cmp     ebp, \k
        JE_NEAR_4
  .endr
.endm

/* ebp climbs from the marker by 1.6 million per trial and never reaches 0;
   the INCs form one chain through ebp, each CMP waits for its INC. */
.macro INC_CMP_JE8
  .rept 8
        inc     ebp
        cmp     ebp, 0
        JE_NEAR_4
  .endr
.endm

/* pairs8 of MULPS and int_ebp8 of IMUL, interleaved, MULPS first. */
.macro MULPS_IMUL16
  .rept 2
        mulps   xmm0, xmm1
        imul    eax, ebp
        mulps   xmm2, xmm3
        imul    ebx, ebp
        mulps   xmm4, xmm5
        imul    ecx, ebp
        mulps   xmm6, xmm7
        imul    edx, ebp
  .endr
.endm

/* Four chains, through eax, ecx, esi and ebp, each written four times per copy;
   OR ebp, esp reads the stack pointer and writes ebp. */
.macro ADD_OR16
  .rept 4
        add     eax, ebx
        or      ecx, edx
        add     esi, edi
        or      ebp, esp
  .endr
.endm

/* Integer: Latency */
KERNEL int_lat_reg_imul,            INT_CHAIN8 imul
KERNEL int_lat_reg_add,             INT_CHAIN8 add
KERNEL int_lat_reg_adc,             INT_CHAIN8 adc

/* Integer: Throughput. Every ADC also waits for the carry of the one before,
   across copies and passes, since the tail's DEC leaves the carry alone. */
KERNEL int_thr_reg_imul,            INT_EBP8 imul
KERNEL int_thr_reg_add,             INT_EBP8 add
KERNEL int_thr_reg_adc,             INT_EBP8 adc
KERNEL int_thr_imm_imul,            INT_IMM8 imul
KERNEL int_thr_imm_add,             INT_IMM8 add
KERNEL int_thr_imm_adc,             INT_IMM8 adc
KERNEL int_thr_mem_imul,            INT_MEM8 imul
KERNEL int_thr_mem_add,             INT_MEM8 add
KERNEL int_thr_mem_adc,             INT_MEM8 adc

/* Integer+SSE: Throughput */
KERNEL mixed_thr_imul_mulps,        MULPS_IMUL16
KERNEL mixed_thr_add_or,            ADD_OR16

/* CMP + Jnz(nT) */
KERNEL branch_cmp_je,               CMP_JE8
KERNEL branch_inc_cmp_je,           INC_CMP_JE8

        NO_EXECUTABLE_STACK
