#include "cycles/snippet/faults.h"

#include "core/processor.h"
#include "cycles/snippet/x86_prefixes.h"

const char* fault_name(GuardedStop stop) {
    switch (stop) {
        case GuardedStop::invalid_opcode: return "invalid opcode";
        case GuardedStop::access_violation: return "access violation";
        case GuardedStop::division_by_zero: return "division by zero";
        case GuardedStop::breakpoint: return "breakpoint";
        case GuardedStop::floating_point: return "floating-point exception";
        case GuardedStop::time_limit: return "time limit";
        case GuardedStop::other_fault:
        case GuardedStop::none: break;
    }
    return "processor exception";
}

namespace {

// A VEX instruction on the mask registers (KMOV, KAND to KXNOR, KORTEST,
// KTEST, KSHIFT), which belongs to AVX-512 though it is not EVEX-encoded:
// `map` 1 is 0F, 3 is 0F3A.
bool mask_instruction(unsigned map, unsigned char opcode) {
    if (map == 1)
        return (opcode >= 0x41 && opcode <= 0x4B) || (opcode >= 0x90 && opcode <= 0x93) ||
               opcode == 0x98 || opcode == 0x99;
    return map == 3 && opcode >= 0x30 && opcode <= 0x33;
}

}  // namespace

// In 32-bit mode C4, C5 and 62 start LES, LDS and BOUND unless the next byte's
// top two bits are set; 64-bit mode has none of those three, so there C4, C5
// and 62 always start one.
bool missing_extension(const unsigned char* bytes, std::uint32_t size, std::uint32_t offset) {
    std::uint32_t at = offset;
    while (at < size && is_legacy_prefix(bytes[at])) ++at;
#ifdef __x86_64__
    if (at + 1 >= size) return false;
#else
    if (at + 1 >= size || (bytes[at + 1] & 0xC0) != 0xC0) return false;
#endif
    const VectorExtensions vector = detect_vector_extensions();
    if (bytes[at] == 0xC5 || bytes[at] == 0xC4) {
        if (!(vector.avx && vector.avx2)) return true;
        // The opcode after the two-byte (C5) or three-byte (C4) prefix.
        const bool three = bytes[at] == 0xC4;
        const std::uint32_t opcode = at + (three ? 3 : 2);
        return opcode < size && !vector.avx512f &&
               mask_instruction(three ? bytes[at + 1] & 0x1F : 1, bytes[opcode]);
    }
    if (bytes[at] == 0x62) return !vector.avx512f;
    return false;
}
