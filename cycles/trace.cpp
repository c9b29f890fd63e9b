#include "cycles/trace.h"

#include <cinttypes>
#include <cstdio>

#include "platform/platform.h"

const char TRACE_HEADER[] =
    "section\trow\tcolumn\tround\tkind\tticks\tpasses\tunits_per_pass\tcheck_before"
    "\tcheck_after\tcounter_before\tcounter_after\tverdict";

namespace {

std::FILE* trace_file;
bool trace_failed;

const char* check_name(ProcessorLossCheck check) {
    switch (check) {
        case ProcessorLossCheck::none: return "none";
        case ProcessorLossCheck::context_switches: return "context switches";
        case ProcessorLossCheck::thread_cycles: return "thread cycles";
    }
    return "";
}

// A field without the tabs and line ends that would split it: a snippet's
// text may hold them.
void put_field(const char* text) {
    for (const char* c = text; *c; ++c)
        std::fputc(*c == '\t' || *c == '\n' || *c == '\r' ? ' ' : *c, trace_file);
}

// A comment line's tag and the cell it names: section, row and column.
void put_cell(const char* tag, const char* section, const char* row, const char* column) {
    std::fputs(tag, trace_file);
    put_field(section);
    std::fputc('\t', trace_file);
    put_field(row);
    std::fputc('\t', trace_file);
    put_field(column);
}

}  // namespace

bool open_trace(const char* path, ProcessorLossCheck check) {
    trace_file = platform_open_file(path, "wb");
    if (!trace_file) return false;
    trace_failed = false;
    std::fprintf(trace_file, "# check: %s\n%s\n", check_name(check), TRACE_HEADER);
    return true;
}

bool tracing() { return trace_file != nullptr; }

void trace_round(const char* section, const char* row, const char* column, int round,
                 const RoundTally& tally) {
    if (!trace_file) return;
    for (int at = 0; at < tally.count; ++at) {
        const RoundTrial& trial = tally.trials[at];
        const TrialReading& reading = trial.reading;
        put_field(section);
        std::fputc('\t', trace_file);
        put_field(row);
        std::fputc('\t', trace_file);
        put_field(column);
        if (std::fprintf(trace_file,
                         "\t%d\t%s\t%" PRId64 "\t%" PRIu32 "\t%" PRIu32 "\t%" PRIu64 "\t%" PRIu64
                         "\t%" PRIu64 "\t%" PRIu64 "\t%s\n",
                         round, trial_kind_name(reading.kind), reading.ticks, reading.passes,
                         reading.units_per_pass, reading.before.thread, reading.after.thread,
                         reading.before.ticks, reading.after.ticks,
                         verdict_name(trial.verdict)) < 0)
            trace_failed = true;
    }
}

void trace_verdict(const char* section, const char* row, const char* column,
                   const CellRounds& rounds) {
    if (!trace_file) return;
    put_cell("# round\t", section, row, column);
    std::fprintf(trace_file, "\t%d\t%s\t", rounds.rounds, round_verdict_name(rounds.last));
    const bool figure =
        rounds.last == RoundVerdict::counted || rounds.last == RoundVerdict::probe_off ||
        rounds.last == RoundVerdict::chain_off || rounds.last == RoundVerdict::no_check;
    if (figure && rounds.figure_count > 0)
        std::fprintf(trace_file, "%.9g", rounds.figures[rounds.figure_count - 1].cycles);
    if (std::fputc('\n', trace_file) == EOF) trace_failed = true;
}

void trace_outcome(const char* section, const char* row, const char* column,
                   const CalibratedCell& cell) {
    if (!trace_file) return;
    put_cell("# cell\t", section, row, column);
    std::fprintf(trace_file, "\t%s\t", status_name(cell.status));
    if (cell.cycles > 0.0) std::fprintf(trace_file, "%.9g", cell.cycles);
    if (std::fprintf(trace_file, "\t%d\t%s\n", cell.rounds, doubt_name(cell.doubt)) < 0)
        trace_failed = true;
}

bool close_trace() {
    if (!trace_file) return true;
    const bool written = !trace_failed && !std::ferror(trace_file);
    const bool closed = std::fclose(trace_file) == 0;
    trace_file = nullptr;
    return written && closed;
}
