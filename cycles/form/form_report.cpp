// Form mode's output: the chain costs among the provenance lines, one row per
// form or one tab-separated line per measured quantity, and with --explain
// every experiment.
#include <cstdio>
#include <string>

#include "cycles/form/figure_rules.h"
#include "cycles/form/form_mode.h"
#include "cycles/provenance.h"

// Works for any length: an empty vector gives an empty string, and the blank goes before each pair
// but the first, so none trails. The bytes 48 01 C8 in hex become "48 01 C8".
std::string hex_text(const std::vector<unsigned char>& bytes) {
    std::string text;
    // Room for exactly the longest piece: a blank, two digits and the terminating zero.
    char pair[4];
    for (unsigned char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%s%02X", text.empty() ? "" : " ", byte);
        text += pair;
    }
    return text;
}

// Prints as much as the experiment got to: what it is and its code first, then either the
// assembler's message or the bytes and the result. The init lines appear only where there is init
// code.
void explain_experiment(const Experiment& e) {
    std::printf("  %s\n    code:   %s\n", e.what.c_str(), e.code.c_str());
    if (!e.init.empty()) std::printf("    init:   %s\n", e.init.c_str());
    if (!e.assembled) {
        // Only the message's first line is shown. Without a newline find gives npos, and substr
        // then takes the whole message.
        std::printf("    not assembled: %s\n", e.problem.substr(0, e.problem.find('\n')).c_str());
        return;
    }
    std::printf("    bytes:  %s\n", hex_text(e.bytes).c_str());
    if (!e.init_bytes.empty()) std::printf("    init bytes: %s\n", hex_text(e.init_bytes).c_str());
    // The figure is asked for first, so an unstable result still shows its number, marked as such.
    // The fault's name is tested for null before it reaches %s; with neither, the experiment
    // counts as not measured.
    if (has_figure(e.result))
        std::printf("    figure: %.2f cycles per copy%s\n", e.result.cycles_per_copy,
                    e.result.outcome == SnippetOutcome::unstable ? " (unstable)" : "");
    else if (e.result.fault_name)
        std::printf("    figure: none (%s)\n", e.result.fault_name);
    else
        std::printf("    figure: not measured\n");
}

std::string two_decimals(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// An eighth of a cycle, 0.125, comes out as 0.1250, where two decimals would lose its last digit.
std::string four_decimals(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    return text;
}

namespace {

// Tells only unstable from everything else, so it must be given a result that has a figure: a
// fault would come out as measured.
FigureStatus status_of_result(const SnippetResult& result) {
    return result.outcome == SnippetOutcome::unstable ? FigureStatus::unstable
                                                      : FigureStatus::measured;
}

// A failed check still leaves a number, so it counts as a value here: the rows print it with a
// question mark. For every other status the status's name stands in the number's place.
bool has_value(FigureStatus status) {
    return status == FigureStatus::measured || status == FigureStatus::unstable ||
           status == FigureStatus::check_failed;
}

// The detail, such as a fault's name, is added in brackets only where there is no value to show.
// An unstable or check-failed status stays bare even when a detail is set.
std::string status_text(FigureStatus status, const std::string& detail) {
    std::string text = outcome_name(status);
    if (!has_value(status) && !detail.empty()) text += " (" + detail + ")";
    return text;
}

// "1.25", "3", "<=4.50", with ? where the figure is not to be trusted.
std::string figure_text(const LatencyFigure& figure) {
    if (!has_value(figure.status)) return status_text(figure.status, figure.detail);
    std::string text = figure.bound == "=" ? "" : figure.bound;
    text += latency_text(figure.value);
    // A negative large means there is none. With value 10 and large 18 the text is "10..18", and a
    // question mark after it covers both ends.
    if (figure.large >= 0) text += ".." + latency_text(figure.large);
    if (figure.status != FigureStatus::measured) text += "?";
    return text;
}

// "2->1", and with a value variant "2->1(3=0)": operand 3 held at 0.
std::string pair_name(const LatencyFigure& figure) {
    const std::string name = figure.plan.from.name + "->" + figure.plan.to.name;
    return figure.plan.varies >= 0 ? name + "(" + figure.plan.variant + ")" : name;
}

// The question mark follows the value, not the count: a bound of ">=", a value of 0.25 and n of 8
// give ">=0.25 n=8" when measured and ">=0.25? n=8" when unstable.
std::string throughput_text(const FormEntry& entry) {
    const ThroughputFigure& tp = entry.throughput;
    if (!has_value(tp.status)) return status_text(tp.status, tp.detail);
    std::string text = tp.bound == "=" ? "" : tp.bound;
    text += two_decimals(tp.value) + (tp.status == FigureStatus::measured ? "" : "?");
    return text + " n=" + std::to_string(tp.n);
}

// Collects the remarks for the table's last column, joined by "; ". The plan's own notes come
// first, then those drawn from the latencies, the store-reload test and the throughput. Pairs that
// share a remark are gathered into one list, so that it is said once per form.
std::string notes_text(const FormEntry& entry) {
    std::string notes;
    const auto add = [&](const std::string& note) { notes += (notes.empty() ? "" : "; ") + note; };
    for (const std::string& note : entry.plan.notes) add(note);
    std::string broken, independent;
    for (const LatencyFigure& figure : entry.latencies) {
        // A hidden pair has no entry in the latency column, so a remark naming it would refer to
        // nothing the reader can see.
        if (figure.hidden) continue;
        if (figure.plan.path == PairPath::round_trip && has_value(figure.status))
            add(pair_name(figure) + " round trip through " + figure.plan.chain);
        if (figure.broken) broken += (broken.empty() ? "" : ", ") + pair_name(figure);
        if (figure.independent)
            independent += (independent.empty() ? "" : ", ") + pair_name(figure);
    }
    if (!independent.empty()) add("no dependency " + independent);
    // One legend is enough for the row, so the loop stops at the first figure with a large value.
    for (const LatencyFigure& figure : entry.latencies)
        if (figure.large >= 0) {
            add("a..b: " + figure.plan.value_classes);
            break;
        }
    // Negative when the store-reload test gave no figure; the row then says nothing about
    // renaming, either way.
    const double reload = cycles_per_copy(store_reload_experiment);
    for (const LatencyFigure& figure : entry.latencies)
        if ((figure.plan.from.name == "memory" || figure.plan.to.name == "memory") && reload >= 0) {
            add(reload < RENAMED_MEMORY_CYCLES ? "memory renamed (store-reload test)"
                                               : "memory not renamed (store-reload test)");
            break;
        }
    if (!broken.empty()) add("the other read-write places broken for " + broken);
    // The order of the tests matters: breakers used in the figure itself come first, then register
    // breakers in the plan, and the plain "read no lower" remark is left for plans with breakers
    // but no register breakers.
    if (entry.throughput.broken)
        add("throughput with breakers before each instance");
    else if (entry.plan.register_breakers)
        add("throughput with breakers before each instance but the flags', which read no "
            "lower");
    else if (entry.plan.breakers)
        add("throughput without breakers, which read no lower");
    if (entry.throughput.bound == ">=") add("throughput " + entry.throughput.reason);
    return notes;
}

// A form whose status is not measured gets that status in place of all its pairs. The detail is
// left out for one that did not assemble; the tab-separated line passes it on. A measured form
// with no visible pair gets "-", so the column is never blank.
std::string latencies_text(const FormEntry& entry) {
    if (entry.status != FigureStatus::measured)
        return status_text(entry.status, entry.status == FigureStatus::not_assembled
                                             ? std::string()
                                             : entry.detail);
    std::string text;
    for (const LatencyFigure& figure : entry.latencies)
        if (!figure.hidden)
            text += (text.empty() ? "" : ", ") + pair_name(figure) + " " + figure_text(figure);
    return text.empty() ? "-" : text;
}

// Goes over the forms twice: once to find each column's widest text, once to print. The starting
// widths are the lengths of the four headings, so a heading never overflows its column. Notes come
// last and need no width.
void print_table() {
    std::size_t form_width = 4, bytes_width = 5, latency_width = 7, throughput_width = 10;
    for (const FormEntry& entry : form_entries) {
        form_width = std::max(form_width, form_label(entry).size());
        bytes_width = std::max(bytes_width, hex_text(entry.bytes).size());
        latency_width = std::max(latency_width, latencies_text(entry).size());
        // Other forms print "-" in this column, so their throughput text must not widen it.
        if (entry.status == FigureStatus::measured)
            throughput_width = std::max(throughput_width, throughput_text(entry).size());
    }
    // The * in a printf format takes an int, and a size_t passed there would be undefined
    // behaviour.
    const int f = static_cast<int>(form_width), b = static_cast<int>(bytes_width),
              l = static_cast<int>(latency_width), t = static_cast<int>(throughput_width);
    std::printf("%-*s  %-*s  %-*s  %-*s  Notes\n", f, "Form", b, "Bytes", l, "Latency", t,
                "Throughput");
    for (const FormEntry& entry : form_entries) {
        const bool measured = entry.status == FigureStatus::measured;
        const std::string line = form_label(entry);
        std::printf("%-*s  %-*s  %-*s  %-*s  %s\n", f, line.c_str(), b,
                    hex_text(entry.bytes).c_str(), l, latencies_text(entry).c_str(), t,
                    measured ? throughput_text(entry).c_str() : "-",
                    measured ? notes_text(entry).c_str() : "");
    }
}

// The one place that sets the column order, which must match the header print_tsv writes: thirteen
// fields, twelve tabs. Value and n come as text so that they can be left empty where there is no
// figure; brackets is always a number.
void tsv_line(const FormEntry& entry, const char* kind, const std::string& from,
              const std::string& to, const std::string& path, const std::string& variant,
              const std::string& value, const std::string& bound, const std::string& n,
              int brackets, const std::string& status, const std::string& doubt = "") {
    const std::string form = form_label(entry);
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%d\t%s\t%s\n", form.c_str(),
                hex_text(entry.bytes).c_str(), kind, from.c_str(), to.c_str(), path.c_str(),
                variant.c_str(), value.c_str(), bound.c_str(), n.c_str(), brackets, status.c_str(),
                doubt.c_str());
}

void print_tsv() {
    std::fputs(
        "form\tbytes\tkind\tfrom\tto\tpath\tvariant\tvalue\tbound\tn\tbrackets\tstatus\tdoubt\n",
        stdout);
    for (const FormEntry& entry : form_entries) {
        // A form without figures still gets one line, with its status and detail, so that every
        // form given appears in the output.
        if (entry.status != FigureStatus::measured) {
            tsv_line(entry, "latency", "", "", "", "", "", "", "", 0,
                     status_text(entry.status, entry.detail));
            continue;
        }
        for (const LatencyFigure& figure : entry.latencies) {
            if (figure.hidden) continue;
            const LatencyPlan& plan = figure.plan;
            // The path column holds "direct" or, for any other path, the plan's chain.
            const std::string path = plan.path == PairPath::direct ? "direct" : plan.chain;
            std::string variant = plan.variant;
            // Breakers join the value variant in one column: "3=0" becomes "3=0, breakers", and an
            // empty variant becomes "breakers".
            if (figure.broken) variant += std::string(variant.empty() ? "" : ", ") + "breakers";
            tsv_line(entry, "latency", plan.from.name, plan.to.name, path, variant,
                     has_value(figure.status) ? four_decimals(figure.value) : "", figure.bound, "",
                     figure.brackets, status_text(figure.status, figure.detail), figure.doubt);
            // The large-value figure gets a line of its own, with the rounds, status and doubt of
            // its own experiment. Its variant is what follows ".." in value_classes, so "a..b"
            // gives "b"; a plan with a large figure must have the ".." there.
            if (figure.large >= 0)
                tsv_line(entry, "latency", plan.from.name, plan.to.name, path,
                         plan.value_classes.substr(plan.value_classes.find("..") + 2),
                         four_decimals(figure.large), figure.bound, "",
                         figure.large_values.result.calibration.rounds,
                         status_text(status_of_result(figure.large_values.result), ""),
                         doubt_of(figure.large_values));
        }
        const ThroughputFigure& tp = entry.throughput;
        // Throughput has no pair, so the path column tells how the instances were kept apart. The
        // sweep lines below reuse it.
        const std::string path =
            entry.throughput.broken || entry.plan.register_breakers ? "breakers" : "independent";
        tsv_line(entry, "throughput", "", "", path, "",
                 has_value(tp.status) ? four_decimals(tp.value) : "", tp.bound,
                 has_value(tp.status) ? std::to_string(tp.n) : "", tp.brackets,
                 status_text(tp.status, tp.detail), tp.doubt);
        // Each point of the sweep with a figure follows the summary line, told apart by the
        // variant "sweep". The value is the point's per_instance, while rounds, status and doubt
        // come from point.experiment alone.
        for (const SweepPoint& point : tp.sweep)
            if (point.per_instance >= 0)
                tsv_line(
                    entry, "throughput", "", "", path, "sweep", four_decimals(point.per_instance),
                    "=", std::to_string(point.n), point.experiment.result.calibration.rounds,
                    outcome_name(has_figure(point.experiment.result)
                                     ? (point.experiment.result.outcome == SnippetOutcome::unstable
                                            ? FigureStatus::unstable
                                            : FigureStatus::measured)
                                     : FigureStatus::fault),
                    doubt_of(point.experiment));
    }
}

void print_explanation() {
    std::printf("\nChain costs:\n");
    // An empty code marks a cost that is assumed rather than timed, so there is no experiment to
    // show for it.
    for (const ChainCostFigure& cost : chain_cost_figures)
        if (cost.code.code.empty())
            std::printf("  %s\n    taken as one cycle, as the calibration takes ADD: not timed\n",
                        cost.experiment.what.c_str());
        else
            explain_experiment(cost.experiment);
    explain_experiment(store_reload_experiment);
    for (const FormEntry& entry : form_entries) {
        std::printf("\n%s:\n", form_label(entry).c_str());
        if (!entry.assembled) {
            std::printf("  %s\n", entry.problem.substr(0, entry.problem.find('\n')).c_str());
            continue;
        }
        std::printf("  instance: %s\n  bytes:    %s\n", entry.instance.text.c_str(),
                    hex_text(entry.bytes).c_str());
        // Both texts are shown only where they differ, because the code that runs then has bytes
        // other than those in the form's row.
        if (entry.instance.code != entry.instance.text)
            std::printf("  runs as:  %s\n  bytes:    %s\n", entry.instance.code.c_str(),
                        hex_text(entry.code_bytes).c_str());
        // Every pair has six experiment slots, and one with empty code was not used. Hidden pairs
        // are not skipped here, so their experiments can be looked up too.
        for (const LatencyFigure& figure : entry.latencies)
            for (const Experiment* e : figure.experiments())
                if (!e->code.empty()) explain_experiment(*e);
        for (const SweepPoint& point : entry.throughput.sweep)
            for (const Experiment* e : {&point.experiment, &point.unbroken})
                if (!e->code.empty()) explain_experiment(*e);
    }
}

}  // namespace

void print_chain_costs() {
    std::string costs;
    // Builds one list such as "key 1.00, key not measured". The empty code is tested before
    // cycles, so an assumed cost reads as 1 whatever cycles holds.
    for (const ChainCostFigure& cost : chain_cost_figures)
        costs += (costs.empty() ? "" : ", ") + cost.code.key + " " +
                 (cost.code.code.empty() ? "1 (taken as one cycle, as ADD)"
                  : cost.cycles >= 0     ? two_decimals(cost.cycles)
                                         : std::string("not measured"));
    // The joined string is a temporary that lives until the call returns, so its c_str stays valid
    // throughout the call.
    print_provenance_line("Chain costs:", ("cycles each, measured as chains on this processor "
                                           "and taken off every latency that uses them: " +
                                           costs)
                                              .c_str());
    // Uses the same limit as the notes column, so the two agree: a reload of 0.50 cycles reads as
    // renamed, and one of exactly 2.50 as not renamed.
    const double reload = cycles_per_copy(store_reload_experiment);
    if (reload < 0)
        print_provenance_line("Store-reload:", "not measured");
    else
        print_provenance_line(
            "Store-reload:",
            (two_decimals(reload) + " cycles for a store and its reload: memory " +
             (reload < RENAMED_MEMORY_CYCLES ? "renamed (a memory value's latency is a bound)"
                                             : "not renamed"))
                .c_str());
}

// The explanation follows either format. With both flags set, lines that are not tab-separated
// come after the tab-separated ones, starting at a blank line.
void print_forms(bool tsv, bool explain) {
    if (tsv)
        print_tsv();
    else
        print_table();
    if (explain) print_explanation();
}
