// The timing harness: twenty timed calls of the assembled kernel, best figure kept.
#include <cstdio>

#include "core/measurement.h"
#include "platform/platform.h"

extern "C" {
volatile std::uint64_t tsc_start;
volatile std::uint64_t tsc_end;
unsigned char has_mmx = 1;
}

unsigned char sleep_before_trial;
XmmZeroing xmm_zeroing = XmmZeroing::pxor;

namespace {

// Kept in memory, not in an x87 register: between the MMX zeroing and the first
// trial's EMMS every x87 instruction would yield NaN, and the compiler would
// otherwise load the constant just there.
volatile float trial_best;

// 25.0f * 8000.0 * 8.0f, in that order: exactly 1,600,000.
const double figure_divisor = static_cast<double>(static_cast<float>(KERNEL_COPIES)) *
                              static_cast<double>(LOOP_COUNT) *
                              static_cast<double>(static_cast<float>(OPS_PER_COPY));

void timed_trial() {
    loop_counter = LOOP_COUNT;
    run_timed_sequence();
}

}  // namespace

void prepare_kernel() {
    if (has_mmx) zero_mmx_registers();
    switch (xmm_zeroing) {
        case XmmZeroing::pxor: zero_xmm_registers_pxor(); break;
        case XmmZeroing::xorps: zero_xmm_registers_xorps(); break;
        case XmmZeroing::none: break;
    }
    // From here to the last trial nothing may write an XMM register: each trial
    // starts from what the one before left in them.
    build_kernel(KERNEL_COPIES);
}

bool time_trial(float* figure) {
    if (sleep_before_trial) platform_sleep_one_millisecond();
    if (!platform_run_guarded(timed_trial)) return false;
    // The timed sequence ends with EMMS: x87 arithmetic is safe again.
    const std::int64_t difference = static_cast<std::int64_t>(tsc_end - tsc_start);
    // Rounded to double in memory, then to single precision, whatever
    // precision the x87 unit carries.
    volatile double quotient = static_cast<double>(difference) / figure_divisor;
    *figure = static_cast<float>(quotient);
    return true;
}

KernelTiming time_kernel() {
    trial_best = INITIAL_BEST;
    prepare_kernel();
    for (int trial = 0; trial < TRIAL_COUNT; ++trial) {
        float figure;
        if (!time_trial(&figure)) return KernelTiming{true, 0.0f};
        if (figure < trial_best) trial_best = figure;
    }
    return KernelTiming{false, trial_best};
}

void print_result_cell(const KernelTiming& timing) {
    if (timing.faulted)
        std::fputs(FAULT_CELL, stdout);
    else
        std::printf("%.2f\t", static_cast<double>(timing.best));
}

void measure_kernel() { print_result_cell(time_kernel()); }
