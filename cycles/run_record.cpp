// The run record: one array of calibrated results and the sums over it.
#include "cycles/run_record.h"

#include <cstdio>

SharingBaseline sharing_baseline;
SharingWait sharing_wait;

namespace {

CalibratedCell results[MAX_RUN_RESULTS];
int result_count;

// The summaries the provenance lines print, folded over results: the record's
// own, and those beyond its room, which a run of forms has far more of than
// the record holds and which its provenance speaks for too.
struct Summary {
    int shared_rounds, probe_rounds, cut_rounds;
    std::uint32_t fewest_passes, most_passes;   // 0: none
    float lowest_reference, highest_reference;  // ticks per ADD; 0: none
    bool unstable;
    bool timed_out;
};
Summary overflow;

void fold(Summary& summary, const CalibratedCell& result) {
    summary.shared_rounds += result.shared_rounds;
    summary.probe_rounds += result.probe_rounds;
    summary.cut_rounds += result.cut_rounds;
    if (result.status == CellStatus::unstable) summary.unstable = true;
    if (result.status == CellStatus::timed_out) summary.timed_out = true;
    const std::uint32_t passes = result.readings.passes;
    if (passes != 0) {
        if (summary.fewest_passes == 0 || passes < summary.fewest_passes)
            summary.fewest_passes = passes;
        if (passes > summary.most_passes) summary.most_passes = passes;
    }
    if (has_figure(result)) {
        const float reference = result.readings.reference;
        if (summary.lowest_reference == 0.0f || reference < summary.lowest_reference)
            summary.lowest_reference = reference;
        if (reference > summary.highest_reference) summary.highest_reference = reference;
    }
}

// Every result of the run: a result the record keeps may still be replaced.
Summary run_summary() {
    Summary summary = overflow;
    for (int i = 0; i < result_count; ++i) fold(summary, results[i]);
    return summary;
}

void print_reading(float reading) {
    if (reading > 0.0f) std::printf("%.4f", static_cast<double>(reading));
}

}  // namespace

void clear_run_results() {
    result_count = 0;
    overflow = Summary{};
}

bool record_run_result(const CalibratedCell& result) {
    if (result_count == MAX_RUN_RESULTS) {
        fold(overflow, result);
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
    const Summary summary = run_summary();
    if (summary.lowest_reference == 0.0f) return false;
    // The fewest ticks per ADD are the fastest clock.
    *lowest = tsc_rate / static_cast<double>(summary.highest_reference);
    *highest = tsc_rate / static_cast<double>(summary.lowest_reference);
    return true;
}

int shared_round_count() { return run_summary().shared_rounds; }
int probe_round_count() { return run_summary().probe_rounds; }

int cut_round_count() { return run_summary().cut_rounds; }

bool pass_count_range(std::uint32_t* fewest, std::uint32_t* most) {
    const Summary summary = run_summary();
    if (summary.most_passes == 0) return false;
    *fewest = summary.fewest_passes;
    *most = summary.most_passes;
    return true;
}

bool any_unstable() { return run_summary().unstable; }

bool any_timed_out() { return run_summary().timed_out; }

void print_figure_readings(const FigureReadings& readings) {
    print_reading(readings.reference_before);
    std::putchar('\t');
    print_reading(readings.reference_after);
    std::putchar('\t');
    print_reading(readings.reference);
    std::putchar('\t');
    print_reading(readings.probe);
}
