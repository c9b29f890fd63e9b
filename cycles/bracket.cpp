#include "cycles/bracket.h"

#include "core/processor.h"
#include "cycles/trace.h"
#include "platform/platform.h"

// About 0.1 ms at 2.5 GHz, until the counter's rate is measured.
double trial_tick_limit = 2.5e5;

// 200 one-cycle ADDs a pass at about 0.85 ticks a cycle, until the settling
// run measured it.
double reference_ticks_per_pass = 170.0;

extern "C" void clear_upper_vector_state();

// The catalogue's MOVAPS chain (XMM SPFP Latency, Reg<-Reg): the probe of
// whether register moves are renamed away.
extern "C" const KernelTemplate spfp_lat_reg_movaps;

namespace {

bool clear_upper_state = false;

TrialCounts counts;

bool check_set_aside = false;

// The passes of the catalogue trial under way: the guarded body takes no
// argument.
std::uint32_t catalogue_passes;

void catalogue_trial_body() {
    loop_counter = catalogue_passes;
    run_timed_sequence();
}

void prepare_catalogue(void* kernel) {
    select_kernel(*static_cast<const KernelTemplate*>(kernel));
    prepare_kernel();
}

void rebuild_catalogue(void* kernel) {
    select_kernel(*static_cast<const KernelTemplate*>(kernel));
    build_kernel(KERNEL_COPIES);
}

bool run_catalogue(void*, std::uint32_t passes, std::int64_t* ticks) {
    catalogue_passes = passes;
    if (!platform_run_guarded(catalogue_trial_body)) return false;
    *ticks = static_cast<std::int64_t>(tsc_end - tsc_start);
    return true;
}

const TrialRunner reference_runner = catalogue_runner(&int_lat_reg_add);
const TrialRunner probe_runner = catalogue_runner(&branch_cmp_je);
const TrialRunner chain_runner = catalogue_runner(&int_lat_reg_imul);

// The thread's reading outside, the counter inside, on both sides, so that
// under the thread-cycles check the ticks charged to the thread cover the
// elapsed ones whenever it kept its processor.
TrialMark mark_before() {
    TrialMark mark;
    mark.thread = platform_thread_run_reading();
    mark.ticks = read_time_stamp_counter();
    return mark;
}

TrialMark mark_after() {
    TrialMark mark;
    mark.ticks = read_time_stamp_counter();
    mark.thread = platform_thread_run_reading();
    return mark;
}

struct ClockReading {
    std::uint64_t ticks;
    std::uint64_t nanoseconds;
};

// The counter read on both sides of the clock read stands for the moment in
// between.
ClockReading read_clocks() {
    const std::uint64_t before = read_time_stamp_counter();
    const std::uint64_t nanoseconds = platform_monotonic_nanoseconds();
    const std::uint64_t after = read_time_stamp_counter();
    return ClockReading{before + (after - before) / 2, nanoseconds};
}

bool counted(const TrialReading& trial) {
    return !trial.faulted && kept_processor(trial_check(), trial.before, trial.after);
}

}  // namespace

TrialRunner catalogue_runner(const KernelTemplate* kernel) {
    TrialRunner runner;
    runner.context = const_cast<KernelTemplate*>(kernel);
    runner.prepare = prepare_catalogue;
    runner.rebuild = rebuild_catalogue;
    runner.run = run_catalogue;
    runner.units_per_pass = KERNEL_COPIES * OPS_PER_COPY;
    runner.max_passes = LOOP_COUNT;
    return runner;
}

TrialReading run_trial(const TrialRunner& runner, TrialKind kind, std::uint32_t passes) {
    TrialReading trial = {};
    trial.kind = kind;
    trial.passes = passes;
    trial.units_per_pass = runner.units_per_pass;
    if (clear_upper_state) clear_upper_vector_state();
    trial.before = mark_before();
    trial.faulted = !runner.run(runner.context, passes, &trial.ticks);
    trial.after = mark_after();
    ++counts.run;
    if (!trial.faulted && !counted(trial)) ++counts.refused;
    return trial;
}

namespace {

// The fastest probe's ticks for `probe_passes` passes, or -1 after a fault.
std::int64_t probe_ticks(const TrialRunner& runner, std::uint32_t probe_passes) {
    std::int64_t fastest = -1, fastest_counted = -1;
    for (int probe = 0; probe < PROBE_TRIALS; ++probe) {
        const TrialReading trial = run_trial(runner, TrialKind::kernel, probe_passes);
        if (trial.faulted) return -1;
        if (fastest < 0 || trial.ticks < fastest) fastest = trial.ticks;
        if (counted(trial) && (fastest_counted < 0 || trial.ticks < fastest_counted))
            fastest_counted = trial.ticks;
    }
    // A probe during which the thread lost its processor overstates the cost
    // of a pass; only where every probe did is it all there is.
    return fastest_counted >= 0 ? fastest_counted : fastest;
}

}  // namespace

ProcessorLossCheck trial_check() {
    return check_set_aside ? ProcessorLossCheck::none : platform_processor_loss_check();
}

bool trial_check_set_aside() { return check_set_aside; }

TrialCounts trial_counts() { return counts; }

void set_upper_state_clearing(bool enabled) { clear_upper_state = enabled; }

RoundCell round_cell(const TrialRunner& runner) { return RoundCell{runner, 0, 0}; }

TrialReading reference_trial_of(TrialKind kind, std::uint32_t passes) {
    const TrialRunner& reference = kind == TrialKind::probe   ? probe_runner
                                   : kind == TrialKind::chain ? chain_runner
                                                              : reference_runner;
    reference.rebuild(reference.context);
    return run_trial(reference, kind, passes);
}

TrialSource reference_source() {
    return TrialSource{nullptr, [](void*, TrialKind kind, std::uint32_t passes) {
                           return reference_trial_of(kind, passes);
                       }};
}

namespace {

TrialReading round_trial(void* context, TrialKind kind, std::uint32_t passes) {
    const TrialRunner& runner = *static_cast<const TrialRunner*>(context);
    if (kind != TrialKind::kernel) return reference_trial_of(kind, passes);
    runner.rebuild(runner.context);
    return run_trial(runner, kind, passes);
}

}  // namespace

namespace {

RoundFigure round_of_cell(RoundCell& cell, RoundTally& tally) {
    // Set before the registers are zeroed: from the MMX zeroing to the first
    // trial's EMMS no x87 instruction may run.
    start_round(tally, trial_check());
    tally.fastest_rate = true;
    if (cell.kernel_passes == 0) {
        const std::uint32_t probe_passes =
            cell.runner.max_passes < PROBE_PASSES ? cell.runner.max_passes : PROBE_PASSES;
        cell.runner.prepare(cell.runner.context);
        const std::int64_t fastest = probe_ticks(cell.runner, probe_passes);
        if (fastest < 0) {
            TrialReading fault = {};
            fault.kind = TrialKind::kernel;
            fault.faulted = true;
            tally_round_trial(tally, fault);
            return round_figure(tally);
        }
        cell.kernel_passes =
            choose_pass_count(fastest, probe_passes, trial_tick_limit, cell.runner.max_passes);
        const double trial_ticks = static_cast<double>(fastest) * cell.kernel_passes / probe_passes;
        cell.reference_passes = matching_reference_passes(trial_ticks, reference_ticks_per_pass);
    }
    cell.runner.prepare(cell.runner.context);
    const TrialSource source = {&cell.runner, round_trial};
    run_round(source, RoundPlan{cell.kernel_passes, cell.reference_passes}, tally);
    return round_figure(tally);
}

}  // namespace

RoundFigure measure_round(RoundCell& cell, RoundTally& tally) {
    const std::uint64_t started = platform_monotonic_nanoseconds();
    RoundFigure figure = round_of_cell(cell, tally);
    figure.nanoseconds = platform_monotonic_nanoseconds() - started;
    return figure;
}

double settle_clock(unsigned least, unsigned most, SharingBaseline& baseline,
                    SettlingOutcome* outcome) {
    // Groups of sharing-probe trials, each between two references; a group's
    // clock is the median of its references.
    constexpr int MOST_GROUPS = 4096;
    static double group_ticks_per_add[MOST_GROUPS];
    static std::uint64_t group_end[MOST_GROUPS];
    int groups = 0;
    const ClockReading start = read_clocks();
    const TrialCounts counts_before = counts;
    const std::uint64_t least_span = static_cast<std::uint64_t>(least) * 1000000u;
    const std::uint64_t most_span = static_cast<std::uint64_t>(most) * 1000000u;
    const std::uint64_t window = static_cast<std::uint64_t>(CLIMB_WINDOW_MILLISECONDS) * 1000000u;
    ClockReading end;
    bool climbing = true;
    double best_reference_pass = 0.0;
    static RoundTally group;
    int group_number = 0;
    do {
        start_round(group, trial_check());
        run_check_group(reference_source(), REFERENCE_PASSES, SETTLE_GROUP_PROBES, group);
        const double median = note_settling_group(group, baseline);
        trace_round("settling", "", "", ++group_number, group);
        end = read_clocks();
        if (median > 0.0 && groups < MOST_GROUPS) {
            group_ticks_per_add[groups] = median;
            group_end[groups] = end.nanoseconds - start.nanoseconds;
            ++groups;
            const double pass = median * (KERNEL_COPIES * OPS_PER_COPY);
            if (best_reference_pass == 0.0 || pass < best_reference_pass)
                best_reference_pass = pass;
        }
        const std::uint64_t elapsed = end.nanoseconds - start.nanoseconds;
        if (elapsed >= least_span && elapsed >= 2 * window && groups > 0) {
            // The median of the last window's groups against the one before.
            double last[MOST_GROUPS], before[MOST_GROUPS];
            int last_count = 0, before_count = 0;
            for (int g = groups - 1; g >= 0; --g) {
                const std::uint64_t age = elapsed - group_end[g];
                if (age < window)
                    last[last_count++] = group_ticks_per_add[g];
                else if (age < 2 * window)
                    before[before_count++] = group_ticks_per_add[g];
                else
                    break;
            }
            climbing = last_count > 0 && before_count > 0 &&
                       still_climbing(median_of(before, before_count), median_of(last, last_count));
            if (!climbing) break;
        }
    } while (end.nanoseconds - start.nanoseconds < most_span);
    finish_settling(baseline);
    const double rate = static_cast<double>(end.ticks - start.ticks) * 1e9 /
                        static_cast<double>(end.nanoseconds - start.nanoseconds);
    trial_tick_limit = TRIAL_SECONDS_LIMIT * rate;
    if (best_reference_pass > 0.0) reference_ticks_per_pass = best_reference_pass;
    if (!check_usable(trial_check(), counts.refused - counts_before.refused,
                      counts.run - counts_before.run))
        check_set_aside = true;

    SettlingOutcome settled = {};
    settled.milliseconds =
        static_cast<unsigned>((end.nanoseconds - start.nanoseconds + 500000u) / 1000000u);
    settled.still_climbing = climbing;
    if (has_sse) {
        // A short round of the catalogue's MOVAPS chain: whether register moves
        // are renamed away on this run changes every move cell.
        RoundCell moves = round_cell(catalogue_runner(&spfp_lat_reg_movaps));
        const RoundFigure figure = measure_round(moves, group);
        trace_round("settling", "moves", "MOVAPS", 1, group);
        if (figure.has_figure) {
            settled.move_cycles = figure.cycles;
            settled.moves_eliminated = figure.cycles < MOVES_ELIMINATED_BELOW;
        }
    }
    if (outcome) *outcome = settled;
    return rate;
}
