// Timing what is measured beside the reference, trial by trial, with the
// measurement core's build and timed sequence.
#pragma once

#include "core/measurement.h"
#include "cycles/calibration.h"

// The reference: the catalogue's dependent ADD chain (Integer: Latency, add),
// eight ADD r32, r32 per body copy, each reading the one before.
extern "C" const KernelTemplate int_lat_reg_add;

// The sharing probe: the catalogue's never-taken compare-and-branch pairs
// (CMP + Jnz(nT), CMP+JE), independent of each other and bound by how many
// branches the core issues a cycle, of which a second hardware thread on the
// core takes its share. Four ADD chains, which wait on their own latency, left
// a six-ALU core enough idle ALUs to share unseen while its vector and memory
// throughputs fell by a third.
extern "C" const KernelTemplate branch_cmp_je;

// The reference's check: the catalogue's dependent IMUL chain (Integer:
// Latency, IMUL), eight IMUL r32, r32 per body copy.
extern "C" const KernelTemplate int_lat_reg_imul;

// Passes per trial of the reference in the settling run: 200,000 ADDs, about
// 0.07 ms at 3 GHz, about as long as a kernel's trial.
constexpr std::uint32_t REFERENCE_PASSES = LOOP_COUNT / 8;

// What a round times between references: code that can be put into
// code_buffer and timed for a chosen number of passes. The catalogue's kernels
// are one kind; another mode plugs in its own.
struct TrialRunner {
    void* context;
    // Zeroes the registers the code starts from and puts the code into
    // code_buffer.
    void (*prepare)(void* context);
    // Puts the code back into code_buffer after the references ran there,
    // leaving every register alone.
    void (*rebuild)(void* context);
    // One timed run of `passes` passes of what code_buffer holds: the ticks
    // between the two counter readings, or false when it faulted. Touches no
    // XMM register outside the code it runs.
    bool (*run)(void* context, std::uint32_t passes, std::int64_t* ticks);
    std::uint32_t units_per_pass;  // counted instructions per pass
    std::uint32_t max_passes;      // the most passes a trial may take
};

// A catalogue kernel: KERNEL_COPIES body copies a pass, OPS_PER_COPY counted
// instructions a copy, at most LOOP_COUNT passes, as insnbench runs it.
TrialRunner catalogue_runner(const KernelTemplate* kernel);

// The most ticks a kernel's trial should take: TRIAL_SECONDS_LIMIT at the
// counter's rate, once settle_clock has measured it.
extern double trial_tick_limit;

// One trial of `runner`, with the thread's readings before and after it. The
// runner's code must be in code_buffer.
TrialReading run_trial(const TrialRunner& runner, TrialKind kind, std::uint32_t passes);

// One trial of `passes` passes of the reference (TrialKind::reference), the
// sharing probe (TrialKind::probe) or the IMUL chain (TrialKind::chain), built
// into code_buffer first: the
// trials between a measured code's own, for a mode that builds its own.
TrialReading reference_trial_of(TrialKind kind, std::uint32_t passes);

// The references, the sharing probe and the IMUL chain as a trial source, for
// the checks a round waits on.
TrialSource reference_source();

// The check that decides whether a trial counts: the system's, unless the
// settling run found it unusable (check_usable), then none.
ProcessorLossCheck trial_check();
// Whether the system's check was set aside so.
bool trial_check_set_aside();

// How many trials ran in all, and how many of them did not count because the
// thread lost its processor.
struct TrialCounts {
    long run;
    long refused;
};
TrialCounts trial_counts();

// Whether every trial starts with the upper halves of the YMM and ZMM
// registers in their initial state (VZEROUPPER outside the timed span): set
// where AVX is enabled.
void set_upper_state_clearing(bool enabled);

// The reference's ticks per pass, from the settling run: what a reference
// trial as long as a measured one is chosen from.
extern double reference_ticks_per_pass;

// A cell measured in rounds: the code and what its first round chose.
struct RoundCell {
    TrialRunner runner;
    std::uint32_t kernel_passes;     // 0 until the first round chose them
    std::uint32_t reference_passes;  // a reference trial about as long as a kernel trial
};
RoundCell round_cell(const TrialRunner& runner);

// One round of the cell: its registers zeroed and its code built, its passes
// chosen on its first round, then the trials of run_round with every
// reference about as long as the kernel's trial. The kernel's trials continue
// from the XMM state the one before left, as in the report. The figure says
// how long the round took.
RoundFigure measure_round(RoundCell& cell, RoundTally& tally);

// What the settling run found besides the counter's rate.
struct SettlingOutcome {
    unsigned milliseconds;  // how long it ran
    bool still_climbing;    // the reference's speed still climbed at its end
    double move_cycles;     // a MOVAPS chain's cycles per move; 0 without SSE
    bool moves_eliminated;  // below MOVES_ELIMINATED_BELOW
};
// A register move chain at fewer cycles per move than this is renamed away.
constexpr double MOVES_ELIMINATED_BELOW = 0.5;

// Runs the reference and the sharing probe for `least` milliseconds, and on
// until the reference's speed stops climbing (within CLIMB_LIMIT over the last
// CLIMB_WINDOW_MILLISECONDS against the window before), `most` at most; notes
// the sharing probe in `baseline`, measures the counter's rate, sets
// trial_tick_limit and reference_ticks_per_pass, sets the system's check
// aside where it refused nearly every trial, and times a MOVAPS chain against
// the reference. Returns the rate in ticks per second.
double settle_clock(unsigned least, unsigned most, SharingBaseline& baseline,
                    SettlingOutcome* outcome);
