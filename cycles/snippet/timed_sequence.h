// What snippet mode's engine shares with its timed sequence (one per program
// width, timed_sequence_i386.S and timed_sequence_x86_64.S, which the build
// picks by the width's name) and with the tests: the two scratch areas that ESI
// and EDI (RSI and RDI) point into, and the variables the timed sequence
// addresses. Addresses and saved registers are the program's width.
#pragma once

#include <cstdint>

#include "cycles/snippet/timed_sequence_constants.h"

// Each area is zero-filled before a snippet's first trial; ESI and EDI point at
// its middle, so that [esi-32768] to [esi+32767] lie inside.
constexpr std::uint32_t SNIPPET_AREA_SIZE = 64 * 1024;

// The snippet's own stack at the top of the code buffer: room for its pushes
// below the stack pointer it gets, and words above it for a snippet that pops
// more than it pushed.
constexpr std::uint32_t SNIPPET_STACK_SIZE = 64 * 1024;
constexpr std::uint32_t SNIPPET_STACK_HEADROOM = 4 * 1024;

// A trial that has not returned after this long is stopped.
constexpr unsigned SNIPPET_TIME_LIMIT_MILLISECONDS = 10000;

extern "C" {
extern unsigned char snippet_source_area[SNIPPET_AREA_SIZE];       // ESI
extern unsigned char snippet_destination_area[SNIPPET_AREA_SIZE];  // EDI

// Set by the engine before a trial.
extern std::uintptr_t snippet_source_start;
extern std::uintptr_t snippet_destination_start;
extern std::uintptr_t snippet_stack_top;    // ESP before the calls into the snippet
extern std::uintptr_t snippet_init_entry;   // the init, ending in RET
extern unsigned char snippet_vector_state;  // SNIPPET_VECTOR_NONE, _SSE, _AVX, _AVX512
// 64-bit code: 1 where RDFSBASE and its kin run (the processor has them and
// the system has turned them on), so that the FS and GS bases a snippet's
// segment loads may clear come back.
extern unsigned char snippet_segment_bases;

// Set by the timed sequence.
extern unsigned char snippet_phase;       // SNIPPET_PHASE_INIT or _COPIES: where the trial is
extern unsigned char snippet_stack_lost;  // the phase whose stack pointer came
                                          // back wrong, else 0
extern std::uintptr_t snippet_host_stack;
extern std::uint16_t snippet_host_fpu_control;
extern std::uint32_t snippet_host_mxcsr;
extern std::uintptr_t snippet_saved_registers[4];

void run_snippet_trial();
void snippet_stack_trap();
void restore_snippet_host_state();
}
