// Running assembled kernels: passes, entry state, faults, the result cell.
#include <gtest/gtest.h>

#include <cpuid.h>
#include <csignal>
#include <regex>

#include "platform/platform.h"
#include "tests/unit/test_support.h"

DECLARE_KERNELS(int_lat_reg_imul, int_thr_reg_imul)

namespace {

constexpr std::uint32_t EXECUTIONS_PER_TRIAL = KERNEL_COPIES * LOOP_COUNT;

const std::regex figure_cell("-?[0-9]+\\.[0-9]{2}\t");

std::string measured_cell(const KernelTemplate& kernel) {
    select_kernel(kernel);
    ::testing::internal::CaptureStdout();
    measure_kernel();
    return ::testing::internal::GetCapturedStdout();
}

class RunningKernels : public ::testing::Test {
protected:
    void SetUp() override { ensure_code_buffer(); }
};

// One call through code_buffer, guarded as the harness guards its trials.
TEST_F(RunningKernels, CallRunsLoopCounterPassesAndReturnsWithZero) {
    struct Case {
        const KernelTemplate* kernel;
        std::uint32_t copies;
        std::uint32_t passes;
    };
    const Case cases[] = {
        {&test_empty_body, 25, 1}, {&test_empty_body, 0, 8000}, {&test_count_body, 0, 5},
        {&test_count_body, 1, 1},  {&test_count_body, 3, 5},    {&test_count_body, 25, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.copies << " copies, " << c.passes << " passes");
        select_kernel(*c.kernel);
        build_kernel(c.copies);
        test_body_runs = 0;
        loop_counter = c.passes;
        ASSERT_TRUE(platform_run_guarded(run_timed_sequence));
        EXPECT_EQ(loop_counter, 0u);
        const std::uint32_t runs = c.kernel == &test_count_body ? c.copies * c.passes : 0;
        EXPECT_EQ(test_body_runs, runs);
    }
}

// The state every copy of a kernel starts with, seen from inside the kernel.
TEST_F(RunningKernels, KernelSeesTheEntryStateAndCarriesXmmAcrossTrials) {
    select_kernel(test_entry_state_body);
    fill_xmm_registers();  // the harness must clear them before the first trial
    const KernelTiming timing = time_kernel();
    ASSERT_FALSE(timing.faulted);

    unsigned leaf0_eax, vendor_ebx, vendor_ecx, vendor_edx;
    __cpuid(0, leaf0_eax, vendor_ebx, vendor_ecx, vendor_edx);
    EXPECT_EQ(test_seen_gp[0], 0u) << "eax";
    EXPECT_EQ(test_seen_gp[1], vendor_ebx) << "ebx";
    EXPECT_EQ(test_seen_gp[2], vendor_ecx) << "ecx";
    EXPECT_EQ(test_seen_gp[3], 0u) << "edx";
    EXPECT_EQ(test_seen_gp[4], EBP_MARKER) << "ebp";

    // xmm0 counted every execution of all twenty trials: zero at the first,
    // never cleared between trials. The others stayed as the zeroing left them.
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_EQ(test_seen_xmm[lane], TRIAL_COUNT * EXECUTIONS_PER_TRIAL) << "xmm0 lane " << lane;
    for (int word = 4; word < SEEN_XMM_WORDS; ++word)
        EXPECT_EQ(test_seen_xmm[word], 0u) << "xmm" << word / 4;
}

// Every x86-64 processor has MMX, and the 64-bit timed sequence keeps the
// kernel's MMX registers in memory with the rest of its vector state: the MMX
// cases below are the 32-bit program's.
#ifndef __x86_64__
// The x87 registers that the tag word marks empty (tag 3).
int empty_x87_registers(std::uint32_t tag_word) {
    int empty = 0;
    for (int r = 0; r < 8; ++r) empty += ((tag_word >> (2 * r)) & 3) == 3;
    return empty;
}

// Without MMX (has_mmx 0) neither the zeroing nor any EMMS may run: the kernel
// finds the MMX registers as they were, and the MMX state its stores entered
// (no x87 register empty) stays after the trial and after the end-of-pass
// EMMS. With MMX both run: zeros, and every x87 register empty afterwards.
TEST_F(RunningKernels, MmxZeroingAndEmmsRunOnlyWithMmx) {
    struct Case {
        unsigned char mmx;
        std::uint32_t seen;
        int empty_after_trial;
    };
    const Case cases[] = {{1, 0u, 8}, {0, 0xFFFFFFFFu, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "has_mmx " << int(c.mmx));
        has_mmx = c.mmx;
        select_kernel(test_mmx_state_body);
        fill_mmx_registers();
        prepare_kernel();
        loop_counter = 1;
        run_timed_sequence();
        const std::uint32_t tags_after_trial = read_x87_tag_word();
        clear_mmx_state();
        const std::uint32_t tags_after_pass = read_x87_tag_word();
        has_mmx = 1;
        clear_mmx_state();

        for (int word = 0; word < 16; ++word)
            EXPECT_EQ(test_seen_mmx[word], c.seen) << "mm" << word / 2;
        EXPECT_EQ(empty_x87_registers(tags_after_trial), c.empty_after_trial);
        EXPECT_EQ(empty_x87_registers(tags_after_pass), c.empty_after_trial);
    }
}
#endif

#ifdef __x86_64__
// In 64-bit code the compiler and the C library use the XMM registers between
// two trials; the kernel must not see it. Here the test itself overwrites all
// sixteen before every trial, and sets a rounding mode of its own, which the
// timed call must hand back unchanged: the MXCSR's control bits are the
// caller's across a call.
TEST_F(RunningKernels, VectorRegistersOfTheCallerNeverReachTheKernel) {
    select_kernel(test_entry_state_body);
    prepare_kernel();
    const unsigned caller_mxcsr =
        (__builtin_ia32_stmxcsr() & ~0x3Fu) | 0x6000u;  // round toward zero
    for (int trial = 0; trial < TRIAL_COUNT; ++trial) {
        fill_xmm_registers();
        __builtin_ia32_ldmxcsr(caller_mxcsr);
        float figure;
        ASSERT_TRUE(time_trial(&figure));
        EXPECT_EQ(__builtin_ia32_stmxcsr() & ~0x3Fu, caller_mxcsr) << "trial " << trial;
    }
    __builtin_ia32_ldmxcsr(0x1F80);
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_EQ(test_seen_xmm[lane], TRIAL_COUNT * EXECUTIONS_PER_TRIAL) << "xmm0 lane " << lane;
    for (int word = 4; word < SEEN_XMM_WORDS; ++word)
        EXPECT_EQ(test_seen_xmm[word], 0u) << "xmm" << word / 4;
}
#endif

// A fault ends the cell's trials at once and prints "Except"; the next kernel
// starts from scratch and prints a figure.
TEST_F(RunningKernels, FaultingKernelPrintsExceptAndTheNextMeasures) {
    struct Case {
        const char* name;
        const KernelTemplate* kernel;
        std::uint32_t countdown;  // executions until the fault
        std::uint32_t counter_at_fault;
    };
    const Case cases[] = {
        {"UD2 body", &test_ud2_body, 0, LOOP_COUNT},
        {"first execution of trial 1", &test_late_fault_body, 1, LOOP_COUNT},
        // The 100th execution of trial 6 is the last copy of its 4th pass,
        // before that pass's tail has counted it.
        {"100th execution of trial 6", &test_late_fault_body, 5 * EXECUTIONS_PER_TRIAL + 100,
         LOOP_COUNT - 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_fault_countdown = c.countdown;
        EXPECT_EQ(measured_cell(*c.kernel), "Except\t");
        EXPECT_EQ(loop_counter, c.counter_at_fault);
        // No trial ran after the faulting one: it would have counted on below zero.
        EXPECT_EQ(test_fault_countdown, 0u);

        const std::string next = measured_cell(test_nop3_body);
        EXPECT_TRUE(std::regex_match(next, figure_cell)) << next;
        EXPECT_EQ(loop_counter, 0u);
    }
}

// IMUL r32, r32 takes several cycles to deliver its result but starts about
// one per cycle: the single chain of int_lat_reg_imul waits the full latency
// for every instruction, the four short chains of int_thr_reg_imul overlap.
// On any processor of the last decades the ratio is about 3; half of that
// leaves room for a noisy machine. Each figure is the best of three cells, so
// one unlucky burst of interference cannot decide the comparison.
TEST_F(RunningKernels, DependentChainIsSlowerThanIndependentCopies) {
    auto best_of_three = [](const KernelTemplate& kernel) {
        float best = INITIAL_BEST;
        for (int i = 0; i < 3; ++i) {
            select_kernel(kernel);
            const KernelTiming timing = time_kernel();
            EXPECT_FALSE(timing.faulted);
            if (timing.best < best) best = timing.best;
        }
        return best;
    };
    const float latency = best_of_three(int_lat_reg_imul);
    const float throughput = best_of_three(int_thr_reg_imul);
    EXPECT_GT(throughput, 0.0f);
    EXPECT_GE(latency, 1.5f * throughput) << "latency " << latency << ", throughput " << throughput;
}

// The harness's arithmetic on a chosen difference: the kernel moves the first
// reading back by test_tsc_offset ticks, so every trial's difference is that
// offset plus the handful of ticks up to the second reading, far below the
// 8000 ticks (0.005 of 1,600,000) that would change the printed figure.
TEST_F(RunningKernels, FigureIsTheDifferenceOver1600000) {
    struct Case {
        std::int64_t difference;
        const char* cell;
    };
    const Case cases[] = {
        {1600000, "1.00\t"},
        {800000, "0.50\t"},
        {-1600000, "-1.00\t"},            // second reading below the first
        {160000000000LL, "100000.00\t"},  // not below the initial best
        {320000000000LL, "100000.00\t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.difference);
        test_tsc_offset = c.difference;
        EXPECT_EQ(measured_cell(test_fixed_difference_body), c.cell);
    }
}

TEST(ResultCell, PrintsTheFigureWithTwoDecimalsOrExcept) {
    struct Case {
        KernelTiming timing;
        const char* text;
    };
    const Case cases[] = {
        {{false, 1.0f}, "1.00\t"},           {{false, 0.5f}, "0.50\t"},
        {{false, 100000.0f}, "100000.00\t"}, {{false, -0.25f}, "-0.25\t"},
        {{false, 0.004f}, "0.00\t"},         {{true, 3.0f}, "Except\t"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        print_result_cell(c.timing);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.text);
    }
}

// Only the trials are guarded: a fault anywhere else, even right after a
// caught one, is a bug and must crash the program as usual.
TEST(GuardedRegionDeathTest, FaultOutsideAGuardedRegionKillsTheProcess) {
    EXPECT_EXIT(
        {
            platform_run_guarded(execute_ud2);
            execute_ud2();
        },
        ::testing::KilledBySignal(SIGILL), "");
}

}  // namespace
