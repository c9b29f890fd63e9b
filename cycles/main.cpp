// insnbench-cycles: insnbench's catalogue with every figure in core clock cycles,
// and where the clock came from.
#include <cstdio>

#include "core/measurement.h"
#include "core/processor.h"
#include "core/report_output.h"
#include "cycles/bracket.h"
#include "cycles/command_line.h"
#include "cycles/compare.h"
#include "cycles/cycles_report.h"
#include "cycles/form/form_json.h"
#include "cycles/form/form_mode.h"
#include "cycles/processor_identity.h"
#include "cycles/provenance.h"
#include "cycles/run_record.h"
#include "cycles/snippet/options.h"
#include "cycles/snippet/report.h"
#include "cycles/snippet/screening.h"
#include "cycles/trace.h"
#include "platform/platform.h"

namespace {

// How long the reference runs before the first kernel at least, and at most
// while its speed still climbs: after idle a core can take more than a second
// to reach the clock it holds under load. The counter's rate is measured over
// it.
constexpr unsigned SETTLE_MILLISECONDS = 200;
constexpr unsigned SETTLE_MOST_MILLISECONDS = 2000;

// Closes the trace; a write that failed is a message and a failed run.
bool finish_trace(const char* path) {
    if (close_trace()) return true;
    std::fprintf(stderr, "insnbench-cycles: cannot write the trace file '%s'\n", path);
    return false;
}

// The status once everything is printed: `status`, unless standard output
// could not take it all.
int finish_output(int status) {
    return standard_output_complete("insnbench-cycles") ? status : OUTPUT_FAILED_STATUS;
}

// The figures after the provenance lines: the snippets' table or the report,
// either as tab-separated lines.
int print_figures(bool tsv) {
    if (form_mode()) {
        if (!tsv) std::putchar('\n');
        print_forms(tsv);
        return form_exit_status();
    }
    if (snippet_mode()) {
        if (!tsv) std::putchar('\n');
        print_snippets(tsv);
        return snippet_exit_status();
    }
    if (tsv)
        std::fputs("# ", stdout);
    else
        std::putchar('\n');
    print_feature_line();
    if (tsv)
        print_cycles_tsv();
    else
        print_cycles_report();
    return any_timed_out() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform_read_arguments(&argc, &argv);
    CommandLine line;
    if (!read_command_line(argc, argv, &line)) return REFUSED_STATUS;
    if (line.help) {
        print_usage(stdout);
        note_standard_output();
        return finish_output(0);
    }
    if (line.compare_files[0]) {
        const int status = is_form_results_file(line.compare_files[0])
                               ? compare_form_results(line.compare_files[0], line.compare_files[1])
                               : compare_tsv_files(line.compare_files[0], line.compare_files[1]);
        note_standard_output();
        return finish_output(status);
    }

    // Every snippet is assembled and checked before anything is measured,
    // and before the priority is raised for the measurement.
    if (!prepare_snippets() || !prepare_forms()) return REFUSED_STATUS;
    if (screening_child()) return try_snippets_in_child();

    // The processor first: a processor asked for that is not there ends the
    // run before anything is measured or printed.
    const ProcessorClaim claim = claim_processor(line.processor);
    if (claim.requested && !claim.bound) {
        std::fprintf(stderr, "insnbench-cycles: processor %d is not available to this process\n",
                     claim.processor);
        return REFUSED_STATUS;
    }
    if (snippet_mode()) screen_snippets();

    platform_prepare_output();
    detect_processor_features();
    const ProcessorIdentity identity = identify_processor(processor_cpuid);
    if (!allocate_code_buffer()) {
        std::fprintf(stderr, "insnbench-cycles: cannot allocate the %u MiB code buffer\n",
                     static_cast<unsigned>(CODE_BUFFER_SIZE >> 20));
        return 1;
    }

    if (line.trace_file && !open_trace(line.trace_file, trial_check())) {
        std::fprintf(stderr, "insnbench-cycles: cannot create the trace file '%s'\n",
                     line.trace_file);
        release_code_buffer();
        return REFUSED_STATUS;
    }
    const VectorExtensions vector = detect_vector_extensions();
    set_upper_state_clearing(vector.avx);

    set_provenance_comments(line.tsv);
    print_identity(identity);
    print_claimed_processor(claim);
    print_vector_extensions();
    SettlingOutcome settling = {};
    const double tsc_rate =
        settle_clock(SETTLE_MILLISECONDS, SETTLE_MOST_MILLISECONDS, sharing_baseline, &settling);
    sharing_wait = SharingWait{};
    sharing_wait.checks = reference_source();
    sharing_wait.check = trial_check();
    sharing_wait.reference_passes = REFERENCE_PASSES;
    sharing_wait.budget_ticks =
        (line.wait_seconds >= 0.0 ? line.wait_seconds
                                  : default_wait_seconds(form_mode() ? forms_given() : 0)) *
        tsc_rate;
    if (tracing())
        sharing_wait.trace = [](long check, const RoundTally& checks) {
            trace_round("waiting", "", "", static_cast<int>(check), checks);
        };
    print_counter_rate(tsc_rate, settling.milliseconds);
    print_settling(settling, vector);
    // What is known so far shows before the long measurement, even through a pipe.
    flush_standard_output();

    if (form_mode())
        measure_forms();
    else if (snippet_mode())
        measure_snippets();
    else
        measure_report();
    clear_mmx_state();

    print_run_conditions(identity, tsc_rate, snippet_mode() || form_mode());
    if (form_mode()) print_chain_costs();
    int status = print_figures(line.tsv);
    note_standard_output();
    if (form_mode() && !form_results_path().empty() &&
        !write_form_results(form_results_path(), identity, tsc_rate))
        status = OUTPUT_FAILED_STATUS;
    release_code_buffer();
    if (line.trace_file && !finish_trace(line.trace_file)) return OUTPUT_FAILED_STATUS;
    return finish_output(status);
}
