// The run record: one array of calibrated results and the sums over it.
#include "cycles/run_record.h"

#include <cstdio>

SharingBaseline sharing_baseline;

namespace {

CalibratedCell results[MAX_RUN_RESULTS];
int result_count;

// What the results beyond the record's room add to its summaries: a run of
// forms measures far more experiments than the record holds, and its
// provenance speaks for all of them.
struct Overflow {
    int shared_rounds, cut_rounds;
    std::uint32_t fewest_passes, most_passes;   // 0: none
    float lowest_reference, highest_reference;  // ticks per ADD; 0: none
    bool unstable;
};
Overflow overflow;

void fold_into_overflow(const CalibratedCell& result) {
    overflow.shared_rounds += result.shared_rounds;
    overflow.cut_rounds += result.cut_rounds;
    if (result.status == CellStatus::unstable) overflow.unstable = true;
    const std::uint32_t passes = result.readings.passes;
    if (passes != 0) {
        if (overflow.fewest_passes == 0 || passes < overflow.fewest_passes)
            overflow.fewest_passes = passes;
        if (passes > overflow.most_passes) overflow.most_passes = passes;
    }
    if (has_figure(result)) {
        const float reference = result.readings.reference;
        if (overflow.lowest_reference == 0.0f || reference < overflow.lowest_reference)
            overflow.lowest_reference = reference;
        if (reference > overflow.highest_reference) overflow.highest_reference = reference;
    }
}

void print_reading(float reading) {
    if (reading > 0.0f) std::printf("%.4f", static_cast<double>(reading));
}

}  // namespace

void clear_run_results() {
    result_count = 0;
    overflow = Overflow{};
}

bool record_run_result(const CalibratedCell& result) {
    if (result_count == MAX_RUN_RESULTS) {
        fold_into_overflow(result);
        return false;
    }
    results[result_count++] = result;
    return true;
}

int run_result_count() { return result_count; }

const CalibratedCell& run_result(int index) { return results[index]; }

void set_run_result(int index, const CalibratedCell& result) {
    if (index >= 0 && index < result_count) results[index] = result;
}

bool has_figure(const CalibratedCell& result) {
    return (result.status == CellStatus::measured || result.status == CellStatus::unstable) &&
           result.cycles > 0.0;
}

bool core_clock_range(double tsc_rate, double* lowest, double* highest) {
    bool any = false;
    for (int i = 0; i < result_count; ++i) {
        if (!has_figure(results[i])) continue;
        const double clock = tsc_rate / static_cast<double>(results[i].readings.reference);
        if (!any || clock < *lowest) *lowest = clock;
        if (!any || clock > *highest) *highest = clock;
        any = true;
    }
    if (overflow.lowest_reference > 0.0f) {
        // The fewest ticks per ADD are the fastest clock.
        const double fastest = tsc_rate / static_cast<double>(overflow.lowest_reference);
        const double slowest = tsc_rate / static_cast<double>(overflow.highest_reference);
        if (!any || slowest < *lowest) *lowest = slowest;
        if (!any || fastest > *highest) *highest = fastest;
        any = true;
    }
    return any;
}

int shared_round_count() {
    int shared = overflow.shared_rounds;
    for (int i = 0; i < result_count; ++i) shared += results[i].shared_rounds;
    return shared;
}

int cut_round_count() {
    int cut = overflow.cut_rounds;
    for (int i = 0; i < result_count; ++i) cut += results[i].cut_rounds;
    return cut;
}

bool pass_count_range(std::uint32_t* fewest, std::uint32_t* most) {
    bool any = false;
    for (int i = 0; i < result_count; ++i) {
        const std::uint32_t passes = results[i].readings.passes;
        if (passes == 0) continue;
        if (!any || passes < *fewest) *fewest = passes;
        if (!any || passes > *most) *most = passes;
        any = true;
    }
    if (overflow.most_passes != 0) {
        if (!any || overflow.fewest_passes < *fewest) *fewest = overflow.fewest_passes;
        if (!any || overflow.most_passes > *most) *most = overflow.most_passes;
        any = true;
    }
    return any;
}

bool any_unstable() {
    if (overflow.unstable) return true;
    for (int i = 0; i < result_count; ++i)
        if (results[i].status == CellStatus::unstable) return true;
    return false;
}

void print_figure_readings(const FigureReadings& readings) {
    print_reading(readings.reference_before);
    std::putchar('\t');
    print_reading(readings.reference_after);
    std::putchar('\t');
    print_reading(readings.reference);
    std::putchar('\t');
    print_reading(readings.probe);
}
