#include "cycles/calibration.h"

#include <cmath>
#include <cstdlib>

const char* status_name(CellStatus status) {
    switch (status) {
        case CellStatus::measured: return "measured";
        case CellStatus::unstable: return "unstable";
        case CellStatus::fault: return "fault";
        case CellStatus::not_available: return "not available";
        case CellStatus::gated: return "gated";
        case CellStatus::timed_out: return "timed out";
    }
    return "";
}

bool kept_processor(ProcessorLossCheck check, const TrialMark& before, const TrialMark& after) {
    switch (check) {
        case ProcessorLossCheck::none: return true;
        case ProcessorLossCheck::context_switches: return after.thread == before.thread;
        case ProcessorLossCheck::thread_cycles: {
            const double elapsed = static_cast<double>(after.ticks - before.ticks);
            const double charged = static_cast<double>(after.thread - before.thread);
            return elapsed - charged <= LOST_TICKS_LIMIT * elapsed;
        }
    }
    return true;
}

bool check_usable(ProcessorLossCheck check, long refused, long run) {
    if (check != ProcessorLossCheck::thread_cycles || run == 0) return true;
    return static_cast<double>(refused) <= UNUSABLE_CHECK_SHARE * static_cast<double>(run);
}

std::uint32_t choose_pass_count(std::int64_t probe_ticks, std::uint32_t probe_passes,
                                double limit_ticks, std::uint32_t max_passes) {
    if (max_passes < 1) max_passes = 1;
    if (probe_ticks <= 0 || probe_passes == 0) return max_passes;
    const double fitting =
        limit_ticks * static_cast<double>(probe_passes) / static_cast<double>(probe_ticks);
    if (fitting >= static_cast<double>(max_passes)) return max_passes;
    if (fitting < 1.0) return 1;
    return static_cast<std::uint32_t>(fitting);
}

double trial_figure(std::int64_t ticks, std::uint32_t passes, std::uint32_t units_per_pass) {
    return static_cast<double>(ticks) /
           (static_cast<double>(passes) * static_cast<double>(units_per_pass));
}

double relative_difference(double a, double b) {
    const double lower = a < b ? a : b;
    const double higher = a < b ? b : a;
    return (higher - lower) / lower;
}

void note_throughput(SharingBaseline& baseline, double cycles_per_add) {
    int at = baseline.count;
    if (at == BASELINE_FIGURES) {
        if (cycles_per_add >= baseline.lowest[BASELINE_FIGURES - 1]) return;
        --at;  // the highest kept one makes room
    } else {
        ++baseline.count;
    }
    for (; at > 0 && baseline.lowest[at - 1] > cycles_per_add; --at)
        baseline.lowest[at] = baseline.lowest[at - 1];
    baseline.lowest[at] = cycles_per_add;

    baseline.unshared = baseline.lowest[0];
    baseline.confirmed = false;
    for (int i = 0; i + 1 < baseline.count; ++i)
        if (relative_difference(baseline.lowest[i], baseline.lowest[i + 1]) <=
            BASELINE_AGREEMENT_LIMIT) {
            baseline.unshared = baseline.lowest[i];
            baseline.confirmed = true;
            break;
        }
}

const char* verdict_name(TrialVerdict verdict) {
    switch (verdict) {
        case TrialVerdict::reference: return "reference";
        case TrialVerdict::accepted: return "accepted";
        case TrialVerdict::clock_moved: return "clock moved";
        case TrialVerdict::neighbour_lost: return "neighbour lost";
        case TrialVerdict::lost_processor: return "lost processor";
        case TrialVerdict::faulted: return "fault";
        case TrialVerdict::pending: return "no reference after";
    }
    return "";
}

const char* trial_kind_name(TrialKind kind) {
    switch (kind) {
        case TrialKind::reference: return "reference";
        case TrialKind::probe: return "probe";
        case TrialKind::chain: return "chain";
        case TrialKind::kernel: return "kernel";
    }
    return "";
}

void start_round(RoundTally& tally, ProcessorLossCheck check) {
    tally.check = check;
    tally.faulted = false;
    tally.count = 0;
}

namespace {

double figure_of(const TrialReading& trial) {
    return trial_figure(trial.ticks, trial.passes, trial.units_per_pass);
}

// The measured trial at `at` between the references at `at - 1` and `at + 1`.
TrialVerdict neighbours_verdict(const RoundTally& tally, int at) {
    if (at < 1 || at + 1 >= tally.count) return TrialVerdict::neighbour_lost;
    const RoundTrial& before = tally.trials[at - 1];
    const RoundTrial& after = tally.trials[at + 1];
    if (before.verdict != TrialVerdict::reference || after.verdict != TrialVerdict::reference)
        return TrialVerdict::neighbour_lost;
    return relative_difference(figure_of(before.reading), figure_of(after.reading)) >
                   NEIGHBOUR_LIMIT
               ? TrialVerdict::clock_moved
               : TrialVerdict::accepted;
}

// The ticks per ADD around the measured trial at `at`: the mean of its two
// neighbours, which stands for the clock in the middle of a steady stretch.
double neighbour_mean(const RoundTally& tally, int at) {
    return (figure_of(tally.trials[at - 1].reading) + figure_of(tally.trials[at + 1].reading)) /
           2.0;
}

void sort_ascending(double* values, int* order, int count) {
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && values[j] < values[j - 1]; --j) {
            const double value = values[j];
            values[j] = values[j - 1];
            values[j - 1] = value;
            const int index = order[j];
            order[j] = order[j - 1];
            order[j - 1] = index;
        }
}

}  // namespace

void tally_round_trial(RoundTally& tally, const TrialReading& trial) {
    if (tally.count == ROUND_TRIAL_CAPACITY) return;
    RoundTrial& entry = tally.trials[tally.count++];
    entry.reading = trial;
    const bool kept = kept_processor(tally.check, trial.before, trial.after);
    if (trial.faulted) {
        entry.verdict = TrialVerdict::faulted;
        tally.faulted = true;
    } else if (!kept) {
        entry.verdict = TrialVerdict::lost_processor;
    } else {
        entry.verdict =
            trial.kind == TrialKind::reference ? TrialVerdict::reference : TrialVerdict::pending;
    }
    if (trial.kind == TrialKind::reference && tally.count >= 2 &&
        tally.trials[tally.count - 2].verdict == TrialVerdict::pending)
        tally.trials[tally.count - 2].verdict = neighbours_verdict(tally, tally.count - 2);
}

// The statistic: the median of the accepted trials' ratios. Timed against
// recorded timelines of a host whose clock moves within a millisecond, and
// against generated ramps, steps, spikes and window-to-window noise (the
// simulated clock of the tests), the median kept every figure within 1% of
// the truth or marked. The lowest ratio, the best kernel trial against its own
// neighbours, read 1% to 2% low on the recorded timelines and under noise,
// unmarked: an unseen speed-up inside one kernel trial is all it takes. The
// mean follows every spike that lies inside a kernel trial and not its
// neighbours. Slow moments push single ratios both ways (a slowed kernel
// trial up, slowed references down), and the median holds against a minority
// of either.
RoundFigure round_figure(const RoundTally& tally) {
    RoundFigure figure = {};
    figure.faulted = tally.faulted;
    double ratios[ROUND_TRIAL_CAPACITY];
    int order[ROUND_TRIAL_CAPACITY];
    double probes[ROUND_TRIAL_CAPACITY], chains[ROUND_TRIAL_CAPACITY];
    int probe_count = 0, chain_count = 0;
    for (int at = 0; at < tally.count; ++at) {
        const RoundTrial& trial = tally.trials[at];
        if (trial.verdict == TrialVerdict::lost_processor) ++figure.refused_trials;
        if (trial.verdict == TrialVerdict::clock_moved) ++figure.clock_moved;
        if (trial.reading.kind == TrialKind::kernel) {
            ++figure.kernel_trials;
            if (figure.readings.passes == 0) figure.readings.passes = trial.reading.passes;
        }
        if (trial.verdict != TrialVerdict::accepted) continue;
        const double ratio = figure_of(trial.reading) / neighbour_mean(tally, at);
        if (trial.reading.kind == TrialKind::probe) {
            probes[probe_count++] = ratio;
            continue;
        }
        if (trial.reading.kind == TrialKind::chain) {
            chains[chain_count++] = ratio;
            continue;
        }
        ratios[figure.accepted] = ratio;
        order[figure.accepted] = at;
        ++figure.accepted;
    }
    figure.probe_cycles = median_of(probes, probe_count);
    figure.chain_cycles = median_of(chains, chain_count);
    figure.readings.faulted = figure.faulted;
    figure.readings.kernel_trials = figure.kernel_trials;
    figure.readings.refused_trials = figure.refused_trials;
    if (figure.faulted || figure.accepted < ROUND_MIN_ACCEPTED) {
        figure.readings.cut = !figure.faulted;
        return figure;
    }
    sort_ascending(ratios, order, figure.accepted);
    // Of an even number, the lower middle one: a ratio that a trial really
    // read, whose readings the tab-separated output can show.
    const int middle = (figure.accepted - 1) / 2;
    const int at = order[middle];
    figure.has_figure = true;
    figure.cycles = ratios[middle];
    // The standard error of a median is about 1.25 standard deviations over
    // the root of the count, and a standard deviation about the middle half's
    // width over 1.35.
    figure.uncertainty = 0.93 * (ratios[(3 * figure.accepted) / 4] - ratios[figure.accepted / 4]) /
                         (ratios[middle] * std::sqrt(static_cast<double>(figure.accepted)));
    FigureReadings& readings = figure.readings;
    readings.kernel = static_cast<float>(figure_of(tally.trials[at].reading));
    readings.reference_before = static_cast<float>(figure_of(tally.trials[at - 1].reading));
    readings.reference_after = static_cast<float>(figure_of(tally.trials[at + 1].reading));
    readings.reference = static_cast<float>(neighbour_mean(tally, at));
    readings.probe = static_cast<float>(figure.probe_cycles * neighbour_mean(tally, at));
    return figure;
}

std::uint32_t matching_reference_passes(double trial_ticks, double reference_ticks_per_pass) {
    if (reference_ticks_per_pass <= 0.0) return 1;
    const double passes = trial_ticks / reference_ticks_per_pass + 0.5;
    if (passes < 1.0) return 1;
    if (passes > 4e9) return 4000000000u;
    return static_cast<std::uint32_t>(passes);
}

namespace {

// The passes of a check trial beside references of `reference_passes`: each
// lasts about as long as one of them.
std::uint32_t check_passes(TrialKind kind, std::uint32_t reference_passes) {
    if (kind == TrialKind::probe) return reference_passes * PROBE_PASS_FACTOR;
    return reference_passes > CHAIN_PASS_DIVISOR ? reference_passes / CHAIN_PASS_DIVISOR : 1;
}

// The `index`th check of a series: the probe and the IMUL chain by turns,
// the probe first.
TrialKind check_kind(int index) { return index % 2 == 0 ? TrialKind::probe : TrialKind::chain; }

}  // namespace

void run_check_group(const TrialSource& source, std::uint32_t reference_passes, int checks,
                     RoundTally& tally) {
    tally_round_trial(tally, source.run(source.context, TrialKind::reference, reference_passes));
    for (int i = 0; i < checks; ++i) {
        const TrialKind kind = check_kind(i);
        tally_round_trial(tally,
                          source.run(source.context, kind, check_passes(kind, reference_passes)));
        tally_round_trial(tally,
                          source.run(source.context, TrialKind::reference, reference_passes));
    }
}

void run_round(const TrialSource& source, const RoundPlan& plan, RoundTally& tally) {
    auto reference = [&] {
        tally_round_trial(tally,
                          source.run(source.context, TrialKind::reference, plan.reference_passes));
    };
    auto measured = [&](TrialKind kind, std::uint32_t passes) {
        tally_round_trial(tally, source.run(source.context, kind, passes));
        if (!tally.faulted) reference();
    };
    reference();
    // The checks spread over the round, the probe and the IMUL chain by turns:
    // one before every PROBE_EVERY kernel trials, and one after the last.
    constexpr int PROBE_EVERY =
        (ROUND_KERNEL_TRIALS + ROUND_PROBE_TRIALS - 2) / (ROUND_PROBE_TRIALS - 1);
    int checks = 0;
    auto check = [&] {
        const TrialKind kind = check_kind(checks++);
        measured(kind, check_passes(kind, plan.reference_passes));
    };
    for (int trial = 0; trial < ROUND_KERNEL_TRIALS && !tally.faulted; ++trial) {
        if (trial % PROBE_EVERY == 0) check();
        if (!tally.faulted) measured(TrialKind::kernel, plan.kernel_passes);
    }
    if (!tally.faulted) check();
}

bool shared_against(const SharingBaseline& baseline, double cycles) {
    if (cycles < baseline.unshared && !baseline.confirmed) return false;
    return relative_difference(cycles, baseline.unshared) > SHARING_LIMIT;
}

bool core_shared_at(SharingBaseline& baseline, double cycles) {
    note_throughput(baseline, cycles);
    return shared_against(baseline, cycles);
}

void start_cell(CellRounds& cell) { cell = CellRounds{}; }

namespace {

CalibratedCell outcome_of(CellStatus status, const CellRounds& cell, const RoundFigure& figure,
                          double cycles) {
    CalibratedCell outcome = cell.outcome;
    outcome.status = status;
    outcome.rounds = cell.rounds;
    outcome.readings = figure.readings;
    outcome.cycles = cycles;
    return outcome;
}

}  // namespace

unsigned cell_seconds_limit(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9') return CELL_SECONDS_LIMIT;
    char* end = nullptr;
    const unsigned long seconds = std::strtoul(text, &end, 10);
    if (*end != '\0' || seconds == 0 || seconds > CELL_SECONDS_LIMIT) return CELL_SECONDS_LIMIT;
    return static_cast<unsigned>(seconds);
}

namespace {

void take_round(CellRounds& cell, const RoundFigure& figure, SharingBaseline& baseline) {
    ++cell.rounds;
    CalibratedCell& tallies = cell.outcome;
    tallies.refused_trials += figure.refused_trials;
    if (figure.faulted) {
        cell.outcome = outcome_of(CellStatus::fault, cell, figure, 0.0);
        cell.settled = true;
        return;
    }
    if (figure.has_figure && (!cell.has_fallback || figure.accepted > cell.fallback.accepted)) {
        cell.fallback = figure;
        cell.has_fallback = true;
    }
    if (!figure.has_figure || figure.probe_cycles == 0.0 ||
        (baseline.chain > 0.0 && figure.chain_cycles == 0.0)) {
        // Without an accepted trial of each check the round cannot tell a
        // shared core from its own.
        ++tallies.cut_rounds;
    } else if (chain_off(baseline, figure.chain_cycles) ||
               core_shared_at(baseline, figure.probe_cycles)) {
        // The chain first: a round whose ADD chain alone ran slow reads its
        // probe low, and its figure stays out of the baseline.
        ++tallies.shared_rounds;
    } else {
        for (int i = 0; i < cell.steady_count; ++i) {
            const RoundFigure& earlier = cell.steady[i];
            // The mean of two figures is as unsure as the root of their
            // squared uncertainties, halved.
            const double unsure = std::sqrt(figure.uncertainty * figure.uncertainty +
                                            earlier.uncertainty * earlier.uncertainty) /
                                  2.0;
            if (relative_difference(figure.cycles, earlier.cycles) <= ROUND_AGREEMENT_LIMIT &&
                unsure <= UNCERTAINTY_LIMIT && cell.rounds >= MIN_ROUNDS) {
                const RoundFigure& lower = figure.cycles < earlier.cycles ? figure : earlier;
                cell.outcome = outcome_of(CellStatus::measured, cell, lower,
                                          (figure.cycles + earlier.cycles) / 2.0);
                cell.steady[cell.steady_count++] = figure;
                cell.settled = true;
                return;
            }
        }
        cell.steady[cell.steady_count++] = figure;
    }
    if (cell.rounds >= MAX_CELL_ROUNDS) {
        cell.outcome = cell_outcome(cell);
        cell.settled = true;
    }
}

}  // namespace

void note_round(CellRounds& cell, const RoundFigure& figure, SharingBaseline& baseline) {
    if (cell.settled) return;
    take_round(cell, figure, baseline);
    cell.spent_nanoseconds += figure.nanoseconds;
    if (cell.limit_nanoseconds == 0 || cell.spent_nanoseconds <= cell.limit_nanoseconds) return;
    if (cell.settled && cell.outcome.status == CellStatus::fault) return;
    // The round that went over the limit was stopped or starved: even a
    // figure that agrees with an earlier one does not stand.
    cell.outcome = outcome_of(CellStatus::timed_out, cell, RoundFigure{}, 0.0);
    cell.settled = true;
}

CalibratedCell cell_outcome(const CellRounds& cell) {
    if (cell.settled) return cell.outcome;
    if (cell.steady_count > 0) {
        // No two steady rounds agree: the median of them stands, marked; of an
        // even number, the lower middle one.
        RoundFigure sorted[MAX_CELL_ROUNDS];
        for (int i = 0; i < cell.steady_count; ++i) {
            sorted[i] = cell.steady[i];
            for (int j = i; j > 0 && sorted[j].cycles < sorted[j - 1].cycles; --j) {
                const RoundFigure lower = sorted[j];
                sorted[j] = sorted[j - 1];
                sorted[j - 1] = lower;
            }
        }
        const RoundFigure& middle = sorted[(cell.steady_count - 1) / 2];
        return outcome_of(CellStatus::unstable, cell, middle, middle.cycles);
    }
    if (cell.has_fallback)
        return outcome_of(CellStatus::unstable, cell, cell.fallback, cell.fallback.cycles);
    return outcome_of(CellStatus::unstable, cell, RoundFigure{}, 0.0);
}

bool reopen_if_shared(CellRounds& cell, const SharingBaseline& baseline) {
    if (!cell.settled || cell.outcome.status != CellStatus::measured) return false;
    int kept = 0;
    for (int i = 0; i < cell.steady_count; ++i) {
        const double cycles = cell.steady[i].probe_cycles;
        if (cycles > 0.0 && shared_against(baseline, cycles)) continue;
        cell.steady[kept++] = cell.steady[i];
    }
    if (kept == cell.steady_count) return false;
    cell.outcome.shared_rounds += cell.steady_count - kept;
    cell.steady_count = kept;
    cell.settled = false;
    if (cell.rounds < MAX_CELL_ROUNDS) return true;
    cell.outcome = cell_outcome(cell);
    cell.settled = true;
    return false;
}

bool core_alone(const RoundTally& checks, const SharingBaseline& baseline) {
    const RoundFigure figure = round_figure(checks);
    if (figure.probe_cycles == 0.0 ||
        (baseline.unshared > 0.0 && shared_against(baseline, figure.probe_cycles)))
        return false;
    if (baseline.chain == 0.0) return true;
    return figure.chain_cycles != 0.0 && !chain_off(baseline, figure.chain_cycles);
}

bool wait_for_own_core(SharingWait& wait, const SharingBaseline& baseline) {
    static RoundTally tally;
    bool waited = false;
    int alone_in_a_row = 0;
    while (wait.waited_ticks < wait.budget_ticks) {
        start_round(tally, wait.check);
        run_check_group(wait.checks, wait.reference_passes, 2, tally);
        ++wait.checks_run;
        if (wait.trace) wait.trace(wait.checks_run, tally);
        const bool alone = core_alone(tally, baseline);
        alone_in_a_row = alone ? alone_in_a_row + 1 : 0;
        waited = waited || !alone;
        if (waited)
            wait.waited_ticks +=
                static_cast<double>(tally.trials[tally.count - 1].reading.after.ticks -
                                    tally.trials[0].reading.before.ticks);
        if (alone_in_a_row == ALONE_CHECKS) {
            if (waited) ++wait.waits;
            return true;
        }
    }
    if (waited) ++wait.waits;
    return false;
}

void calibrate_in_rounds(int count, RoundFigure (*round)(void* context, int cell), void* context,
                         SharingBaseline& baseline, CellRounds* cells,
                         std::uint64_t limit_nanoseconds, SharingWait* wait) {
    for (int i = 0; i < count; ++i) {
        start_cell(cells[i]);
        cells[i].limit_nanoseconds = limit_nanoseconds;
    }
    for (bool pending = true; pending;) {
        pending = false;
        for (int i = 0; i < count; ++i) {
            if (cells[i].settled) continue;
            if (wait) wait_for_own_core(*wait, baseline);
            note_round(cells[i], round(context, i), baseline);
            pending = pending || !cells[i].settled;
        }
        // The baseline only falls as the pass goes on: rounds that counted
        // against an early one may have shared the core after all.
        if (!pending)
            for (int i = 0; i < count; ++i)
                pending = reopen_if_shared(cells[i], baseline) || pending;
    }
}

bool still_climbing(double earlier_ticks_per_add, double later_ticks_per_add) {
    return earlier_ticks_per_add > later_ticks_per_add * (1.0 + CLIMB_LIMIT);
}

double median_of(double* values, int count) {
    if (count == 0) return 0.0;
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && values[j] < values[j - 1]; --j) {
            const double value = values[j];
            values[j] = values[j - 1];
            values[j - 1] = value;
        }
    return values[(count - 1) / 2];
}

double median_reference(const RoundTally& tally) {
    double figures[ROUND_TRIAL_CAPACITY];
    int count = 0;
    for (int at = 0; at < tally.count; ++at)
        if (tally.trials[at].verdict == TrialVerdict::reference)
            figures[count++] = figure_of(tally.trials[at].reading);
    return median_of(figures, count);
}

double note_settling_group(const RoundTally& group, SharingBaseline& baseline) {
    const RoundFigure figure = round_figure(group);
    if (figure.chain_cycles > 0.0 && baseline.chain_count < SETTLING_CHAIN_FIGURES) {
        baseline.settling_probes[baseline.chain_count] = figure.probe_cycles;
        baseline.chain_figures[baseline.chain_count++] = figure.chain_cycles;
    } else if (figure.probe_cycles > 0.0 && figure.chain_cycles == 0.0) {
        // Without a chain figure the group cannot be told from one whose ADD
        // chain ran slow; its probe is only a figure among the rest.
        note_throughput(baseline, figure.probe_cycles);
    }
    return median_reference(group);
}

void finish_settling(SharingBaseline& baseline) {
    double figures[SETTLING_CHAIN_FIGURES] = {};
    for (int i = 0; i < baseline.chain_count; ++i) figures[i] = baseline.chain_figures[i];
    const double median = median_of(figures, baseline.chain_count);
    // A dependent IMUL takes a whole number of cycles, and so a whole number
    // of one-cycle ADDs, on every x86 core: a median near one is that number,
    // read a little off where another thread slowed the ADD chain for all of
    // the settling run, which would otherwise pass for the core's own.
    const double whole = std::floor(median + 0.5);
    baseline.chain =
        whole >= 1.0 && relative_difference(median, whole) <= CHAIN_WHOLE_LIMIT ? whole : median;
    bool any_agrees = false;
    for (int i = 0; i < baseline.chain_count; ++i)
        any_agrees = any_agrees || (baseline.settling_probes[i] > 0.0 &&
                                    !chain_off(baseline, baseline.chain_figures[i]));
    for (int i = 0; i < baseline.chain_count; ++i)
        if (baseline.settling_probes[i] > 0.0 &&
            (!any_agrees || !chain_off(baseline, baseline.chain_figures[i])))
            note_throughput(baseline, baseline.settling_probes[i]);
}

bool chain_off(const SharingBaseline& baseline, double cycles_per_imul) {
    if (baseline.chain <= 0.0 || cycles_per_imul <= 0.0) return false;
    return relative_difference(cycles_per_imul, baseline.chain) > CHAIN_LIMIT;
}
