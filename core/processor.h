// The processor the programs run on: what CPUID says of it, which instruction
// groups it has, and the claim on it that every measurement needs.
#pragma once

#include <cstdint>

struct CpuidRegisters {
    std::uint32_t eax, ebx, ecx, edx;
};

// One-byte flags, set once by detect_processor_features and never changed
// again.
extern unsigned char has_sse;
extern unsigned char has_sse2;
extern unsigned char has_sse3;
extern unsigned char has_sse4;

// The flags above from detect_vector_extensions, the SSSE3 probe and the
// choice of XMM zeroing; prints nothing.
void detect_processor_features();

// The feature line: "SSE= %d, SSE2= %d, SSE3= %d, SSE4= %d\n".
void print_feature_line();

// What claim_processor takes for "no processor named": the first one the
// process may run on.
constexpr int FIRST_ALLOWED_PROCESSOR = -1;

struct ProcessorClaim {
    int processor;   // the processor bound to, or asked for and refused
    bool requested;  // named by the caller rather than the first allowed
    bool bound;      // the system bound the thread to it
};

// Binds the thread to `requested`, or to the first processor the process may
// run on (processor 0 where the system does not say), and raises its priority.
// A processor named by the caller that the system refuses (no such processor,
// or not one this process may use) is not claimed: the priority stays as it
// was, and the caller ends the run. The first allowed one is claimed even
// where binding fails: the figures then come from any processor.
ProcessorClaim claim_processor(int requested = FIRST_ALLOWED_PROCESSOR);

// CPUID of the processor this program runs on (subleaf 0).
CpuidRegisters processor_cpuid(std::uint32_t leaf);

// Which vector extensions the processor reports and the operating system has
// enabled the state of (CPUID leaves 1 and 7, and XGETBV), decoded once for
// every unit that chooses instructions or registers by them.
struct VectorExtensions {
    bool mmx;       // CPUID MMX
    bool sse;       // CPUID SSE
    bool sse2;      // CPUID SSE2
    bool sse3;      // CPUID SSE3
    bool avx;       // CPUID AVX, and XCR0 enables the XMM and YMM state
    bool avx2;      // and CPUID AVX2
    bool avx512f;   // CPUID AVX-512F, and XCR0 enables the opmask and ZMM state
    bool avx512dq;  // and CPUID AVX-512DQ
    bool avx512bw;  // and CPUID AVX-512BW (64-bit masks)
    bool avx512vl;  // and CPUID AVX-512VL (EVEX forms of 128 and 256 bits)
};
VectorExtensions detect_vector_extensions();

// 64-bit code: whether RDFSBASE, RDGSBASE and their kin run here (the
// processor has them and the system has turned them on). Always false in
// 32-bit code, which has no such instructions.
bool segment_base_instructions_usable();

// Machine code in core/processor_access.S.
extern "C" {
void read_cpuid_leaf(std::uint32_t leaf, CpuidRegisters* registers);
std::uint64_t read_time_stamp_counter();
void execute_phaddd_probe();
std::uint32_t read_xcr0();
// 64-bit code: reads the FS and GS bases, which faults where the system has
// not turned the instructions on.
void probe_segment_bases();
}
