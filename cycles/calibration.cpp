#include "cycles/calibration.h"

const char* status_name(CellStatus status) {
    switch (status) {
        case CellStatus::measured: return "measured";
        case CellStatus::unstable: return "unstable";
        case CellStatus::fault: return "fault";
        case CellStatus::not_available: return "not available";
        case CellStatus::gated: return "gated";
    }
    return "";
}

double relative_difference(double a, double b) {
    const double lower = a < b ? a : b;
    const double higher = a < b ? b : a;
    return (higher - lower) / lower;
}

bool clock_moved(float reference_before, float reference_after) {
    return relative_difference(reference_before, reference_after) > DRIFT_LIMIT;
}

double calibrated_cycles(float kernel_ticks, float reference_ticks_per_add) {
    return static_cast<double>(kernel_ticks) / static_cast<double>(reference_ticks_per_add);
}

double throughput_cycles(const BracketReadings& readings) {
    return calibrated_cycles(readings.throughput_reference, readings.reference_best);
}

void note_throughput(SharingBaseline& baseline, double cycles_per_add) {
    if (baseline.unshared == 0.0 || cycles_per_add < baseline.unshared) baseline.unshared = cycles_per_add;
}

bool core_shared(SharingBaseline& baseline, const BracketReadings& readings) {
    const double cycles = throughput_cycles(readings);
    note_throughput(baseline, cycles);
    return relative_difference(cycles, baseline.unshared) > SHARING_LIMIT;
}

namespace {

struct SteadyBracket {
    BracketReadings readings;
    double cycles;
};

CalibratedCell cell_of(CellStatus status, int brackets, int shared, const BracketReadings& readings) {
    CalibratedCell cell = {};
    cell.status = status;
    cell.brackets = brackets;
    cell.shared_brackets = shared;
    cell.readings = readings;
    if (!readings.faulted) cell.cycles = calibrated_cycles(readings.kernel, readings.reference_best);
    return cell;
}

}  // namespace

CalibratedCell calibrate(BracketReadings (*measure)(void* context), void* context,
                         SharingBaseline& baseline) {
    SteadyBracket steady[MAX_BRACKETS];
    int steady_count = 0;
    int shared = 0;
    BracketReadings steadiest = {};
    double steadiest_drift = 0.0;
    for (int bracket = 1; bracket <= MAX_BRACKETS; ++bracket) {
        const BracketReadings readings = measure(context);
        if (readings.faulted) return cell_of(CellStatus::fault, bracket, shared, readings);

        const double drift = relative_difference(readings.reference_before, readings.reference_after);
        if (bracket == 1 || drift < steadiest_drift) {
            steadiest = readings;
            steadiest_drift = drift;
        }
        // Only a steady clock gives the independent ADDs a true figure.
        if (drift > DRIFT_LIMIT) continue;
        if (core_shared(baseline, readings)) {
            ++shared;
            continue;
        }

        const double cycles = calibrated_cycles(readings.kernel, readings.reference_best);
        for (int i = 0; i < steady_count; ++i) {
            if (relative_difference(cycles, steady[i].cycles) <= AGREEMENT_LIMIT)
                return cell_of(CellStatus::measured, bracket, shared,
                               cycles < steady[i].cycles ? readings : steady[i].readings);
        }
        steady[steady_count++] = SteadyBracket{readings, cycles};
    }
    if (steady_count == 0) return cell_of(CellStatus::unstable, MAX_BRACKETS, shared, steadiest);

    // The median of the steady figures; of an even number, the lower middle one.
    for (int i = 1; i < steady_count; ++i)
        for (int j = i; j > 0 && steady[j].cycles < steady[j - 1].cycles; --j) {
            const SteadyBracket lower = steady[j];
            steady[j] = steady[j - 1];
            steady[j - 1] = lower;
        }
    return cell_of(CellStatus::measured, MAX_BRACKETS, shared, steady[(steady_count - 1) / 2].readings);
}
