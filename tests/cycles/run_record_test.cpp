// The run record: its summaries speak for every result recorded, those beyond
// its room too.
#include <gtest/gtest.h>

#include "cycles/run_record.h"

namespace {

// Fields not set here stay zero from the value initialization, so each test states just the
// readings it depends on.
CalibratedCell result(CellStatus status, float reference, std::uint32_t passes, int shared,
                      int cut) {
    CalibratedCell cell = {};
    cell.status = status;
    cell.cycles = 1.0;
    cell.readings.reference = reference;
    cell.readings.passes = passes;
    cell.shared_rounds = shared;
    cell.cut_rounds = cut;
    return cell;
}

}  // namespace

TEST(RunRecord, SummariesCountTheResultsBeyondItsRoom) {
    // The record outlives a test, so results left by an earlier one in the same process would
    // spoil the counts below.
    clear_run_results();
    for (int i = 0; i < MAX_RUN_RESULTS; ++i)
        EXPECT_TRUE(record_run_result(result(CellStatus::measured, 1000.0f, 500, 1, 0)));
    // Past the room: not kept, but counted.
    EXPECT_FALSE(record_run_result(result(CellStatus::unstable, 500.0f, 9000, 2, 3)));
    EXPECT_FALSE(record_run_result(result(CellStatus::measured, 2000.0f, 20, 0, 0)));
    EXPECT_EQ(MAX_RUN_RESULTS, run_result_count());
    // Each kept result adds one shared round and the first unkept one adds two, hence
    // MAX_RUN_RESULTS + 2.
    EXPECT_EQ(MAX_RUN_RESULTS + 2, shared_round_count());
    EXPECT_EQ(3, cut_round_count());
    EXPECT_TRUE(any_unstable());
    std::uint32_t fewest = 0, most = 0;
    // Both ends come from unkept results: the kept ones all have 500 passes.
    ASSERT_TRUE(pass_count_range(&fewest, &most));
    EXPECT_EQ(20u, fewest);
    EXPECT_EQ(9000u, most);
    double lowest = 0, highest = 0;
    // The longest reference gives the lowest clock: 2000 gives 1.5e9 and 500 gives 6e9, on either
    // side of the kept results' 3e9.
    ASSERT_TRUE(core_clock_range(3e12, &lowest, &highest));
    EXPECT_DOUBLE_EQ(3e12 / 2000.0, lowest);
    EXPECT_DOUBLE_EQ(3e12 / 500.0, highest);

    // A new run starts from nothing.
    clear_run_results();
    EXPECT_EQ(0, shared_round_count());
    EXPECT_EQ(0, cut_round_count());
    EXPECT_FALSE(any_unstable());
    // With nothing recorded there is no range, and the return value is what says so.
    EXPECT_FALSE(pass_count_range(&fewest, &most));
    EXPECT_FALSE(core_clock_range(3e12, &lowest, &highest));
}
