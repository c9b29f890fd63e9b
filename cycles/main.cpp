// insnbench-cycles: insnbench's catalogue with every figure in core clock cycles,
// and where the clock came from.
#include <cstdio>
#include <string>

#include "core/measurement.h"
#include "core/processor.h"
#include "core/report_output.h"
#include "cycles/bracket.h"
#include "cycles/command_line.h"
#include "cycles/compare.h"
#include "cycles/form/form_json.h"
#include "cycles/page.h"
#include "cycles/processor_identity.h"
#include "cycles/provenance.h"
#include "cycles/run_mode.h"
#include "cycles/run_record.h"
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
    std::string reason;
    if (close_trace(&reason)) return true;
    std::fprintf(stderr, "insnbench-cycles: cannot write the trace file '%s' (%s)\n", path,
                 reason.c_str());
    return false;
}

// The status once everything is printed: `status`, unless standard output
// could not take it all.
int finish_output(int status) {
    return standard_output_complete("insnbench-cycles") ? status : OUTPUT_FAILED_STATUS;
}

// --compare: two --json files of forms, or two --tsv runs.
int compare_files(const char* first, const char* second) {
    return is_form_results_file(first) ? compare_form_results(first, second)
                                       : compare_tsv_files(first, second);
}

// The wait before each round for a shared core to be left alone: `seconds`
// over the whole run, checked by the reference chain.
void set_sharing_wait(double seconds, double tsc_rate) {
    sharing_wait = SharingWait{};
    sharing_wait.checks = reference_source();
    sharing_wait.check = trial_check();
    sharing_wait.reference_passes = REFERENCE_PASSES;
    sharing_wait.budget_ticks = seconds * tsc_rate;
    if (tracing())
        sharing_wait.trace = [](long check, const RoundTally& checks) {
            trace_round("waiting", "", "", static_cast<int>(check), checks);
        };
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
    if (line.page.output) return write_results_page(line.page);
    if (line.compare_files[0]) {
        const int status = compare_files(line.compare_files[0], line.compare_files[1]);
        note_standard_output();
        return finish_output(status);
    }

    // Every snippet is assembled and checked before anything is measured,
    // and before the priority is raised for the measurement.
    const std::unique_ptr<RunMode> mode = run_mode(line);
    if (!mode->prepare()) return REFUSED_STATUS;
    if (screening_child()) return try_snippets_in_child(line.snippets);

    // The processor first: a processor asked for that is not there ends the
    // run before anything is measured or printed.
    const ProcessorClaim claim = claim_processor(line.processor);
    if (claim.requested && !claim.bound) {
        std::fprintf(stderr, "insnbench-cycles: processor %d is not available to this process\n",
                     claim.processor);
        return REFUSED_STATUS;
    }
    mode->screen();

    platform_prepare_output();
    detect_processor_features();
    const ProcessorIdentity identity = identify_processor(processor_cpuid);
    if (!allocate_code_buffer()) {
        std::fprintf(stderr, "insnbench-cycles: cannot allocate the %u MiB code buffer\n",
                     static_cast<unsigned>(CODE_BUFFER_SIZE >> 20));
        return 1;
    }

    std::string reason;
    if (line.trace_file && !open_trace(line.trace_file, trial_check(), &reason)) {
        std::fprintf(stderr, "insnbench-cycles: cannot create the trace file '%s' (%s)\n",
                     line.trace_file, reason.c_str());
        release_code_buffer();
        return REFUSED_STATUS;
    }
    if (!mode->open_results()) {
        discard_trace();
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
    set_sharing_wait(line.wait_seconds >= 0.0 ? line.wait_seconds : mode->default_wait(), tsc_rate);
    print_counter_rate(tsc_rate, settling.milliseconds);
    print_settling(settling, vector);
    // What is known so far shows before the long measurement, even through a pipe.
    flush_standard_output();

    mode->measure(identity, tsc_rate);
    clear_mmx_state();

    print_run_conditions(identity, tsc_rate, mode->own_code());
    mode->print_provenance();
    int status = mode->print_figures(line.tsv);
    note_standard_output();
    if (!mode->write_results(identity, tsc_rate)) status = OUTPUT_FAILED_STATUS;
    release_code_buffer();
    if (line.trace_file && !finish_trace(line.trace_file)) return OUTPUT_FAILED_STATUS;
    return finish_output(status);
}
