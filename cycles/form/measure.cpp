// Form mode's experiments through the snippet engine.
#include "cycles/form/measure.h"

#include "cycles/run_record.h"
#include "cycles/snippet/assembler.h"
#include "cycles/snippet/options.h"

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

void measure_experiments(const std::vector<Experiment*>& experiments) {
    for (Experiment* experiment : experiments) {
        if (!experiment->assembled) continue;
        const SnippetCode code = {
            experiment->bytes.data(), static_cast<std::uint32_t>(experiment->bytes.size()),
            experiment->init_bytes.empty() ? nullptr : experiment->init_bytes.data(),
            static_cast<std::uint32_t>(experiment->init_bytes.size())};
        experiment->result = measure_snippet(code);
        if (has_figure(experiment->result)) record_run_result(experiment->result.calibration);
    }
}

double cycles_per_copy(const Experiment& experiment) {
    if (!experiment.assembled || !has_figure(experiment.result)) return -1.0;
    return experiment.result.cycles_per_copy;
}
