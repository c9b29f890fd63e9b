// Measuring the snippets and printing their figures.
#include "cycles/snippet/report.h"

#include <cstdio>
#include <string>

#include "cycles/run_record.h"
#include "cycles/snippet/options.h"
#include "cycles/snippet/screening.h"
#include "cycles/trace.h"

// Runs the prepared snippets through the engine in one call, stores each result on its entry, and
// turns the entries into a table, tab-separated rows or an exit status. measure_snippets has to
// run after the bytes are prepared and before the printers or snippet_exit_status, which only read
// the stored results. Both printers share the text helpers, so code and faults are worded alike in
// either form. The position in snippet_entries ties everything together: it indexes the engine's
// arrays, the screening answers and the trace callback.
static_assert(MAX_SNIPPETS <= MAX_RUN_RESULTS, "the run record holds every snippet's calibration");

namespace {

// The code as given, on one line: a line break reads as the statement
// separator it is, a tab as a blank, and the blanks at either end go.
std::string one_line(const std::string& text) {
    std::string line;
    for (char c : text) {
        // Dropping the carriage return makes a CR LF pair give one separator. With tabs turned
        // into blanks as well, no text can break a TSV row or column.
        if (c == '\r') continue;
        if (c == '\n')
            line += "; ";
        else if (c == '\t')
            line += ' ';
        else
            line += c;
    }
    // Separators are trimmed along with blanks, because line breaks at either end have become ";
    // ". "\nnop\nret\n" turns into "; nop; ret; " and then "nop; ret"; a text of blanks and breaks
    // alone gives an empty string.
    const std::size_t first = line.find_first_not_of(" ;");
    if (first == std::string::npos) return std::string();
    const std::size_t last = line.find_last_not_of(" ;");
    return line.substr(first, last - first + 1);
}

// Where a fault happened: "invalid opcode at byte 3", "... in the init at
// byte 0", "access violation outside the scratch areas at byte 2"; the name
// alone where the offset is not known.
std::string fault_place(const SnippetResult& result) {
    std::string place = result.fault_name ? result.fault_name : "fault";
    if (result.outside_scratch_areas) place += " outside the scratch areas";
    if (result.fault_in_init) place += " in the init";
    if (result.fault_offset_known) place += " at byte " + std::to_string(result.fault_offset);
    return place;
}

// Where a snippet that did not return was stopped, where the engine saw it.
std::string stop_place(const SnippetResult& result) {
    // Prints the offset unconditionally, so the caller must first check fault_offset_known, as
    // detail_text does.
    std::string place = "stopped";
    if (result.fault_in_init) place += " in the init";
    return place + " at byte " + std::to_string(result.fault_offset);
}

// What the TSV's detail column holds: the fault or the stop, and where.
std::string detail_text(const SnippetResult& result) {
    switch (result.outcome) {
        case SnippetOutcome::fault: return fault_place(result);
        // This outcome can come with or without a fault behind it; the name tells which, and
        // without one the detail stays empty.
        case SnippetOutcome::not_available:
            return result.fault_name ? fault_place(result) : std::string();
        case SnippetOutcome::timed_out:
            return result.fault_offset_known ? stop_place(result) : std::string();
        case SnippetOutcome::stack_misuse:
            return result.fault_in_init ? "RET out of the init" : "RET out of the snippet";
        default: return std::string();
    }
}

std::string status_text(const SnippetResult& result) {
    const std::string detail = detail_text(result);
    switch (result.outcome) {
        // A fault's detail already names what happened, so it stands alone. The outcomes below put
        // the detail in brackets after their name, as in "stack misuse (RET out of the snippet)".
        case SnippetOutcome::fault: return detail;
        case SnippetOutcome::not_available:
        case SnippetOutcome::timed_out:
        case SnippetOutcome::stack_misuse:
            return detail.empty() ? outcome_name(result.outcome)
                                  : std::string(outcome_name(result.outcome)) + " (" + detail + ")";
        default: return outcome_name(result.outcome);
    }
}

// An unstable figure is still shown but marked: 1.5 prints as "1.50?", and as "1.50" when
// measured. A result without a figure gives "-", whatever the value passed in.
std::string figure(const SnippetResult& result, double value) {
    if (!has_figure(result)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, result.outcome == SnippetOutcome::unstable ? "%.2f?" : "%.2f",
                  value);
    return text;
}

std::string count_text(const SnippetEntry& entry) {
    return entry.instruction_count > 0 ? std::to_string(entry.instruction_count) : "-";
}

// Callers must make sure the instruction count is above zero: it is -1 for --bytes, which would
// give a negative figure. Six cycles a copy over four instructions gives 1.5.
double cycles_per_instruction(const SnippetEntry& entry) {
    return entry.result.cycles_per_copy / entry.instruction_count;
}

std::string init_text(const SnippetOptions& snippets, const SnippetEntry& entry) {
    return entry.init >= 0 ? one_line(snippets.inits[entry.init].text) : std::string();
}

void print_table(const SnippetOptions& snippets) {
    bool any_init = false;
    std::size_t code_width = 4, init_width = 4;
    for (const SnippetEntry& entry : snippets.entries) {
        if (entry.init >= 0) any_init = true;
        if (one_line(entry.text).size() > code_width) code_width = one_line(entry.text).size();
        const std::size_t init_size = init_text(snippets, entry).size();
        if (init_size > init_width) init_width = init_size;
    }
    const int code_field = static_cast<int>(code_width), init_field = static_cast<int>(init_width);
    if (any_init) std::printf("%-*s  ", init_field, "Init");
    std::printf("%-*s  %12s  %11s  %12s  Status\n", code_field, "Code", "Instructions",
                "Cycles/copy", "Cycles/instr");
    for (const SnippetEntry& entry : snippets.entries) {
        if (any_init) std::printf("%-*s  ", init_field, init_text(snippets, entry).c_str());
        const bool per_instruction = entry.instruction_count > 0;
        std::printf(
            "%-*s  %12s  %11s  %12s  %s\n", code_field, one_line(entry.text).c_str(),
            count_text(entry).c_str(), figure(entry.result, entry.result.cycles_per_copy).c_str(),
            per_instruction ? figure(entry.result, cycles_per_instruction(entry)).c_str() : "-",
            status_text(entry.result).c_str());
    }
}

void print_tsv(const SnippetOptions& snippets) {
    std::fputs(
        "code\tinit\tinstructions\tticks\tcycles\tcycles_per_instruction\treference_before"
        "\treference_after\treference\tsharing_probe\tstatus\tdetail\trounds\tpasses"
        "\trefused_trials\tdoubt\n",
        stdout);
    for (const SnippetEntry& entry : snippets.entries) {
        const SnippetResult& result = entry.result;
        const FigureReadings& readings = result.calibration.readings;
        std::printf("%s\t%s\t", one_line(entry.text).c_str(), init_text(snippets, entry).c_str());
        if (entry.instruction_count > 0) std::printf("%d", entry.instruction_count);
        std::putchar('\t');
        if (has_figure(result)) {
            std::printf("%.4f\t%.4f\t", static_cast<double>(readings.kernel),
                        result.cycles_per_copy);
            if (entry.instruction_count > 0) std::printf("%.4f", cycles_per_instruction(entry));
            std::putchar('\t');
        } else {
            std::fputs("\t\t\t", stdout);
        }
        print_figure_readings(readings);
        std::printf("\t%s\t%s\t%d\t", outcome_name(result.outcome), detail_text(result).c_str(),
                    result.calibration.rounds);
        if (readings.passes) std::printf("%u", static_cast<unsigned>(readings.passes));
        std::printf("\t%d\t%s\n", result.calibration.refused_trials,
                    doubt_name(result.calibration.doubt));
    }
}

}  // namespace

namespace {

// A snippet's row in the trace: how it was given and its number.
struct TraceRow {
    char text[32];
};
// Returned by value, so the text lives until the end of the full expression that calls this. That
// is long enough for a trace call using it as an argument, but a pointer to it must not be kept.
TraceRow trace_row(const SnippetEntry& entry) {
    TraceRow row;
    std::snprintf(row.text, sizeof row.text, "%s %d",
                  entry.source == SnippetSource::code ? "--code" : "--bytes", entry.ordinal);
    return row;
}

// The snippets being measured, for the trace's names.
const SnippetOptions* traced_snippets;

void trace_snippet(int index, int round, const RoundTally& tally) {
    const SnippetEntry& entry = traced_snippets->entries[index];
    trace_round("snippet", trace_row(entry).text, entry.text.c_str(), round, tally);
}

void trace_snippet_verdict(int index, const CellRounds& rounds) {
    const SnippetEntry& entry = traced_snippets->entries[index];
    trace_verdict("snippet", trace_row(entry).text, entry.text.c_str(), rounds);
}

}  // namespace

void measure_snippets(SnippetOptions& snippets) {
    clear_run_results();
    static SnippetCode codes[MAX_SNIPPETS_IN_ROUNDS];
    static SnippetResult results[MAX_SNIPPETS_IN_ROUNDS];
    int count = 0;
    for (const SnippetEntry& entry : snippets.entries) {
        if (count == MAX_SNIPPETS_IN_ROUNDS) break;
        codes[count] = snippet_code(snippets, entry);
        codes[count].ended_a_process = screened_out(count);
        ++count;
    }
    // Every snippet's rounds spread over the whole pass, as the catalogue's.
    traced_snippets = &snippets;
    measure_snippets_in_rounds(codes, count, results, trace_snippet,
                               tracing() ? trace_snippet_verdict : nullptr);
    for (int i = 0; i < count; ++i) {
        SnippetEntry& entry = snippets.entries[i];
        entry.result = results[i];
        trace_outcome("snippet", trace_row(entry).text, entry.text.c_str(),
                      entry.result.calibration);
        if (!has_figure(entry.result)) {
            entry.result.calibration = CalibratedCell{};
            entry.result.calibration.status = CellStatus::fault;
        }
        // The run's clock range and shared rounds come from the run record,
        // as in the catalogue mode.
        record_run_result(entry.result.calibration);
    }
}

void print_snippets(const SnippetOptions& snippets, bool tsv) {
    if (tsv)
        print_tsv(snippets);
    else
        print_table(snippets);
}

int snippet_exit_status(const SnippetOptions& snippets) {
    for (const SnippetEntry& entry : snippets.entries) {
        const SnippetOutcome outcome = entry.result.outcome;
        if (outcome != SnippetOutcome::measured && outcome != SnippetOutcome::unstable &&
            outcome != SnippetOutcome::not_available)
            return 1;
    }
    return 0;
}
