// The calibration on fixed readings: the division, the drift rule, how often a
// kernel is measured again and what a cell ends as.
#include <gtest/gtest.h>

#include <vector>

#include "cycles/calibration.h"

namespace {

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
        {0.75f, 0.75f, false},   {1.00f, 1.019f, false}, {1.019f, 1.00f, false},
        {1.00f, 1.021f, true},   {1.021f, 1.00f, true},  {0.67f, 0.83f, true},
        // 2% of the lower, not of the higher: 0.98 to 1.0 is 2.04%.
        {0.98f, 1.00f, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clock_moved(c.before, c.after), c.moved) << c.before << " -> " << c.after;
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
            return BracketReadings{true, 0, 0, 0, 0, 0};
        }
        return self.brackets[self.taken++];
    }

    // Independent ADDs at their best: a quarter of a cycle per ADD.
    SharingBaseline baseline = {0.25};

    CalibratedCell run() { return calibrate(next, this, baseline); }

    static BracketReadings steady(float kernel, float reference) {
        return BracketReadings{false, kernel, reference, reference, reference, 0.25f * reference};
    }
    static BracketReadings drifting(float kernel, float before, float after) {
        const float best = before < after ? before : after;
        return BracketReadings{false, kernel, before, after, best, 0.25f * best};
    }
    // Another thread on the core: the independent ADDs at 0.4 cycles.
    static BracketReadings shared(float kernel, float reference) {
        return BracketReadings{false, kernel, reference, reference, reference, 0.4f * reference};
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
    const BracketReadings faster_between = {false, 2.25f, 0.76f, 0.77f, 0.75f, 0.1875f};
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
        {"third agrees with first", {steady(2.28f, 0.76f), steady(2.508f, 0.76f), steady(2.3f, 0.76f)}, 3, 3.0},
        {"2.1% apart, then agreement",
         {steady(2.28f, 0.76f), steady(2.328f, 0.76f), steady(2.33f, 0.76f)}, 3, 3.063},
        // The drifting bracket reads 3.0 too, but its clock moved.
        {"a drifting bracket does not count",
         {steady(2.4f, 0.80f), drifting(2.4f, 0.80f, 0.83f), steady(2.508f, 0.76f), steady(2.28f, 0.76f)},
         4, 3.0},
        {"clock moved, then two steady",
         {drifting(2.0f, 0.67f, 0.83f), drifting(2.1f, 0.70f, 0.75f), steady(2.28f, 0.76f), steady(2.28f, 0.76f)},
         4, 3.0},
        // No two of 3.0, 3.3, 3.6 and 3.9 agree: the lower middle one stands.
        {"median where none agree",
         {steady(3.0f, 1.0f), steady(3.9f, 1.0f), steady(3.3f, 1.0f), steady(3.6f, 1.0f)}, 4, 3.3},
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

TEST_F(FixedBrackets, SharedCoreBracketsDoNotCount) {
    // A shared core halves a throughput kernel's rate while the ADD chain reads
    // as ever: 0.5 cycles become about 0.9.
    brackets = {shared(0.68f, 0.76f), steady(0.38f, 0.76f), shared(0.69f, 0.76f), steady(0.38f, 0.76f)};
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
    baseline.unshared = 0.0;
    // The clock moved: its independent ADDs' figure (0.2) is no figure.
    BracketReadings moved = drifting(0.38f, 0.70f, 0.80f);
    moved.throughput_reference = 0.2f * 0.70f;
    brackets = {moved, steady(0.38f, 0.76f), steady(0.38f, 0.76f)};
    const CalibratedCell cell = run();
    EXPECT_EQ(cell.shared_brackets, 0);
    EXPECT_NEAR(baseline.unshared, 0.25, 1e-6);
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
    brackets = {drifting(2.0f, 0.67f, 0.83f), BracketReadings{true, 0, 0.76f, 0, 0, 0}};
    const CalibratedCell cell = run();
    EXPECT_EQ(cell.status, CellStatus::fault);
    EXPECT_EQ(cell.brackets, 2);
    EXPECT_EQ(taken, 2u);
}

}  // namespace
