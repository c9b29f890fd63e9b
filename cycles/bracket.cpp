#include "cycles/bracket.h"

#include "core/processor.h"
#include "platform/platform.h"

namespace {

// Kept in memory: between the MMX zeroing of prepare_kernel and the first
// trial's EMMS any x87 instruction yields NaN, and a constant the compiler
// loaded there would be one.
volatile float kernel_best;
volatile float between_best;
volatile float throughput_best;

// The last reference reading, while nothing has run since: the reading right
// after one kernel is the reading right before the next one.
float latest_reading;
bool latest_reading_fresh = false;

struct ClockReading {
    std::uint64_t ticks;
    std::uint64_t nanoseconds;
};

// The counter read on both sides of the clock read stands for the moment in
// between.
ClockReading read_clocks() {
    const std::uint64_t before = read_time_stamp_counter();
    const std::uint64_t nanoseconds = platform_monotonic_nanoseconds();
    const std::uint64_t after = read_time_stamp_counter();
    return ClockReading{before + (after - before) / 2, nanoseconds};
}

}  // namespace

float reference_reading() {
    select_kernel(int_lat_reg_add);
    latest_reading = time_kernel().best;
    latest_reading_fresh = true;
    return latest_reading;
}

BracketReadings measure_bracket(const KernelTemplate& kernel) {
    BracketReadings readings = {};
    readings.reference_before = latest_reading_fresh ? latest_reading : reference_reading();
    latest_reading_fresh = false;

    kernel_best = INITIAL_BEST;
    between_best = INITIAL_BEST;
    throughput_best = INITIAL_BEST;
    select_kernel(kernel);
    prepare_kernel();
    for (int trial = 0; trial < TRIAL_COUNT; ++trial) {
        if (trial > 0) {
            // Reference trials right behind the kernel's last one and right
            // before its next: the clock can switch within twenty trials, and
            // another thread can take the core's other half for a while.
            float figure;
            select_kernel(int_lat_reg_add);
            build_kernel(KERNEL_COPIES);
            if (time_trial(&figure) && figure < between_best) between_best = figure;
            select_kernel(int_thr_reg_add);
            build_kernel(KERNEL_COPIES);
            if (time_trial(&figure) && figure < throughput_best) throughput_best = figure;
            select_kernel(kernel);
            build_kernel(KERNEL_COPIES);
        }
        float figure;
        if (!time_trial(&figure)) {
            readings.faulted = true;
            return readings;
        }
        if (figure < kernel_best) kernel_best = figure;
    }
    readings.kernel = kernel_best;
    readings.throughput_reference = throughput_best;

    readings.reference_after = reference_reading();
    float best = readings.reference_before;
    if (between_best < best) best = between_best;
    if (readings.reference_after < best) best = readings.reference_after;
    readings.reference_best = best;
    return readings;
}

double settle_and_measure_tsc_rate(unsigned milliseconds, SharingBaseline& baseline) {
    const ClockReading start = read_clocks();
    const std::uint64_t span = static_cast<std::uint64_t>(milliseconds) * 1000000u;
    ClockReading end;
    float chain = reference_reading();
    do {
        select_kernel(int_thr_reg_add);
        const float independent = time_kernel().best;
        const float chain_after = reference_reading();
        // Between two steady readings, and against the slower of them: the
        // baseline must not come out lower than the core gives.
        if (!clock_moved(chain, chain_after))
            note_throughput(baseline, calibrated_cycles(independent, chain > chain_after ? chain : chain_after));
        chain = chain_after;
        end = read_clocks();
    } while (end.nanoseconds - start.nanoseconds < span);
    return static_cast<double>(end.ticks - start.ticks) * 1e9 /
           static_cast<double>(end.nanoseconds - start.nanoseconds);
}
