/* What snippet mode's engine and its timed sequences (one per program width)
   share, as plain #defines: the assembler files read this header through the
   C preprocessor, and the C++ code uses the same numbers. */
#ifndef INSNBENCH_CYCLES_SNIPPET_TIMED_SEQUENCE_CONSTANTS_H
#define INSNBENCH_CYCLES_SNIPPET_TIMED_SEQUENCE_CONSTANTS_H

/* snippet_vector_state: which vector registers exist and are zeroed. */
#define SNIPPET_VECTOR_NONE 0
#define SNIPPET_VECTOR_SSE 1
#define SNIPPET_VECTOR_AVX 2
#define SNIPPET_VECTOR_AVX512 3

/* snippet_phase, and snippet_stack_lost when the stack pointer came back
   wrong: which part of the trial had the stack. */
#define SNIPPET_PHASE_INIT 1
#define SNIPPET_PHASE_COPIES 2

/* The snippet's loop tail, snippet_loop_tail in the timed sequence: the
   pointers' wrap, the pass count and the jumps, in bytes. */
#ifdef __x86_64__
#define SNIPPET_TAIL_BYTES 71
#else
#define SNIPPET_TAIL_BYTES 60
#endif

/* The jump behind the init, snippet_init_tail, in bytes. */
#ifdef __x86_64__
#define SNIPPET_INIT_TAIL_BYTES 7
#else
#define SNIPPET_INIT_TAIL_BYTES 6
#endif

#ifdef __ASSEMBLER__
#define loop_counter C_NAME(loop_counter)
/* The engine's variables by their object-file names. */
#define code_buffer C_NAME(code_buffer)
#define tsc_start C_NAME(tsc_start)
#define tsc_end C_NAME(tsc_end)
#define snippet_host_stack C_NAME(snippet_host_stack)
#define snippet_host_fpu_control C_NAME(snippet_host_fpu_control)
#define snippet_host_mxcsr C_NAME(snippet_host_mxcsr)
#define snippet_stack_top C_NAME(snippet_stack_top)
#define snippet_init_entry C_NAME(snippet_init_entry)
#define snippet_source_start C_NAME(snippet_source_start)
#define snippet_destination_start C_NAME(snippet_destination_start)
#define snippet_vector_state C_NAME(snippet_vector_state)
#define snippet_segment_bases C_NAME(snippet_segment_bases)
#define snippet_phase C_NAME(snippet_phase)
#define snippet_stack_lost C_NAME(snippet_stack_lost)
#define snippet_saved_registers C_NAME(snippet_saved_registers)
#define snippet_source_wrap C_NAME(snippet_source_wrap)
#define snippet_destination_wrap C_NAME(snippet_destination_wrap)
#define snippet_source_low C_NAME(snippet_source_low)
#define snippet_destination_low C_NAME(snippet_destination_low)
#define snippet_stray_return C_NAME(snippet_stray_return)
#endif

#endif
