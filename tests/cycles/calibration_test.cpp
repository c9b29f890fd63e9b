// The calibration on fixed readings: the division, the drift rule, how often a
// kernel is measured again and what a cell ends as.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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

BracketReadings bracket_of(bool faulted, float kernel, float before, float after, float best,
                           float independent) {
    BracketReadings readings = {};
    readings.faulted = faulted;
    readings.kernel = kernel;
    readings.reference_before = before;
    readings.reference_after = after;
    readings.reference_best = best;
    readings.throughput_reference = independent;
    return readings;
}

TEST(Calibration, CyclesAreKernelTicksOverReferenceTicksPerAdd) {
    struct Case {
        float kernel, reference;
        double cycles;
    };
    // A 2.0 GHz counter and a 2.65 GHz core: ADD reads 0.7547 ticks.
    const Case cases[] = {
        {0.7547f, 0.7547f, 1.0}, {2.2641f, 0.7547f, 3.0}, {0.1887f, 0.7547f, 0.25},
        {8.0f, 0.8f, 10.0},      {0.5f, 1.0f, 0.5},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(calibrated_cycles(c.kernel, c.reference), c.cycles, 1e-4)
            << c.kernel << " / " << c.reference;
}

TEST(Calibration, ClockMovedWhenReadingsDifferByMoreThanTwoPercentOfTheLower) {
    struct Case {
        float before, after;
        bool moved;
    };
    const Case cases[] = {
        {0.75f, 0.75f, false},
        {1.00f, 1.019f, false},
        {1.019f, 1.00f, false},
        {1.00f, 1.021f, true},
        {1.021f, 1.00f, true},
        {0.67f, 0.83f, true},
        // 2% of the lower, not of the higher: 0.98 to 1.0 is 2.04%.
        {0.98f, 1.00f, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clock_moved(c.before, c.after), c.moved) << c.before << " -> " << c.after;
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

// One bracket's trials, as measure_bracket hands them to the tally.
class Tally : public ::testing::Test {
protected:
    BracketTally tally = start_tally(ProcessorLossCheck::context_switches, 800);
    std::uint64_t switches = 0;

    // ticks_per_unit: the figure the trial reads; cut: a context switch inside.
    void trial(TrialKind kind, double ticks_per_unit, bool cut = false) {
        const std::uint32_t passes = kind == TrialKind::kernel ? 800 : 2000;
        TrialReading reading = {};
        reading.kind = kind;
        reading.passes = passes;
        reading.units_per_pass = 200;
        reading.ticks = static_cast<std::int64_t>(ticks_per_unit * passes * 200 + 0.5);
        reading.before = {switches, 0};
        if (cut) ++switches;
        reading.after = {switches, static_cast<std::uint64_t>(reading.ticks)};
        tally_trial(tally, reading);
    }
    void round(double reference, double kernel, bool kernel_cut = false) {
        trial(TrialKind::reference, reference);
        trial(TrialKind::probe, reference / 4);
        trial(TrialKind::kernel, kernel, kernel_cut);
    }
};

TEST_F(Tally, ACutTrialDoesNotCount) {
    // The cut trials read lower than any other: a clock read across a switch
    // can do that too, and they must still not count.
    for (int i = 0; i < BRACKET_KERNEL_TRIALS; ++i) {
        round(0.76, 7.9);
        if (i % 4 == 0) round(0.76, 3.0, true);
        trial(TrialKind::reference, 0.5, true);
    }
    ASSERT_TRUE(tally_complete(tally));
    trial(TrialKind::reference, 0.77);
    const BracketReadings readings = tally_readings(tally);
    EXPECT_FALSE(readings.cut);
    EXPECT_FLOAT_EQ(readings.kernel, 7.9f);
    EXPECT_FLOAT_EQ(readings.reference_before, 0.76f);
    EXPECT_FLOAT_EQ(readings.reference_after, 0.76f);
    EXPECT_EQ(readings.passes, 800u);
    EXPECT_EQ(readings.kernel_trials, BRACKET_KERNEL_TRIALS + 5);
    EXPECT_EQ(readings.refused_trials, 5 + BRACKET_KERNEL_TRIALS);
}

TEST_F(Tally, ReferenceHalvesSplitAtHalfTheKernelTrials) {
    for (int i = 0; i < BRACKET_KERNEL_TRIALS; ++i)
        round(i < BRACKET_KERNEL_TRIALS / 2 ? 0.76 : 0.80, 3.0);
    trial(TrialKind::reference, 0.81);
    const BracketReadings readings = tally_readings(tally);
    EXPECT_FLOAT_EQ(readings.reference_before, 0.76f);
    EXPECT_FLOAT_EQ(readings.reference_after, 0.80f);
    EXPECT_FLOAT_EQ(readings.reference_best, 0.76f);
}

TEST_F(Tally, AllTrialsCutGiveAQuestionMark) {
    for (int i = 0; i < MAX_ROUNDS; ++i) round(0.76, 3.0, true);
    EXPECT_FALSE(tally_complete(tally));
    trial(TrialKind::reference, 0.76);
    const BracketReadings readings = tally_readings(tally);
    EXPECT_TRUE(readings.cut);
    EXPECT_EQ(readings.kernel, 0.0f);
    EXPECT_EQ(readings.refused_trials, MAX_ROUNDS);

    // Four such brackets: unstable, and no figure to print before the "?".
    std::vector<BracketReadings> brackets(MAX_BRACKETS, readings);
    std::size_t taken = 0;
    struct Source {
        std::vector<BracketReadings>* brackets;
        std::size_t* taken;
    } source = {&brackets, &taken};
    SharingBaseline baseline = seeded_baseline(0.25);
    const CalibratedCell cell = calibrate(
        [](void* context) {
            Source& s = *static_cast<Source*>(context);
            return (*s.brackets)[(*s.taken)++];
        },
        &source, baseline);
    EXPECT_EQ(cell.status, CellStatus::unstable);
    EXPECT_EQ(cell.cut_brackets, MAX_BRACKETS);
    EXPECT_EQ(cell.refused_trials, MAX_BRACKETS * MAX_ROUNDS);
    EXPECT_EQ(cell.cycles, 0.0);
}

TEST_F(Tally, AFaultEndsTheBracket) {
    round(0.76, 3.0);
    TrialReading fault = {};
    fault.kind = TrialKind::kernel;
    fault.faulted = true;
    tally_trial(tally, fault);
    EXPECT_TRUE(tally_complete(tally));
    EXPECT_TRUE(tally_readings(tally).faulted);
}

// Hands out fixed brackets one by one and counts how many were asked for.
class FixedBrackets : public ::testing::Test {
protected:
    std::vector<BracketReadings> brackets;
    std::size_t taken = 0;

    static BracketReadings next(void* context) {
        FixedBrackets& self = *static_cast<FixedBrackets*>(context);
        if (self.taken >= self.brackets.size()) {
            ADD_FAILURE() << "more brackets asked for than " << self.brackets.size();
            return bracket_of(true, 0, 0, 0, 0, 0);
        }
        return self.brackets[self.taken++];
    }

    // Independent ADDs at their best: a quarter of a cycle per ADD.
    SharingBaseline baseline = seeded_baseline(0.25);

    CalibratedCell run() { return calibrate(next, this, baseline); }

    static BracketReadings steady(float kernel, float reference) {
        return bracket_of(false, kernel, reference, reference, reference, 0.25f * reference);
    }
    static BracketReadings drifting(float kernel, float before, float after) {
        const float best = before < after ? before : after;
        return bracket_of(false, kernel, before, after, best, 0.25f * best);
    }
    // Another thread on the core: the independent ADDs at 0.4 cycles.
    static BracketReadings shared(float kernel, float reference) {
        return bracket_of(false, kernel, reference, reference, reference, 0.4f * reference);
    }
};

TEST_F(FixedBrackets, TwoAgreeingSteadyBracketsGiveTheLowerFigure) {
    brackets = {steady(2.30f, 0.76f), steady(2.28f, 0.76f)};
    const CalibratedCell cell = run();
    EXPECT_EQ(cell.status, CellStatus::measured);
    EXPECT_EQ(cell.brackets, 2);
    EXPECT_FLOAT_EQ(cell.readings.kernel, 2.28f);
    EXPECT_NEAR(cell.cycles, 3.0, 1e-4);
}

TEST_F(FixedBrackets, DividesByTheBestReferenceTrialOfTheBracket) {
    // Within 2% at both ends, but a reference trial between the kernel's trials
    // caught a faster clock than either end.
    const BracketReadings faster_between = bracket_of(false, 2.25f, 0.76f, 0.77f, 0.75f, 0.1875f);
    brackets = {faster_between, faster_between};
    EXPECT_NEAR(run().cycles, 3.0, 1e-4);
}

TEST_F(FixedBrackets, FiguresMustAgreeWithinTwoPercentAndOnlySteadyBracketsCount) {
    struct Case {
        const char* what;
        std::vector<BracketReadings> brackets;
        int taken;
        double cycles;
    };
    const Case cases[] = {
        {"third agrees with first",
         {steady(2.28f, 0.76f), steady(2.508f, 0.76f), steady(2.3f, 0.76f)},
         3,
         3.0},
        {"2.1% apart, then agreement",
         {steady(2.28f, 0.76f), steady(2.328f, 0.76f), steady(2.33f, 0.76f)},
         3,
         3.063},
        // The drifting bracket reads 3.0 too, but its clock moved.
        {"a drifting bracket does not count",
         {steady(2.4f, 0.80f), drifting(2.4f, 0.80f, 0.83f), steady(2.508f, 0.76f),
          steady(2.28f, 0.76f)},
         4,
         3.0},
        {"clock moved, then two steady",
         {drifting(2.0f, 0.67f, 0.83f), drifting(2.1f, 0.70f, 0.75f), steady(2.28f, 0.76f),
          steady(2.28f, 0.76f)},
         4,
         3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        brackets = c.brackets;
        taken = 0;
        const CalibratedCell cell = run();
        EXPECT_EQ(cell.status, CellStatus::measured);
        EXPECT_EQ(cell.brackets, c.taken);
        EXPECT_EQ(taken, static_cast<std::size_t>(c.taken));
        EXPECT_NEAR(cell.cycles, c.cycles, 1e-3);
        EXPECT_NEAR(cell.cycles, cell.readings.kernel / cell.readings.reference_best, 1e-6);
    }
}

TEST_F(FixedBrackets, FiguresThatDoNotRepeatAreMarked) {
    // No two of 3.0, 3.3, 3.6 and 3.9 agree: the lower middle one stands, marked.
    brackets = {steady(3.0f, 1.0f), steady(3.9f, 1.0f), steady(3.3f, 1.0f), steady(3.6f, 1.0f)};
    const CalibratedCell cell = run();
    EXPECT_EQ(cell.status, CellStatus::unstable);
    EXPECT_EQ(cell.brackets, MAX_BRACKETS);
    EXPECT_NEAR(cell.cycles, 3.3, 1e-3);
}

TEST_F(FixedBrackets, SharedCoreBracketsDoNotCount) {
    // A shared core halves a throughput kernel's rate while the ADD chain reads
    // as ever: 0.5 cycles become about 0.9.
    brackets = {shared(0.68f, 0.76f), steady(0.38f, 0.76f), shared(0.69f, 0.76f),
                steady(0.38f, 0.76f)};
    CalibratedCell cell = run();
    EXPECT_EQ(cell.status, CellStatus::measured);
    EXPECT_EQ(cell.brackets, 4);
    EXPECT_EQ(cell.shared_brackets, 2);
    EXPECT_NEAR(cell.cycles, 0.5, 1e-4);

    // 5% slower than the best is still the core alone; 5.5% is not.
    BracketReadings nearly = steady(0.38f, 0.76f);
    nearly.throughput_reference = 0.25f * 1.045f * 0.76f;
    BracketReadings beyond = steady(0.38f, 0.76f);
    beyond.throughput_reference = 0.25f * 1.055f * 0.76f;
    brackets = {nearly, beyond, nearly};
    taken = 0;
    cell = run();
    EXPECT_EQ(cell.brackets, 3);
    EXPECT_EQ(cell.shared_brackets, 1);
}

TEST_F(FixedBrackets, OnlySteadyBracketsLowerTheSharingBaseline) {
    baseline = SharingBaseline{};
    // The clock moved: its independent ADDs' figure (0.2) is no figure.
    BracketReadings moved = drifting(0.38f, 0.70f, 0.80f);
    moved.throughput_reference = 0.2f * 0.70f;
    brackets = {moved, steady(0.38f, 0.76f), steady(0.38f, 0.76f)};
    const CalibratedCell cell = run();
    EXPECT_EQ(cell.shared_brackets, 0);
    EXPECT_NEAR(baseline.unshared, 0.25, 1e-6);
}

TEST_F(FixedBrackets, ALoneLowFigureDoesNotBecomeTheBaseline) {
    // One bracket's ADD chain ran slow while its independent ADDs did not:
    // they read 6% below the core's own figure of 0.25. Against the confirmed
    // best, that bracket does not count (its slow chain makes its kernel's
    // figure too low as well), and, unconfirmed, its figure does not become
    // the best.
    BracketReadings low = steady(0.38f, 0.76f);
    low.throughput_reference = 0.235f * 0.76f;
    low.kernel = 0.35f;
    brackets = {steady(0.38f, 0.76f), low, steady(0.38f, 0.76f)};
    CalibratedCell cell = run();
    EXPECT_EQ(cell.status, CellStatus::measured);
    EXPECT_EQ(cell.shared_brackets, 1);
    EXPECT_NEAR(cell.cycles, 0.5, 1e-4);
    EXPECT_NEAR(baseline.unshared, 0.25, 1e-6);

    // Such a figure before any two agree (in the settling run) is the best
    // only until two of the core's own agree: then the brackets count again.
    baseline = SharingBaseline{};
    note_throughput(baseline, 0.235);
    brackets = {steady(0.38f, 0.76f), steady(0.38f, 0.76f), steady(0.38f, 0.76f)};
    taken = 0;
    cell = run();
    EXPECT_EQ(cell.status, CellStatus::measured);
    EXPECT_EQ(cell.shared_brackets, 1);
    EXPECT_NEAR(baseline.unshared, 0.25, 1e-6);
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

TEST_F(FixedBrackets, CutBracketsDoNotCount) {
    // Cut brackets read low or high; only the two whole ones stand.
    BracketReadings cut_low = steady(2.0f, 0.76f);
    cut_low.cut = true;
    BracketReadings cut_high = steady(4.0f, 0.76f);
    cut_high.cut = true;
    brackets = {cut_low, steady(2.28f, 0.76f), cut_high, steady(2.29f, 0.76f)};
    const CalibratedCell cell = run();
    EXPECT_EQ(cell.status, CellStatus::measured);
    EXPECT_EQ(cell.cut_brackets, 2);
    EXPECT_NEAR(cell.cycles, 3.0, 1e-4);

    // Cut in all four: unstable, with the figure of the steadiest one.
    cut_high.reference_after = 0.78f;
    brackets = {cut_high, cut_low, cut_high, cut_high};
    taken = 0;
    const CalibratedCell unstable = run();
    EXPECT_EQ(unstable.status, CellStatus::unstable);
    EXPECT_NEAR(unstable.cycles, 2.0 / 0.76, 1e-4);
}

TEST_F(FixedBrackets, NoSteadyBracketEndsUnstable) {
    brackets = {shared(0.68f, 0.76f), drifting(0.4f, 0.70f, 0.80f), shared(0.7f, 0.76f),
                drifting(0.4f, 0.74f, 0.80f)};
    const CalibratedCell cell = run();
    EXPECT_EQ(cell.status, CellStatus::unstable);
    EXPECT_EQ(cell.shared_brackets, 2);
}

TEST_F(FixedBrackets, ClockMovingInEveryBracketEndsUnstableWithTheSteadiestOne) {
    brackets = {drifting(2.0f, 0.67f, 0.83f), drifting(2.4f, 0.80f, 0.83f),
                drifting(2.1f, 0.70f, 0.80f), drifting(2.2f, 0.72f, 0.78f)};
    const CalibratedCell cell = run();
    EXPECT_EQ(cell.status, CellStatus::unstable);
    EXPECT_EQ(cell.brackets, MAX_BRACKETS);
    EXPECT_EQ(taken, static_cast<std::size_t>(MAX_BRACKETS));
    // The second bracket drifted least (3.75%): its figures stand in the cell.
    EXPECT_FLOAT_EQ(cell.readings.reference_before, 0.80f);
    EXPECT_NEAR(cell.cycles, 3.0, 1e-4);
}

TEST_F(FixedBrackets, FaultEndsAtOnceWithoutFigure) {
    brackets = {drifting(2.0f, 0.67f, 0.83f), bracket_of(true, 0, 0.76f, 0, 0, 0)};
    const CalibratedCell cell = run();
    EXPECT_EQ(cell.status, CellStatus::fault);
    EXPECT_EQ(cell.brackets, 2);
    EXPECT_EQ(taken, 2u);
}

}  // namespace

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

RoundTally tally_of(const std::vector<TrialReading>& trials) {
    RoundTally tally;
    start_round(tally, ProcessorLossCheck::context_switches);
    for (const TrialReading& trial : trials) tally_round_trial(tally, trial);
    return tally;
}

// A round of `ratios`, each kernel trial between references at 0.8 ticks per ADD.
RoundFigure round_of(const std::vector<double>& ratios, double independent = 0.25) {
    std::vector<TrialReading> trials = {ref(0.8), reading_of(TrialKind::probe, independent * 0.8),
                                        ref(0.8)};
    for (double ratio : ratios) {
        trials.push_back(kernel(ratio * 0.8));
        trials.push_back(ref(0.8));
    }
    return round_figure(tally_of(trials));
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
    EXPECT_FLOAT_EQ(one_pair.readings.reference_best, 0.7975f);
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
    // Every other trial a reference; the probes before kernel trials 0, 6
    // and 12, and after the last.
    std::string measured;
    for (std::size_t i = 0; i < log.kinds.size(); ++i) {
        const TrialKind kind = log.kinds[i];
        if (i % 2 == 0) {
            EXPECT_EQ(kind, TrialKind::reference) << i;
            EXPECT_EQ(log.passes[i], 500u) << i;
            continue;
        }
        measured += kind == TrialKind::probe ? 'P' : kind == TrialKind::kernel ? 'K' : 'R';
        EXPECT_EQ(log.passes[i], kind == TrialKind::probe ? 500u * PROBE_PASS_FACTOR : 37u) << i;
    }
    EXPECT_EQ(measured, "PKKKKKKPKKKKKKPKKKKP");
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
    EXPECT_EQ(cell.brackets, 2);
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
    EXPECT_EQ(cell.brackets, MAX_CELL_ROUNDS);
}

TEST(CellRounds, RoundsUnsureOfTheirFigureDoNotSettleIt) {
    // Each round's ratios spread over +-6%: medians that agree within 1% by
    // chance are not known to 1%.
    std::vector<double> wide;
    for (int i = 0; i < ROUND_KERNEL_TRIALS; ++i) wide.push_back(3.0 * (0.94 + 0.008 * i));
    SharingBaseline baseline = seeded_baseline(0.25);
    const RoundFigure round = round_of(wide);
    ASSERT_TRUE(round.has_figure);
    EXPECT_GT(round.uncertainty, 2 * UNCERTAINTY_LIMIT);
    EXPECT_EQ(cell_from(std::vector<RoundFigure>(MAX_CELL_ROUNDS, round), baseline).status,
              CellStatus::unstable);
}

TEST(CellRounds, SharedCutAndFaultedRounds) {
    SharingBaseline baseline = seeded_baseline(0.25);
    // Independent ADDs at 0.4 cycles: another thread on the core; such rounds
    // and rounds without a figure do not count.
    const RoundFigure shared = round_of(std::vector<double>(ROUND_KERNEL_TRIALS, 4.0), 0.4);
    const RoundFigure cut = round_of(std::vector<double>(2, 4.0));
    CalibratedCell cell = cell_from({shared, steady_round(3.0), cut, steady_round(3.0)}, baseline);
    EXPECT_EQ(cell.status, CellStatus::measured);
    EXPECT_NEAR(cell.cycles, 3.0, 1e-6);
    EXPECT_EQ(cell.shared_brackets, 1);
    EXPECT_EQ(cell.cut_brackets, 1);

    // Nothing but cut rounds: unstable without a figure.
    cell = cell_from(std::vector<RoundFigure>(MAX_CELL_ROUNDS, cut), baseline);
    EXPECT_EQ(cell.status, CellStatus::unstable);
    EXPECT_EQ(cell.cycles, 0.0);

    RoundFigure faulted = {};
    faulted.faulted = true;
    int taken = 0;
    cell = cell_from({steady_round(3.0), faulted, steady_round(3.0)}, baseline, &taken);
    EXPECT_EQ(cell.status, CellStatus::fault);
    EXPECT_EQ(taken, 2);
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
