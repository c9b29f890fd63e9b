// The run record: one array of calibrated results and the sums over it.
#include "cycles/run_record.h"

#include <cstdio>

SharingBaseline sharing_baseline;

namespace {

CalibratedCell results[MAX_RUN_RESULTS];
int result_count;

void print_reading(float reading) {
    if (reading > 0.0f) std::printf("%.4f", static_cast<double>(reading));
}

}  // namespace

void clear_run_results() { result_count = 0; }

bool record_run_result(const CalibratedCell& result) {
    if (result_count == MAX_RUN_RESULTS) return false;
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
    return any;
}

int shared_round_count() {
    int shared = 0;
    for (int i = 0; i < result_count; ++i) shared += results[i].shared_rounds;
    return shared;
}

int cut_round_count() {
    int cut = 0;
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
    return any;
}

bool any_unstable() {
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
