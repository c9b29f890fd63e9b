/* The numbers that the C++ code and the assembler files share, as plain
   #defines: the assembler files read this header through the C preprocessor,
   and the C++ code turns each into a typed constant. */
#ifndef INSNBENCH_CORE_CONSTANTS_H
#define INSNBENCH_CORE_CONSTANTS_H

/* Loaded into EBP before every call of an assembled kernel; also the 32-bit
   immediate of the integer immediate kernels. */
#define EBP_MARKER_VALUE 0x12345678

/* The loop tail's length in bytes: DEC [abs32] (6), JE rel8 (2), JMP [abs32]
   (6), RET (1); in 64-bit code each absolute operand takes a SIB byte more. */
#ifdef __x86_64__
#define LOOP_TAIL_BYTES 17
#else
#define LOOP_TAIL_BYTES 15
#endif

#endif
