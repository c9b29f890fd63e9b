// A bare driver of the snippet engine for the tests and the benchmark: starts
// up as insnbench-cycles does, then measures each snippet given in hex and
// prints one line for it:
//
//   snippet_driver [--verbose] [--init HEX] HEX [[--init HEX] HEX ...]
//
//   HEX<TAB>measured<TAB>cycles per copy      (or unstable; --verbose adds
//                                             the standing round's readings)
//   HEX<TAB>fault<TAB>name<TAB>offset         (init+offset for the init)
//   HEX<TAB>not available<TAB>name<TAB>offset
//   HEX<TAB>timed out<TAB>offset
//   HEX<TAB>stack broken                       (or stack misuse, loop tail
//                                             overwritten)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/measurement.h"
#include "core/processor.h"
#include "cycles/bracket.h"
#include "cycles/run_record.h"
#include "cycles/snippet/engine.h"
#include "cycles/snippet/options.h"

namespace {

// Appends the place as one more tab-separated field, writing the leading tab itself, so a caller
// must not add one. An offset of 3 prints as "3" in the snippet and as "init+3" in the init; an
// unknown one prints as "?".
void print_place(const SnippetResult& result) {
    if (!result.fault_offset_known)
        std::printf("\t?");
    else
        std::printf("\t%s%u", result.fault_in_init ? "init+" : "",
                    static_cast<unsigned>(result.fault_offset));
}

}  // namespace

// The exit status tells of the driver's own trouble: 1 when there is no code buffer, 2 for an
// argument that does not parse, is empty or does not fit. A snippet that faults or times out still
// ends in 0, and the outcome stands in its line.
int main(int argc, char** argv) {
    detect_processor_features();
    claim_processor();
    if (!allocate_code_buffer()) return 1;
    settle_clock(300, 300, sharing_baseline, nullptr);

    // Both vectors outlive the iterations: an init stays in force for the snippets after it until
    // the next --init, and nothing here clears either between arguments.
    std::vector<unsigned char> init, bytes;
    std::string problem;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
            continue;
        }
        // A last --init with no value after it fails this test and falls through to the hex parser
        // as if it were a snippet.
        if (std::strcmp(argv[i], "--init") == 0 && i + 1 < argc) {
            if (!parse_hex_bytes(argv[++i], &init, &problem)) return 2;
            continue;
        }
        // Blank text parses as no bytes at all, so emptiness needs its own check. Lines already
        // printed for earlier snippets stay.
        if (!parse_hex_bytes(argv[i], &bytes, &problem) || bytes.empty()) return 2;
        // The code is described by pointers into the two vectors, which must not change until
        // measure_snippet has returned. An empty init is passed as null, since data() of an empty
        // vector need not be null.
        const SnippetCode code = {bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                  init.empty() ? nullptr : init.data(),
                                  static_cast<std::uint32_t>(init.size())};
        if (!snippet_fits(code)) return 2;
        const SnippetResult result = measure_snippet(code);
        std::printf("%s", argv[i]);
        switch (result.outcome) {
            case SnippetOutcome::measured:
            case SnippetOutcome::unstable:
                // An unstable figure is printed too, so a reader must look at the word before
                // trusting the number.
                std::printf("\t%s\t%.4f",
                            result.outcome == SnippetOutcome::measured ? "measured" : "unstable",
                            result.cycles_per_copy);
                if (verbose)
                    std::printf(
                        "\t%d rounds, %d shared, ticks per copy %.4f, reference %.4f %.4f %.4f",
                        result.calibration.rounds, result.calibration.shared_rounds,
                        result.calibration.readings.kernel,
                        result.calibration.readings.reference_before,
                        result.calibration.readings.reference,
                        result.calibration.readings.reference_after);
                break;
            case SnippetOutcome::fault:
            case SnippetOutcome::not_available:
                std::printf("\t%s\t%s%s",
                            result.outcome == SnippetOutcome::fault ? "fault" : "not available",
                            result.fault_name,
                            result.outside_scratch_areas ? " outside the scratch areas" : "");
                print_place(result);
                break;
            case SnippetOutcome::timed_out:
                std::printf("\ttimed out");
                print_place(result);
                break;
            case SnippetOutcome::stack_broken: std::printf("\tstack broken"); break;
            case SnippetOutcome::stack_misuse: std::printf("\tstack misuse"); break;
            case SnippetOutcome::tail_overwritten: std::printf("\tloop tail overwritten"); break;
            // Form mode's verdicts: the engine gives neither.
            case SnippetOutcome::check_failed:
            // With these cases listed and no default, a compiler can warn when an outcome is added
            // and not handled here.
            case SnippetOutcome::not_assembled:
            case SnippetOutcome::not_measured:
                std::printf("\t%s", outcome_name(result.outcome));
                break;
        }
        std::printf("\n");
        // Output to a pipe is buffered in blocks: without the flush, lines of finished snippets
        // would be lost if a later one brought the process down.
        std::fflush(stdout);
    }
    release_code_buffer();
    return 0;
}
