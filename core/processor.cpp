// The processor's features and the claim on it.
#include "core/processor.h"

#include <cstdio>

#include "core/measurement.h"
#include "core/report_output.h"
#include "platform/platform.h"

unsigned char has_sse;
unsigned char has_sse2;
unsigned char has_sse3;
unsigned char has_sse4;

namespace {

// PHADDD is an SSSE3 instruction, so that is what has_sse4 records. The store is reached only when
// the probe returns; a fault ends the guarded call before it.
void probe_ssse3() {
    execute_phaddd_probe();
    has_sse4 = 1;
}

}  // namespace

CpuidRegisters processor_cpuid(std::uint32_t leaf) {
    CpuidRegisters registers;
    read_cpuid_leaf(leaf, &registers);
    return registers;
}

void detect_processor_features() {
    const VectorExtensions vector = detect_vector_extensions();
    has_mmx = vector.mmx;
    has_sse = vector.sse;
    has_sse2 = vector.sse2;
    has_sse3 = vector.sse3;

    // A fault of the probe leaves it at 0.
    has_sse4 = 0;
    platform_run_guarded(probe_ssse3);

    // prepare_kernel acts on this outside platform_run_guarded, so it must be settled before the
    // first kernel is prepared: the initial value, pxor, needs SSE2.
    xmm_zeroing = has_sse2 ? XmmZeroing::pxor : has_sse ? XmmZeroing::xorps : XmmZeroing::none;
}

VectorExtensions detect_vector_extensions() {
    static bool known = false;
    static VectorExtensions found = {};
    if (known) return found;
    // Set before the early return below, so that a processor without leaf 1 is also asked only
    // once and keeps the all-false result.
    known = true;
    const CpuidRegisters leaf0 = processor_cpuid(0);
    if (leaf0.eax < 1) return found;
    const CpuidRegisters leaf1 = processor_cpuid(1);
    // A leaf above the highest one reported does not return zeros on every processor, so zeros are
    // put in its place and the leaf 7 bits below read as absent.
    const CpuidRegisters leaf7 = leaf0.eax >= 7 ? processor_cpuid(7) : CpuidRegisters{};
    found.mmx = (leaf1.edx >> 23) & 1;
    found.sse = (leaf1.edx >> 25) & 1;
    found.sse2 = (leaf1.edx >> 26) & 1;
    found.sse3 = leaf1.ecx & 1;
    const bool osxsave = (leaf1.ecx >> 27) & 1;
    const bool avx = (leaf1.ecx >> 28) & 1;
    // XGETBV exists only where the system has turned XSAVE on.
    const std::uint32_t xcr0 = osxsave ? read_xcr0() : 0;
    found.avx = avx && (xcr0 & 0x6) == 0x6;  // XMM and YMM state
    found.avx2 = found.avx && ((leaf7.ebx >> 5) & 1);
    // Both state masks must be fully set: an XCR0 of 0x07 passes the 0x6 test but gives 0 here, so
    // AVX is reported without AVX-512; 0xE7 passes both.
    found.avx512f = found.avx && ((leaf7.ebx >> 16) & 1) &&
                    (xcr0 & 0xE0) == 0xE0;  // opmask, ZMM upper halves, ZMM16-31
    found.avx512dq = found.avx512f && ((leaf7.ebx >> 17) & 1);
    found.avx512bw = found.avx512f && ((leaf7.ebx >> 30) & 1);
    found.avx512vl = found.avx512f && ((leaf7.ebx >> 31) & 1);
    return found;
}

bool segment_base_instructions_usable() {
#ifdef __x86_64__
    // -1 means not yet asked; after the first call it is 0 or 1 and the probe is not run again.
    static int usable = -1;
    if (usable < 0) {
        const CpuidRegisters leaf0 = processor_cpuid(0);
        // CPUID tells only that the processor has the instructions. Whether the system turned them
        // on shows in the guarded probe, which runs only when this bit is set.
        const bool reported = leaf0.eax >= 7 && (processor_cpuid(7).ebx & 1);
        usable = reported && platform_run_guarded(probe_segment_bases) ? 1 : 0;
    }
    return usable == 1;
#else
    return false;
#endif
}

void print_feature_line() {
    std::printf("SSE= %d, SSE2= %d, SSE3= %d, SSE4= %d\n", has_sse, has_sse2, has_sse3, has_sse4);
    note_standard_output();
}

ProcessorClaim claim_processor(int requested) {
    ProcessorClaim claim = {};
    // Only the value -1 counts as unnamed; any other number, negative or not, goes to the bind
    // call as it is.
    claim.requested = requested != FIRST_ALLOWED_PROCESSOR;
    if (claim.requested) {
        claim.processor = requested;
    } else {
        // Where the system does not say which processors are allowed,
        // processor 0 is the one every machine has.
        const int first = platform_first_allowed_processor();
        claim.processor = first < 0 ? 0 : first;
    }
    claim.bound = platform_bind_to_processor(claim.processor);
    if (claim.bound || !claim.requested) platform_raise_priority();
    return claim;
}
