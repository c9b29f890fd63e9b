// The state probe: a copy of the code with a RET behind it in an executable
// region of its own, run once inside a guarded region on a stack of its own,
// between a full load and a full store of the registers.
#include "cycles/form/state_probe.h"

#include <cstddef>

#include "core/processor.h"
#include "cycles/form/state_probe_layout.h"
#include "cycles/snippet/faults.h"
#include "cycles/snippet/timed_sequence.h"
#include "platform/platform.h"

static_assert(offsetof(MachineState, gpr) == PROBE_GPR, "state layout");
static_assert(offsetof(MachineState, flags) == PROBE_FLAGS, "state layout");
static_assert(offsetof(MachineState, vector) == PROBE_VECTOR, "state layout");
static_assert(sizeof MachineState{}.vector[0] == PROBE_VECTOR_BYTES, "state layout");
static_assert(offsetof(MachineState, mask) == PROBE_MASK, "state layout");
static_assert(offsetof(MachineState, mmx) == PROBE_MMX, "state layout");
static_assert(sizeof(MachineState) == PROBE_STATE_SIZE, "state layout");

extern "C" {
MachineState probe_state_in;
MachineState probe_state_out;
std::uintptr_t probe_entry;
std::uintptr_t probe_stack_top;
std::uintptr_t probe_host_stack;
std::uintptr_t probe_code_stack;
std::uint16_t probe_host_fpu_control;
std::uint32_t probe_host_mxcsr;
unsigned char probe_vector_state;
unsigned char probe_mask_state;
unsigned char probe_has_mmx;
unsigned char probe_stack_lost;

// Machine code in state_probe_${width}.S.
void run_state_probe();
void probe_stack_trap();
void restore_probe_host_state();
}

namespace {

// One instance of a form runs in nanoseconds; a second means it never ends.
constexpr unsigned PROBE_TIME_LIMIT_MILLISECONDS = 1000;

// The arithmetic flags and DF, which a state may set; the rest of the flags
// register (IF, TF and the system's bits) is never the code's to choose.
constexpr std::uint64_t ARITHMETIC_FLAGS = 0x8D5;  // OF SF ZF AF PF CF
constexpr std::uint64_t DIRECTION_FLAG = 0x400;
constexpr std::uint64_t RESERVED_FLAG = 0x2;  // always set

// Room for the code's own pushes below the stack pointer it gets, and words
// above it for code that pops more than it pushed.
constexpr std::uint32_t STACK_WORDS = 2048;
constexpr std::uint32_t STACK_HEADROOM_WORDS = 128;
alignas(64) std::uintptr_t probe_stack[STACK_WORDS + STACK_HEADROOM_WORDS];

alignas(64) unsigned char probe_areas[2][SNIPPET_AREA_SIZE];

unsigned char* code_region;
std::size_t code_region_size;

struct Enabled {
    bool known;
    unsigned char vector_state;
    unsigned char mask_state;
    bool mmx;
    unsigned vector_bytes;  // of each register that the probe loads and stores
    unsigned vector_count;
};
Enabled enabled;

const Enabled& enabled_state() {
    if (enabled.known) return enabled;
    const VectorExtensions vector = detect_vector_extensions();
    enabled.mmx = vector.mmx;
#ifdef __x86_64__
    constexpr unsigned REGISTERS = 16;
#else
    constexpr unsigned REGISTERS = 8;
#endif
    enabled.vector_count = REGISTERS;
    if (vector.avx512f) {
        enabled.vector_state = PROBE_VECTOR_AVX512;
        enabled.vector_bytes = 64;
#ifdef __x86_64__
        enabled.vector_count = 32;
#endif
        enabled.mask_state = vector.avx512bw ? PROBE_MASK_64 : PROBE_MASK_16;
    } else if (vector.avx) {
        enabled.vector_state = PROBE_VECTOR_AVX;
        enabled.vector_bytes = 32;
    } else if (vector.sse) {
        enabled.vector_state = PROBE_VECTOR_SSE;
        enabled.vector_bytes = 16;
    } else {
        enabled.vector_state = PROBE_VECTOR_NONE;
        enabled.vector_count = 0;
    }
    enabled.known = true;
    return enabled;
}

bool place_code(const unsigned char* code, std::uint32_t size) {
    const std::size_t needed = static_cast<std::size_t>(size) + 1;
    if (needed > code_region_size) {
        if (code_region) platform_release_executable(code_region, code_region_size);
        code_region_size = (needed + 0xFFFF) & ~static_cast<std::size_t>(0xFFFF);
        code_region = static_cast<unsigned char*>(platform_allocate_executable(code_region_size));
        if (!code_region) {
            code_region_size = 0;
            return false;
        }
    }
    // A plain byte copy: the library's copy may use the XMM registers, which
    // nothing here relies on, but the loop keeps this unit free of them.
    for (std::uint32_t i = 0; i < size; ++i) code_region[i] = code[i];
    code_region[size] = 0xC3;  // RET
    platform_flush_instruction_cache(code_region, needed);
    probe_entry = reinterpret_cast<std::uintptr_t>(code_region);
    return true;
}

// Every word of the probe's stack sends a RET to the trap.
void prepare_stack() {
    const std::uintptr_t trap = reinterpret_cast<std::uintptr_t>(&probe_stack_trap);
    for (std::uintptr_t& word : probe_stack) word = trap;
    probe_stack_top = reinterpret_cast<std::uintptr_t>(probe_stack + STACK_WORDS);
}

void probe_body() { run_state_probe(); }

constexpr unsigned char INT1 = 0xF1, INT3 = 0xCC, INTO = 0xCE, INT_N = 0xCD, OVERFLOW_VECTOR = 4;

bool ends_in_trap(const unsigned char* code, std::uint32_t size) {
    if (size == 0) return false;
    const unsigned char last = code[size - 1];
    return last == INT1 || last == INT3 || last == INTO || (size >= 2 && code[size - 2] == INT_N);
}

ProbeRun stopped_run(const GuardedFault& fault, std::uint32_t size) {
    ProbeRun run = {ProbeOutcome::fault, fault_name(fault.stop)};
    const std::uintptr_t stack_low = reinterpret_cast<std::uintptr_t>(probe_stack);
    const std::uintptr_t stack_high =
        reinterpret_cast<std::uintptr_t>(probe_stack + STACK_WORDS + STACK_HEADROOM_WORDS);
    if (fault.stop == GuardedStop::time_limit) {
        run.outcome = ProbeOutcome::timed_out;
        return run;
    }
    // A fault with the stack pointer off the probe's stack: the code loaded
    // it with something else, or ran off either end.
    if (fault.stack_pointer < stack_low || fault.stack_pointer > stack_high)
        return ProbeRun{ProbeOutcome::stack_broken, nullptr};
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(code_region);
    const bool in_code = fault.instruction >= start && fault.instruction < start + size;
    // The RET behind the code took a word the code pushed: every word it did
    // not write holds the trap's address, which returns cleanly. In 64-bit
    // code a return to a non-canonical address faults at the RET itself.
    // A trap (INT1, INT3, INTO, INT n) reports the address after its
    // instruction, which is the RET's when it ends the code: the code's
    // own trap, named as such.
    if (fault.instruction == start + size && ends_in_trap(code_region, size)) {
        if (code_region[size - 1] == INTO || (size >= 2 && code_region[size - 2] == INT_N &&
                                              code_region[size - 1] == OVERFLOW_VECTOR))
            run.fault_name = "overflow trap";
        return run;
    }
    if (fault.instruction == start + size) return ProbeRun{ProbeOutcome::stack_broken, nullptr};
    if (!in_code && fault.stack_pointer >= stack_low + sizeof(std::uintptr_t) &&
        *reinterpret_cast<const std::uintptr_t*>(fault.stack_pointer - sizeof(std::uintptr_t)) ==
            fault.instruction)
        return ProbeRun{ProbeOutcome::stack_broken, nullptr};
    if (fault.stop == GuardedStop::invalid_opcode && in_code &&
        missing_extension(code_region, size, static_cast<std::uint32_t>(fault.instruction - start)))
        run.outcome = ProbeOutcome::not_available;
    return run;
}

}  // namespace

ProbeRegisters probe_registers() {
    const Enabled& state = enabled_state();
    ProbeRegisters registers = {};
#ifdef __x86_64__
    registers.gprs = 16;
    registers.gpr_bits = 64;
#else
    registers.gprs = 8;
    registers.gpr_bits = 32;
#endif
    registers.vectors = state.vector_count;
    registers.vector_bits = state.vector_bytes * 8;
    registers.masks = state.mask_state == PROBE_MASK_NONE ? 0 : 8;
    registers.mask_bits = state.mask_state == PROBE_MASK_64 ? 64 : 16;
    registers.mmx = state.mmx ? 8 : 0;
    return registers;
}

ProbeMemory probe_memory() {
    return ProbeMemory{{probe_areas[0], probe_areas[1]}, SNIPPET_AREA_SIZE};
}

void reset_probe_memory() {
    for (auto& area : probe_areas)
        for (unsigned char& byte : area) byte = 0;
}

ProbeRun run_probe(const unsigned char* code, std::uint32_t size, const MachineState& in,
                   MachineState* out) {
    *out = MachineState{};
    const Enabled& state = enabled_state();
    if (!place_code(code, size)) return ProbeRun{ProbeOutcome::fault, "no executable memory"};
    prepare_stack();
    probe_vector_state = state.vector_state;
    probe_mask_state = state.mask_state;
    probe_has_mmx = state.mmx ? 1 : 0;
    probe_state_in = in;
    probe_state_in.flags = (in.flags & ARITHMETIC_FLAGS) | RESERVED_FLAG;
    probe_state_out = MachineState{};

    GuardedFault fault = {};
    const GuardedTimeLimit limit = {PROBE_TIME_LIMIT_MILLISECONDS, code_region, code_region_size};
    if (!platform_run_guarded_detailed(probe_body, &fault, &limit)) {
        // Windows resumes with the code's floating-point state in place.
        restore_probe_host_state();
        return stopped_run(fault, size);
    }
    if (probe_stack_lost) return ProbeRun{ProbeOutcome::stack_broken, nullptr};

    *out = probe_state_out;
    out->gpr[4] = in.gpr[4];
    out->flags &= ARITHMETIC_FLAGS | DIRECTION_FLAG;
    // Bytes above the enabled width of each register stay zero, as do the
    // registers the width or the processor lacks.
    for (unsigned r = 0; r < 32; ++r)
        for (unsigned b = r < state.vector_count ? state.vector_bytes : 0; b < 64; ++b)
            out->vector[r][b] = 0;
    if (state.mask_state == PROBE_MASK_NONE)
        for (std::uint64_t& mask : out->mask) mask = 0;
    return ProbeRun{ProbeOutcome::ran, nullptr};
}
