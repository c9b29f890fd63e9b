// insnbench-cycles: insnbench's catalogue with every figure in core clock cycles,
// and where the clock came from.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/measurement.h"
#include "core/processor.h"
#include "core/report_output.h"
#include "cycles/bracket.h"
#include "cycles/cycles_report.h"
#include "cycles/processor_identity.h"
#include "platform/platform.h"

namespace {

const char usage_text[] =
    "Usage: insnbench-cycles [--tsv]\n"
    "       insnbench-cycles --help\n"
    "\n"
    "Measures insnbench's catalogue of instruction forms and prints the same\n"
    "report with every figure in core clock cycles per counted instruction\n"
    "instead of time-stamp-counter ticks. A dependent chain of ADD r32, r32, one\n"
    "core cycle per ADD, is timed right before, between and after the trials of\n"
    "every kernel, a bracket; the kernel's ticks divided by the chain's ticks per\n"
    "ADD are its cycles. A kernel is measured until two brackets agree within 2%,\n"
    "four at most; one whose readings before and after differ by more than 2%\n"
    "saw the clock move and does not count. What the processor is and how fast\n"
    "its clocks ran is printed before the report.\n"
    "\n"
    "  --tsv   instead of the report, one tab-separated line per cell: section,\n"
    "          row, column, ticks, cycles, the reference readings, status\n"
    "          (measured, unstable, fault, not available, gated); the lines\n"
    "          before the column header begin with #\n"
    "  --help  print this text and exit\n";

// How long the reference runs before the first kernel: the core reaches the
// clock it holds under load well within it, and the counter's rate is measured
// over it.
constexpr unsigned SETTLE_MILLISECONDS = 300;

bool tsv_output;

// One line of what the run is based on; a comment line in the tab-separated
// output.
void provenance_line(const char* label, const char* format, ...) {
    if (tsv_output) std::fputs("# ", stdout);
    std::printf("%-23s", label);
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::putchar('\n');
}

void print_identity(const ProcessorIdentity& identity) {
    if (identity.has_brand)
        provenance_line("Processor:", "%s", identity.brand);
    else
        provenance_line("Processor:", "no brand string (CPUID has no leaf 0x80000004)");
    provenance_line("Vendor:", "%s", identity.vendor[0] ? identity.vendor : "none");
    if (identity.has_signature)
        provenance_line("Family/model/stepping:", "%u/%u/%u (0x%X/0x%X/0x%X, CPUID 1 EAX 0x%08X)",
                        identity.family, identity.model, identity.stepping, identity.family,
                        identity.model, identity.stepping, static_cast<unsigned>(identity.signature));
    else
        provenance_line("Family/model/stepping:", "unknown (CPUID has no leaf 1)");
    if (!identity.hypervisor) {
        provenance_line("Hypervisor:", "none reported (CPUID 1 ECX bit 31 clear)");
    } else {
        const char* name = hypervisor_name(identity.hypervisor_vendor);
        if (name)
            provenance_line("Hypervisor:", "%s (CPUID 0x40000000 \"%s\")", name, identity.hypervisor_vendor);
        else if (identity.hypervisor_vendor[0])
            provenance_line("Hypervisor:", "present (CPUID 0x40000000 \"%s\")", identity.hypervisor_vendor);
        else
            provenance_line("Hypervisor:", "present, unnamed (CPUID 1 ECX bit 31 set)");
    }
}

void print_run_conditions(const ProcessorIdentity& identity, double tsc_rate) {
    double lowest = 0.0, highest = 0.0;
    if (core_clock_range(tsc_rate, &lowest, &highest))
        provenance_line("Core clock:", "%.3f to %.3f GHz during the run (counter rate / reference ticks per ADD)",
                        lowest / 1e9, highest / 1e9);
    else
        provenance_line("Core clock:", "not seen (no kernel was measured)");
    provenance_line("Figures:",
                    "core clock cycles per counted instruction: each kernel's ticks divided by "
                    "the ticks per ADD of a dependent ADD r32, r32 chain (one cycle per ADD) "
                    "timed right before, between and after its trials");
    if (const char* note = reference_cost_note(identity)) provenance_line("Note:", "%s", note);
    if (const int shared = shared_bracket_count())
        provenance_line("Core shared:",
                        "%d brackets did not count: another thread shared the core, and "
                        "independent ADDs ran more than 5%% slower than their best of %.3f cycles",
                        shared, sharing_baseline.unshared);
    if (any_unstable())
        provenance_line("Unstable:",
                        "a figure followed by ? had no steady bracket in %d: the clock moved "
                        "(reference readings more than 2%% apart) or the core was shared",
                        MAX_BRACKETS);
}

}  // namespace

int main(int argc, char** argv) {
    platform_read_arguments(&argc, &argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tsv") == 0) {
            tsv_output = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage_text, stdout);
            return standard_output_complete("insnbench-cycles") ? 0 : OUTPUT_FAILED_STATUS;
        } else {
            std::fprintf(stderr, "insnbench-cycles: unknown option '%s'\n\n%s", argv[i], usage_text);
            return 2;
        }
    }

    platform_prepare_output();
    detect_processor_features();
    const ProcessorIdentity identity = identify_processor(processor_cpuid);
    claim_processor();
    if (!allocate_code_buffer()) {
        std::fputs("insnbench-cycles: cannot allocate the 1 MiB code buffer\n", stderr);
        return 1;
    }

    print_identity(identity);
    const double tsc_rate = settle_and_measure_tsc_rate(SETTLE_MILLISECONDS, sharing_baseline);
    provenance_line("Time-stamp counter:", "%.1f MHz (measured against the monotonic clock over %u ms)",
                    tsc_rate / 1e6, SETTLE_MILLISECONDS);
    // What is known so far shows before the long measurement, even through a pipe.
    std::fflush(stdout);

    measure_report();
    clear_mmx_state();

    print_run_conditions(identity, tsc_rate);
    if (tsv_output) {
        std::fputs("# ", stdout);
        print_feature_line();
        print_cycles_tsv();
    } else {
        std::putchar('\n');
        print_feature_line();
        print_cycles_report();
    }
    release_code_buffer();
    return standard_output_complete("insnbench-cycles") ? 0 : OUTPUT_FAILED_STATUS;
}
