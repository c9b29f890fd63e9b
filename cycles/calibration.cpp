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

double reading_drift(float reference_before, float reference_after) {
    const double before = reference_before;
    const double after = reference_after;
    const double lower = before < after ? before : after;
    const double higher = before < after ? after : before;
    return (higher - lower) / lower;
}

bool clock_moved(float reference_before, float reference_after) {
    return reading_drift(reference_before, reference_after) > DRIFT_LIMIT;
}

double calibrated_cycles(float kernel_ticks, float reference_ticks_per_add) {
    return static_cast<double>(kernel_ticks) / static_cast<double>(reference_ticks_per_add);
}

CalibratedCell calibrate(BracketReadings (*measure)(void* context), void* context) {
    CalibratedCell cell = {};
    BracketReadings steadiest = {};
    double steadiest_drift = 0.0;
    for (int bracket = 1; bracket <= MAX_BRACKETS; ++bracket) {
        const BracketReadings readings = measure(context);
        cell.brackets = bracket;
        if (readings.faulted) {
            cell.status = CellStatus::fault;
            cell.readings = readings;
            return cell;
        }
        const double drift = reading_drift(readings.reference_before, readings.reference_after);
        if (bracket == 1 || drift < steadiest_drift) {
            steadiest = readings;
            steadiest_drift = drift;
        }
        if (drift <= DRIFT_LIMIT) break;
    }
    cell.status = steadiest_drift <= DRIFT_LIMIT ? CellStatus::measured : CellStatus::unstable;
    cell.readings = steadiest;
    cell.cycles = calibrated_cycles(steadiest.kernel, steadiest.reference_best);
    return cell;
}
