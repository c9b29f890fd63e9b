/* What the state probe's C++ side shares with its machine code (one file per
   program width, state_probe_i386.S and state_probe_x86_64.S): where each
   register lives in a MachineState, and which vector and mask registers the
   machine code loads and stores. Plain #defines, so that the assembler files
   read them through the C preprocessor. */
#ifndef INSNBENCH_CYCLES_FORM_STATE_PROBE_LAYOUT_H
#define INSNBENCH_CYCLES_FORM_STATE_PROBE_LAYOUT_H

/* Byte offsets within a MachineState. */
#define PROBE_GPR 0
#define PROBE_FLAGS 128
#define PROBE_VECTOR 192
#define PROBE_VECTOR_BYTES 64
#define PROBE_MASK 2240
#define PROBE_MMX 2304
#define PROBE_STATE_SIZE 2368

/* probe_vector_state: which vector registers exist and are loaded. */
#define PROBE_VECTOR_NONE 0
#define PROBE_VECTOR_SSE 1
#define PROBE_VECTOR_AVX 2
#define PROBE_VECTOR_AVX512 3

/* probe_mask_state: how much of each mask register can be moved: KMOVW (16
   bits) with AVX-512F alone, KMOVQ (64 bits) with AVX-512BW. */
#define PROBE_MASK_NONE 0
#define PROBE_MASK_16 1
#define PROBE_MASK_64 2

#ifdef __ASSEMBLER__
#define probe_state_in C_NAME(probe_state_in)
#define probe_state_out C_NAME(probe_state_out)
#define probe_entry C_NAME(probe_entry)
#define probe_stack_top C_NAME(probe_stack_top)
#define probe_host_stack C_NAME(probe_host_stack)
#define probe_code_stack C_NAME(probe_code_stack)
#define probe_host_fpu_control C_NAME(probe_host_fpu_control)
#define probe_host_mxcsr C_NAME(probe_host_mxcsr)
#define probe_vector_state C_NAME(probe_vector_state)
#define probe_mask_state C_NAME(probe_mask_state)
#define probe_has_mmx C_NAME(probe_has_mmx)
#define probe_stack_lost C_NAME(probe_stack_lost)
#endif

#endif
