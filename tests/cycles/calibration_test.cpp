// The calibration on fixed readings: the division, when a trial counts, what
// a round makes of its trials and what a cell ends as after its rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cycles/calibration.h"

namespace {

// A baseline that has seen the core's own figure twice.
SharingBaseline seeded_baseline(double cycles_per_add) {
    SharingBaseline baseline = {};
    note_throughput(baseline, cycles_per_add);
    note_throughput(baseline, cycles_per_add);
    return baseline;
}

TEST(Trials, ATrialCountsOnlyWhereTheThreadKeptItsProcessor) {
    struct Case {
        const char* what;
        ProcessorLossCheck check;
        TrialMark before, after;
        bool kept;
    };
    const Case cases[] = {
        {"no context switch", ProcessorLossCheck::context_switches, {41, 1000}, {41, 901000}, true},
        {"one context switch",
         ProcessorLossCheck::context_switches,
         {41, 1000},
         {42, 901000},
         false},
        {"every tick charged",
         ProcessorLossCheck::thread_cycles,
         {5000, 1000},
         {905100, 901000},
         true},
        {"1% short", ProcessorLossCheck::thread_cycles, {5000, 1000}, {896000, 901000}, true},
        {"1.1% short", ProcessorLossCheck::thread_cycles, {5000, 1000}, {895100, 901000}, false},
        {"half the ticks elsewhere",
         ProcessorLossCheck::thread_cycles,
         {5000, 1000},
         {455000, 901000},
         false},
        // Nothing to go by: every trial counts.
        {"no check", ProcessorLossCheck::none, {0, 1000}, {7, 901000}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kept_processor(c.check, c.before, c.after), c.kept) << c.what;
}

TEST(Trials, AThreadCycleCheckThatRefusesNearlyEveryTrialIsSetAside) {
    EXPECT_TRUE(check_usable(ProcessorLossCheck::thread_cycles, 900, 1000));
    EXPECT_FALSE(check_usable(ProcessorLossCheck::thread_cycles, 901, 1000));
    // Context switches are counted: however many, they are real.
    EXPECT_TRUE(check_usable(ProcessorLossCheck::context_switches, 1000, 1000));
    EXPECT_TRUE(check_usable(ProcessorLossCheck::none, 0, 0));
}

TEST(Trials, PassesFitTheTickLimitWithinOneAndTheMost) {
    struct Case {
        const char* what;
        std::int64_t probe_ticks;
        std::uint32_t probe_passes;
        double limit;
        std::uint32_t max, passes;
    };
    const Case cases[] = {
        // A DIVPS chain: 200 divisions of 10.5 cycles a pass, 0.755 ticks a cycle.
        {"slow kernel", 16 * 1585, 16, 1.2e6, 8000, 757},
        {"fast kernel takes the most", 16 * 26, 16, 1.2e6, 8000, 8000},
        {"exactly fitting", 1000, 10, 8000.0, 8000, 80},
        {"a pass longer than the limit", 16 * 2000000, 16, 1.2e6, 8000, 1},
        {"a probe without ticks", 0, 16, 1.2e6, 8000, 8000},
        {"a lower most", 16 * 26, 16, 1.2e6, 100, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_pass_count(c.probe_ticks, c.probe_passes, c.limit, c.max), c.passes)
            << c.what;
}

TEST(Trials, TheDivisorFollowsThePassCount) {
    EXPECT_DOUBLE_EQ(trial_figure(1600000, 8000, 200), 1.0);
    EXPECT_DOUBLE_EQ(trial_figure(160000, 800, 200), 1.0);
    EXPECT_DOUBLE_EQ(trial_figure(1680000, 800, 200), 10.5);
    EXPECT_DOUBLE_EQ(trial_figure(300, 1, 8), 37.5);
}

TEST(SharingBaseline, KeepsTheLowestFiguresAndConfirmsTheBest) {
    SharingBaseline baseline = {};
    note_throughput(baseline, 0.30);
    EXPECT_DOUBLE_EQ(baseline.unshared, 0.30);
    note_throughput(baseline, 0.25);
    EXPECT_DOUBLE_EQ(baseline.unshared, 0.25);  // none confirmed: the lowest
    EXPECT_FALSE(baseline.confirmed);
    note_throughput(baseline, 0.303);
    EXPECT_DOUBLE_EQ(baseline.unshared, 0.30);  // 0.303 lies within 2% of it
    EXPECT_TRUE(baseline.confirmed);
    note_throughput(baseline, 0.254);
    EXPECT_DOUBLE_EQ(baseline.unshared, 0.25);  // and 0.254 of 0.25
    // Higher figures push none of the lowest out.
    for (int i = 0; i < 2 * BASELINE_FIGURES; ++i) note_throughput(baseline, 0.40 - 0.001 * i);
    EXPECT_EQ(baseline.count, BASELINE_FIGURES);
    EXPECT_DOUBLE_EQ(baseline.lowest[0], 0.25);
    EXPECT_DOUBLE_EQ(baseline.lowest[1], 0.254);
    EXPECT_DOUBLE_EQ(baseline.unshared, 0.25);
}

// ---------------------------------------------------------------------------
// Rounds

namespace {

// A trial reading `ticks_per_unit`, 200 units a pass; `lost`: a context switch
// inside it.
TrialReading reading_of(TrialKind kind, double ticks_per_unit, bool lost = false,
                        bool faulted = false) {
    static std::uint64_t switches = 0;
    TrialReading reading = {};
    reading.kind = kind;
    reading.faulted = faulted;
    reading.passes = 1000;
    reading.units_per_pass = 200;
    reading.ticks = static_cast<std::int64_t>(ticks_per_unit * 200000 + 0.5);
    reading.before = {switches, 0};
    if (lost) ++switches;
    reading.after = {switches, static_cast<std::uint64_t>(reading.ticks)};
    return reading;
}

TrialReading ref(double ticks, bool lost = false) {
    return reading_of(TrialKind::reference, ticks, lost);
}
TrialReading kernel(double ticks, bool lost = false) {
    return reading_of(TrialKind::kernel, ticks, lost);
}

RoundTally tally_of(const std::vector<TrialReading>& trials, bool fastest_rate = false) {
    RoundTally tally;
    start_round(tally, ProcessorLossCheck::context_switches);
    tally.fastest_rate = fastest_rate;
    for (const TrialReading& trial : trials) tally_round_trial(tally, trial);
    return tally;
}

// A round of `ratios`, each kernel trial between references at 0.8 ticks per
// ADD, with a probe trial at `probe` cycles a pair and an IMUL chain trial at
// `chain` cycles an IMUL; the fastest of two rates where `fastest_rate`.
RoundFigure round_of(const std::vector<double>& ratios, double probe = 0.25, double chain = 3.0,
                     bool fastest_rate = false) {
    std::vector<TrialReading> trials = {ref(0.8), reading_of(TrialKind::probe, probe * 0.8),
                                        ref(0.8), reading_of(TrialKind::chain, chain * 0.8),
                                        ref(0.8)};
    for (double ratio : ratios) {
        trials.push_back(kernel(ratio * 0.8));
        trials.push_back(ref(0.8));
    }
    return round_figure(tally_of(trials, fastest_rate));
}

RoundFigure fastest_rate_round(const std::vector<double>& ratios) {
    return round_of(ratios, 0.25, 3.0, true);
}

}  // namespace

TEST(Rounds, AKernelTrialCountsOnlyBetweenTwoAgreeingReferences) {
    struct Case {
        const char* what;
        std::vector<TrialReading> trials;
        TrialVerdict kernel_verdict;  // of the trial at index 1
    };
    const Case cases[] = {
        {"neighbours 0.6% apart", {ref(0.800), kernel(2.4), ref(0.805)}, TrialVerdict::accepted},
        {"neighbours 1.25% apart",
         {ref(0.800), kernel(2.4), ref(0.810)},
         TrialVerdict::clock_moved},
        {"the reference before lost its processor",
         {ref(0.8, true), kernel(2.4), ref(0.8)},
         TrialVerdict::neighbour_lost},
        {"the reference after lost its processor",
         {ref(0.8), kernel(2.4), ref(0.8, true)},
         TrialVerdict::neighbour_lost},
        {"the kernel trial lost its processor",
         {ref(0.8), kernel(2.4, true), ref(0.8)},
         TrialVerdict::lost_processor},
        {"no reference after it yet", {ref(0.8), kernel(2.4)}, TrialVerdict::pending},
        {"a kernel trial before it, not a reference",
         {kernel(2.4), kernel(2.4), ref(0.8)},
         TrialVerdict::neighbour_lost},
    };
    for (const Case& c : cases) {
        const RoundTally tally = tally_of(c.trials);
        EXPECT_EQ(tally.trials[1].verdict, c.kernel_verdict) << c.what;
        EXPECT_FALSE(tally.faulted) << c.what;
    }
    const RoundTally faulted = tally_of({ref(0.8), reading_of(TrialKind::kernel, 0, false, true)});
    EXPECT_TRUE(faulted.faulted);
    EXPECT_EQ(faulted.trials[1].verdict, TrialVerdict::faulted);
    EXPECT_TRUE(round_figure(faulted).faulted);
}

TEST(Rounds, TheFigureIsTheMedianRatioAgainstTheMeanOfTheNeighbours) {
    // A ratio per trial against the mean of its two neighbours: 2.4 ticks
    // between 0.795 and 0.80 is 3.0094 cycles.
    const RoundFigure one_pair = round_figure(tally_of(
        {ref(0.795), kernel(2.4), ref(0.80), kernel(2.4), ref(0.795), kernel(2.4), ref(0.80),
         kernel(2.4), ref(0.795), kernel(2.4), ref(0.80), kernel(2.4), ref(0.795)}));
    ASSERT_TRUE(one_pair.has_figure);
    EXPECT_NEAR(one_pair.cycles, 2.4 / 0.7975, 1e-6);
    EXPECT_FLOAT_EQ(one_pair.readings.reference, 0.7975f);
    EXPECT_FLOAT_EQ(one_pair.readings.kernel, 2.4f);

    // Outliers both ways, a minority of each: the median holds. Of an even
    // count the lower middle one stands.
    const RoundFigure outliers = round_of({3.0, 2.7, 3.0, 3.3, 3.0, 3.0, 3.6, 2.1, 3.0, 3.0});
    ASSERT_TRUE(outliers.has_figure);
    EXPECT_NEAR(outliers.cycles, 3.0, 1e-6);
    EXPECT_EQ(outliers.accepted, 10);
    EXPECT_NEAR(outliers.probe_cycles, 0.25, 1e-6);
    EXPECT_NEAR(round_of({1.0, 2.0, 3.0, 4.0, 5.0, 6.0}).cycles, 3.0, 1e-6);

    // Fewer accepted trials than ROUND_MIN_ACCEPTED: no figure.
    const RoundFigure few = round_of(std::vector<double>(ROUND_MIN_ACCEPTED - 1, 3.0));
    EXPECT_FALSE(few.has_figure);
    EXPECT_TRUE(few.readings.cut);
}

TEST(Rounds, CodeAtTwoRatesGivesTheFasterOne) {
    // A throughput kernel that settles into one of two issue patterns, trial
    // by trial: the median had followed whichever most trials took.
    struct Case {
        const char* what;
        std::vector<double> ratios;
        double cycles;
        int slower;
    };
    const Case cases[] = {
        {"the slower rate in most trials",
         {0.5417, 0.5002, 0.5418, 0.5416, 0.5001, 0.5417, 0.5003, 0.5419, 0.5418, 0.5002},
         0.5002,
         6},
        {"the faster rate in most trials",
         {0.5002, 0.5417, 0.5001, 0.5003, 0.5002, 0.5418, 0.5001, 0.5002},
         0.5002,
         2},
        {"a slow tail of disturbed trials",
         {3.0004, 3.0005, 3.0003, 3.0004, 3.0006, 3.0004, 3.15, 3.25},
         3.0004,
         2},
        // A gap no wider than a moving clock's error is no second rate.
        {"a fast pair 2% below", {2.94, 2.941, 3.0, 3.001, 3.0, 3.002, 3.0, 3.001}, 3.0, 0},
        {"two trials of sixteen at the faster rate",
         {0.5417, 0.5418, 0.5002, 0.5416, 0.5417, 0.5418, 0.5419, 0.5417, 0.5416, 0.5418, 0.5417,
          0.5003, 0.5418, 0.5417, 0.5416, 0.5418},
         0.5002,
         14},
        // One fast trial is no rate of their own; nor is a fast group wider
        // than the rate's width.
        {"one fast outlier", {0.5417, 0.5418, 0.5416, 0.5001, 0.5417, 0.5419, 0.5418}, 0.5417, 0},
        {"no tight fast group", {2.90, 2.95, 2.99, 3.10, 3.11, 3.10, 3.12, 3.11}, 3.10, 0},
    };
    for (const Case& c : cases) {
        const RoundFigure figure = fastest_rate_round(c.ratios);
        ASSERT_TRUE(figure.has_figure) << c.what;
        EXPECT_NEAR(figure.cycles, c.cycles, 1e-6) << c.what;
        EXPECT_EQ(figure.slower_trials, c.slower) << c.what;
        EXPECT_EQ(figure.accepted, static_cast<int>(c.ratios.size())) << c.what;
    }
    // Unasked, the median of all stands.
    const RoundFigure median = round_of(cases[0].ratios);
    EXPECT_NEAR(median.cycles, 0.5416, 1e-6);
    EXPECT_EQ(median.slower_trials, 0);
    EXPECT_FALSE(median.faster_trial);
}

TEST(Rounds, ARoundRunsEveryMeasuredTrialBetweenReferencesOfItsLength) {
    struct Log {
        std::vector<TrialKind> kinds;
        std::vector<std::uint32_t> passes;
    } log;
    const TrialSource source = {&log, [](void* context, TrialKind kind, std::uint32_t passes) {
                                    Log& log = *static_cast<Log*>(context);
                                    log.kinds.push_back(kind);
                                    log.passes.push_back(passes);
                                    return reading_of(kind, kind == TrialKind::kernel ? 2.4 : 0.8);
                                }};
    RoundTally tally;
    start_round(tally, ProcessorLossCheck::context_switches);
    run_round(source, RoundPlan{37, 500}, tally);
    ASSERT_EQ(log.kinds.size(), static_cast<std::size_t>(ROUND_TRIAL_CAPACITY));
    // Every other trial a reference; the checks before kernel trials 0, 4, 8
    // and 12 and after the last, the probe and the IMUL chain by turns.
    std::string measured;
    for (std::size_t i = 0; i < log.kinds.size(); ++i) {
        const TrialKind kind = log.kinds[i];
        if (i % 2 == 0) {
            EXPECT_EQ(kind, TrialKind::reference) << i;
            EXPECT_EQ(log.passes[i], 500u) << i;
            continue;
        }
        measured += kind == TrialKind::probe ? 'P' : kind == TrialKind::chain ? 'C' : 'K';
        const std::uint32_t passes = kind == TrialKind::probe   ? 500u * PROBE_PASS_FACTOR
                                     : kind == TrialKind::chain ? 500u / CHAIN_PASS_DIVISOR
                                                                : 37u;
        EXPECT_EQ(log.passes[i], passes) << i;
    }
    EXPECT_EQ(measured, "PKKKKCKKKKPKKKKCKKKKP");
    EXPECT_EQ(round_figure(tally).accepted, ROUND_KERNEL_TRIALS);

    // A fault ends the round at once.
    log = Log{};
    const TrialSource faulting = {&log, [](void* context, TrialKind kind, std::uint32_t) {
                                      static_cast<Log*>(context)->kinds.push_back(kind);
                                      return reading_of(kind, 0.8, false,
                                                        kind == TrialKind::kernel);
                                  }};
    start_round(tally, ProcessorLossCheck::context_switches);
    run_round(faulting, RoundPlan{37, 500}, tally);
    EXPECT_EQ(log.kinds.size(), 4u);
    EXPECT_TRUE(tally.faulted);
}

TEST(Rounds, TheReferenceLastsAboutAsLongAsTheKernelTrial) {
    EXPECT_EQ(matching_reference_passes(250000.0, 170.0), 1471u);
    EXPECT_EQ(matching_reference_passes(10.0, 170.0), 1u);
    EXPECT_EQ(matching_reference_passes(250000.0, 0.0), 1u);
}

// ---------------------------------------------------------------------------
// A cell's rounds

namespace {

RoundFigure steady_round(double cycles) {
    return round_of(std::vector<double>(ROUND_KERNEL_TRIALS, cycles));
}

CalibratedCell cell_from(const std::vector<RoundFigure>& rounds, SharingBaseline& baseline,
                         int* taken = nullptr) {
    CellRounds cell;
    start_cell(cell);
    int count = 0;
    for (const RoundFigure& round : rounds) {
        if (cell.settled) break;
        note_round(cell, round, baseline);
        ++count;
    }
    if (taken) *taken = count;
    return cell_outcome(cell);
}

}  // namespace

TEST(CellRounds, TwoAgreeingRoundsGiveTheirMean) {
    SharingBaseline baseline = seeded_baseline(0.25);
    int taken = 0;
    const CalibratedCell cell =
        cell_from({steady_round(3.00), steady_round(3.02), steady_round(9.0)}, baseline, &taken);
    EXPECT_EQ(cell.status, CellStatus::measured);
    EXPECT_NEAR(cell.cycles, 3.01, 1e-6);
    EXPECT_EQ(cell.rounds, 2);
    EXPECT_EQ(taken, 2);
}

TEST(CellRounds, RoundsThatDisagreeAreMeasuredAgainThenMarked) {
    SharingBaseline baseline = seeded_baseline(0.25);
    int taken = 0;
    // The second round was slowed; the third agrees with the first.
    CalibratedCell cell =
        cell_from({steady_round(3.0), steady_round(3.3), steady_round(3.01), steady_round(9.0)},
                  baseline, &taken);
    EXPECT_EQ(cell.status, CellStatus::measured);
    EXPECT_NEAR(cell.cycles, 3.005, 1e-6);
    EXPECT_EQ(taken, 3);

    // Never two within 1%: every round taken, and the median is marked.
    std::vector<RoundFigure> apart;
    for (int i = 0; i < MAX_CELL_ROUNDS + 2; ++i)
        apart.push_back(steady_round(3.0 * (1 + 0.02 * i)));
    cell = cell_from(apart, baseline, &taken);
    EXPECT_EQ(taken, MAX_CELL_ROUNDS);
    EXPECT_EQ(cell.status, CellStatus::unstable);
    EXPECT_NEAR(cell.cycles, 3.0 * (1 + 0.02 * ((MAX_CELL_ROUNDS - 1) / 2)), 1e-6);
    EXPECT_EQ(cell.rounds, MAX_CELL_ROUNDS);
}

TEST(CellRounds, ALoneFasterTrialTakesARoundMore) {
    // Two rounds at the slower of two rates, the first with one trial at the
    // faster: a round more, which shows the faster twice, and the slower
    // pair, contradicted by it, does not stand.
    SharingBaseline baseline = seeded_baseline(0.25);
    std::vector<double> slow(ROUND_KERNEL_TRIALS, 0.5417);
    std::vector<double> one_fast = slow;
    one_fast[5] = 0.5002;
    std::vector<double> two_fast = one_fast;
    two_fast[11] = 0.5001;
    int taken = 0;
    CalibratedCell cell = cell_from(
        {fastest_rate_round(one_fast), fastest_rate_round(slow), fastest_rate_round(two_fast),
         fastest_rate_round(two_fast), fastest_rate_round(slow)},
        baseline, &taken);
    EXPECT_EQ(taken, 4);
    EXPECT_EQ(cell.status, CellStatus::measured);
    EXPECT_NEAR(cell.cycles, 0.50015, 1e-4);
    // Without the lone trial two rounds settle, as ever.
    cell = cell_from(
        {fastest_rate_round(slow), fastest_rate_round(slow), fastest_rate_round(two_fast)},
        baseline, &taken);
    EXPECT_EQ(taken, 2);
    EXPECT_NEAR(cell.cycles, 0.5417, 1e-6);
}

TEST(CellRounds, RoundsUnsureOfTheirFigureDoNotSettleIt) {
    // Each round's ratios spread over +-6%: medians that agree within 1% by
    // chance are not known to 1%.
    const auto wide_round = [](double scale) {
        std::vector<double> wide;
        for (int i = 0; i < ROUND_KERNEL_TRIALS; ++i)
            wide.push_back(3.0 * scale * (0.94 + 0.008 * i));
        return round_of(wide);
    };
    SharingBaseline baseline = seeded_baseline(0.25);
    const RoundFigure round = wide_round(1.0);
    ASSERT_TRUE(round.has_figure);
    EXPECT_GT(round.uncertainty, 2 * UNCERTAINTY_LIMIT);
    // Medians 0.35% apart: any two, three or four of them within 1%, none
    // known to 0.3%.
    std::vector<RoundFigure> apart;
    for (double scale : {0.993, 1.0035, 0.9965, 1.007, 1.0, 0.993})
        apart.push_back(wide_round(scale));
    CalibratedCell cell = cell_from(apart, baseline);
    EXPECT_EQ(cell.status, CellStatus::unstable);
    EXPECT_EQ(cell.doubt, Doubt::disagree);
    // Nor do rounds that land on one median, however many: a kernel whose
    // trials run at one of two speeds puts its rounds' medians on either.
    EXPECT_EQ(cell_from(std::vector<RoundFigure>(MAX_CELL_ROUNDS, round), baseline).status,
              CellStatus::unstable);
}

TEST(CellRounds, SharedCutAndFaultedRounds) {
    SharingBaseline baseline = seeded_baseline(0.25);
    // The probe at 0.4 cycles: another thread on the core. Such a round
    // counts for its figure where its chain agrees (here it agrees with no
    // other); rounds without a figure do not count.
    const RoundFigure shared = round_of(std::vector<double>(ROUND_KERNEL_TRIALS, 4.0), 0.4);
    const RoundFigure cut = round_of(std::vector<double>(2, 4.0));
    CalibratedCell cell = cell_from({shared, steady_round(3.0), cut, steady_round(3.0)}, baseline);
    EXPECT_EQ(cell.status, CellStatus::measured);
    EXPECT_NEAR(cell.cycles, 3.0, 1e-6);
    EXPECT_EQ(cell.probe_rounds, 1);
    EXPECT_EQ(cell.shared_rounds, 0);
    EXPECT_EQ(cell.cut_rounds, 1);

    // Nothing but cut rounds: unstable without a figure.
    cell = cell_from(std::vector<RoundFigure>(MAX_CELL_ROUNDS, cut), baseline);
    EXPECT_EQ(cell.status, CellStatus::unstable);
    EXPECT_EQ(cell.cycles, 0.0);

    // Against the settling run's IMUL chain at 3.0 cycles: a round whose chain
    // read 2.94 saw its ADD chain slowed alone, and its kernel figures with it;
    // 2.97 is within the limit; a round without a chain trial cannot tell.
    baseline.chain = 3.0;
    const RoundFigure slowed = round_of(std::vector<double>(ROUND_KERNEL_TRIALS, 2.9), 0.25, 2.94);
    const RoundFigure near = round_of(std::vector<double>(ROUND_KERNEL_TRIALS, 3.0), 0.25, 2.97);
    RoundFigure unchecked = steady_round(3.0);
    unchecked.chain_cycles = 0.0;
    cell = cell_from({slowed, unchecked, near, steady_round(3.0)}, baseline);
    EXPECT_EQ(cell.status, CellStatus::measured);
    EXPECT_NEAR(cell.cycles, 3.0, 1e-6);
    EXPECT_EQ(cell.shared_rounds, 1);
    EXPECT_EQ(cell.cut_rounds, 1);
    EXPECT_TRUE(chain_off(baseline, 2.94));
    EXPECT_FALSE(chain_off(baseline, 3.04));
    EXPECT_FALSE(chain_off(SharingBaseline{}, 2.0));

    // The settling run's median, or the whole number of cycles near it.
    struct Case {
        std::vector<double> figures;
        double chain;
    };
    const Case cases[] = {
        {{2.99, 3.0, 3.01}, 3.0}, {{2.84, 2.86, 2.95}, 3.0}, {{2.5, 2.5, 2.6}, 2.5}, {{}, 0.0}};
    for (const Case& c : cases) {
        SharingBaseline settled = {};
        for (double figure : c.figures) settled.chain_figures[settled.chain_count++] = figure;
        finish_settling(settled);
        EXPECT_DOUBLE_EQ(settled.chain, c.chain) << c.figures.size();
    }

    // Settling groups whose ADD chain alone ran slow read their IMUL chain
    // and their probe low together: their probes stay out of the baseline,
    // where two of them would have confirmed each other as its best. Where
    // every group's chain is off, all of them count, as nothing tells better.
    struct Settling {
        std::vector<std::pair<double, double>> groups;  // chain, probe
        double best;
    };
    const Settling settlings[] = {
        {{{3.0, 0.337}, {3.0, 0.338}, {2.9, 0.326}, {3.0, 0.337}, {2.91, 0.327}}, 0.337},
        {{{2.9, 0.326}, {2.91, 0.327}, {3.1, 0.35}}, 0.326},
    };
    for (const Settling& c : settlings) {
        SharingBaseline settled = {};
        for (const auto& [chain, probe] : c.groups) {
            settled.settling_probes[settled.chain_count] = probe;
            settled.chain_figures[settled.chain_count++] = chain;
        }
        finish_settling(settled);
        EXPECT_DOUBLE_EQ(settled.unshared, c.best);
    }
    // Nor does a round's probe go in where its chain is off.
    SharingBaseline kept = seeded_baseline(0.25);
    kept.chain = 3.0;
    cell_from({round_of(std::vector<double>(ROUND_KERNEL_TRIALS, 2.9), 0.2, 2.9),
               round_of(std::vector<double>(ROUND_KERNEL_TRIALS, 2.9), 0.2, 2.9)},
              kept);
    EXPECT_DOUBLE_EQ(kept.unshared, 0.25);

    RoundFigure faulted = {};
    faulted.faulted = true;
    int taken = 0;
    cell = cell_from({steady_round(3.0), faulted, steady_round(3.0)}, baseline, &taken);
    EXPECT_EQ(cell.status, CellStatus::fault);
    EXPECT_EQ(taken, 2);
}

TEST(CellRounds, ARoundVouchesForOthersOnlyWhereItsChainAgrees) {
    SharingBaseline baseline = seeded_baseline(0.25);
    baseline.chain = 3.0;
    const auto off = [](double cycles) {
        return round_of(std::vector<double>(ROUND_KERNEL_TRIALS, cycles), 0.25, 3.2);
    };
    struct Case {
        const char* what;
        std::vector<RoundFigure> rounds;
        CellStatus status;
        double cycles;
        Doubt doubt;
    };
    const Case cases[] = {
        // Another thread's work beside every round: its chain never agrees,
        // and rounds that agree with each other are not the core's own.
        {"a sibling for the whole run", std::vector<RoundFigure>(MAX_CELL_ROUNDS, off(1.015)),
         CellStatus::unstable, 1.015, Doubt::anchor_off},
        // A sibling for a moment: a steady round vouches for the others.
        {"a sibling at times",
         {off(1.0), steady_round(1.001), off(1.0)},
         CellStatus::measured,
         1.0,
         Doubt::none},
        // A round that ran slow, steady or not, is outvoted.
        {"a truly slow round",
         {steady_round(2.0), off(2.2), steady_round(2.3), steady_round(2.002)},
         CellStatus::measured,
         2.001,
         Doubt::none},
        // A kernel at two speeds from round to round: the faster one, once
        // two rounds agree on it, is the core's rate.
        {"a kernel at two speeds",
         {steady_round(0.257), steady_round(0.18), steady_round(0.257), steady_round(0.1805)},
         CellStatus::measured,
         0.18025,
         Doubt::none},
        // One steady round does not vouch for itself and a suspect twin.
        {"a steady round and its suspect twin",
         {steady_round(1.0153), off(1.0153), steady_round(1.0), off(1.03), steady_round(1.04),
          steady_round(1.06)},
         CellStatus::unstable,
         1.0153,
         Doubt::disagree},
    };
    for (const Case& c : cases) {
        const CalibratedCell cell = cell_from(c.rounds, baseline);
        EXPECT_EQ(cell.status, c.status) << c.what;
        EXPECT_NEAR(cell.cycles, c.cycles, 1e-6) << c.what;
        EXPECT_EQ(cell.doubt, c.doubt) << c.what;
    }
}

TEST(SharingBaseline, TheBestStaysNearTheTypicalFigureUntilARunOfRoundsMovesIt) {
    // Settling groups at 0.505, their chains agreeing; then single rounds
    // whose ADD chain ran slow read 0.467 and 0.471, which confirm each other:
    // they read as the ADD chain slowed, and the best stays.
    SharingBaseline baseline = {};
    for (int i = 0; i < 8; ++i) {
        baseline.settling_probes[baseline.chain_count] = 0.505 + 0.0005 * (i % 3);
        baseline.chain_figures[baseline.chain_count++] = 3.0;
    }
    finish_settling(baseline);
    EXPECT_DOUBLE_EQ(baseline.typical, 0.5055);
    EXPECT_DOUBLE_EQ(baseline.unshared, 0.505);
    EXPECT_TRUE(core_shared_at(baseline, 0.467));
    EXPECT_TRUE(core_shared_at(baseline, 0.471));
    EXPECT_NEAR(baseline.unshared, 0.5055 * (1 - BASELINE_SPREAD), 1e-9);
    EXPECT_FALSE(core_shared_at(baseline, 0.506));
    EXPECT_TRUE(core_shared_at(baseline, 0.53));
    // A settling run shared throughout: rounds at 0.45 in a row, all alike,
    // are the core's own figure.
    for (int i = 0; i < BASELINE_CORRECTION_RUN; ++i) core_shared_at(baseline, 0.45 + 0.0001 * i);
    EXPECT_NEAR(baseline.typical, 0.4503, 1e-9);
    EXPECT_FALSE(core_shared_at(baseline, 0.451));
    EXPECT_TRUE(core_shared_at(baseline, 0.5055));
}

TEST(CellRounds, RoundRobinOverThePassAndAgainForTheUnsettled) {
    struct Pass {
        std::vector<int> order;
    } pass;
    CellRounds cells[3];
    SharingBaseline baseline = seeded_baseline(0.25);
    calibrate_in_rounds(
        3,
        [](void* context, int cell) {
            Pass& pass = *static_cast<Pass*>(context);
            pass.order.push_back(cell);
            // Cell 1's rounds first drift apart; its fourth and fifth agree.
            const int round =
                static_cast<int>(std::count(pass.order.begin(), pass.order.end(), cell));
            return steady_round(cell == 1 && round < 4 ? 3.0 * (1 + 0.05 * round) : 3.0);
        },
        &pass, baseline, cells);
    EXPECT_EQ(pass.order, (std::vector<int>{0, 1, 2, 0, 1, 2, 1, 1, 1}));
    for (const CellRounds& cell : cells) EXPECT_EQ(cell_outcome(cell).status, CellStatus::measured);
}

}  // namespace

namespace {

// Rounds that say how long they took: a fixed figure and a time per cell and
// round, in milliseconds; a negative figure is a fault.
struct TimedPass {
    std::vector<std::vector<std::pair<double, int>>> rounds;  // per cell
    std::vector<int> order;
};

RoundFigure timed_round(void* context, int cell) {
    TimedPass& pass = *static_cast<TimedPass*>(context);
    const int taken = static_cast<int>(std::count(pass.order.begin(), pass.order.end(), cell));
    pass.order.push_back(cell);
    const std::pair<double, int>& planned = pass.rounds[cell].at(taken);
    RoundFigure figure = {};
    if (planned.first < 0)
        figure.faulted = true;
    else
        figure = steady_round(planned.first);
    figure.nanoseconds = static_cast<std::uint64_t>(planned.second) * 1000000u;
    return figure;
}

}  // namespace

TEST(CellRounds, RoundsTogetherOverTheLimitTimeTheCellOut) {
    constexpr std::uint64_t LIMIT = 10 * 1000000u;  // 10 ms
    TimedPass pass;
    pass.rounds = {
        // Quick rounds that agree: measured.
        {{3.0, 1}, {3.0, 1}},
        // The second round agrees but was stopped for 20 ms: no figure, and
        // no further round.
        {{3.0, 1}, {3.0, 20}},
        // Rounds that never agree, 4 ms each: over the limit after the third,
        // long before MAX_CELL_ROUNDS.
        {{3.0, 4}, {3.3, 4}, {3.6, 4}, {3.9, 4}, {4.2, 4}, {4.5, 4}},
        // Exactly the limit is within it.
        {{3.0, 5}, {3.0, 5}},
        // A fault stays a fault, however long its round took.
        {{3.0, 1}, {-1.0, 30}},
    };
    const int count = static_cast<int>(pass.rounds.size());
    std::vector<CellRounds> cells(count);
    SharingBaseline baseline = seeded_baseline(0.25);
    calibrate_in_rounds(count, timed_round, &pass, baseline, cells.data(), LIMIT);
    EXPECT_EQ(pass.order, (std::vector<int>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 2}));

    struct Expected {
        CellStatus status;
        int rounds;
    };
    const Expected expected[] = {{CellStatus::measured, 2},
                                 {CellStatus::timed_out, 2},
                                 {CellStatus::timed_out, 3},
                                 {CellStatus::measured, 2},
                                 {CellStatus::fault, 2}};
    for (int i = 0; i < count; ++i) {
        const CalibratedCell cell = cell_outcome(cells[i]);
        EXPECT_EQ(cell.status, expected[i].status) << "cell " << i;
        EXPECT_EQ(cell.rounds, expected[i].rounds) << "cell " << i;
        if (cell.status == CellStatus::timed_out) {
            // Nothing of its rounds stands in the cell: no figure, no reading.
            EXPECT_EQ(cell.cycles, 0.0);
            EXPECT_EQ(cell.readings.reference, 0.0f);
            EXPECT_EQ(cell.readings.kernel, 0.0f);
            EXPECT_EQ(cell.readings.passes, 0u);
        }
    }
    EXPECT_STREQ(status_name(CellStatus::timed_out), "timed out");

    // Without a limit the same rounds settle as their figures say.
    pass.order.clear();
    calibrate_in_rounds(count, timed_round, &pass, baseline, cells.data());
    EXPECT_EQ(cell_outcome(cells[1]).status, CellStatus::measured);
}

TEST(CellRounds, TheTimeLimitCanBeShortenedNotLifted) {
    struct Case {
        const char* text;
        unsigned seconds;
    };
    const Case cases[] = {{nullptr, CELL_SECONDS_LIMIT},
                          {"1", 1},
                          {"60", 60},
                          {"61", CELL_SECONDS_LIMIT},
                          {"0", CELL_SECONDS_LIMIT},
                          {"", CELL_SECONDS_LIMIT},
                          {"-5", CELL_SECONDS_LIMIT},
                          {" 5", CELL_SECONDS_LIMIT},
                          {"+5", CELL_SECONDS_LIMIT},
                          {"5s", CELL_SECONDS_LIMIT},
                          {"99999999999999999999", CELL_SECONDS_LIMIT}};
    for (const Case& c : cases)
        EXPECT_EQ(cell_seconds_limit(c.text), c.seconds) << (c.text ? c.text : "(none)");
}

namespace {

// Check groups from a script: each group's sharing probe reads the next of
// `probes`, in cycles a pair, against references at 0.8 ticks per ADD and an
// IMUL chain at 3 cycles.
struct ScriptedChecks {
    std::vector<double> probes;
    std::size_t next = 0;
    static TrialReading run(void* context, TrialKind kind, std::uint32_t) {
        ScriptedChecks& script = *static_cast<ScriptedChecks*>(context);
        if (kind == TrialKind::probe)
            return reading_of(kind, script.probes[script.next++ % script.probes.size()] * 0.8);
        return reading_of(kind, kind == TrialKind::chain ? 3.0 * 0.8 : 0.8);
    }
};

}  // namespace

TEST(SharingWait, ARoundStartsOnceTwoChecksInARowFindTheCoreAlone) {
    const SharingBaseline baseline = [] {
        SharingBaseline seeded = seeded_baseline(0.33);
        seeded.chain = 3.0;
        return seeded;
    }();
    struct Case {
        const char* what;
        std::vector<double> probes;
        double budget_ticks;
        bool alone;
        std::size_t checks;  // groups run
        long waits;
    };
    const Case cases[] = {
        {"alone at once", {0.33}, 1e9, true, 2, 0},
        // One lucky probe on a shared core does not start the round.
        {"shared, lucky, shared, then alone", {0.40, 0.33, 0.40, 0.33, 0.33}, 1e9, true, 5, 1},
        // The budget: each group here spans 160,000 ticks, from its first
        // trial's start to its last one's end.
        {"shared throughout", {0.40}, 8e5, false, 5, 1},
        {"no budget left", {0.40}, 0.0, false, 0, 0},
    };
    for (const Case& c : cases) {
        ScriptedChecks script = {c.probes};
        SharingWait wait = {};
        wait.checks = {&script, ScriptedChecks::run};
        wait.check = ProcessorLossCheck::none;
        wait.reference_passes = 1000;
        wait.budget_ticks = c.budget_ticks;
        EXPECT_EQ(wait_for_own_core(wait, baseline), c.alone) << c.what;
        EXPECT_EQ(script.next, c.checks) << c.what;
        EXPECT_EQ(wait.waits, c.waits) << c.what;
        EXPECT_EQ(wait.checks_run, static_cast<long>(c.checks)) << c.what;
    }
}
