// The results page: the files read into rows keyed by form and figure, or by
// section, row and column, then written whole as one HTML file.
#include "cycles/page.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/report_output.h"
#include "cycles/compare.h"
#include "cycles/form/form_json.h"
#include "cycles/trace.h"
#include "cycles/whole_file.h"
#include "platform/platform.h"

namespace {

// One figure of one file as the page shows it.
struct PageCell {
    // Stays false in a cell that exists just because a later file had the row; cell_json writes
    // such a cell as 0.
    bool present = false;
    std::string text;  // the figure with its bound and mark, or what stands instead
    // False where a word such as the status stands in place of a figure; value is then written as
    // null, which the page sorts last.
    bool number = false;
    double value = 0;
    bool measured = false;  // unmarked: the only figures set against others
    std::string reason;     // what marks the figure, and how it was measured
};

// One line of the table. The cells are indexed by file in the order the files were given, and may
// be fewer than the files until write_results_page pads them.
struct PageRow {
    std::string group;   // the form, or the catalogue's section
    std::string figure;  // latency FROM->TO, throughput, or the catalogue's row and column
    std::vector<PageCell> cells;
};

// The table while it is being filled. row_at holds indices into rows and not pointers, because
// rows moves its elements as it grows; rows are appended and never reordered or removed, so an
// index stays right.
struct Page {
    std::vector<std::string> files;  // each file's column group, as a JSON object
    std::vector<PageRow> rows;
    std::unordered_map<std::string, std::size_t> row_at;  // by key
};

// A file's name without its directory, as either system writes it: the page
// reads the same wherever the files were named from.
std::string base_name(const std::string& path) {
    // Searching for both separators at once finds the last of either, so "runs\old/a.json" gives
    // "a.json". A path with neither is returned whole.
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// The row of that key, added at the end where no file had it yet.
PageCell& cell_of(Page& page, std::size_t file, const std::string& key, const std::string& group,
                  const std::string& figure) {
    // The index a new row would get is taken before the row is appended, so that row_at and rows
    // agree.
    const auto found = page.row_at.find(key);
    std::size_t at = page.rows.size();
    if (found == page.row_at.end()) {
        page.row_at.emplace(key, at);
        page.rows.push_back(PageRow{group, figure, {}});
    } else {
        at = found->second;
    }
    // The returned reference points into vectors that the next call may grow and so move. Callers
    // finish with one cell before they ask for another.
    std::vector<PageCell>& cells = page.rows[at].cells;
    // Grows just as far as this file: a row first seen in the third file (index 2) gets three
    // cells, the first two of them not present.
    if (cells.size() <= file) cells.resize(file + 1);
    return cells[file];
}

// The comma depends on the list built so far and not on the text, so an empty text still takes its
// place as a quoted empty string. No texts give "[]".
std::string json_list(const std::vector<std::string>& texts) {
    std::string list;
    for (const std::string& text : texts) list += (list.empty() ? "" : ",") + json_quoted(text);
    return "[" + list + "]";
}

// Adds a form mode results file's rows; its heading into *heading.
void add_form_results(Page& page, std::size_t file, const Json& results,
                      std::vector<std::string>* heading, double* counter_mhz) {
    const Json& p = results["processor"];
    heading->push_back(p["brand"].text.empty() ? p["vendor"].text : p["brand"].text);
    heading->push_back(p["vendor"].text + " " +
                       std::to_string(static_cast<int>(p["family"].value)) + "/" +
                       std::to_string(static_cast<int>(p["model"].value)) + "/" +
                       std::to_string(static_cast<int>(p["stepping"].value)));
    heading->push_back(p["hypervisor"].text.empty() ? "no hypervisor"
                                                    : "hypervisor " + p["hypervisor"].text);
    heading->push_back(std::to_string(static_cast<int>(results["width"].value)) + "-bit, forms");
    heading->push_back((results["date"].text.empty() ? "no date" : results["date"].text) +
                       ", version " + results["version"].text + ", method " +
                       std::to_string(static_cast<int>(results["method"].value)));
    // A rate that is not a number becomes 0. That is refused later, and only if a trace was given
    // for this file.
    const Json& rate = results["clock"]["time_stamp_counter_mhz"];
    *counter_mhz = rate.type == Json::number ? rate.value : 0;

    for (const Json& form : results["forms"].items) {
        const std::string& name = form["form"].text;
        for (const Json& row : form["rows"].items) {
            const std::string& kind = row["kind"].text;
            std::string figure = kind;
            if (kind == "latency") {
                figure += " " + row["from"].text + "->" + row["to"].text;
                if (!row["variant"].text.empty()) figure += " (" + row["variant"].text + ")";
            }
            // Tabs keep the parts of the key apart, and the leading word keeps forms and catalogue
            // rows from ever meeting in one row. The variant is part of the key, so two variants
            // of one latency get a row each.
            const std::string key = "form\t" + name + "\t" + kind + "\t" + row["from"].text + "\t" +
                                    row["to"].text + "\t" + row["variant"].text;
            PageCell& cell = cell_of(page, file, key, name, figure);
            cell.present = true;
            const std::string& status = row["status"].text;
            cell.measured = status == "measured";
            // The page's script looks for "status: measured" at the very start of this text to
            // decide whether a cell is shown as marked. Other notes must therefore come after the
            // status.
            std::string reason = "status: " + status;
            if (!row["doubt"].text.empty()) reason += "\nmarked: " + row["doubt"].text;
            if (!row["reason"].text.empty()) reason += "\nbound: " + row["reason"].text;
            if (!row["path"].text.empty()) reason += "\nthrough " + row["path"].text;
            if (!form["detail"].text.empty()) reason += "\n" + form["detail"].text;
            cell.reason = reason;
            // With no numeric value the status word itself is shown, and number stays false so
            // that no ratio is formed from the cell.
            if (row["value"].type != Json::number) {
                cell.text = status;
                continue;
            }
            cell.number = true;
            cell.value = row["value"].value;
            // An exact bound, "=", is left out of the text; any other goes in front of the figure,
            // and a figure that is not measured gets a "?" behind it. A bound of "<=" on an
            // unmeasured figure thus reads "<=", the figure, "?".
            const std::string& bound = row["bound"].text;
            cell.text =
                (bound == "=" ? "" : bound) + two_decimals(cell.value) + (cell.measured ? "" : "?");
            if (kind == "throughput" && row["n"].type == Json::number)
                cell.text += " n=" + std::to_string(static_cast<int>(row["n"].value));
        }
    }
}

// The value of a provenance line "Name:   value", or empty.
std::string provenance_value(const TsvRun& run, const char* name) {
    // The name is matched against the start of each line, colon included, and the first line that
    // matches wins. A line shorter than the name cannot match.
    const std::size_t length = std::strlen(name);
    for (const std::string& line : run.provenance)
        if (line.compare(0, length, name) == 0) {
            // Skips the padding after the name: "Core clock:   3000" gives "3000". Nothing but
            // spaces after it gives an empty string, as if the line were absent.
            const std::size_t start = line.find_first_not_of(' ', length);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    return std::string();
}

// Adds a catalogue run's rows and takes its heading from the provenance lines. The counter rate is
// the number that leads the text of its line; strtod stops at whatever follows it, and gives 0
// when the line is absent.
void add_catalogue(Page& page, std::size_t file, const TsvRun& run,
                   std::vector<std::string>* heading, double* counter_mhz) {
    // The heading shows these in this order; one the run does not state is left out without a gap.
    static const char* const shown[] = {
        "Processor:", "Family/model/stepping:", "Hypervisor:", "Core clock:"};
    for (const char* name : shown) {
        const std::string value = provenance_value(run, name);
        if (!value.empty()) heading->push_back(value);
    }
    heading->push_back("catalogue");
    *counter_mhz = std::strtod(provenance_value(run, "Time-stamp counter:").c_str(), nullptr);

    // Row and column are joined into one figure name, which serves both as the text shown and as
    // the last part of the key. Files share a row when section, row and column agree.
    for (const TsvCell& tsv : run.cells) {
        const std::string& section = tsv.field[TsvCell::SECTION];
        const std::string figure = tsv.field[TsvCell::ROW] + " " + tsv.field[TsvCell::COLUMN];
        PageCell& cell =
            cell_of(page, file, "catalogue\t" + section + "\t" + figure, section, figure);
        cell.present = true;
        const std::string& status = tsv.field[TsvCell::STATUS];
        cell.measured = status == "measured";
        cell.number = tsv.has_figure;
        cell.value = tsv.cycles;
        cell.text = tsv_cell_text(tsv);
        // Starts with the status for the same reason as in add_form_results: the script tests the
        // start of this text.
        cell.reason = "status: " + status + (tsv.doubt.empty() ? "" : "\nmarked: " + tsv.doubt);
    }
}

// ---------------------------------------------------------------------------
// A run's trace: the core clock its reference trials read over the run, and
// when it waited for a shared core.

// The largest trace read: a run of every form a run takes traces a few
// hundred MiB.
constexpr long long TRACE_FILE_LIMIT = 1ll << 30;

int trace_failure(const char* path, long line, const std::string& what) {
    if (line > 0)
        std::fprintf(stderr, "insnbench-cycles: %s:%ld: %s\n", path, line, what.c_str());
    else
        std::fprintf(stderr, "insnbench-cycles: %s: %s\n", path, what.c_str());
    return REFUSED_STATUS;
}

// A whole number of the trace, as it writes them.
bool trace_number(const std::string& text, double* value) {
    // Twenty characters hold any 64-bit whole number, sign included. The value comes back as a
    // double, so one beyond 2^53 may be rounded.
    if (text.empty() || text.size() > 20) return false;
    // Digits only, with a minus sign accepted just as the first character and not alone. This
    // refuses what strtod would take on its own: spaces, fractions, exponents, "inf" and "nan".
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((text[i] < '0' || text[i] > '9') && !(i == 0 && text[i] == '-' && text.size() > 1))
            return false;
    *value = std::strtod(text.c_str(), nullptr);
    return true;
}

// What read_trace keeps of a trace and trace_json draws. Times are raw counter readings here and
// become milliseconds only when drawn.
struct TraceReading {
    std::vector<std::pair<double, double>> clock;  // counter, core MHz of a reference trial
    std::vector<std::pair<double, double>> waits;  // counter before and after, merged
    std::vector<double> refused;                   // counter of a trial that did not count
    // A first of -1 means that no trial has been read yet.
    double first = -1, last = 0;
    long trials = 0;
};

// Positions of the tab-separated fields in a trace line, counted from 0. Fields without a name
// here are not checked, apart from field 0, which read_trace compares with "waiting". TRACE_FIELDS
// follows VERDICT and so is the count of fields, 13; a new last column must go before it.
enum TraceField {
    KIND = 4,
    TICKS,
    PASSES,
    UNITS,
    COUNTER_BEFORE = 10,
    COUNTER_AFTER,
    VERDICT,
    TRACE_FIELDS
};

// Reads the trace line by line, holding only what the plot needs: a trace is
// far larger than a results file.
int read_trace(const char* path, double counter_mhz, TraceReading* reading) {
    std::FILE* file = platform_open_file(path, "rb");
    if (!file) return trace_failure(path, 0, std::string("cannot read: ") + std::strerror(errno));
    const char NOT_A_TRACE[] = "not an insnbench-cycles --trace file: ";
    // Room for a line of the longest length allowed plus its newline and the terminating zero that
    // fgets adds.
    std::vector<char> buffer(TEXT_LINE_LIMIT + 2);
    long number = 0;
    long long size = 0;
    bool header_seen = false, waiting = false;
    int status = 0;
    while (status == 0 && std::fgets(buffer.data(), static_cast<int>(buffer.size()), file)) {
        std::string line(buffer.data());
        ++number;
        size += static_cast<long long>(line.size());
        // A missing newline is accepted on the last line of the file; anywhere else it means that
        // the line did not fit the buffer.
        const bool ended = !line.empty() && line.back() == '\n';
        if (!ended && !std::feof(file)) {
            status = trace_failure(path, number,
                                   std::string(NOT_A_TRACE) + "a line longer than " +
                                       std::to_string(TEXT_LINE_LIMIT) + " bytes");
            break;
        }
        // Counted while reading, so an oversized file is given up at the limit and not read to its
        // end.
        if (size > TRACE_FILE_LIMIT) {
            status = trace_failure(path, number,
                                   std::string(NOT_A_TRACE) + "more than " +
                                       std::to_string(TRACE_FILE_LIMIT) + " bytes");
            break;
        }
        if (ended) line.pop_back();
        // The file is opened in binary, so a carriage return before the newline arrives here and
        // has to be removed by hand.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Comment lines may stand anywhere, before the column header too. They count in the line
        // number but leave waiting alone, so one between two waiting lines does not split the
        // wait.
        if (line.compare(0, 1, "#") == 0) continue;
        // The first line that is not a comment must be exactly the known header, since the fields
        // below are found by position.
        if (!header_seen) {
            if (line != TRACE_HEADER)
                status = trace_failure(path, number,
                                       std::string(NOT_A_TRACE) + "no trace column header");
            header_seen = true;
            continue;
        }
        const std::vector<std::string> fields = split_tabs(line);
        double ticks = 0, passes = 0, units = 0, before = 0, after = 0;
        // The count is tested first, because the tests after it index into fields. Refusing a
        // trial that ends before it starts keeps every stretch of time drawn from going backwards.
        if (fields.size() != TRACE_FIELDS || !trace_number(fields[TICKS], &ticks) ||
            !trace_number(fields[PASSES], &passes) || !trace_number(fields[UNITS], &units) ||
            !trace_number(fields[COUNTER_BEFORE], &before) ||
            !trace_number(fields[COUNTER_AFTER], &after) || after < before) {
            status = trace_failure(path, number,
                                   std::string(NOT_A_TRACE) + "a trial line without its " +
                                       std::to_string(TRACE_FIELDS) + " readings");
            break;
        }
        ++reading->trials;
        // The run spans from the smallest start to the largest end, so the lines need not be in
        // order of time.
        if (reading->first < 0 || before < reading->first) reading->first = before;
        if (after > reading->last) reading->last = after;
        const bool wait = fields[0] == "waiting";
        // Waiting lines that follow each other become one wait: 100 to 200 and then 300 to 400
        // give a single wait from 100 to 400. A trial of any other kind between them starts a new
        // one.
        if (wait && waiting) {
            reading->waits.back().second = after;
        } else if (wait) {
            reading->waits.emplace_back(before, after);
        } else if (fields[KIND] == "reference" && fields[VERDICT] == "reference" && ticks > 0 &&
                   passes > 0 && units > 0) {
            // Passes times units is taken as the core cycles that went by during the ticks. With a
            // 3000 MHz counter, 1000 passes of 100 units in 75000 ticks give 3000 * 100000 / 75000
            // = 4000 MHz.
            reading->clock.emplace_back(before, counter_mhz * passes * units / ticks);
        } else if (fields[VERDICT] != "accepted" && fields[VERDICT] != "reference") {
            // Waiting lines never get here, so they do not count as refused trials.
            reading->refused.push_back(before);
        }
        waiting = wait;
    }
    // fgets returns null both at the end and on an error, and ferror tells them apart. The message
    // is made before fclose, which may change errno.
    if (status == 0 && std::ferror(file))
        status = trace_failure(path, 0, std::string("cannot read: ") + std::strerror(errno));
    // The loop's failures set status and do not return, so that every way out of it passes here
    // and the file is closed.
    std::fclose(file);
    if (status) return status;
    // Reached by an empty file or one of comments alone; the line named is the one where the
    // header would have come.
    if (!header_seen)
        return trace_failure(path, number + 1, std::string(NOT_A_TRACE) + "no trace column header");
    // The plot takes the range of its axis from these samples, so a trace without any could not be
    // drawn.
    if (reading->clock.empty())
        return trace_failure(path, number + 1,
                             std::string(NOT_A_TRACE) + "no reference trial to read the clock of");
    return 0;
}

// The trace as the page draws it, in milliseconds from its first trial: the
// lowest and highest core clock of each of PAGE_TRACE_POINTS stretches of
// the run, the waits, and how many trials did not count in each stretch.
std::string trace_json(const char* path, const TraceReading& reading, double counter_mhz) {
    // Keeps the divisions by span below defined when all readings are equal.
    const double span = reading.last > reading.first ? reading.last - reading.first : 1;
    // A counter of N MHz ticks 1000 * N times a millisecond: at 3000 MHz, 3000000 ticks are 1 ms.
    // The caller has made sure that the rate is above 0.
    const double ms_per_tick = 1e-3 / counter_mhz;
    const auto ms = [&](double counter) { return (counter - reading.first) * ms_per_tick; };
    // A high of 0 marks a stretch without a sample. This works because read_trace stores only
    // samples computed from positive readings.
    std::vector<double> low(PAGE_TRACE_POINTS, 0), high(PAGE_TRACE_POINTS, 0);
    std::vector<int> refused(PAGE_TRACE_POINTS, 0);
    const auto stretch = [&](double counter) {
        // A reading at the very end of the run gives PAGE_TRACE_POINTS itself, one past the last
        // stretch, and is put in the last one. Over a span of 6000 ticks, 25 falls in stretch 2,
        // while 6000 gives 600 and becomes 599.
        const int at = static_cast<int>((counter - reading.first) / span * PAGE_TRACE_POINTS);
        return at < 0 ? 0 : at >= PAGE_TRACE_POINTS ? PAGE_TRACE_POINTS - 1 : at;
    };
    for (const auto& sample : reading.clock) {
        const int at = stretch(sample.first);
        // Must come before high is updated: while high is still 0 this is the first sample, and
        // without that test the initial 0 would remain the lowest.
        if (high[at] == 0 || sample.second < low[at]) low[at] = sample.second;
        if (sample.second > high[at]) high[at] = sample.second;
    }
    for (double counter : reading.refused) ++refused[stretch(counter)];
    char text[64];
    std::string points, waits, marks;
    for (int at = 0; at < PAGE_TRACE_POINTS; ++at) {
        // Each stretch is placed at its middle: in a run of 6000 ms a stretch is 10 ms long and
        // the first one stands at 5 ms.
        const double middle = (at + 0.5) * span / PAGE_TRACE_POINTS * ms_per_tick;
        // Stretches without a reference trial are left out and not written as 0, which would pull
        // the plotted band down to nothing.
        if (high[at] > 0) {
            std::snprintf(text, sizeof text, "[%.2f,%.1f,%.1f]", middle, low[at], high[at]);
            points += (points.empty() ? "" : ",") + std::string(text);
        }
        if (refused[at] > 0) {
            std::snprintf(text, sizeof text, "[%.2f,%d]", middle, refused[at]);
            marks += (marks.empty() ? "" : ",") + std::string(text);
        }
    }
    // Waits keep their own start and end and are not rounded to stretches, so a short one keeps
    // its length.
    for (const auto& wait : reading.waits) {
        std::snprintf(text, sizeof text, "[%.2f,%.2f]", ms(wait.first), ms(wait.second));
        waits += (waits.empty() ? "" : ",") + std::string(text);
    }
    std::snprintf(text, sizeof text, "%.2f", span * ms_per_tick);
    return "{\"name\":" + json_quoted(base_name(path)) + ",\"ms\":" + text +
           ",\"trials\":" + std::to_string(reading.trials) + ",\"points\":[" + points +
           "],\"waits\":[" + waits + "],\"refused\":[" + marks + "]}";
}

}  // namespace

namespace {

// The data object as text that may stand inside a script element: no input
// can close the element or open markup there. Outside strings JSON has none
// of these characters, and inside one the escape reads as the character.
std::string script_safe(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else
            out += c;
    }
    return out;
}

// Writes a cell as an array of text, value, reason, ratio to the first file and whether it is
// apart from it. The script reads these by position, c[0] to c[4], so the order here and there
// must change together.
std::string cell_json(const PageCell& cell, const PageCell* first) {
    // A plain 0 is false to the script, which then shows "-" and leaves the cell out of the
    // comparison.
    if (!cell.present) return "0";
    // Only two measured, positive figures are compared; the test for a value above 0 also keeps
    // the division below defined. For the first file's own cells first is null, so they get no
    // ratio.
    const bool set_against = first && first->present && first->measured && cell.measured &&
                             first->number && cell.number && first->value > 0 && cell.value > 0;
    // The ratio is this file's figure over the first file's: 5 cycles against 4 gives 1.25.
    return "[" + json_quoted(cell.text) + "," + (cell.number ? four_decimals(cell.value) : "null") +
           "," + json_quoted(cell.reason) + "," +
           (set_against ? four_decimals(cell.value / first->value) : "null") + "," +
           (set_against && figures_apart(first->value, cell.value) ? "1" : "0") + "]";
}

// Whether the page's output names one of its own inputs.
bool names_an_input(const PageRequest& request) {
    // The files are compared as files and not by the spelling of their paths, so another way of
    // writing an input's path is caught too.
    for (const char* file : request.files)
        if (platform_same_file(request.output, file)) return true;
    for (const PageTrace& trace : request.traces)
        if (platform_same_file(request.output, trace.trace)) return true;
    return false;
}

}  // namespace

// Reads the files in the order given, which makes the first one the base for comparison, then
// builds the whole page in memory. The output is created only after that, so an input that is
// refused leaves whatever stood at the output path untouched.
int write_results_page(const PageRequest& request) {
    if (names_an_input(request)) {
        std::fprintf(stderr, "insnbench-cycles: --page %s: is one of the page's own inputs\n",
                     request.output);
        return REFUSED_STATUS;
    }
    Page page;
    for (std::size_t file = 0; file < request.files.size(); ++file) {
        const char* path = request.files[file];
        std::vector<std::string> heading;
        std::string kind;
        double counter_mhz = 0;
        if (is_form_results_file(path)) {
            Json results;
            if (!read_form_results(path, &results)) return REFUSED_STATUS;
            add_form_results(page, file, results, &heading, &counter_mhz);
            kind = "forms";
        } else {
            TsvRun run = {path, {}, {}, 0};
            // The status of a run that could not be read is passed on as it is; 0 means that it
            // was read.
            if (int status = read_tsv_run(run)) return status;
            add_catalogue(page, file, run, &heading, &counter_mhz);
            kind = "catalogue";
        }
        // The script draws no plot for a file whose trace is null.
        std::string trace = "null";
        for (const PageTrace& given : request.traces) {
            // A trace belongs to the results file it was given with, matched as a file. If several
            // name the same run, the last one is drawn.
            if (!platform_same_file(given.run, path)) continue;
            // Written as a negation so that a rate that is not a number is refused along with 0.
            // The message names the results file, because the rate comes from there and not from
            // the trace.
            if (!(counter_mhz > 0))
                return trace_failure(path, 0,
                                     "says no time-stamp counter rate to draw its trace against");
            TraceReading reading;
            if (int status = read_trace(given.trace, counter_mhz, &reading)) return status;
            trace = trace_json(given.trace, reading, counter_mhz);
        }
        page.files.push_back("{\"name\":" + json_quoted(base_name(path)) + ",\"kind\":\"" + kind +
                             "\",\"heading\":" + json_list(heading) + ",\"trace\":" + trace + "}");
    }

    std::string rows;
    for (PageRow& row : page.rows) {
        // A row that the later files lack is still short here. Padding gives it a cell for every
        // file, without which the script would build a table row with too few columns.
        row.cells.resize(page.files.size());
        std::string cells;
        // The first file is passed no base, so it is not set against itself. The others get its
        // cell even where it is not present, and cell_json then forms no ratio.
        for (std::size_t file = 0; file < row.cells.size(); ++file)
            cells += (file ? "," : "") + cell_json(row.cells[file], file ? &row.cells[0] : nullptr);
        rows += std::string(rows.empty() ? "" : ",\n") + "[" + json_quoted(row.group) + "," +
                json_quoted(row.figure) + ",[" + cells + "]]";
    }
    std::string files;
    for (const std::string& file : page.files) files += (files.empty() ? "" : ",\n") + file;
    // The names limit, files and rows are the ones the script reads. limit serves its summary line
    // alone; which figures are apart has already been decided in cell_json.
    const std::string data = "{\"limit\":" + four_decimals(COMPARE_LIMIT) + ",\n\"files\":[" +
                             files + "],\n\"rows\":[\n" + rows + "]}";
    // Escaping the finished object once covers every text in it, from file names to reasons.
    const std::string html = page_html(script_safe(data));

    std::string reason;
    PlatformOutput* output = platform_create_output(request.output, &reason);
    // The write is tried only when the output could be created, and reason comes from whichever of
    // the two failed.
    if (!output || !write_whole_output(output, html, &reason)) {
        std::fprintf(stderr, "insnbench-cycles: --page %s: cannot be written (%s)\n",
                     request.output, reason.c_str());
        return OUTPUT_FAILED_STATUS;
    }
    return 0;
}
