// A bracket on the real harness: the reference trials between the kernel's
// trials must leave the kernel's own sequence as the report runs it.
#include <gtest/gtest.h>

#include "cycles/bracket.h"
#include "tests/unit/test_support.h"

namespace {

constexpr std::uint32_t EXECUTIONS_PER_TRIAL = KERNEL_COPIES * LOOP_COUNT;

class Bracket : public ::testing::Test {
protected:
    void SetUp() override { ensure_code_buffer(); }
};

// xmm0 counts every execution of the kernel in each lane: zero when its first
// trial began, and never touched by the reference trials or the rebuilds in
// between, so it ends at all twenty trials' executions.
TEST_F(Bracket, KernelTrialsKeepTheirEntryStateAndXmmAcrossReferenceTrials) {
    fill_xmm_registers();
    const BracketReadings readings = measure_bracket(test_entry_state_body);
    ASSERT_FALSE(readings.faulted);
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_EQ(test_seen_xmm[lane], TRIAL_COUNT * EXECUTIONS_PER_TRIAL) << "xmm0 lane " << lane;
    for (int word = 4; word < 32; ++word) EXPECT_EQ(test_seen_xmm[word], 0u) << "xmm" << word / 4;
    EXPECT_EQ(test_seen_gp[0], 0u) << "eax";
    EXPECT_EQ(test_seen_gp[3], 0u) << "edx";
    EXPECT_EQ(test_seen_gp[4], EBP_MARKER) << "ebp";

    // Every reading is a figure, and the best reference trial is no worse
    // than either end.
    EXPECT_GT(readings.kernel, 0.0f);
    EXPECT_GT(readings.reference_best, 0.0f);
    EXPECT_GT(readings.throughput_reference, 0.0f);
    EXPECT_LE(readings.reference_best, readings.reference_before);
    EXPECT_LE(readings.reference_best, readings.reference_after);
}

// A kernel that faults in its fourth trial: the cell is a fault after one
// bracket, and the kernel measured next gets a whole bracket of its own.
TEST_F(Bracket, FaultInALaterTrialEndsTheCellAndTheNextKernelMeasures) {
    test_fault_countdown = 3 * EXECUTIONS_PER_TRIAL + 1;
    SharingBaseline baseline = {};
    const CalibratedCell cell = calibrate(
        [](void* kernel) { return measure_bracket(*static_cast<const KernelTemplate*>(kernel)); },
        const_cast<KernelTemplate*>(&test_late_fault_body), baseline);
    EXPECT_EQ(cell.status, CellStatus::fault);
    EXPECT_EQ(cell.brackets, 1);
    EXPECT_TRUE(cell.readings.faulted);
    EXPECT_GT(cell.readings.reference_before, 0.0f);

    test_body_runs = 0;
    const BracketReadings next = measure_bracket(test_count_body);
    EXPECT_FALSE(next.faulted);
    EXPECT_EQ(test_body_runs, TRIAL_COUNT * EXECUTIONS_PER_TRIAL);
    EXPECT_GT(next.reference_after, 0.0f);
}

}  // namespace
