// The measurement core: kernel templates, the code buffer they are assembled
// into, and the harness that times one assembled kernel.
#pragma once

#include <cstdint>

#include "core/constants.h"

// One kernel: its body and the copy of the loop tail right behind it, as three
// addresses into the program's own code. The templates are never executed where
// they lie; only the copies that build_kernel makes run.
struct KernelTemplate {
    const unsigned char* body_begin;
    const unsigned char* tail_begin;  // one past the body
    const unsigned char* tail_end;    // one past the loop tail
};

constexpr std::uint32_t CODE_BUFFER_SIZE = 0x100000;

constexpr std::uint32_t KERNEL_COPIES = 25;
constexpr std::uint32_t LOOP_COUNT = 8000;
constexpr std::uint32_t OPS_PER_COPY = 8;
constexpr int TRIAL_COUNT = 20;
constexpr std::uint32_t EBP_MARKER = EBP_MARKER_VALUE;
constexpr std::uint32_t LOOP_TAIL_SIZE = LOOP_TAIL_BYTES;
constexpr float INITIAL_BEST = 100000.0f;

// The generated code reads and writes these at fixed absolute addresses, so they
// are plain globals with unmangled names that the assembler files can name too.
extern "C" {
extern KernelTemplate current_kernel;
extern unsigned char* code_buffer;
extern volatile std::uint32_t loop_counter;
extern unsigned char load_area[64];
extern unsigned char store_area[128];
extern volatile std::uint64_t tsc_start;
extern volatile std::uint64_t tsc_end;
}

// Set by the -s switch: sleep 1 ms before every trial.
extern unsigned char sleep_before_trial;

// Allocates code_buffer; false when the system refuses it.
bool allocate_code_buffer();

// Gives code_buffer's memory back.
void release_code_buffer();

// Stores the template's three addresses into current_kernel, in the order
// body_begin, tail_begin, tail_end.
void select_kernel(const KernelTemplate& kernel);

// Copies the body of current_kernel `count` times back to back to the start of
// code_buffer, closes the copies with its loop tail and flushes the instruction
// cache. The caller guarantees that the kernel fits.
void build_kernel(std::uint32_t count);

// How the XMM registers are zeroed before a kernel's first trial: PXOR needs
// SSE2, XORPS only SSE, and without SSE there are no XMM registers at all.
enum class XmmZeroing : unsigned char { none, xorps, pxor };
extern XmmZeroing xmm_zeroing;

// Whether the processor has MMX (CPUID leaf 1, EDX bit 23). Where it has none
// (a Pentium Pro) the MMX zeroing and every EMMS are left out: either would
// raise an invalid-opcode fault, and there is no MMX state to clear. 1 until
// start-up has looked.
extern "C" unsigned char has_mmx;

// The outcome of timing current_kernel: the lowest figure of the trials, in
// time-stamp ticks per counted instruction, unless a trial faulted.
struct KernelTiming {
    bool faulted;
    float best;
};

// Assembles current_kernel and times TRIAL_COUNT calls of it; prints nothing.
KernelTiming time_kernel();

// The two steps time_kernel is made of, for callers that interleave the trials
// of two kernels. prepare_kernel zeroes the MMX and XMM registers and assembles
// current_kernel; time_trial runs one timed call of whatever code_buffer holds
// and gives its figure, or returns false when the trial faulted. Nothing in
// time_trial touches an XMM register.
void prepare_kernel();
bool time_trial(float* figure);

// The cell of a kernel whose trial faulted.
constexpr char FAULT_CELL[] = "Except\t";

// Times current_kernel and prints its result cell: "%.2f\t" or "Except\t".
void measure_kernel();

// The text of one result cell.
void print_result_cell(const KernelTiming& timing);

// Machine code of the harness, in core/harness.S.
extern "C" {
void run_timed_sequence();
void zero_mmx_registers();
void clear_mmx_state();  // EMMS, where the processor has MMX
void zero_xmm_registers_pxor();
void zero_xmm_registers_xorps();
void copy_code_bytes(unsigned char* destination, const unsigned char* source, std::uint32_t size);
}
