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

const char* doubt_name(Doubt doubt) {
    switch (doubt) {
        case Doubt::none: return "";
        case Doubt::disagree: return "rounds disagree";
        case Doubt::anchor_off: return "anchor off";
        case Doubt::no_round: return "no round counted";
        case Doubt::timed_out: return "timed out";
        case Doubt::copies_hidden: return "copies hidden in the pass";
    }
    return "";
}

const char* round_verdict_name(RoundVerdict verdict) {
    switch (verdict) {
        case RoundVerdict::none: return "";
        case RoundVerdict::counted: return "counted";
        case RoundVerdict::probe_off: return "probe off";
        case RoundVerdict::chain_off: return "chain off";
        case RoundVerdict::no_figure: return "no figure";
        case RoundVerdict::no_check: return "no check";
        case RoundVerdict::faulted: return "fault";
    }
    return "";
}

namespace {

// The best figure anew from the lowest ones: the lower of the lowest pair that
// agree, else the lowest; never further below the typical figure than
// BASELINE_SPREAD.
void find_best(SharingBaseline& baseline) {
    baseline.unshared = baseline.lowest[0];
    baseline.confirmed = false;
    for (int i = 0; i + 1 < baseline.count; ++i)
        if (relative_difference(baseline.lowest[i], baseline.lowest[i + 1]) <=
            BASELINE_AGREEMENT_LIMIT) {
            baseline.unshared = baseline.lowest[i];
            baseline.confirmed = true;
            break;
        }
    const double floor = baseline.typical * (1.0 - BASELINE_SPREAD);
    if (baseline.count > 0 && baseline.unshared < floor) {
        baseline.unshared = floor;
        baseline.confirmed = true;
    }
}

// A round's probe figure, its chain agreeing, against the typical figure: a
// run of BASELINE_CORRECTION_RUN rounds that agree with each other well below
// it corrects it.
void note_low_run(SharingBaseline& baseline, double cycles) {
    if (baseline.typical <= 0.0 || cycles >= baseline.typical * (1.0 - SHARING_LIMIT)) {
        baseline.low_run = 0;
        return;
    }
    baseline.low_figures[baseline.low_run++] = cycles;
    if (baseline.low_run < BASELINE_CORRECTION_RUN) return;
    double figures[BASELINE_CORRECTION_RUN];
    for (int i = 0; i < BASELINE_CORRECTION_RUN; ++i) figures[i] = baseline.low_figures[i];
    const double median = median_of(figures, BASELINE_CORRECTION_RUN);
    baseline.low_run = 0;
    if (relative_difference(figures[0], figures[BASELINE_CORRECTION_RUN - 1]) >
        BASELINE_AGREEMENT_LIMIT) {
        // Not one figure: keep the latest as the start of a new run.
        baseline.low_figures[baseline.low_run++] = cycles;
        return;
    }
    baseline.typical = median;
    find_best(baseline);
}

// How many of the `count` ascending ratios make the figure: all of them, or
// the fastest ones where they form a rate of their own.
int fastest_rate(const double* ratios, int count) {
    for (int size = RATE_MIN_TRIALS; size < count; ++size) {
        if (ratios[size - 1] > ratios[0] * (1.0 + RATE_WIDTH)) return count;
        if (ratios[size] > ratios[size - 1] * (1.0 + RATE_GAP)) return size;
    }
    return count;
}

}  // namespace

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
    find_best(baseline);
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
    tally.fastest_rate = false;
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
    const int counted =
        tally.fastest_rate ? fastest_rate(ratios, figure.accepted) : figure.accepted;
    figure.slower_trials = figure.accepted - counted;
    // Of an even number, the lower middle one: a ratio that a trial really
    // read, whose readings the tab-separated output can show.
    const int middle = (counted - 1) / 2;
    const int at = order[middle];
    figure.has_figure = true;
    figure.cycles = ratios[middle];
    figure.faster_trial = tally.fastest_rate && ratios[0] * (1.0 + RATE_GAP) < figure.cycles;
    // The standard error of a median is about 1.25 standard deviations over
    // the root of the count, and a standard deviation about the middle half's
    // width over 1.35.
    figure.uncertainty = 0.93 * (ratios[(3 * counted) / 4] - ratios[counted / 4]) /
                         (ratios[middle] * std::sqrt(static_cast<double>(counted)));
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
    note_low_run(baseline, cycles);
    note_throughput(baseline, cycles);
    return shared_against(baseline, cycles);
}

void start_cell(CellRounds& cell) { cell = CellRounds{}; }

namespace {

CalibratedCell outcome_of(CellStatus status, const CellRounds& cell, const RoundFigure& figure,
                          double cycles, Doubt doubt = Doubt::none) {
    CalibratedCell outcome = cell.outcome;
    outcome.status = status;
    outcome.doubt = doubt;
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

// Whether steady rounds vouch for the figure `cycles` of a set of rounds
// (`set`, bits by index into the cell's figures): two
// steady rounds in it, or one outside it within ROUND_AGREEMENT_LIMIT. One
// steady round does not vouch for itself: two rounds at 1.0153 whose other
// thread slowed an ADC chain by 1.5%, one of them with its chain trials 3.16
// and 3.00 and so steady, against four at 0.9997 to 1.0001.
bool vouched(const CellRounds& cell, unsigned set, double cycles) {
    int inside = 0;
    for (int i = 0; i < cell.figure_count; ++i) {
        if (!cell.steady[i]) continue;
        if (set & (1u << i))
            ++inside;
        else if (relative_difference(cell.figures[i].cycles, cycles) <= ROUND_AGREEMENT_LIMIT)
            return true;
    }
    return inside >= 2;
}

// Whether a steady round outside the set lies further than
// ROUND_AGREEMENT_LIMIT below the set's `cycles`: the kernel ran that much
// faster in a round whose anchor agreed, and another thread or a slower
// schedule only ever slows it. Some kernels run at one of two speeds from
// round to round (a PSHUFB stream at 0.5002 and 0.5417, eight CMOVs a copy at
// 0.18 and 0.257, each round steady in itself): two rounds of the slower one
// agree, and only the faster one is the core's rate. A round above the set is
// a round that ran slow.
bool contradicted(const CellRounds& cell, unsigned set, double cycles) {
    for (int i = 0; i < cell.figure_count; ++i)
        if (cell.steady[i] && !(set & (1u << i)) && cell.figures[i].cycles < cycles &&
            relative_difference(cell.figures[i].cycles, cycles) > ROUND_AGREEMENT_LIMIT)
            return true;
    return false;
}

// Settles the cell on the largest set of its rounds, two at least, that agree:
// their figures within ROUND_AGREEMENT_LIMIT of each other, their mean known
// to UNCERTAINTY_LIMIT (the root of their squared uncertainties over their
// count), steady rounds that vouch for it and none that contradicts it; of
// sets as large, the surest. Four rounds at 0.9994 to 1.0002, each unsure by
// 0.4% to 1%, agree on a figure that no two of them alone pin to 0.3%. Rounds
// whose medians lie close together but whose trials spread wide do not settle
// it by their closeness alone: a kernel whose trials run at one of two speeds
// gives rounds whose medians sit on either, each unsure by 2%, and three of
// them on one speed are as likely as not the slower one.
bool settle_on_agreement(CellRounds& cell) {
    const RoundFigure* rounds = cell.figures;
    const int count = cell.figure_count;
    bool faster_trial = false;
    for (int i = 0; i < count; ++i) faster_trial = faster_trial || rounds[i].faster_trial;
    if (cell.rounds < MIN_ROUNDS + (faster_trial ? 1 : 0)) return false;
    unsigned best = 0;
    int best_size = 0;
    double best_unsure = 0.0, best_mean = 0.0;
    for (unsigned set = 1; set < (1u << count); ++set) {
        int size = 0;
        double low = 0.0, high = 0.0, sum = 0.0, squares = 0.0;
        for (int i = 0; i < count; ++i) {
            if (!(set & (1u << i))) continue;
            const double cycles = rounds[i].cycles;
            low = size == 0 || cycles < low ? cycles : low;
            high = size == 0 || cycles > high ? cycles : high;
            sum += cycles;
            squares += rounds[i].uncertainty * rounds[i].uncertainty;
            ++size;
        }
        if (size < 2 || size < best_size) continue;
        const double unsure = std::sqrt(squares) / size;
        const double mean = sum / size;
        if (relative_difference(low, high) > ROUND_AGREEMENT_LIMIT || unsure > UNCERTAINTY_LIMIT ||
            !vouched(cell, set, mean) || contradicted(cell, set, mean))
            continue;
        if (size == best_size && unsure >= best_unsure) continue;
        best = set;
        best_size = size;
        best_unsure = unsure;
        best_mean = mean;
    }
    if (best_size == 0) return false;
    const RoundFigure* lowest = nullptr;
    for (int i = 0; i < count; ++i)
        if ((best & (1u << i)) && (!lowest || rounds[i].cycles < lowest->cycles))
            lowest = &rounds[i];
    cell.outcome = outcome_of(CellStatus::measured, cell, *lowest, best_mean);
    cell.settled = true;
    return true;
}

void take_round(CellRounds& cell, const RoundFigure& figure, SharingBaseline& baseline) {
    ++cell.rounds;
    CalibratedCell& tallies = cell.outcome;
    tallies.refused_trials += figure.refused_trials;
    if (figure.faulted) {
        cell.last = RoundVerdict::faulted;
        cell.outcome = outcome_of(CellStatus::fault, cell, figure, 0.0);
        cell.settled = true;
        return;
    }
    if (!figure.has_figure) {
        cell.last = RoundVerdict::no_figure;
        ++tallies.cut_rounds;
    } else {
        // The IMUL chain is the anchor of known cost: a whole number of
        // cycles, a few instructions in flight on the multiplier. Off it, the
        // ADD chain ran at another speed than the kernel's units, or another
        // thread's work reached the kernel's (an ADC chain 1.5% slow beside
        // chain trials at 3.16); without an accepted trial of it the round
        // cannot tell. Its figure is suspect, for steady rounds to vouch for.
        const bool unchecked = baseline.chain > 0.0 && figure.chain_cycles == 0.0;
        const bool steady = !unchecked && !chain_off(baseline, figure.chain_cycles);
        if (unchecked) {
            cell.last = RoundVerdict::no_check;
            ++tallies.cut_rounds;
        } else if (!steady) {
            cell.last = RoundVerdict::chain_off;
            ++tallies.shared_rounds;
        } else {
            // The sharing probe says when another thread shares the core,
            // which is when to wait before the cell's next round; by itself
            // it does not say that a figure is off. In recorded runs of a Zen
            // 3 host whose other hardware threads ran another guest's work,
            // 246 rounds whose probe read the core shared, their chain
            // agreeing and their figure known to 0.3%, lay within 0.42% of
            // their cell's other rounds, every one; the rounds so refused had
            // marked cells whose every round read the same figure to four
            // digits.
            const bool probe_off =
                figure.probe_cycles > 0.0 && core_shared_at(baseline, figure.probe_cycles);
            cell.last = probe_off ? RoundVerdict::probe_off : RoundVerdict::counted;
            if (probe_off) ++tallies.probe_rounds;
            ++cell.steady_count;
        }
        cell.steady[cell.figure_count] = steady;
        cell.figures[cell.figure_count++] = figure;
        if (settle_on_agreement(cell)) return;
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
    cell.outcome = outcome_of(CellStatus::timed_out, cell, RoundFigure{}, 0.0, Doubt::timed_out);
    cell.settled = true;
}

namespace {

// The median of `count` rounds by figure; of an even number, the lower
// middle one.
const RoundFigure& middle_round(const RoundFigure* rounds, int count, RoundFigure* sorted) {
    for (int i = 0; i < count; ++i) {
        sorted[i] = rounds[i];
        for (int j = i; j > 0 && sorted[j].cycles < sorted[j - 1].cycles; --j) {
            const RoundFigure lower = sorted[j];
            sorted[j] = sorted[j - 1];
            sorted[j - 1] = lower;
        }
    }
    return sorted[(count - 1) / 2];
}

}  // namespace

CalibratedCell cell_outcome(const CellRounds& cell) {
    if (cell.settled) return cell.outcome;
    RoundFigure sorted[MAX_CELL_ROUNDS];
    RoundFigure steady[MAX_CELL_ROUNDS];
    for (int i = 0, at = 0; i < cell.figure_count; ++i)
        if (cell.steady[i]) steady[at++] = cell.figures[i];
    if (cell.steady_count > 0) {
        // No two rounds agree: the median of the steady ones stands, marked.
        const RoundFigure& middle = middle_round(steady, cell.steady_count, sorted);
        return outcome_of(CellStatus::unstable, cell, middle, middle.cycles, Doubt::disagree);
    }
    if (cell.figure_count > 0) {
        // Only rounds whose IMUL chain read off or was not seen: their
        // median, which no round of the core's own vouches for.
        const RoundFigure& middle = middle_round(cell.figures, cell.figure_count, sorted);
        return outcome_of(CellStatus::unstable, cell, middle, middle.cycles, Doubt::anchor_off);
    }
    return outcome_of(CellStatus::unstable, cell, RoundFigure{}, 0.0, Doubt::no_round);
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
                         std::uint64_t limit_nanoseconds, SharingWait* wait,
                         void (*noted)(void* context, int cell, const CellRounds& rounds)) {
    for (int i = 0; i < count; ++i) {
        start_cell(cells[i]);
        cells[i].limit_nanoseconds = limit_nanoseconds;
    }
    for (bool pending = true; pending;) {
        pending = false;
        for (int i = 0; i < count; ++i) {
            if (cells[i].settled) continue;
            if (wait && cells[i].rounds > 0 && cells[i].steady_count == 0)
                wait_for_own_core(*wait, baseline);
            note_round(cells[i], round(context, i), baseline);
            if (noted) noted(context, i, cells[i]);
            pending = pending || !cells[i].settled;
        }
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
    double probes[SETTLING_CHAIN_FIGURES];
    int probe_count = 0;
    for (int i = 0; i < baseline.chain_count; ++i)
        if (baseline.settling_probes[i] > 0.0 &&
            (!any_agrees || !chain_off(baseline, baseline.chain_figures[i])))
            probes[probe_count++] = baseline.settling_probes[i];
    baseline.typical = median_of(probes, probe_count);
    for (int i = 0; i < probe_count; ++i) note_throughput(baseline, probes[i]);
}

bool chain_off(const SharingBaseline& baseline, double cycles_per_imul) {
    if (baseline.chain <= 0.0 || cycles_per_imul <= 0.0) return false;
    return relative_difference(cycles_per_imul, baseline.chain) > CHAIN_LIMIT;
}
