/*
 * Formats trial readings and verdicts as tab-separated text, collects them in one shared buffer
 * and hands that to a platform output. open_trace sets the output pointer; while it is null the
 * trace_ functions return at once, so callers need no check of their own. The buffer is written
 * only at the end of a call or at the close. A failed write is remembered and reported by
 * close_trace, which finishes the output or discards it.
 */
#include "cycles/trace.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/platform.h"

const char TRACE_HEADER[] =
    "section\trow\tcolumn\tround\tkind\tticks\tpasses\tunits_per_pass\tcheck_before"
    "\tcheck_after\tcounter_before\tcounter_after\tverdict";

namespace {

PlatformOutput* trace_output;
std::string trace_buffer;
std::string trace_failure;  // the reason of the first write that failed

// What the buffer holds is written once it passes this, and at the close.
constexpr std::size_t TRACE_BUFFER_BYTES = 64 * 1024;

void flush_trace_buffer() {
    // After one failed write nothing more is sent, so the first reason is kept. The buffer is
    // emptied all the same, or it would grow for the rest of the run.
    if (trace_failure.empty() && !trace_buffer.empty())
        platform_write_output(trace_output, trace_buffer.data(), trace_buffer.size(),
                              &trace_failure);
    trace_buffer.clear();
}

void put(const char* format, ...) __attribute__((format(printf, 1, 2)));

void put(const char* format, ...) {
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the whole text would have: of 300 characters the 255 that fit
    // are appended, never bytes past the array. Snippet text, whose length has no bound here, goes
    // through put_field instead.
    if (length > 0)
        trace_buffer.append(line, static_cast<std::size_t>(length) < sizeof line
                                      ? static_cast<std::size_t>(length)
                                      : sizeof line - 1);
}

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
        trace_buffer.push_back(*c == '\t' || *c == '\n' || *c == '\r' ? ' ' : *c);
}

// The cell's section, row and column, each followed by a tab.
void put_cell(const char* section, const char* row, const char* column) {
    put_field(section);
    trace_buffer.push_back('\t');
    put_field(row);
    trace_buffer.push_back('\t');
    put_field(column);
    trace_buffer.push_back('\t');
}

}  // namespace

bool open_trace(const char* path, ProcessorLossCheck check, std::string* reason) {
    trace_output = platform_create_output(path, reason);
    if (!trace_output) return false;
    // A reason left from an earlier trace would keep every flush of this one from writing.
    trace_failure.clear();
    trace_buffer.clear();
    // This only fills the buffer, so a write error on the header shows at a later flush and is
    // reported by close_trace.
    put("# check: %s\n%s\n", check_name(check), TRACE_HEADER);
    return true;
}

bool tracing() { return trace_output != nullptr; }

void trace_round(const char* section, const char* row, const char* column, int round,
                 const RoundTally& tally) {
    if (!trace_output) return;
    for (int at = 0; at < tally.count; ++at) {
        const RoundTrial& trial = tally.trials[at];
        const TrialReading& reading = trial.reading;
        put_cell(section, row, column);
        put("%d\t%s\t%" PRId64 "\t%" PRIu32 "\t%" PRIu32 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64
            "\t%" PRIu64 "\t%s\n",
            round, trial_kind_name(reading.kind), reading.ticks, reading.passes,
            reading.units_per_pass, reading.before.thread, reading.after.thread,
            reading.before.ticks, reading.after.ticks, verdict_name(trial.verdict));
    }
    // Tested once a round, not once a trial, so the buffer may pass the limit by one round's
    // lines.
    if (trace_buffer.size() >= TRACE_BUFFER_BYTES) flush_trace_buffer();
}

void trace_verdict(const char* section, const char* row, const char* column,
                   const CellRounds& rounds) {
    if (!trace_output) return;
    trace_buffer += "# round\t";
    put_cell(section, row, column);
    put("%d\t%s\t", rounds.rounds, round_verdict_name(rounds.last));
    // Every round but one without a figure or with a fault adds its figure.
    const bool figure =
        rounds.last != RoundVerdict::no_figure && rounds.last != RoundVerdict::faulted;
    // Without a figure of its own, the round would be given an earlier one's: after figures 3 and
    // 4, a faulted third round must leave the field empty, not repeat 4.
    if (figure && rounds.figure_count > 0)
        put("%.9g", rounds.figures[rounds.figure_count - 1].cycles);
    trace_buffer.push_back('\n');
    if (trace_buffer.size() >= TRACE_BUFFER_BYTES) flush_trace_buffer();
}

void trace_outcome(const char* section, const char* row, const char* column,
                   const CalibratedCell& cell) {
    if (!trace_output) return;
    trace_buffer += "# cell\t";
    put_cell(section, row, column);
    put("%s\t", status_name(cell.status));
    // The tabs are written either way, so an empty figure does not shift the fields behind it.
    if (cell.cycles > 0.0) put("%.9g", cell.cycles);
    put("\t%d\t%s\n", cell.rounds, doubt_name(cell.doubt));
    if (trace_buffer.size() >= TRACE_BUFFER_BYTES) flush_trace_buffer();
}

bool close_trace(std::string* reason) {
    if (!trace_output) return true;
    flush_trace_buffer();
    PlatformOutput* output = trace_output;
    // Cleared before both ways out, because finishing and discarding each delete the output. A
    // second close then finds no trace and returns true.
    trace_output = nullptr;
    if (!trace_failure.empty()) {
        platform_discard_output(output);
        if (reason) *reason = trace_failure;
        return false;
    }
    return platform_finish_output(output, reason);
}

void discard_trace() {
    if (!trace_output) return;
    platform_discard_output(trace_output);
    trace_output = nullptr;
    trace_buffer.clear();
}
