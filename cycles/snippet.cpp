// Snippet mode's engine: the user's machine code copied back to back into the
// catalogue's loop, timed at two copy counts, calibrated like a catalogue
// kernel, and its faults told apart and placed within the snippet.
#include "cycles/snippet.h"

#include "core/measurement.h"
#include "core/processor.h"
#include "cycles/bracket.h"
#include "cycles/cycles_report.h"
#include "cycles/snippet_engine.h"
#include "platform/platform.h"

extern "C" {
alignas(64) unsigned char snippet_source_area[SNIPPET_AREA_SIZE];
alignas(64) unsigned char snippet_destination_area[SNIPPET_AREA_SIZE];
std::uint32_t snippet_source_start;
std::uint32_t snippet_destination_start;
std::uint32_t snippet_stack_top;
std::uint32_t snippet_init_entry;
unsigned char snippet_vector_state;
unsigned char snippet_phase;
unsigned char snippet_stack_lost;
std::uint32_t snippet_host_esp;
std::uint16_t snippet_host_fpu_control;
std::uint32_t snippet_host_mxcsr;
std::uint32_t snippet_saved_registers[4];
}

namespace {

// The larger build holds this many bytes of copies at most, and never more
// than MOST_COPIES copies: small enough for the decoded-instruction caches of
// current cores, large enough that a pass's own cost is small beside its copies.
constexpr std::uint32_t BODY_BYTES = 8192;
constexpr std::uint32_t MOST_COPIES = 256;
constexpr std::uint32_t FEWEST_COPIES = 2;

// A trial of the larger build lasts about this many time-stamp ticks: 0.1 to
// 0.5 ms at the counter rates of current processors, well within a scheduler
// time slice.
constexpr double TRIAL_TICKS = 500000.0;
constexpr std::uint32_t MOST_PASSES = 1u << 24;

constexpr std::uint32_t STACK_REGION = SNIPPET_STACK_SIZE + SNIPPET_STACK_HEADROOM;
constexpr std::uint32_t CODE_ALIGNMENT = 64;

std::uint64_t round_up(std::uint64_t value) {
    return (value + CODE_ALIGNMENT - 1) / CODE_ALIGNMENT * CODE_ALIGNMENT;
}

// The code buffer from its start: the copies, the loop tail, then (aligned)
// the init and its RET; the snippet's stack at the top.
std::uint64_t layout_bytes(std::uint64_t size, std::uint64_t copies, std::uint64_t init_size) {
    return round_up(copies * size + LOOP_TAIL_SIZE) + init_size + 1;
}

struct Layout {
    const SnippetCode* code;
    std::uint32_t many;    // copies of the larger build
    std::uint32_t few;     // copies of the smaller one: half as many
    std::uint32_t passes;  // loop count of both
    std::uint32_t built;   // copies in the code buffer now
    std::uint32_t init_offset;
};

Layout plan_layout(const SnippetCode& code) {
    Layout layout = {};
    layout.code = &code;
    std::uint32_t many = BODY_BYTES / code.size;
    if (many > MOST_COPIES) many = MOST_COPIES;
    if (many < FEWEST_COPIES) many = FEWEST_COPIES;
    many &= ~1u;
    while (many > FEWEST_COPIES &&
           layout_bytes(code.size, many, code.init_size) > CODE_BUFFER_SIZE - STACK_REGION)
        many /= 2;
    layout.many = many;
    layout.few = many / 2;
    layout.passes = 1;
    // Behind the largest build; fewer copies later leave it where it is.
    layout.init_offset = static_cast<std::uint32_t>(
        round_up(static_cast<std::uint64_t>(many) * code.size + LOOP_TAIL_SIZE));
    return layout;
}

// Rebuilt after every reference trial, which reuses the start of the buffer;
// the init is rewritten each time for the same reason.
void build_snippet(Layout& layout, std::uint32_t copies) {
    const SnippetCode& code = *layout.code;
    unsigned char* write = code_buffer;
    for (std::uint32_t copy = 0; copy < copies; ++copy) {
        copy_code_bytes(write, code.bytes, code.size);
        write += code.size;
    }
    copy_code_bytes(write, int_lat_reg_add.tail_begin, LOOP_TAIL_SIZE);
    unsigned char* init = code_buffer + layout.init_offset;
    if (code.init_size) copy_code_bytes(init, code.init_bytes, code.init_size);
    init[code.init_size] = 0xC3;  // RET
    snippet_init_entry = reinterpret_cast<std::uintptr_t>(init);
    layout.built = copies;
    platform_flush_instruction_cache(code_buffer, CODE_BUFFER_SIZE);
}

unsigned char vector_state() {
    const CpuidRegisters leaf1 = processor_cpuid(1);
    const VectorExtensions vector = detect_vector_extensions();
    if (vector.avx512f) return 3;
    if (vector.avx) return 2;
    return (leaf1.edx >> 25) & 1;  // SSE
}

// Zeroed scratch areas, and a stack whose every word sends a RET to the trap.
void prepare_snippet_memory() {
    for (std::uint32_t i = 0; i < SNIPPET_AREA_SIZE; ++i) {
        snippet_source_area[i] = 0;
        snippet_destination_area[i] = 0;
    }
    snippet_source_start = reinterpret_cast<std::uintptr_t>(snippet_source_area + SNIPPET_AREA_SIZE / 2);
    snippet_destination_start =
        reinterpret_cast<std::uintptr_t>(snippet_destination_area + SNIPPET_AREA_SIZE / 2);
    unsigned char* stack_end = code_buffer + CODE_BUFFER_SIZE;
    std::uint32_t* word = reinterpret_cast<std::uint32_t*>(stack_end - STACK_REGION);
    const std::uint32_t trap = reinterpret_cast<std::uintptr_t>(&snippet_stack_trap);
    for (std::uint32_t i = 0; i < STACK_REGION / 4; ++i) word[i] = trap;
    snippet_stack_top = reinterpret_cast<std::uintptr_t>(stack_end - SNIPPET_STACK_HEADROOM);
    snippet_vector_state = vector_state();
}

// Why a trial did not give a figure.
struct TrialStop {
    GuardedFault fault;
    unsigned char phase;       // where the trial was
    unsigned char stack_lost;  // the phase whose stack pointer came back wrong
};

void snippet_trial_body() {
    run_snippet_trial();
}

bool snippet_trial(std::uint32_t passes, std::uint64_t* ticks, TrialStop* stop) {
    loop_counter = passes;
    const GuardedTimeLimit limit = {SNIPPET_TIME_LIMIT_MILLISECONDS, code_buffer, CODE_BUFFER_SIZE};
    if (!platform_run_guarded_detailed(snippet_trial_body, &stop->fault, &limit)) {
        // The fault left the snippet's floating-point state where Windows
        // does not reset it.
        restore_snippet_host_state();
        stop->phase = snippet_phase;
        stop->stack_lost = 0;
        return false;
    }
    if (snippet_stack_lost) {
        stop->fault = GuardedFault{};
        stop->phase = snippet_stack_lost;
        stop->stack_lost = snippet_stack_lost;
        return false;
    }
    *ticks = tsc_end - tsc_start;
    return true;
}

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

bool is_legacy_prefix(unsigned char byte) {
    switch (byte) {
        case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
        case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3: return true;
    }
    return false;
}

// An invalid opcode at a VEX or EVEX instruction where the processor or the
// system lacks the extension it belongs to. In 32-bit mode C4, C5 and 62 start
// LES, LDS and BOUND unless the next byte's top two bits are set.
bool missing_extension(const unsigned char* bytes, std::uint32_t size, std::uint32_t offset) {
    std::uint32_t at = offset;
    while (at < size && is_legacy_prefix(bytes[at])) ++at;
    if (at + 1 >= size || (bytes[at + 1] & 0xC0) != 0xC0) return false;
    const VectorExtensions vector = detect_vector_extensions();
    if (bytes[at] == 0xC4 || bytes[at] == 0xC5) return !(vector.avx && vector.avx2);
    if (bytes[at] == 0x62) return !vector.avx512f;
    return false;
}

SnippetResult result_of_stop(const TrialStop& stop, const Layout& layout) {
    const SnippetCode& code = *layout.code;
    SnippetResult result = {};
    result.fault_in_init = stop.phase == 1;
    if (stop.stack_lost) {
        result.outcome = SnippetOutcome::stack_broken;
        return result;
    }
    const GuardedFault& fault = stop.fault;
    const std::uintptr_t buffer = reinterpret_cast<std::uintptr_t>(code_buffer);
    const std::uintptr_t stack_low = buffer + CODE_BUFFER_SIZE - STACK_REGION;
    const std::uintptr_t stack_high = buffer + CODE_BUFFER_SIZE;
    const bool timed_out = fault.stop == GuardedStop::time_limit;
    result.outcome = timed_out ? SnippetOutcome::timed_out : SnippetOutcome::fault;
    result.fault_name = fault_name(fault.stop);

    // A fault with the stack pointer off the snippet's stack: it was loaded
    // with something else, or ran off either end.
    if (!timed_out && (fault.stack_pointer < stack_low || fault.stack_pointer > stack_high)) {
        result.outcome = SnippetOutcome::stack_broken;
        result.fault_name = nullptr;
        return result;
    }
    const std::uintptr_t copies_end = buffer + static_cast<std::uintptr_t>(layout.built) * code.size;
    const std::uintptr_t init = snippet_init_entry;
    if (fault.instruction >= buffer && fault.instruction < copies_end) {
        result.fault_offset = (fault.instruction - buffer) % code.size;
        result.fault_offset_known = true;
        result.fault_in_init = false;
    } else if (fault.instruction >= init && fault.instruction < init + code.init_size) {
        result.fault_offset = fault.instruction - init;
        result.fault_offset_known = true;
        result.fault_in_init = true;
    } else if (!timed_out && fault.stack_pointer >= stack_low + 4 &&
               *reinterpret_cast<const std::uint32_t*>(fault.stack_pointer - 4) == fault.instruction) {
        // A RET to a word the snippet pushed: every word it did not write
        // holds the trap's address, which returns cleanly.
        result.outcome = SnippetOutcome::stack_broken;
        result.fault_name = nullptr;
        return result;
    }
    if (fault.stop == GuardedStop::invalid_opcode && result.fault_offset_known) {
        const bool in_init = result.fault_in_init;
        if (missing_extension(in_init ? code.init_bytes : code.bytes, in_init ? code.init_size : code.size,
                              result.fault_offset))
            result.outcome = SnippetOutcome::not_available;
    }
    return result;
}

// One copy first, once: a snippet that faults or never ends shows it at the
// least cost, and a long one gets fewer copies, so that a pass of the larger
// build is not much longer than a trial should be. Then the loop count doubles
// until a trial of the larger build is at least half as long as wanted, and is
// scaled to the length wanted.
bool choose_passes(Layout& layout, TrialStop* stop) {
    build_snippet(layout, 1);
    std::uint64_t one_copy;
    if (!snippet_trial(1, &one_copy, stop)) return false;
    while (layout.many > FEWEST_COPIES && static_cast<double>(one_copy) * layout.many > 2 * TRIAL_TICKS)
        layout.many /= 2;
    layout.few = layout.many / 2;

    build_snippet(layout, layout.many);
    std::uint32_t passes = 1;
    std::uint64_t best = 0;
    for (;;) {
        for (int trial = 0; trial < 2; ++trial) {
            std::uint64_t ticks;
            if (!snippet_trial(passes, &ticks, stop)) return false;
            if (trial == 0 || ticks < best) best = ticks;
        }
        if (static_cast<double>(best) >= TRIAL_TICKS / 2) {
            if (passes == 1 && static_cast<double>(best) > 2 * TRIAL_TICKS && layout.many > FEWEST_COPIES) {
                layout.many /= 2;
                layout.few = layout.many / 2;
                build_snippet(layout, layout.many);
                continue;
            }
            break;
        }
        if (passes >= MOST_PASSES) break;
        passes *= 2;
    }
    double scaled = static_cast<double>(passes) * TRIAL_TICKS / static_cast<double>(best ? best : 1);
    if (scaled > MOST_PASSES) scaled = MOST_PASSES;
    layout.passes = scaled < 1.0 ? 1 : static_cast<std::uint32_t>(scaled);
    return true;
}

struct SnippetBracket {
    Layout* layout;
    TrialStop stop;
    float latest_reading;  // the last bracket's reading after, while fresh
    bool reading_fresh;
};

// One bracket: a reference reading, TRIAL_COUNT trials of the smaller and the
// larger build with a reference trial and a trial of the independent ADDs
// between each two, and a reference reading. Its kernel figure is ticks per
// copy: the difference of the two builds' best trials, per pass and per copy
// more, in which the counter reads, the calls, the init and the loop tail
// cancel.
BracketReadings snippet_bracket(void* context) {
    SnippetBracket& bracket = *static_cast<SnippetBracket*>(context);
    Layout& layout = *bracket.layout;
    BracketReadings readings = {};
    readings.reference_before = bracket.reading_fresh ? bracket.latest_reading : reference_reading();
    bracket.reading_fresh = false;

    std::uint64_t best_few = 0, best_many = 0;
    float between_best = INITIAL_BEST, throughput_best = INITIAL_BEST;
    for (int trial = 0; trial < TRIAL_COUNT; ++trial) {
        if (trial > 0) {
            float figure;
            select_kernel(int_lat_reg_add);
            build_kernel(KERNEL_COPIES);
            if (time_trial(&figure) && figure < between_best) between_best = figure;
            select_kernel(int_thr_reg_add);
            build_kernel(KERNEL_COPIES);
            if (time_trial(&figure) && figure < throughput_best) throughput_best = figure;
        }
        std::uint64_t few, many;
        build_snippet(layout, layout.few);
        const bool few_ran = snippet_trial(layout.passes, &few, &bracket.stop);
        if (few_ran) build_snippet(layout, layout.many);
        if (!few_ran || !snippet_trial(layout.passes, &many, &bracket.stop)) {
            readings.faulted = true;
            return readings;
        }
        if (trial == 0 || few < best_few) best_few = few;
        if (trial == 0 || many < best_many) best_many = many;
    }
    const double difference = static_cast<double>(best_many) - static_cast<double>(best_few);
    readings.kernel = static_cast<float>(
        difference / (static_cast<double>(layout.passes) * static_cast<double>(layout.many - layout.few)));
    readings.throughput_reference = throughput_best;

    readings.reference_after = reference_reading();
    bracket.latest_reading = readings.reference_after;
    bracket.reading_fresh = true;
    float best = readings.reference_before;
    if (between_best < best) best = between_best;
    if (readings.reference_after < best) best = readings.reference_after;
    readings.reference_best = best;
    return readings;
}

}  // namespace

bool snippet_fits(const SnippetCode& code) {
    if (code.size == 0) return false;
    return layout_bytes(code.size, FEWEST_COPIES, code.init_size) <= CODE_BUFFER_SIZE - STACK_REGION;
}

SnippetResult measure_snippet(const SnippetCode& code) {
    Layout layout = plan_layout(code);
    prepare_snippet_memory();
    TrialStop stop = {};
    if (!choose_passes(layout, &stop)) return result_of_stop(stop, layout);

    SnippetBracket bracket = {};
    bracket.layout = &layout;
    const CalibratedCell cell = calibrate(snippet_bracket, &bracket, sharing_baseline);
    SnippetResult result = {};
    if (cell.status == CellStatus::fault)
        result = result_of_stop(bracket.stop, layout);
    else {
        result.outcome = cell.status == CellStatus::unstable ? SnippetOutcome::unstable : SnippetOutcome::measured;
        result.cycles_per_copy = cell.cycles;
    }
    result.calibration = cell;
    return result;
}

VectorExtensions detect_vector_extensions() {
    static bool known = false;
    static VectorExtensions found = {};
    if (known) return found;
    known = true;
    const CpuidRegisters leaf0 = processor_cpuid(0);
    if (leaf0.eax < 1) return found;
    const CpuidRegisters leaf1 = processor_cpuid(1);
    const CpuidRegisters leaf7 = leaf0.eax >= 7 ? processor_cpuid(7) : CpuidRegisters{};
    const bool osxsave = (leaf1.ecx >> 27) & 1;
    const bool avx = (leaf1.ecx >> 28) & 1;
    // XGETBV exists only where the system has turned XSAVE on.
    const std::uint32_t xcr0 = osxsave ? read_xcr0() : 0;
    found.avx = avx && (xcr0 & 0x6) == 0x6;             // XMM and YMM state
    found.avx2 = found.avx && ((leaf7.ebx >> 5) & 1);
    found.avx512f = found.avx && ((leaf7.ebx >> 16) & 1) &&
                    (xcr0 & 0xE0) == 0xE0;                // opmask, ZMM upper halves, ZMM16-31
    return found;
}
