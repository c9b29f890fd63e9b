// insnbench-cycles: insnbench's catalogue with every figure in core clock cycles,
// and where the clock came from.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/measurement.h"
#include "core/processor.h"
#include "core/report_output.h"
#include "cycles/bracket.h"
#include "cycles/compare.h"
#include "cycles/cycles_report.h"
#include "cycles/processor_identity.h"
#include "cycles/snippet_mode.h"
#include "cycles/trace.h"
#include "platform/platform.h"

namespace {

const char usage_text[] =
    "Usage: insnbench-cycles [--tsv] [--cpu N]\n"
    "       insnbench-cycles [--tsv] [--cpu N] [--assembler PATH]\n"
    "                        [--init ASM | --init-bytes HEX] (--code ASM | --bytes HEX)...\n"
    "       insnbench-cycles --compare A.tsv B.tsv\n"
    "       insnbench-cycles --help\n"
    "\n"
    "Measures insnbench's catalogue of instruction forms and prints the same\n"
    "report with every figure in core clock cycles per counted instruction\n"
    "instead of time-stamp-counter ticks. A dependent chain of ADD r32, r32, one\n"
    "core cycle per ADD, is timed right before, between and after the trials of\n"
    "every kernel, a bracket; the kernel's ticks divided by the chain's ticks per\n"
    "ADD are its cycles. A kernel is measured until two brackets agree within 2%,\n"
    "four at most; one whose readings before and after differ by more than 2%\n"
    "saw the clock move and does not count. A trial during which the thread lost\n"
    "its processor does not count, and each kernel's passes per trial are chosen\n"
    "so that a trial lasts about 0.5 ms at most. What the processor is and how\n"
    "fast its clocks ran is printed before the report.\n"
    "\n"
    "With --code or --bytes it measures the snippets given instead, in their\n"
    "order: each is copied back to back in the loop of the catalogue's kernels\n"
    "and timed the same way, and one row per snippet gives its instructions,\n"
    "cycles per copy, cycles per instruction and status (measured, unstable,\n"
    "the fault and the byte where it happened, not available, timed out, stack\n"
    "broken). Every snippet is checked before the first is measured.\n"
    "\n"
    "  --tsv              instead of the report, one tab-separated line per cell\n"
    "                     (section, row, column, ticks, cycles, the reference\n"
    "                     readings, status: measured, unstable, fault, not\n"
    "                     available, gated; brackets, passes, refused trials) or\n"
    "                     per snippet; the lines before the column header begin\n"
    "                     with #\n"
    "  --cpu N            measure on processor N (default: the first processor\n"
    "                     this process may run on)\n"
    "  --code ASM         a snippet in Intel syntax without register prefixes,\n"
    "                     statements separated by ; or newlines, assembled by\n"
    "                     GNU as in this program's width (32-bit code in the\n"
    "                     32-bit program, 64-bit code in the 64-bit one);\n"
    "                     repeatable\n"
    "  --bytes HEX        a snippet as machine code: pairs of hex digits, blanks\n"
    "                     allowed between them; repeatable\n"
    "  --init ASM         code run at the start of every trial of each later\n"
    "  --init-bytes HEX   snippet, before its timed copies, until the next --init\n"
    "                     or --init-bytes (an empty one ends it); not in the figure\n"
    "  --assembler PATH   the GNU assembler to run (default: as on PATH)\n"
    "  --compare A B      print two saved --tsv runs side by side, with the ratio\n"
    "                     of every cell's figures; cells more than 5% apart are\n"
    "                     marked *\n"
    "  --help             print this text and exit\n"
    "\n"
    "Exit status: 0, or 1 when a snippet faulted, timed out or broke the stack\n"
    "pointer; 2 for a command line it refuses, with nothing measured.\n";

// How long the reference runs before the first kernel at least, and at most
// while its speed still climbs: after idle the core takes about 1.2 s to reach
// the clock it holds under load. The counter's rate is measured over it.
constexpr unsigned SETTLE_MILLISECONDS = 200;
constexpr unsigned SETTLE_MOST_MILLISECONDS = 2000;

const char* trace_path;

bool tsv_output;

// The processor the run is bound to, and how it was chosen.
int bound_processor = -1;
bool processor_chosen;
bool processor_bound;

// The message, the argument it is about in quotes if any, and the usage.
int usage_error(const char* message, const char* argument = nullptr) {
    if (argument)
        std::fprintf(stderr, "insnbench-cycles: %s '%s'\n\n%s", message, argument, usage_text);
    else
        std::fprintf(stderr, "insnbench-cycles: %s\n\n%s", message, usage_text);
    return 2;
}

// A processor number: decimal digits only, and not absurdly large.
bool parse_processor(const char* text, int* processor) {
    if (!*text) return false;
    long value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + (*c - '0');
        if (value > 1000000) return false;
    }
    *processor = static_cast<int>(value);
    return true;
}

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
                        identity.model, identity.stepping,
                        static_cast<unsigned>(identity.signature));
    else
        provenance_line("Family/model/stepping:", "unknown (CPUID has no leaf 1)");
    if (!identity.hypervisor) {
        provenance_line("Hypervisor:", "none reported (CPUID 1 ECX bit 31 clear)");
    } else {
        const char* name = hypervisor_name(identity.hypervisor_vendor);
        if (name)
            provenance_line("Hypervisor:", "%s (CPUID 0x40000000 \"%s\")", name,
                            identity.hypervisor_vendor);
        else if (identity.hypervisor_vendor[0])
            provenance_line("Hypervisor:", "present (CPUID 0x40000000 \"%s\")",
                            identity.hypervisor_vendor);
        else
            provenance_line("Hypervisor:", "present, unnamed (CPUID 1 ECX bit 31 set)");
    }
}

void print_bound_processor() {
    const char* how = processor_chosen ? "as --cpu asks" : "the first this process may run on";
    if (!processor_bound) {
        provenance_line(
            "Measured on:", "any processor: the system refused binding to processor %d (%s)",
            bound_processor, how);
        return;
    }
    const CoreType type = identify_core_type(processor_cpuid);
    if (type.reported && type.name)
        provenance_line(
            "Measured on:", "processor %d (%s), a %s core (CPUID 0x1A core type 0x%02X)",
            bound_processor, how, type.name, type.code);
    else if (type.reported)
        provenance_line("Measured on:", "processor %d (%s), core type 0x%02X (CPUID 0x1A)",
                        bound_processor, how, type.code);
    else
        provenance_line("Measured on:", "processor %d (%s)", bound_processor, how);
}

void print_trial_rules() {
    const TrialCounts counts = trial_counts();
    const char* check = platform_processor_loss_check_text();
    if (check && trial_check_set_aside())
        provenance_line("Trial check:",
                        "none in force: %s refused nearly every trial of the settling run, so it "
                        "does not follow the elapsed ticks here, and every trial counts",
                        check);
    else if (check)
        provenance_line(
            "Trial check:",
            "a trial counts only where the thread kept its processor, by %s read right before "
            "and after it; %ld of %ld trials did not count",
            check, counts.refused, counts.run);
    else
        provenance_line(
            "Trial check:",
            "none available: this system does not tell whether the thread lost its processor "
            "during a trial");
    std::uint32_t fewest = 0, most = 0;
    if (pass_count_range(&fewest, &most))
        provenance_line(
            "Passes per trial:",
            "chosen per kernel from short first trials, so that a trial lasts %.1f ms at most "
            "and no more than %u passes: %u to %u in this run; each figure is divided by the "
            "passes its trials took",
            TRIAL_SECONDS_LIMIT * 1e3, static_cast<unsigned>(LOOP_COUNT),
            static_cast<unsigned>(fewest), static_cast<unsigned>(most));
    if (const int cut = cut_bracket_count())
        provenance_line(
            "Cut brackets:",
            "%d brackets did not count: fewer than %d of the kernel's trials counted in %d rounds",
            cut, BRACKET_KERNEL_TRIALS, MAX_ROUNDS);
}

void print_vector_extensions() {
    const VectorExtensions vector = detect_vector_extensions();
    auto state = [](bool enabled) { return enabled ? "enabled" : "not enabled"; };
    provenance_line("Vector extensions:", "AVX %s, AVX2 %s, AVX-512 %s (CPUID and XGETBV)",
                    state(vector.avx), state(vector.avx2), state(vector.avx512f));
}

void print_settling(const SettlingOutcome& settling, const VectorExtensions& vector) {
    if (settling.still_climbing)
        provenance_line("Start-up:",
                        "the reference's speed still climbed after %u ms, the longest the run "
                        "waits for it",
                        settling.milliseconds);
    else
        provenance_line("Start-up:",
                        "waited %u ms, until the reference's speed stopped climbing (within "
                        "%.1f%% over %u ms against the %u ms before)",
                        settling.milliseconds, CLIMB_LIMIT * 100, CLIMB_WINDOW_MILLISECONDS,
                        CLIMB_WINDOW_MILLISECONDS);
    if (vector.avx)
        provenance_line("Vector state:",
                        "the upper halves of the YMM and ZMM registers cleared (VZEROUPPER) "
                        "before every trial, outside its timed span");
    if (settling.move_cycles > 0.0)
        provenance_line("Register moves:", "%s: a MOVAPS chain read %.2f cycles a move",
                        settling.moves_eliminated ? "eliminated (renamed away)" : "not eliminated",
                        settling.move_cycles);
}

void print_run_conditions(const ProcessorIdentity& identity, double tsc_rate) {
    double lowest = 0.0, highest = 0.0;
    if (core_clock_range(tsc_rate, &lowest, &highest))
        provenance_line("Core clock:",
                        "%.3f to %.3f GHz during the run (counter rate / reference ticks per ADD)",
                        lowest / 1e9, highest / 1e9);
    else
        provenance_line("Core clock:", "not seen (no kernel was measured)");
    provenance_line("Figures:",
                    "core clock cycles per %s divided by the ticks per ADD of a dependent ADD "
                    "r32, r32 chain (one cycle per ADD) timed right before, between and after "
                    "its trials",
                    snippet_mode() ? "copy of each snippet: its ticks per copy"
                                   : "counted instruction: each kernel's ticks");
    print_trial_rules();
    if (const char* note = reference_cost_note(identity)) provenance_line("Note:", "%s", note);
    if (const int shared = shared_bracket_count())
        provenance_line("Core shared:",
                        "%d brackets did not count: another thread shared the core, and "
                        "independent ADDs ran more than 5%% slower than their best of %.3f cycles "
                        "(or the ADD chain alone ran slow, and they read as much faster)",
                        shared, sharing_baseline.unshared);
    if (any_unstable())
        provenance_line(
            "Unstable:",
            "a figure followed by ? did not repeat in %d brackets: no two steady ones "
            "agreed within 2%%, or none was steady: the clock moved (reference readings more "
            "than 2%% apart), the core was shared, or the thread lost its processor in too "
            "many trials",
            MAX_BRACKETS);
}

// Closes the trace; a write that failed is a message and a failed run.
bool finish_trace() {
    if (close_trace()) return true;
    std::fprintf(stderr, "insnbench-cycles: cannot write the trace file '%s'\n", trace_path);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    platform_read_arguments(&argc, &argv);
    const char* compare_files[2] = {nullptr, nullptr};
    bool measuring_option = false;
    int chosen_processor = -1;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--tsv") == 0) {
            tsv_output = true;
            measuring_option = true;
        } else if (std::strcmp(argument, "--cpu") == 0 ||
                   std::strncmp(argument, "--cpu=", 6) == 0) {
            const char* value = argument[5] == '=' ? argument + 6
                                : i + 1 < argc     ? argv[++i]
                                                   : nullptr;
            if (!value) return usage_error("--cpu needs a processor number");
            if (!parse_processor(value, &chosen_processor))
                return usage_error("--cpu needs a processor number, not", value);
            measuring_option = true;
        } else if (std::strcmp(argument, "--trace") == 0) {
            if (i + 1 >= argc) return usage_error("--trace needs a file");
            trace_path = argv[++i];
            measuring_option = true;
        } else if (std::strcmp(argument, "--compare") == 0) {
            if (i + 2 >= argc) return usage_error("--compare needs two files");
            compare_files[0] = argv[++i];
            compare_files[1] = argv[++i];
        } else if (std::strcmp(argument, "--help") == 0) {
            std::fputs(usage_text, stdout);
            return standard_output_complete("insnbench-cycles") ? 0 : OUTPUT_FAILED_STATUS;
        } else if (const int taken = read_snippet_option(argc, argv, i)) {
            if (taken < 0) return 2;
            i += taken - 1;
        } else {
            return usage_error("unknown option", argument);
        }
    }
    if (compare_files[0]) {
        if (measuring_option || snippet_options_given())
            return usage_error(
                "--compare measures nothing: no --tsv, --cpu, --trace or snippet with it");
        const int status = compare_tsv_files(compare_files[0], compare_files[1]);
        return standard_output_complete("insnbench-cycles") ? status : OUTPUT_FAILED_STATUS;
    }

    // Every snippet is assembled and checked before anything is measured,
    // and before the priority is raised for the measurement.
    if (!prepare_snippets()) return 2;

    // The processor first: a processor asked for that is not there ends the
    // run before anything is measured or printed.
    processor_chosen = chosen_processor >= 0;
    if (processor_chosen) {
        bound_processor = chosen_processor;
    } else {
        // Where the system does not say which processors are allowed,
        // processor 0 is the one every machine has.
        bound_processor = platform_first_allowed_processor();
        if (bound_processor < 0) bound_processor = 0;
    }
    processor_bound = platform_bind_to_processor(bound_processor);
    if (!processor_bound && processor_chosen) {
        std::fprintf(stderr, "insnbench-cycles: processor %d is not available to this process\n",
                     bound_processor);
        return 2;
    }
    platform_raise_priority();

    platform_prepare_output();
    detect_processor_features();
    const ProcessorIdentity identity = identify_processor(processor_cpuid);
    if (!allocate_code_buffer()) {
        std::fputs("insnbench-cycles: cannot allocate the 1 MiB code buffer\n", stderr);
        return 1;
    }

    if (trace_path && !open_trace(trace_path, trial_check())) {
        std::fprintf(stderr, "insnbench-cycles: cannot create the trace file '%s'\n", trace_path);
        release_code_buffer();
        return 2;
    }
    const VectorExtensions vector = detect_vector_extensions();
    set_upper_state_clearing(vector.avx);

    print_identity(identity);
    print_bound_processor();
    print_vector_extensions();
    SettlingOutcome settling = {};
    const double tsc_rate =
        settle_clock(SETTLE_MILLISECONDS, SETTLE_MOST_MILLISECONDS, sharing_baseline, &settling);
    provenance_line(
        "Time-stamp counter:", "%.1f MHz (measured against the monotonic clock over %u ms)",
        tsc_rate / 1e6, settling.milliseconds);
    print_settling(settling, vector);
    // What is known so far shows before the long measurement, even through a pipe.
    std::fflush(stdout);

    if (snippet_mode())
        measure_snippets();
    else
        measure_report();
    clear_mmx_state();

    print_run_conditions(identity, tsc_rate);
    if (snippet_mode()) {
        if (!tsv_output) std::putchar('\n');
        print_snippets(tsv_output);
        release_code_buffer();
        if (!finish_trace()) return OUTPUT_FAILED_STATUS;
        if (!standard_output_complete("insnbench-cycles")) return OUTPUT_FAILED_STATUS;
        return snippet_exit_status();
    }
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
    if (!finish_trace()) return OUTPUT_FAILED_STATUS;
    return standard_output_complete("insnbench-cycles") ? 0 : OUTPUT_FAILED_STATUS;
}
