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
    if (bytes[at] == 0xC4 || bytes[at] == 0xC5) return !(vector.avx && vector.avx2);
    if (bytes[at] == 0x62) return !vector.avx512f;
    return false;
}
