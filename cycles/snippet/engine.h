// Snippet mode: any machine code the user gives, timed and calibrated like the
// catalogue's kernels. This header is the meeting point of the two halves: the
// front end (options, assembling, hex, the output) turns the command line into
// SnippetCode records, and the engine times one record and hands back a
// SnippetResult. Nothing is measured before every snippet of the command line
// has been accepted.
#pragma once

#include <cstdint>

#include "cycles/calibration.h"

// One snippet, ready to run: position-independent machine code that needs no
// relocation, and the code that runs once at the start of every trial before
// the timed copies (empty where no --init applies).
struct SnippetCode {
    const unsigned char* bytes;
    std::uint32_t size;  // at least 1
    const unsigned char* init_bytes;
    std::uint32_t init_size;  // 0 without an init
    // Why it is not run in this process, or null: it ended the test process
    // that ran it first. Its row is a fault row with this text.
    const char* ended_a_process = nullptr;
};

// The largest snippet (init included) that fits in the code buffer with enough
// copies and the loop around them.
bool snippet_fits(const SnippetCode& code);

// How many copies of a snippet of `size` bytes the larger build holds, before
// the code buffer or a trial's length asks for fewer; the smaller build holds
// half as many. The figure is the difference of the two builds a copy.
std::uint32_t snippet_copies(std::uint32_t size);

// Whether the smaller build's pass (`few_ticks`) outlasts the loop's own pass
// without copies (`empty_ticks`) enough that its copies cannot hide in the
// loop's latencies: by half as much again. A pass costs at least what the
// latencies it carries from the one before take, and copies cheaper than
// that add nothing to it; where the smaller build takes one and a half of
// the loop alone, its copies take more than those latencies by themselves,
// and the difference of the builds is theirs. Where it does not, the figure
// is marked. 128 NOPs on Zen 5 take 16 cycles, the loop alone about 7.
bool copies_outlast_pass(double few_ticks, double empty_ticks);

// What became of one snippet, or of a figure that form mode takes from one.
enum class SnippetOutcome : unsigned char {
    measured,          // a calibrated figure
    unstable,          // a figure, but no two rounds agreed: printed with "?"
    fault,             // a processor exception in the snippet or its init
    not_available,     // an instruction the processor or the system does not offer
    timed_out,         // a trial did not return within its limit, or the
                       // snippet's trials took longer than its whole limit
    stack_broken,      // returned with a stack pointer other than the one it got
    stack_misuse,      // a RET out of the snippet (or its init) to a word it did not
                       // push, or to one it pushed
    tail_overwritten,  // wrote over the loop tail behind its copies
    // Form mode's verdicts on a figure, never the engine's.
    check_failed,   // the chain doubled did not add the chain's own cost: printed with ?
    not_assembled,  // the assembler refused the experiment
    not_measured,   // a form the program does not measure: its row says why
};

// The word for the outcome in the rows, the tab-separated lines and the
// results files.
const char* outcome_name(SnippetOutcome outcome);

struct SnippetResult {
    SnippetOutcome outcome;
    // fault and not_available: what the processor raised ("invalid opcode",
    // "access violation", "division by zero", "breakpoint", ...), and where:
    // the byte offset within the snippet (or within the init, when in_init).
    // timed_out: "time limit", and where the snippet was stopped. The offset is
    // not known where the instruction lay outside the snippet and its init (a
    // jump or a return elsewhere), or where the snippet's whole time ran out
    // between two trials. stack_broken and stack_misuse: fault_in_init alone,
    // null name. tail_overwritten: nothing more.
    const char* fault_name;
    std::uint32_t fault_offset;
    bool fault_in_init;
    bool fault_offset_known;
    // An access violation whose address lay in the bands around the scratch
    // areas: the snippet ran off an area, or reached past one.
    bool outside_scratch_areas;
    // measured and unstable: core cycles per copy of the snippet, and the
    // rounds they come from (its kernel reading is ticks per copy).
    double cycles_per_copy;
    CalibratedCell calibration;
};

// Whether the result has a figure: measured, or unstable and marked.
inline bool has_figure(const SnippetResult& result) {
    return result.outcome == SnippetOutcome::measured || result.outcome == SnippetOutcome::unstable;
}

// Times one snippet on the processor the program is bound to, in rounds and
// by the rules of the catalogue mode. The scratch areas are zeroed before
// every round. Its rounds together may last SNIPPET_TOTAL_LIMIT_SECONDS
// (timed_sequence.h), or the seconds that the environment variable
// INSNBENCH_CYCLES_SNIPPET_SECONDS gives, if fewer (for the tests).
SnippetResult measure_snippet(const SnippetCode& code);

// Runs the snippet's init and copies as the first round's probes do (one
// copy once, then the larger build at a doubling pass count), within the
// snippet's time limit, and nothing more: in a test process, to see whether
// the snippet ends it.
void try_snippet(const SnippetCode& code);

// The most snippets measured in one pass of rounds.
constexpr int MAX_SNIPPETS_IN_ROUNDS = 128;

// Times `count` snippets in rounds spread over the whole pass, the first round
// of each, then the second, and so on, as the catalogue's cells; `trace`, if
// any, gets every round's trials, and `verdict`, if any, what the rules made
// of each round.
void measure_snippets_in_rounds(const SnippetCode* codes, int count, SnippetResult* results,
                                void (*trace)(int snippet, int round, const RoundTally& tally),
                                void (*verdict)(int snippet, const CellRounds& rounds) = nullptr);
