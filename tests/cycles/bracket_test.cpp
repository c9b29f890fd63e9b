// A round on the real harness: the reference trials between the kernel's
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

// A cell whose passes are already chosen, so that a round runs no probes.
RoundCell chosen_cell(const KernelTemplate* kernel) {
    RoundCell cell = round_cell(catalogue_runner(kernel));
    cell.kernel_passes = PASSES;
    cell.reference_passes = 100;
    return cell;
}

// xmm0 counts every execution of the kernel in each lane: zero when the
// round's first trial began, and never touched by the reference trials, the
// probe's, the thread's readings or the rebuilds in between, so it ends at all
// trials' executions.
TEST_F(Bracket, KernelTrialsKeepTheirEntryStateAndXmmAcrossReferenceTrials) {
    fill_xmm_registers();
    RoundCell cell = chosen_cell(&test_entry_state_body);
    RoundTally tally;
    const RoundFigure figure = measure_round(cell, tally);
    ASSERT_FALSE(figure.faulted);
    ASSERT_EQ(figure.kernel_trials, ROUND_KERNEL_TRIALS);
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_EQ(test_seen_xmm[lane], ROUND_KERNEL_TRIALS * EXECUTIONS_PER_TRIAL)
            << "xmm0 lane " << lane;
    for (int word = 4; word < SEEN_XMM_WORDS; ++word)
        EXPECT_EQ(test_seen_xmm[word], 0u) << "xmm" << word / 4;
    EXPECT_EQ(test_seen_gp[0], 0u) << "eax";
    EXPECT_EQ(test_seen_gp[3], 0u) << "edx";
    EXPECT_EQ(test_seen_gp[4], EBP_MARKER) << "ebp";

    // Every trial of the round is there in its order, and the references
    // took the passes asked for.
    ASSERT_EQ(tally.count, ROUND_TRIAL_CAPACITY);
    for (int at = 0; at < tally.count; at += 2) {
        EXPECT_EQ(tally.trials[at].reading.kind, TrialKind::reference) << at;
        EXPECT_EQ(tally.trials[at].reading.passes, 100u) << at;
    }
    if (figure.has_figure) {
        EXPECT_EQ(figure.readings.passes, PASSES);
        EXPECT_GT(figure.readings.kernel, 0.0f);
        EXPECT_GT(figure.readings.reference, 0.0f);
    }
}

// A kernel that faults in its fourth trial: the round ends there. A fault in
// the probe trials that choose the passes is a fault cell after one round,
// and the kernel measured next is measured as ever.
TEST_F(Bracket, FaultInALaterTrialEndsTheRoundAndTheNextKernelMeasures) {
    test_fault_countdown = 3 * EXECUTIONS_PER_TRIAL + 1;
    RoundCell faulting = chosen_cell(&test_late_fault_body);
    RoundTally tally;
    const RoundFigure figure = measure_round(faulting, tally);
    EXPECT_TRUE(figure.faulted);
    EXPECT_EQ(figure.kernel_trials, 4);
    EXPECT_EQ(tally.trials[tally.count - 1].verdict, TrialVerdict::faulted);

    test_fault_countdown = KERNEL_COPIES * PROBE_PASSES + 1;  // in the second probe
    SharingBaseline baseline = {};
    RoundCell probed = round_cell(catalogue_runner(&test_late_fault_body));
    CellRounds rounds;
    calibrate_in_rounds(
        1,
        [](void* context, int) {
            static RoundTally tally;
            return measure_round(*static_cast<RoundCell*>(context), tally);
        },
        &probed, baseline, &rounds);
    const CalibratedCell cell = cell_outcome(rounds);
    EXPECT_EQ(cell.status, CellStatus::fault);
    EXPECT_EQ(cell.rounds, 1);

    test_body_runs = 0;
    RoundCell next = chosen_cell(&test_count_body);
    const RoundFigure counted = measure_round(next, tally);
    EXPECT_FALSE(counted.faulted);
    EXPECT_EQ(test_body_runs, ROUND_KERNEL_TRIALS * EXECUTIONS_PER_TRIAL);
}

// The passes follow the tick limit: a kernel of one ADD-like step per copy
// takes every pass it may under a generous limit and few under a tight one.
TEST_F(Bracket, PassesFollowTheTickLimit) {
    const double saved = trial_tick_limit;
    RoundTally tally;
    RoundCell generous = round_cell(catalogue_runner(&test_count_body));
    trial_tick_limit = 1e12;
    measure_round(generous, tally);
    RoundCell tight = round_cell(catalogue_runner(&test_count_body));
    trial_tick_limit = 1.0;
    measure_round(tight, tally);
    trial_tick_limit = saved;
    EXPECT_EQ(generous.kernel_passes, LOOP_COUNT);
    EXPECT_EQ(tight.kernel_passes, 1u);
    EXPECT_GE(generous.reference_passes, tight.reference_passes);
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

    // Sleeping in every trial: no kernel trial counts, and the round has no
    // figure.
    test_sleep_every = EXECUTIONS_PER_TRIAL;
    test_sleep_countdown = 1;
    RoundCell sleeper = chosen_cell(&test_sleep_body);
    RoundTally tally;
    const RoundFigure cut = measure_round(sleeper, tally);
    EXPECT_FALSE(cut.has_figure);
    EXPECT_TRUE(cut.readings.cut);
    EXPECT_EQ(cut.kernel_trials, ROUND_KERNEL_TRIALS);
    EXPECT_GE(cut.refused_trials, ROUND_KERNEL_TRIALS);
    test_sleep_countdown = 0;
    test_sleep_every = 0;
}

}  // namespace
