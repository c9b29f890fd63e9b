// What snippet mode's engine shares with its timed sequence (one per program
// width, timed_sequence_i386.S and timed_sequence_x86_64.S, which the build
// picks by the width's name) and with the tests: the two scratch areas that ESI
// and EDI (RSI and RDI) point into, and the variables the timed sequence
// addresses. Addresses and saved registers are the program's width.
#pragma once

#include <cstdint>

#include "cycles/calibration.h"
#include "cycles/snippet/timed_sequence_constants.h"

// Each area is zero-filled before a snippet's first trial; ESI and EDI point at
// its middle, so that [esi-65536] to [esi+65535] lie inside. The areas lie in
// a mapping of their own, between wide bands that no access may reach, so that
// a snippet that runs off one faults instead of writing over the program's
// memory. The loop tail keeps each pointer in the 64 KiB block it began a
// trial's copies in (SNIPPET_WRAP_BLOCK, aligned on its size), which holds
// ESI's start at its middle: a pass may move a pointer 32 KiB either way.
constexpr std::uint32_t SNIPPET_AREA_SIZE = 128 * 1024;
constexpr std::uint32_t SNIPPET_WRAP_BLOCK = 64 * 1024;

// The snippet's own stack at the top of the code buffer: room for its pushes
// below the stack pointer it gets, and words above it for a snippet that pops
// more than it pushed.
constexpr std::uint32_t SNIPPET_STACK_SIZE = 64 * 1024;
constexpr std::uint32_t SNIPPET_STACK_HEADROOM = 4 * 1024;

// A trial that has not returned after this long is stopped.
constexpr unsigned SNIPPET_TIME_LIMIT_MILLISECONDS = 10000;

// The whole of one snippet's measurement (all its trials and brackets) may
// last as long as a catalogue cell's; a snippet still being measured then is
// stopped as timed out. A trial is meant to last half a millisecond, and a
// snippet measures in well under a second here, on an emulated processor too;
// one whose single copy takes milliseconds still ends within seconds.
constexpr unsigned SNIPPET_TOTAL_LIMIT_SECONDS = CELL_SECONDS_LIMIT;

extern "C" {
// Null until the first snippet's measurement maps them.
extern unsigned char* snippet_source_area;       // ESI
extern unsigned char* snippet_destination_area;  // EDI

// Set by the engine before a trial.
extern std::uintptr_t snippet_source_start;
extern std::uintptr_t snippet_destination_start;
extern std::uintptr_t snippet_stack_top;    // ESP before the calls into the snippet
extern std::uintptr_t snippet_init_entry;   // the init, then snippet_init_tail
extern unsigned char snippet_vector_state;  // SNIPPET_VECTOR_NONE, _SSE, _AVX, _AVX512
// 64-bit code: 1 where RDFSBASE and its kin run (the processor has them and
// the system has turned them on), so that the FS and GS bases a snippet's
// segment loads may clear come back.
extern unsigned char snippet_segment_bases;

// The loop tail behind the copies: SNIPPET_TAIL_BYTES long; and the jump
// behind the init back to the timed sequence, SNIPPET_INIT_TAIL_BYTES.
extern const unsigned char snippet_loop_tail[];
extern const unsigned char snippet_init_tail[];

// Set by the timed sequence.
extern unsigned char snippet_phase;       // SNIPPET_PHASE_INIT or _COPIES: where the trial is
extern unsigned char snippet_stack_lost;  // the phase whose stack pointer came
                                          // back wrong, else 0
// With snippet_stack_lost: 1 where a RET of the snippet's took a word of its
// stack that it never wrote (and so reached snippet_stack_trap).
extern unsigned char snippet_stray_return;
// ESI and EDI as the copies began, which the loop tail reloads; and the low
// 16 bits the tail keeps of each over the reload.
extern std::uintptr_t snippet_source_wrap;
extern std::uintptr_t snippet_destination_wrap;
extern std::uint16_t snippet_source_low;
extern std::uint16_t snippet_destination_low;
extern std::uintptr_t snippet_host_stack;
extern std::uint16_t snippet_host_fpu_control;
extern std::uint32_t snippet_host_mxcsr;
extern std::uintptr_t snippet_saved_registers[4];

void run_snippet_trial();
void snippet_stack_trap();
void restore_snippet_host_state();
}
