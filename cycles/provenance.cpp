// The provenance lines, each a label in a column of its own and what it says.
#include "cycles/provenance.h"

#include <cstdarg>
#include <cstdio>

#include "core/measurement.h"
#include "core/report_output.h"
#include "cycles/bracket.h"
#include "cycles/calibration.h"
#include "cycles/run_record.h"
#include "platform/platform.h"

namespace {

// Shared by every line that goes through provenance_line. It starts false, so lines come out plain
// until set_provenance_comments is called; that call has to come before the first line is printed,
// since nothing already written gains the mark afterwards.
bool comment_lines;

// One line of what the run is based on: its label in a column of its own.
void provenance_line(const char* label, const char* format, ...) {
    // The mark precedes the label, so that a reader of the tab-separated output skips the whole
    // line. It is written once per call: a newline inside the text would start a second line
    // without it.
    if (comment_lines) std::fputs("# ", stdout);
    // The width pads but never cuts. "Family/model/stepping:" has 22 characters, which leaves one
    // space before its text; a label of 23 or more would run straight into what follows.
    std::printf("%-23s", label);
    // Variadic arguments are not converted to what the format expects, so callers must match each
    // conversion exactly. This is why fixed-width integers are cast to unsigned before they are
    // passed for %u or %X.
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::putchar('\n');
    note_standard_output();
}

void print_trial_rules() {
    const TrialCounts counts = trial_counts();
    const char* check = platform_processor_loss_check_text();
    // A check that was set aside still has its text, so this case is tested first; the next branch
    // would otherwise report it as in force. A null text means the platform offers no check and
    // leads to the last branch.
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
    // The zeros are placeholders: both values are printed only when pass_count_range returns true,
    // and otherwise the line is left out.
    std::uint32_t fewest = 0, most = 0;
    if (pass_count_range(&fewest, &most))
        provenance_line(
            "Passes per trial:",
            "chosen per kernel from short first trials, so that a trial lasts %.1f ms at most "
            "and no more than %u passes: %u to %u in this run; each figure is divided by the "
            "passes its trials took",
            TRIAL_SECONDS_LIMIT * 1e3, static_cast<unsigned>(LOOP_COUNT),
            static_cast<unsigned>(fewest), static_cast<unsigned>(most));
    // A count of zero prints nothing. NEIGHBOUR_LIMIT is a fraction, shown in whole percent: 0.02
    // reads as 2%, while a limit below half a percent would read as 0%.
    if (const int cut = cut_round_count())
        provenance_line("Cut rounds:",
                        "%d rounds did not count by themselves: fewer than %d of their %d kernel "
                        "trials lay between two references that agreed within %.0f%% and kept "
                        "the processor, or no trial of the IMUL chain did (a figure that a "
                        "round whose chain agreed vouches for still counts)",
                        cut, ROUND_MIN_ACCEPTED, ROUND_KERNEL_TRIALS, NEIGHBOUR_LIMIT * 100);
}

}  // namespace

void set_provenance_comments(bool comments) { comment_lines = comments; }

void print_identity(const ProcessorIdentity& identity) {
    if (identity.has_brand)
        provenance_line("Processor:", "%s", identity.brand);
    else
        provenance_line("Processor:", "no brand string (CPUID has no leaf 0x80000004)");
    // The vendor is empty when its first character was unprintable, as keep_printable cuts the
    // text there; "none" keeps the label from standing alone.
    provenance_line("Vendor:", "%s", identity.vendor[0] ? identity.vendor : "none");
    // The same three numbers in decimal and then in hexadecimal, with the raw register beside
    // them. A signature of 0x000906EA has base family 6, extended model 9, base model 0xE and
    // stepping 0xA, and prints as 6/158/10 (0x6/0x9E/0xA).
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
        // Null for a signature outside the table, an empty one included. The raw text is then
        // shown if there is some, and the last branch rests on the CPUID 1 bit alone.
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

void print_claimed_processor(const ProcessorClaim& claim) {
    const char* how = claim.requested ? "as --cpu asks" : "the first this process may run on";
    // Stops before the core type is read: an unbound thread may be moved, and the type would
    // describe only the processor it happened to be on at that moment.
    if (!claim.bound) {
        provenance_line(
            "Measured on:", "any processor: the system refused binding to processor %d (%s)",
            claim.processor, how);
        return;
    }
    // CPUID answers for the processor that executes it, so this must run on the bound thread. Code
    // 0x40 gives a named "performance" core; a code without a name is printed as a number only.
    const CoreType type = identify_core_type(processor_cpuid);
    if (type.reported && type.name)
        provenance_line(
            "Measured on:", "processor %d (%s), a %s core (CPUID 0x1A core type 0x%02X)",
            claim.processor, how, type.name, type.code);
    else if (type.reported)
        provenance_line("Measured on:", "processor %d (%s), core type 0x%02X (CPUID 0x1A)",
                        claim.processor, how, type.code);
    else
        provenance_line("Measured on:", "processor %d (%s)", claim.processor, how);
}

void print_vector_extensions() {
    const VectorExtensions vector = detect_vector_extensions();
    auto state = [](bool enabled) { return enabled ? "enabled" : "not enabled"; };
    provenance_line("Vector extensions:", "AVX %s, AVX2 %s, AVX-512 %s (CPUID and XGETBV)",
                    state(vector.avx), state(vector.avx2), state(vector.avx512f));
}

// The text is passed as an argument and not as the format, so a percent sign in it prints as it
// stands.
void print_provenance_line(const char* label, const char* text) {
    provenance_line(label, "%s", text);
}

// The rate is in ticks per second: 2.4e9 prints as 2400.0 MHz.
void print_counter_rate(double tsc_rate, unsigned milliseconds) {
    provenance_line(
        "Time-stamp counter:", "%.1f MHz (measured against the monotonic clock over %u ms)",
        tsc_rate / 1e6, milliseconds);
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
    // VZEROUPPER is itself an AVX instruction, so the statement is made only where AVX is enabled.
    if (vector.avx)
        provenance_line("Vector state:",
                        "the upper halves of the YMM and ZMM registers in their initial state "
                        "(VZEROUPPER) at the start of every trial, outside its timed span");
    // Zero or less stands for no reading of the move chain, and then neither verdict is printed.
    if (settling.move_cycles > 0.0)
        provenance_line("Register moves:", "%s: a MOVAPS chain read %.2f cycles a move",
                        settling.moves_eliminated ? "eliminated (renamed away)" : "not eliminated",
                        settling.move_cycles);
}

// Call this after the measurement: the clock range, trial counts and round counts it prints come
// from what the run has recorded by then. Lines on shared, waited and unstable rounds appear only
// when there is something to tell.
void print_run_conditions(const ProcessorIdentity& identity, double tsc_rate, bool snippets) {
    double lowest = 0.0, highest = 0.0;
    // An ADD of the chain takes one core cycle, so the counter rate over the ticks per ADD is the
    // core clock: 3.0e9 ticks per second at 0.75 ticks per ADD gives 4.000 GHz.
    if (core_clock_range(tsc_rate, &lowest, &highest))
        provenance_line("Core clock:",
                        "%.3f to %.3f GHz during the run (counter rate / reference ticks per ADD)",
                        lowest / 1e9, highest / 1e9);
    else
        provenance_line("Core clock:", "not seen (no kernel was measured)");
    // Both choices on `snippets` fill the same sentence and have to change together: the first
    // names the unit a figure is for, the second adds the remark on two rates for counted
    // instructions only.
    provenance_line("Figures:",
                    "core clock cycles per %s divided by the ticks per ADD of a dependent ADD "
                    "r32, r32 chain (one cycle per ADD) timed right before and right after "
                    "it for about as long; the median of a round's trials%s, the mean of "
                    "the rounds apart in time that agree",
                    snippets ? "copy of each snippet: a trial's ticks per copy"
                             : "counted instruction: a trial's ticks",
                    snippets ? "" : " (of the faster rate where they ran at two)");
    print_trial_rules();
    if (const char* note = reference_cost_note(identity)) provenance_line("Note:", "%s", note);
    const int shared = shared_round_count();
    const int probed = probe_round_count();
    // Either count is enough to print the line, so the other may read 0 in it.
    if (shared || probed)
        provenance_line("Core shared:",
                        "%d rounds did not count by themselves: a dependent IMUL chain read more "
                        "than %.1f%% from its %.3f cycles of the settling run (another thread "
                        "at work on the core, or the ADD chain alone ran slow), and their "
                        "figures count only where a round whose chain agreed lies within %.0f%%; "
                        "in %d rounds that counted, the sharing probe (never-taken CMP+JE pairs) "
                        "ran more than %.0f%% from its best of %.3f cycles a pair (another "
                        "thread shared the core, or the ADD chain alone ran slow)",
                        shared, CHAIN_LIMIT * 100, sharing_baseline.chain,
                        ROUND_AGREEMENT_LIMIT * 100, probed, SHARING_LIMIT * 100,
                        sharing_baseline.unshared);
    // The rate divides both tick counts to give seconds (6e9 ticks at 3e9 per second are 2.0 s),
    // so a rate of zero must not get here.
    if (sharing_wait.waits > 0 && tsc_rate > 0.0) {
        // Compared in ticks, before any rounding for display; a wait that exactly reaches the
        // budget counts as spent.
        const bool spent = sharing_wait.waited_ticks >= sharing_wait.budget_ticks;
        provenance_line(
            "Waited:",
            "%.1f s in all, before %ld rounds, for the core to be this thread's own "
            "(the sharing probe and the IMUL chain checked right before each round of a "
            "cell that had no counted round yet), of %.0f s a run at most%s",
            sharing_wait.waited_ticks / tsc_rate, sharing_wait.waits,
            sharing_wait.budget_ticks / tsc_rate,
            spent ? ": all of it was spent, and the later rounds ran at once (--wait gives more)"
                  : "");
    }
    // Explains the ? mark, so it is printed only when some figure is unstable. The uncertainty
    // limit keeps one decimal, since a fraction such as 0.005 would lose its meaning in whole
    // percent.
    if (any_unstable())
        provenance_line(
            "Unstable:",
            "a figure followed by ? did not repeat in %d rounds: no rounds agreed within "
            "%.0f%% (their mean known to %.1f%%), or no round whose IMUL chain agreed vouched "
            "for those that did; the doubt column of --tsv says which",
            MAX_CELL_ROUNDS, ROUND_AGREEMENT_LIMIT * 100, UNCERTAINTY_LIMIT * 100);
}
