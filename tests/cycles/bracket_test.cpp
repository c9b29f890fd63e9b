// A bracket on the real harness: the reference trials between the kernel's
// trials must leave the kernel's own sequence as the report runs it, a fault
// ends the cell, and a trial in which the thread really gave up its processor
// does not count.
#include <gtest/gtest.h>

#include "cycles/bracket.h"
#include "tests/unit/test_support.h"

namespace {

constexpr std::uint32_t PASSES = 100;
constexpr std::uint32_t EXECUTIONS_PER_TRIAL = KERNEL_COPIES * PASSES;

class Bracket : public ::testing::Test {
protected:
    void SetUp() override { ensure_code_buffer(); }
};

// xmm0 counts every execution of the kernel in each lane: zero when its first
// trial began, and never touched by the reference trials, the thread's
// readings or the rebuilds in between, so it ends at all trials' executions.
TEST_F(Bracket, KernelTrialsKeepTheirEntryStateAndXmmAcrossReferenceTrials) {
    fill_xmm_registers();
    const BracketReadings readings =
        measure_bracket(catalogue_runner(&test_entry_state_body), PASSES);
    ASSERT_FALSE(readings.faulted);
    ASSERT_GE(readings.kernel_trials, BRACKET_KERNEL_TRIALS);
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_EQ(test_seen_xmm[lane], readings.kernel_trials * EXECUTIONS_PER_TRIAL)
            << "xmm0 lane " << lane;
    for (int word = 4; word < SEEN_XMM_WORDS; ++word)
        EXPECT_EQ(test_seen_xmm[word], 0u) << "xmm" << word / 4;
    EXPECT_EQ(test_seen_gp[0], 0u) << "eax";
    EXPECT_EQ(test_seen_gp[3], 0u) << "edx";
    EXPECT_EQ(test_seen_gp[4], EBP_MARKER) << "ebp";

    // Every reading is a figure, and the best reference trial is no worse
    // than either half's.
    EXPECT_EQ(readings.passes, PASSES);
    EXPECT_GT(readings.kernel, 0.0f);
    EXPECT_GT(readings.reference_best, 0.0f);
    EXPECT_GT(readings.throughput_reference, 0.0f);
    EXPECT_LE(readings.reference_best, readings.reference_before);
    EXPECT_LE(readings.reference_best, readings.reference_after);
}

// A kernel that faults in its fourth trial: the bracket ends there. Through
// calibrate_runner a fault in the probe trials is a fault cell after one
// bracket, and the kernel measured next is measured as ever.
TEST_F(Bracket, FaultInALaterTrialEndsTheBracketAndTheNextKernelMeasures) {
    test_fault_countdown = 3 * EXECUTIONS_PER_TRIAL + 1;
    const BracketReadings bracket =
        measure_bracket(catalogue_runner(&test_late_fault_body), PASSES);
    EXPECT_TRUE(bracket.faulted);
    EXPECT_EQ(bracket.kernel_trials, 4);

    test_fault_countdown = KERNEL_COPIES * PROBE_PASSES + 1;  // in the second probe
    SharingBaseline baseline = {};
    const CalibratedCell cell = calibrate_runner(catalogue_runner(&test_late_fault_body), baseline);
    EXPECT_EQ(cell.status, CellStatus::fault);
    EXPECT_EQ(cell.brackets, 1);

    test_body_runs = 0;
    const BracketReadings next = measure_bracket(catalogue_runner(&test_count_body), PASSES);
    EXPECT_FALSE(next.faulted);
    EXPECT_EQ(test_body_runs, next.kernel_trials * EXECUTIONS_PER_TRIAL);
    EXPECT_GT(next.reference_after, 0.0f);
}

// The passes follow the tick limit: a kernel of one ADD-like step per copy
// takes every pass it may under a generous limit and few under a tight one.
TEST_F(Bracket, PassesFollowTheTickLimit) {
    const double saved = trial_tick_limit;
    const TrialRunner runner = catalogue_runner(&test_count_body);
    std::uint32_t generous = 0, tight = 0;
    trial_tick_limit = 1e12;
    ASSERT_TRUE(choose_passes(runner, &generous));
    trial_tick_limit = 1.0;
    ASSERT_TRUE(choose_passes(runner, &tight));
    trial_tick_limit = saved;
    EXPECT_EQ(generous, LOOP_COUNT);
    EXPECT_EQ(tight, 1u);
}

// The kernel sleeps 100 microseconds inside the timed span: the thread gives up
// its processor, and the system's check must see it.
TEST_F(Bracket, ATrialInWhichTheThreadSleptDoesNotCount) {
    if (platform_processor_loss_check() == ProcessorLossCheck::none)
        GTEST_SKIP() << "this system does not tell whether a thread lost its processor";
    const TrialRunner runner = catalogue_runner(&test_sleep_body);
    const ProcessorLossCheck check = platform_processor_loss_check();

    test_sleep_every = 0;
    test_sleep_countdown = EXECUTIONS_PER_TRIAL / 2;  // half-way through the trial
    select_kernel(test_sleep_body);
    build_kernel(KERNEL_COPIES);
    const TrialReading slept = run_trial(runner, TrialKind::kernel, PASSES);
    ASSERT_FALSE(slept.faulted);
    EXPECT_FALSE(kept_processor(check, slept.before, slept.after));

    // Without the sleep a trial counts; on a busy machine another program may
    // cut one now and then, but not five in a row.
    test_sleep_countdown = 0;
    bool any_counted = false;
    for (int trial = 0; trial < 5 && !any_counted; ++trial) {
        const TrialReading quiet = run_trial(runner, TrialKind::kernel, PASSES);
        any_counted = kept_processor(check, quiet.before, quiet.after);
    }
    EXPECT_TRUE(any_counted);

    // Sleeping in every trial: no kernel trial counts, the bracket is cut after
    // its last round, and the cell is unstable without a figure.
    test_sleep_every = EXECUTIONS_PER_TRIAL;
    test_sleep_countdown = 1;
    const BracketReadings cut = measure_bracket(runner, PASSES);
    EXPECT_TRUE(cut.cut);
    EXPECT_EQ(cut.kernel_trials, MAX_ROUNDS);
    EXPECT_GE(cut.refused_trials, MAX_ROUNDS);
    EXPECT_EQ(cut.kernel, 0.0f);
    test_sleep_countdown = 0;
    test_sleep_every = 0;
}

}  // namespace
