// Snippet mode's engine: the user's machine code copied back to back into the
// catalogue's loop, timed at two copy counts, calibrated like a catalogue
// kernel, and its faults told apart and placed within the snippet.
#include "cycles/snippet/engine.h"

#include <cstdlib>

#include "core/measurement.h"
#include "core/processor.h"
#include "cycles/bracket.h"
#include "cycles/run_record.h"
#include "cycles/snippet/faults.h"
#include "cycles/snippet/timed_sequence.h"
#include "platform/platform.h"

extern "C" {
unsigned char* snippet_source_area;
unsigned char* snippet_destination_area;
std::uintptr_t snippet_source_start;
std::uintptr_t snippet_destination_start;
std::uintptr_t snippet_stack_top;
std::uintptr_t snippet_init_entry;
unsigned char snippet_vector_state;
unsigned char snippet_segment_bases;
unsigned char snippet_phase;
unsigned char snippet_stack_lost;
unsigned char snippet_stray_return;
std::uintptr_t snippet_source_wrap;
std::uintptr_t snippet_destination_wrap;
std::uint16_t snippet_source_low;
std::uint16_t snippet_destination_low;
std::uintptr_t snippet_host_stack;
std::uint16_t snippet_host_fpu_control;
std::uint32_t snippet_host_mxcsr;
std::uintptr_t snippet_saved_registers[4];
}

namespace {

// The larger build holds this many bytes of copies at most, and never more
// than MOST_COPIES copies: small enough for the decoded-instruction caches of
// current cores, large enough that a pass's own cost is small beside its
// copies. The smaller build's copies must outlast the latencies a pass carries
// from the one before (the loop counter's and the pointers' round trips
// through memory, see the loop tail), or they hide in it and the difference
// of the builds reads low: 128 NOPs take 16 cycles.
constexpr std::uint32_t BODY_BYTES = 8192;
constexpr std::uint32_t MOST_COPIES = 256;
constexpr std::uint32_t FEWEST_COPIES = 2;
constexpr int COPIES_CHECK_TRIALS = 2;

// A trial of the larger build lasts at most trial_tick_limit ticks and takes
// at most as many passes as a catalogue kernel's: even 256 NOPs a pass give a
// trial of more than 0.1 ms then.
constexpr std::uint32_t MOST_PASSES = LOOP_COUNT;

constexpr std::uint32_t STACK_REGION = SNIPPET_STACK_SIZE + SNIPPET_STACK_HEADROOM;
constexpr std::uint32_t TAIL_SIZE = SNIPPET_TAIL_BYTES;
constexpr std::uint32_t CODE_ALIGNMENT = 64;

std::uint64_t round_up(std::uint64_t value) {
    return (value + CODE_ALIGNMENT - 1) / CODE_ALIGNMENT * CODE_ALIGNMENT;
}

// The code buffer from its start: the copies, the loop tail, then (aligned)
// the init and the jump behind it; the snippet's stack at the top.
std::uint64_t layout_bytes(std::uint64_t size, std::uint64_t copies, std::uint64_t init_size) {
    return round_up(copies * size + TAIL_SIZE) + init_size + SNIPPET_INIT_TAIL_BYTES;
}

struct Layout {
    const SnippetCode* code;
    std::uint32_t many;    // copies of the larger build; the smaller has half as many
    std::uint32_t passes;  // loop count of both
    std::uint32_t built;   // copies in the code buffer now
    std::uint32_t init_offset;
    bool copies_hidden;  // the smaller build's pass took less than one and a half of the loop's
                         // alone
};

Layout plan_layout(const SnippetCode& code) {
    Layout layout = {};
    layout.code = &code;
    std::uint32_t many = snippet_copies(code.size);
    while (many > FEWEST_COPIES &&
           layout_bytes(code.size, many, code.init_size) > CODE_BUFFER_SIZE - STACK_REGION)
        many /= 2;
    layout.many = many;
    layout.passes = 1;
    // Behind the largest build; fewer copies later leave it where it is.
    layout.init_offset = static_cast<std::uint32_t>(
        round_up(static_cast<std::uint64_t>(many) * code.size + TAIL_SIZE));
    return layout;
}

// The loop tail as build_snippet left it.
const unsigned char* built_tail;

// Rebuilt after every reference trial, which reuses the start of the buffer;
// the init is rewritten each time for the same reason.
void build_snippet(Layout& layout, std::uint32_t copies) {
    const SnippetCode& code = *layout.code;
    unsigned char* write = code_buffer;
    for (std::uint32_t copy = 0; copy < copies; ++copy) {
        copy_code_bytes(write, code.bytes, code.size);
        write += code.size;
    }
    copy_code_bytes(write, snippet_loop_tail, TAIL_SIZE);
    unsigned char* init = code_buffer + layout.init_offset;
    if (code.init_size) copy_code_bytes(init, code.init_bytes, code.init_size);
    copy_code_bytes(init + code.init_size, snippet_init_tail, SNIPPET_INIT_TAIL_BYTES);
    built_tail = write;
    snippet_init_entry = reinterpret_cast<std::uintptr_t>(init);
    layout.built = copies;
    platform_flush_instruction_cache(code_buffer, CODE_BUFFER_SIZE);
}

unsigned char vector_state() {
    const VectorExtensions vector = detect_vector_extensions();
    if (vector.avx512f) return SNIPPET_VECTOR_AVX512;
    if (vector.avx) return SNIPPET_VECTOR_AVX;
    return has_sse ? SNIPPET_VECTOR_SSE : SNIPPET_VECTOR_NONE;
}

// The scratch areas' mapping: each area between bands that no access may
// reach, wide enough that a pointer run off an area, or an operand's
// displacement of up to a mebibyte past it, faults in them, and that nothing
// of the program lies in reach. The whole is reserved once and kept.
constexpr std::uintptr_t SCRATCH_BAND = 1024 * 1024;
constexpr std::uintptr_t SCRATCH_RESERVE =
    3 * SCRATCH_BAND + 2 * SNIPPET_AREA_SIZE + SNIPPET_WRAP_BLOCK;
std::uintptr_t scratch_reserve_begin;

// Each area starts half a wrap block before one, so that its middle, where
// ESI starts, is the middle of a block.
bool map_scratch_areas() {
    if (snippet_source_area) return true;
    void* reserve = platform_reserve_inaccessible(SCRATCH_RESERVE);
    if (!reserve) return false;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(reserve);
    const std::uintptr_t aligned =
        (begin + SNIPPET_WRAP_BLOCK - 1) & ~std::uintptr_t{SNIPPET_WRAP_BLOCK - 1};
    unsigned char* source =
        reinterpret_cast<unsigned char*>(aligned + SCRATCH_BAND + SNIPPET_WRAP_BLOCK / 2);
    unsigned char* destination = source + SNIPPET_AREA_SIZE + SCRATCH_BAND;
    if (!platform_open_region(source, SNIPPET_AREA_SIZE) ||
        !platform_open_region(destination, SNIPPET_AREA_SIZE))
        return false;
    scratch_reserve_begin = begin;
    snippet_source_area = source;
    snippet_destination_area = destination;
    return true;
}

// An address in the bands around the scratch areas.
bool outside_scratch_areas(std::uintptr_t address) {
    if (address - scratch_reserve_begin >= SCRATCH_RESERVE) return false;
    const std::uintptr_t source = reinterpret_cast<std::uintptr_t>(snippet_source_area);
    const std::uintptr_t destination = reinterpret_cast<std::uintptr_t>(snippet_destination_area);
    return address - source >= SNIPPET_AREA_SIZE && address - destination >= SNIPPET_AREA_SIZE;
}

// Zeroed scratch areas, and a stack whose every word sends a RET to the trap.
bool prepare_snippet_memory() {
    if (!map_scratch_areas()) return false;
    for (std::uint32_t i = 0; i < SNIPPET_AREA_SIZE; ++i) {
        snippet_source_area[i] = 0;
        snippet_destination_area[i] = 0;
    }
    snippet_source_start =
        reinterpret_cast<std::uintptr_t>(snippet_source_area + SNIPPET_AREA_SIZE / 2);
    snippet_destination_start =
        reinterpret_cast<std::uintptr_t>(snippet_destination_area + SNIPPET_AREA_SIZE / 2);
    unsigned char* stack_end = code_buffer + CODE_BUFFER_SIZE;
    std::uintptr_t* word = reinterpret_cast<std::uintptr_t*>(stack_end - STACK_REGION);
    const std::uintptr_t trap = reinterpret_cast<std::uintptr_t>(&snippet_stack_trap);
    for (std::uint32_t i = 0; i < STACK_REGION / sizeof trap; ++i) word[i] = trap;
    snippet_stack_top = reinterpret_cast<std::uintptr_t>(stack_end - SNIPPET_STACK_HEADROOM);
    snippet_vector_state = vector_state();
#ifdef __x86_64__
    // In 64-bit code the system keeps the thread's FS and GS bases outside the
    // selectors: loading a selector (MOV FS, AX) may clear a base that the C
    // library's thread-local storage lives behind, and putting the selector
    // back does not restore it. Where the processor has RDFSBASE and the
    // system lets it run, the timed sequence saves and restores both bases.
    snippet_segment_bases = segment_base_instructions_usable() ? 1 : 0;
#endif
    return true;
}

// Why a trial did not give a figure.
struct TrialStop {
    GuardedFault fault;
    unsigned char phase;       // where the trial was
    unsigned char stack_lost;  // the phase whose stack pointer came back wrong
    bool stray_return;         // with stack_lost: a RET reached the stack trap
    bool tail_overwritten;     // the snippet wrote over the loop tail
    bool out_of_time;          // the snippet's whole time was up before the trial
};

// When the snippet's time is up (platform_monotonic_nanoseconds).
std::uint64_t snippet_deadline;

// INSNBENCH_CYCLES_SNIPPET_SECONDS, for the tests, can shorten the limit.
unsigned total_limit_seconds() {
    return cell_seconds_limit(std::getenv("INSNBENCH_CYCLES_SNIPPET_SECONDS"));
}

// A snippet may write anywhere in the code buffer, the copies and their tail
// included. One that changed the tail ran something other than the loop.
bool tail_intact() {
    for (std::uint32_t i = 0; i < TAIL_SIZE; ++i)
        if (built_tail[i] != snippet_loop_tail[i]) return false;
    return true;
}

void snippet_trial_body() { run_snippet_trial(); }

bool snippet_trial(std::uint32_t passes, std::uint64_t* ticks, TrialStop* stop) {
    // A trial may last as long as the snippet has left, up to the limit of one.
    const std::uint64_t now = platform_monotonic_nanoseconds();
    if (now >= snippet_deadline) {
        *stop = TrialStop{};
        stop->fault.stop = GuardedStop::time_limit;
        stop->out_of_time = true;
        return false;
    }
    const std::uint64_t left = (snippet_deadline - now + 999999) / 1000000;
    const unsigned milliseconds = left < SNIPPET_TIME_LIMIT_MILLISECONDS
                                      ? static_cast<unsigned>(left)
                                      : SNIPPET_TIME_LIMIT_MILLISECONDS;
    loop_counter = passes;
    const GuardedTimeLimit limit = {milliseconds, code_buffer, CODE_BUFFER_SIZE};
    const bool returned = platform_run_guarded_detailed(snippet_trial_body, &stop->fault, &limit);
    // A fault left the snippet's floating-point state where Windows does not
    // reset it.
    if (!returned) restore_snippet_host_state();
    stop->tail_overwritten = !tail_intact();
    stop->out_of_time = false;
    stop->stack_lost = returned ? snippet_stack_lost : 0;
    stop->stray_return = stop->stack_lost && snippet_stray_return;
    stop->phase = stop->stack_lost ? stop->stack_lost : snippet_phase;
    if (returned && !stop->stack_lost && !stop->tail_overwritten) {
        *ticks = tsc_end - tsc_start;
        return true;
    }
    return false;
}

SnippetResult result_of_stop(const TrialStop& stop, const Layout& layout) {
    const SnippetCode& code = *layout.code;
    SnippetResult result = {};
    result.fault_in_init = stop.phase == SNIPPET_PHASE_INIT;
    // What the snippet did to the loop explains whatever happened after.
    if (stop.tail_overwritten) {
        result.outcome = SnippetOutcome::tail_overwritten;
        result.fault_in_init = false;
        return result;
    }
    if (stop.out_of_time) {
        result.outcome = SnippetOutcome::timed_out;
        result.fault_name = fault_name(GuardedStop::time_limit);
        result.fault_in_init = false;
        return result;
    }
    if (stop.stack_lost) {
        result.outcome =
            stop.stray_return ? SnippetOutcome::stack_misuse : SnippetOutcome::stack_broken;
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
    const std::uintptr_t copies_end =
        buffer + static_cast<std::uintptr_t>(layout.built) * code.size;
    const std::uintptr_t init = snippet_init_entry;
    if (fault.instruction >= buffer && fault.instruction < copies_end) {
        result.fault_offset = (fault.instruction - buffer) % code.size;
        result.fault_offset_known = true;
        result.fault_in_init = false;
    } else if (fault.instruction >= init && fault.instruction < init + code.init_size) {
        result.fault_offset = fault.instruction - init;
        result.fault_offset_known = true;
        result.fault_in_init = true;
    } else if (!timed_out && fault.stack_pointer >= stack_low + sizeof(std::uintptr_t) &&
               *reinterpret_cast<const std::uintptr_t*>(
                   fault.stack_pointer - sizeof(std::uintptr_t)) == fault.instruction) {
        // A RET to a word the snippet pushed: every word it did not write
        // holds the trap's address, which returns cleanly.
        result.outcome = SnippetOutcome::stack_misuse;
        result.fault_name = nullptr;
        return result;
    }
    if (fault.stop == GuardedStop::access_violation && fault.access_address_known &&
        outside_scratch_areas(fault.access_address))
        result.outside_scratch_areas = true;
    if (fault.stop == GuardedStop::invalid_opcode && result.fault_offset_known) {
        const bool in_init = result.fault_in_init;
        if (missing_extension(in_init ? code.init_bytes : code.bytes,
                              in_init ? code.init_size : code.size, result.fault_offset))
            result.outcome = SnippetOutcome::not_available;
    }
    return result;
}

// One copy first, once: a snippet that faults or never ends shows it at the
// least cost, and a long one gets fewer copies, so that a pass of the larger
// build is not much longer than a trial may be. Then the loop count doubles
// until a trial of the larger build takes a quarter of the longest a trial
// may take, and the count is chosen from that trial's rate as the catalogue's
// is from its probes.
bool choose_passes(Layout& layout, TrialStop* stop, double* trial_ticks) {
    const double limit = trial_tick_limit;
    build_snippet(layout, 1);
    std::uint64_t one_copy;
    if (!snippet_trial(1, &one_copy, stop)) return false;
    while (layout.many > FEWEST_COPIES && static_cast<double>(one_copy) * layout.many > limit)
        layout.many /= 2;

    build_snippet(layout, layout.many);
    std::uint32_t passes = 1;
    std::uint64_t best = 0;
    for (;;) {
        for (int trial = 0; trial < PROBE_TRIALS; ++trial) {
            std::uint64_t ticks;
            if (!snippet_trial(passes, &ticks, stop)) return false;
            if (trial == 0 || ticks < best) best = ticks;
        }
        if (static_cast<double>(best) >= limit / 4 || passes >= MOST_PASSES) break;
        passes *= 2;
    }
    layout.passes = choose_pass_count(static_cast<std::int64_t>(best), passes, limit, MOST_PASSES);
    *trial_ticks = static_cast<double>(best) * layout.passes / passes;
    // The smaller build against the loop alone, at the same passes: the
    // least of two trials each, a small cost beside the rounds to come.
    double build_ticks[2];
    const std::uint32_t builds[2] = {0, layout.many / 2};
    for (int b = 0; b < 2; ++b) {
        build_snippet(layout, builds[b]);
        for (int trial = 0; trial < COPIES_CHECK_TRIALS; ++trial) {
            std::uint64_t ticks;
            if (!snippet_trial(passes, &ticks, stop)) return false;
            if (trial == 0 || static_cast<double>(ticks) < build_ticks[b])
                build_ticks[b] = static_cast<double>(ticks);
        }
    }
    layout.copies_hidden = !copies_outlast_pass(build_ticks[1], build_ticks[0]);
    return true;
}

// The two builds as trial runners, so that their trials carry the thread's
// readings that decide whether a trial counts.
struct SnippetRunner {
    Layout* layout;
    TrialStop* stop;
};

bool run_snippet(void* context, std::uint32_t passes, std::int64_t* ticks) {
    SnippetRunner& runner = *static_cast<SnippetRunner*>(context);
    std::uint64_t elapsed;
    if (!snippet_trial(passes, &elapsed, runner.stop)) return false;
    *ticks = static_cast<std::int64_t>(elapsed);
    return true;
}

TrialRunner snippet_runner(SnippetRunner* runner, std::uint32_t copies) {
    TrialRunner trial_runner = {};
    trial_runner.context = runner;
    trial_runner.run = run_snippet;
    trial_runner.units_per_pass = copies;
    trial_runner.max_passes = MOST_PASSES;
    return trial_runner;
}

// A snippet measured in rounds: its layout, what stopped it, and the passes
// its first round chose.
struct SnippetCell {
    Layout layout;
    TrialStop stop;
    bool chosen;  // passes chosen
    bool failed;  // a probe trial faulted, timed out or broke the stack
    // The time its rounds took so far: the snippet's whole measurement may
    // last total_limit_seconds(), however its rounds lie in the pass.
    std::uint64_t spent_nanoseconds;
    std::uint32_t reference_passes;
    // What stopped it, told apart as soon as it happened: the stack and the
    // code buffer that tell a broken stack from a fault are the next round's
    // to overwrite.
    SnippetResult stopped;
};

// A kernel trial of snippet mode is a pair: a trial of the smaller build and
// one of the larger, right after each other. Its ticks are the difference,
// per copy more, in which the counter reads, the calls, the init and the loop
// tail cancel; it counts where the thread kept its processor from the first
// trial's start to the second's end.
TrialReading snippet_round_trial(void* context, TrialKind kind, std::uint32_t passes) {
    if (kind != TrialKind::kernel) return reference_trial_of(kind, passes);
    SnippetCell& cell = *static_cast<SnippetCell*>(context);
    Layout& layout = cell.layout;
    SnippetRunner runner = {&layout, &cell.stop};
    const std::uint32_t few_copies = layout.many / 2;
    build_snippet(layout, few_copies);
    const TrialReading few =
        run_trial(snippet_runner(&runner, few_copies), TrialKind::kernel, passes);
    if (few.faulted) return few;
    build_snippet(layout, layout.many);
    TrialReading pair = run_trial(snippet_runner(&runner, layout.many), TrialKind::kernel, passes);
    pair.before = few.before;
    pair.ticks -= few.ticks;
    pair.units_per_pass = layout.many - few_copies;
    return pair;
}

struct SnippetPass {
    const SnippetCode* codes;
    SnippetCell* cells;
    CellRounds* rounds;
    void (*trace)(int snippet, int round, const RoundTally& tally);
    void (*verdict)(int snippet, const CellRounds& rounds);
};

void snippet_verdict(void* context, int index, const CellRounds& rounds) {
    static_cast<SnippetPass*>(context)->verdict(index, rounds);
}

RoundFigure snippet_round(void* context, int index) {
    SnippetPass& pass = *static_cast<SnippetPass*>(context);
    SnippetCell& cell = pass.cells[index];
    static RoundTally tally;
    start_round(tally, trial_check());
    const std::uint64_t started = platform_monotonic_nanoseconds();
    const std::uint64_t allowed = std::uint64_t{total_limit_seconds()} * 1000000000u;
    const std::uint64_t left =
        cell.spent_nanoseconds < allowed ? allowed - cell.spent_nanoseconds : 0;
    snippet_deadline = started + left;
    // Every round starts from zeroed scratch areas: the other snippets' rounds
    // ran in between.
    if (!cell.failed && !prepare_snippet_memory()) {
        cell.failed = true;
        cell.stopped = SnippetResult{};
        cell.stopped.outcome = SnippetOutcome::fault;
        cell.stopped.fault_name = "no memory for the scratch areas";
    }
    if (!cell.chosen && !cell.failed) {
        cell.layout = plan_layout(pass.codes[index]);
        double trial_ticks = 0.0;
        cell.chosen = true;
        cell.failed = !choose_passes(cell.layout, &cell.stop, &trial_ticks);
        if (cell.failed) cell.stopped = result_of_stop(cell.stop, cell.layout);
        // The pair's two trials last about one and a half of the larger's.
        cell.reference_passes =
            matching_reference_passes(1.5 * trial_ticks, reference_ticks_per_pass);
    }
    if (cell.failed) {
        TrialReading fault = {};
        fault.kind = TrialKind::kernel;
        fault.faulted = true;
        tally_round_trial(tally, fault);
        return round_figure(tally);
    }
    const TrialSource source = {&cell, snippet_round_trial};
    run_round(source, RoundPlan{cell.layout.passes, cell.reference_passes}, tally);
    cell.spent_nanoseconds += platform_monotonic_nanoseconds() - started;
    if (tally.faulted) {
        cell.failed = true;
        cell.stopped = result_of_stop(cell.stop, cell.layout);
    }
    if (pass.trace) pass.trace(index, pass.rounds[index].rounds + 1, tally);
    return round_figure(tally);
}

}  // namespace

const char* outcome_name(SnippetOutcome outcome) {
    switch (outcome) {
        case SnippetOutcome::measured: return "measured";
        case SnippetOutcome::unstable: return "unstable";
        case SnippetOutcome::fault: return "fault";
        case SnippetOutcome::not_available: return "not available";
        case SnippetOutcome::timed_out: return "timed out";
        case SnippetOutcome::stack_broken: return "stack broken";
        case SnippetOutcome::stack_misuse: return "stack misuse";
        case SnippetOutcome::tail_overwritten: return "loop tail overwritten";
        case SnippetOutcome::check_failed: return "check failed";
        case SnippetOutcome::not_assembled: return "not assembled";
        case SnippetOutcome::not_measured: return "not measured";
    }
    return "";
}

bool copies_outlast_pass(double few_ticks, double empty_ticks) {
    return few_ticks >= 1.5 * empty_ticks;
}

std::uint32_t snippet_copies(std::uint32_t size) {
    std::uint32_t many = size ? BODY_BYTES / size : FEWEST_COPIES;
    if (many > MOST_COPIES) many = MOST_COPIES;
    if (many < FEWEST_COPIES) many = FEWEST_COPIES;
    return many & ~1u;
}

bool snippet_fits(const SnippetCode& code) {
    if (code.size == 0) return false;
    return layout_bytes(code.size, FEWEST_COPIES, code.init_size) <=
           CODE_BUFFER_SIZE - STACK_REGION;
}

void measure_snippets_in_rounds(const SnippetCode* codes, int count, SnippetResult* results,
                                void (*trace)(int snippet, int round, const RoundTally& tally),
                                void (*verdict)(int snippet, const CellRounds& rounds)) {
    static SnippetCell cells[MAX_SNIPPETS_IN_ROUNDS];
    static CellRounds rounds[MAX_SNIPPETS_IN_ROUNDS];
    if (count > MAX_SNIPPETS_IN_ROUNDS) count = MAX_SNIPPETS_IN_ROUNDS;
    for (int i = 0; i < count; ++i) {
        cells[i] = SnippetCell{};
        // Stopped before its first trial: each of its rounds is a fault.
        if (codes[i].ended_a_process) {
            cells[i].chosen = true;
            cells[i].failed = true;
            cells[i].stopped.outcome = SnippetOutcome::fault;
            cells[i].stopped.fault_name = codes[i].ended_a_process;
        }
    }
    SnippetPass pass = {codes, cells, rounds, trace, verdict};
    calibrate_in_rounds(count, snippet_round, &pass, sharing_baseline, rounds, 0, &sharing_wait,
                        verdict ? snippet_verdict : nullptr);
    for (int i = 0; i < count; ++i) {
        const CalibratedCell cell = cell_outcome(rounds[i]);
        SnippetResult result = {};
        if (cell.status == CellStatus::fault) {
            result = cells[i].stopped;
        } else {
            result.outcome = cell.status == CellStatus::unstable ? SnippetOutcome::unstable
                                                                 : SnippetOutcome::measured;
            result.cycles_per_copy = cell.cycles;
        }
        result.calibration = cell;
        if (has_figure(result) && cells[i].layout.copies_hidden) {
            result.outcome = SnippetOutcome::unstable;
            result.calibration.doubt = Doubt::copies_hidden;
        }
        results[i] = result;
    }
}

void try_snippet(const SnippetCode& code) {
    snippet_deadline =
        platform_monotonic_nanoseconds() + std::uint64_t{total_limit_seconds()} * 1000000000u;
    if (!prepare_snippet_memory()) return;
    Layout layout = plan_layout(code);
    TrialStop stop;
    double trial_ticks;
    choose_passes(layout, &stop, &trial_ticks);
}

SnippetResult measure_snippet(const SnippetCode& code) {
    SnippetResult result;
    measure_snippets_in_rounds(&code, 1, &result, nullptr);
    return result;
}
