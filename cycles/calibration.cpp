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

bool kept_processor(ProcessorLossCheck check, const TrialMark& before, const TrialMark& after) {
    switch (check) {
        case ProcessorLossCheck::none: return true;
        case ProcessorLossCheck::context_switches: return after.thread == before.thread;
        case ProcessorLossCheck::thread_cycles: {
            const double elapsed = static_cast<double>(after.ticks - before.ticks);
            const double charged = static_cast<double>(after.thread - before.thread);
            return elapsed - charged <= LOST_TICKS_LIMIT * elapsed;
        }
    }
    return true;
}

bool check_usable(ProcessorLossCheck check, long refused, long run) {
    if (check != ProcessorLossCheck::thread_cycles || run == 0) return true;
    return static_cast<double>(refused) <= UNUSABLE_CHECK_SHARE * static_cast<double>(run);
}

std::uint32_t choose_pass_count(std::int64_t probe_ticks, std::uint32_t probe_passes,
                                double limit_ticks, std::uint32_t max_passes) {
    if (max_passes < 1) max_passes = 1;
    if (probe_ticks <= 0 || probe_passes == 0) return max_passes;
    const double fitting =
        limit_ticks * static_cast<double>(probe_passes) / static_cast<double>(probe_ticks);
    if (fitting >= static_cast<double>(max_passes)) return max_passes;
    if (fitting < 1.0) return 1;
    return static_cast<std::uint32_t>(fitting);
}

double trial_figure(std::int64_t ticks, std::uint32_t passes, std::uint32_t units_per_pass) {
    return static_cast<double>(ticks) /
           (static_cast<double>(passes) * static_cast<double>(units_per_pass));
}

namespace {

constexpr double NO_TRIAL = 1e300;

void lower(double& best, double figure) {
    if (figure < best) best = figure;
}

float reading_of(double best) { return best < NO_TRIAL ? static_cast<float>(best) : 0.0f; }

}  // namespace

BracketTally start_tally(ProcessorLossCheck check, std::uint32_t passes) {
    BracketTally tally = {};
    tally.check = check;
    tally.passes = passes;
    tally.kernel_best = tally.first_half_best = tally.second_half_best = tally.independent_best =
        NO_TRIAL;
    return tally;
}

void tally_trial(BracketTally& tally, const TrialReading& trial) {
    if (trial.kind == TrialKind::kernel) {
        ++tally.kernel_run;
        if (trial.faulted) {
            tally.faulted = true;
            return;
        }
    }
    // The references cannot fault; one that did would not count.
    if (trial.faulted || !kept_processor(tally.check, trial.before, trial.after)) {
        ++tally.refused;
        return;
    }
    const double figure = trial_figure(trial.ticks, trial.passes, trial.units_per_pass);
    switch (trial.kind) {
        case TrialKind::reference:
            lower(tally.second_half ? tally.second_half_best : tally.first_half_best, figure);
            break;
        case TrialKind::independent: lower(tally.independent_best, figure); break;
        case TrialKind::kernel:
            ++tally.kernel_kept;
            if (tally.kernel_kept >= BRACKET_KERNEL_TRIALS / 2) tally.second_half = true;
            lower(tally.kernel_best, figure);
            break;
    }
}

bool tally_complete(const BracketTally& tally) {
    return tally.faulted || tally.kernel_kept >= BRACKET_KERNEL_TRIALS;
}

BracketReadings tally_readings(const BracketTally& tally) {
    BracketReadings readings = {};
    readings.faulted = tally.faulted;
    readings.passes = tally.passes;
    readings.kernel_trials = tally.kernel_run;
    readings.refused_trials = tally.refused;
    if (tally.faulted) return readings;
    readings.kernel = reading_of(tally.kernel_best);
    readings.reference_before = reading_of(tally.first_half_best);
    readings.reference_after = reading_of(tally.second_half_best);
    double best = tally.first_half_best;
    lower(best, tally.second_half_best);
    readings.reference_best = reading_of(best);
    readings.throughput_reference = reading_of(tally.independent_best);
    readings.cut = tally.kernel_kept < BRACKET_KERNEL_TRIALS || tally.first_half_best >= NO_TRIAL ||
                   tally.second_half_best >= NO_TRIAL || tally.independent_best >= NO_TRIAL;
    return readings;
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
    int at = baseline.count;
    if (at == BASELINE_FIGURES) {
        if (cycles_per_add >= baseline.lowest[BASELINE_FIGURES - 1]) return;
        --at;  // the highest kept one makes room
    } else {
        ++baseline.count;
    }
    for (; at > 0 && baseline.lowest[at - 1] > cycles_per_add; --at)
        baseline.lowest[at] = baseline.lowest[at - 1];
    baseline.lowest[at] = cycles_per_add;

    baseline.unshared = baseline.lowest[0];
    baseline.confirmed = false;
    for (int i = 0; i + 1 < baseline.count; ++i)
        if (relative_difference(baseline.lowest[i], baseline.lowest[i + 1]) <= AGREEMENT_LIMIT) {
            baseline.unshared = baseline.lowest[i];
            baseline.confirmed = true;
            break;
        }
}

bool core_shared(SharingBaseline& baseline, const BracketReadings& readings) {
    const double cycles = throughput_cycles(readings);
    note_throughput(baseline, cycles);
    if (cycles < baseline.unshared && !baseline.confirmed) return false;
    return relative_difference(cycles, baseline.unshared) > SHARING_LIMIT;
}

namespace {

struct SteadyBracket {
    BracketReadings readings;
    double cycles;
};

// Whether the bracket gives a figure at all: a kernel trial and a reference
// trial in each half counted.
bool has_figure(const BracketReadings& readings) {
    return !readings.faulted && readings.kernel > 0.0f && readings.reference_before > 0.0f &&
           readings.reference_after > 0.0f;
}

CalibratedCell cell_of(CellStatus status, int brackets, int shared, int cut, int refused,
                       const BracketReadings& readings) {
    CalibratedCell cell = {};
    cell.refused_trials = refused;
    cell.status = status;
    cell.brackets = brackets;
    cell.shared_brackets = shared;
    cell.cut_brackets = cut;
    cell.readings = readings;
    if (has_figure(readings))
        cell.cycles = calibrated_cycles(readings.kernel, readings.reference_best);
    return cell;
}

}  // namespace

CalibratedCell calibrate(BracketReadings (*measure)(void* context), void* context,
                         SharingBaseline& baseline) {
    SteadyBracket steady[MAX_BRACKETS];
    int steady_count = 0;
    int shared = 0;
    int cut = 0;
    int refused = 0;
    BracketReadings steadiest = {};
    double steadiest_drift = 0.0;
    bool any_figure = false;
    for (int bracket = 1; bracket <= MAX_BRACKETS; ++bracket) {
        const BracketReadings readings = measure(context);
        refused += readings.refused_trials;
        if (readings.faulted)
            return cell_of(CellStatus::fault, bracket, shared, cut, refused, readings);

        if (has_figure(readings)) {
            const double drift =
                relative_difference(readings.reference_before, readings.reference_after);
            if (!any_figure || drift < steadiest_drift) {
                steadiest = readings;
                steadiest_drift = drift;
            }
            any_figure = true;
        }
        if (readings.cut) {
            ++cut;
            continue;
        }
        // Only a steady clock gives the independent ADDs a true figure.
        if (clock_moved(readings.reference_before, readings.reference_after)) continue;
        if (core_shared(baseline, readings)) {
            ++shared;
            continue;
        }

        const double cycles = calibrated_cycles(readings.kernel, readings.reference_best);
        for (int i = 0; i < steady_count; ++i) {
            if (relative_difference(cycles, steady[i].cycles) <= AGREEMENT_LIMIT)
                return cell_of(CellStatus::measured, bracket, shared, cut, refused,
                               cycles < steady[i].cycles ? readings : steady[i].readings);
        }
        steady[steady_count++] = SteadyBracket{readings, cycles};
    }
    if (steady_count == 0)
        return cell_of(CellStatus::unstable, MAX_BRACKETS, shared, cut, refused, steadiest);

    // No two steady figures agree: the figure did not repeat, so it is marked.
    // The median of the steady figures stands; of an even number, the lower
    // middle one.
    for (int i = 1; i < steady_count; ++i)
        for (int j = i; j > 0 && steady[j].cycles < steady[j - 1].cycles; --j) {
            const SteadyBracket lower = steady[j];
            steady[j] = steady[j - 1];
            steady[j - 1] = lower;
        }
    return cell_of(CellStatus::unstable, MAX_BRACKETS, shared, cut, refused,
                   steady[(steady_count - 1) / 2].readings);
}
