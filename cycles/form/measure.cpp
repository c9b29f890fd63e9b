// Form mode's experiments through the snippet engine.
#include "cycles/form/measure.h"

#include <algorithm>

#include "cycles/run_record.h"
#include "cycles/snippet/assembler.h"
#include "cycles/snippet/options.h"
#include "cycles/trace.h"

bool assemble_experiment(Experiment* experiment) {
    experiment->assembled = false;
    const AssembledSnippet code = assemble_snippet(experiment->code, snippet_assembler(),
                                                   experiment->what, PROGRAM_CODE_WIDTH);
    if (code.outcome != AssembledSnippet::assembled) {
        experiment->problem = code.message;
        experiment->no_assembler = code.outcome == AssembledSnippet::no_assembler;
        return false;
    }
    experiment->bytes = code.bytes;
    experiment->init_bytes.clear();
    if (!experiment->init.empty()) {
        const AssembledSnippet init = assemble_snippet(
            experiment->init, snippet_assembler(), experiment->what + " init", PROGRAM_CODE_WIDTH);
        if (init.outcome != AssembledSnippet::assembled) {
            experiment->problem = init.message;
            return false;
        }
        experiment->init_bytes = init.bytes;
    }
    experiment->assembled = true;
    return true;
}

namespace {

// The batch being measured, for the trace's names.
Experiment* const* traced_batch;

const char* trace_row(const Experiment& experiment) {
    return experiment.form.empty() ? "run" : experiment.form.c_str();
}

void trace_experiment(int index, int round, const RoundTally& tally) {
    const Experiment& experiment = *traced_batch[index];
    trace_round("form", trace_row(experiment), experiment.what.c_str(), round, tally);
}

}  // namespace

void measure_experiments(const std::vector<Experiment*>& experiments) {
    std::vector<Experiment*> assembled;
    for (Experiment* experiment : experiments)
        if (experiment->assembled) assembled.push_back(experiment);
    static SnippetCode codes[MAX_SNIPPETS_IN_ROUNDS];
    static SnippetResult results[MAX_SNIPPETS_IN_ROUNDS];
    // As many at once as the engine takes, each batch's rounds spread over
    // its whole pass.
    for (std::size_t start = 0; start < assembled.size(); start += MAX_SNIPPETS_IN_ROUNDS) {
        const int count = static_cast<int>(
            std::min<std::size_t>(MAX_SNIPPETS_IN_ROUNDS, assembled.size() - start));
        Experiment* const* batch = assembled.data() + start;
        for (int i = 0; i < count; ++i) {
            const Experiment& e = *batch[i];
            codes[i] = {e.bytes.data(), static_cast<std::uint32_t>(e.bytes.size()),
                        e.init_bytes.empty() ? nullptr : e.init_bytes.data(),
                        static_cast<std::uint32_t>(e.init_bytes.size())};
        }
        traced_batch = batch;
        measure_snippets_in_rounds(codes, count, results, tracing() ? trace_experiment : nullptr);
        for (int i = 0; i < count; ++i) {
            Experiment& e = *batch[i];
            e.result = results[i];
            trace_outcome("form", trace_row(e), e.what.c_str(), e.result.calibration);
            // Every experiment counts in the run's clock range, passes and
            // shared rounds.
            CalibratedCell calibration = e.result.calibration;
            if (!has_figure(e.result)) {
                calibration = CalibratedCell{};
                calibration.status = CellStatus::fault;
                calibration.shared_rounds = e.result.calibration.shared_rounds;
                calibration.cut_rounds = e.result.calibration.cut_rounds;
            }
            record_run_result(calibration);
        }
    }
}

double cycles_per_copy(const Experiment& experiment) {
    if (!experiment.assembled || !has_figure(experiment.result)) return -1.0;
    return experiment.result.cycles_per_copy;
}
