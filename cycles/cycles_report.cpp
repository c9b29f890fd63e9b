/*
 * Walks the catalogue's sections to measure and again to print, and ties the two by each cell's
 * index in the run record. The measuring walk records gated and unavailable cells at once and
 * leaves a placeholder for the rest, which calibrate_in_rounds then times in turns before their
 * outcomes replace the placeholders. cell_places leads from a record index back to labels, and
 * measured_cells leads from a position among the timed cells to the record index. Both printers
 * only read that state, so measure_report has to run first.
 */
#include "cycles/cycles_report.h"

#include <cstdio>
#include <cstdlib>

#include "core/processor.h"
#include "cycles/bracket.h"
#include "cycles/run_record.h"
#include "cycles/trace.h"

namespace {

// Where each cell of the run record stands in the report, under the record's
// own index.
struct CellPlace {
    // These point at what the walk hands its callback and are read long after it returns, so
    // sections, rows and items must outlive the walk.
    const ReportSection* section;
    const char* row;         // the row label as the section prints it
    const ReportItem* item;  // the cell; its text is the column heading
};
CellPlace cell_places[MAX_RUN_RESULTS];

void print_row_label(const char* label) {
    char name[64];
    row_name(label, name, sizeof name);
    std::fputs(name, stdout);
}

}  // namespace

namespace {

// The cells measured in this pass, by their index in the run record, and
// their rounds.
int measured_cells[MAX_RUN_RESULTS];
// Indexed as measured_cells is, not as the record: where cell 0 is gated and cells 1 and 2 are
// timed, measured_cells holds 1, 2 and round_cells[0] belongs to record cell 1.
RoundCell round_cells[MAX_RUN_RESULTS];
CellRounds cell_rounds[MAX_RUN_RESULTS];

RoundFigure catalogue_round(void*, int index) {
    const CellPlace& place = cell_places[measured_cells[index]];
    // One tally is reused by every call, so it must be traced before the next round is measured.
    static RoundTally tally;
    const RoundFigure figure = measure_round(round_cells[index], tally);
    char row[64];
    row_name(place.row, row, sizeof row);
    trace_round(place.section->name, row, place.item->text, cell_rounds[index].rounds + 1, tally);
    return figure;
}

void trace_catalogue_verdict(void*, int index, const CellRounds& rounds) {
    const CellPlace& place = cell_places[measured_cells[index]];
    char row[64];
    row_name(place.row, row, sizeof row);
    trace_verdict(place.section->name, row, place.item->text, rounds);
}

}  // namespace

void measure_report() {
    clear_run_results();
    int measured = 0;
    for_each_report_item(
        [&measured](const ReportSection& section, const char* row, const ReportItem& item) {
            if (!is_cell(item) || run_result_count() == MAX_RUN_RESULTS) return;
            CalibratedCell cell = {};
            // The section's gate comes before the SSE2 test: an SSE2 cell in a hidden section is
            // gated and prints nothing, not "na".
            if (!section_shown(section)) {
                cell.status = CellStatus::gated;
            } else if (item.kind == ItemKind::sse2_cell && !has_sse2) {
                cell.status = CellStatus::not_available;
            } else {
                // The count before recording is the index this cell is about to get.
                measured_cells[measured] = run_result_count();
                round_cells[measured] = round_cell(catalogue_runner(item.kernel));
                ++measured;
            }
            // Must precede record_run_result, which moves the count on to the next cell.
            cell_places[run_result_count()] = CellPlace{&section, row, &item};
            record_run_result(cell);
        });
    // Round-robin over the whole pass: a slow second or the climb after idle
    // touches one round of a cell, not all of them.
    const std::uint64_t limit =
        std::uint64_t{cell_seconds_limit(std::getenv("INSNBENCH_CYCLES_CELL_SECONDS"))} *
        1000000000u;
    // The limit is in nanoseconds, widened to 64 bits before the multiplication: 5 seconds make
    // 5,000,000,000, more than 32 bits hold.
    calibrate_in_rounds(measured, catalogue_round, nullptr, sharing_baseline, cell_rounds, limit,
                        &sharing_wait, tracing() ? trace_catalogue_verdict : nullptr);
    for (int i = 0; i < measured; ++i) {
        const CalibratedCell cell = cell_outcome(cell_rounds[i]);
        set_run_result(measured_cells[i], cell);
        const CellPlace& place = cell_places[measured_cells[i]];
        char row[64];
        row_name(place.row, row, sizeof row);
        trace_outcome(place.section->name, row, place.item->text, cell);
    }
}

void print_cycles_report() {
    // The results stand in the walk's own order, one per cell.
    int next = 0;
    for_each_report_item(
        [&next](const ReportSection& section, const char*, const ReportItem& item) {
            const bool shown = section_shown(section);
            if (!is_cell(item)) {
                if (shown) std::fputs(item.text, stdout);
                return;
            }
            // The index moves on for gated cells too, though they print nothing; otherwise each
            // later figure would land under the wrong heading.
            const CalibratedCell& cell = run_result(next++);
            switch (cell.status) {
                case CellStatus::measured: std::printf("%.2f\t", cell.cycles); break;
                case CellStatus::unstable:
                    if (cell.cycles > 0.0)
                        std::printf("%.2f?\t", cell.cycles);
                    else
                        std::fputs("?\t", stdout);
                    break;
                case CellStatus::fault: std::fputs(FAULT_CELL, stdout); break;
                // In place of the whole cell, tab included, as in insnbench.
                case CellStatus::not_available: std::fputs(NOT_AVAILABLE_CELL, stdout); break;
                case CellStatus::gated: break;
                case CellStatus::timed_out: std::printf("%s\t", TIMED_OUT_CELL); break;
            }
        });
}

void print_cycles_tsv() {
    std::fputs(
        "section\trow\tcolumn\tticks\tcycles\treference_before\treference_after"
        "\treference\tsharing_probe\tstatus\trounds\tpasses\trefused_trials\tdoubt\n",
        stdout);
    for (int i = 0; i < run_result_count(); ++i) {
        const CellPlace& place = cell_places[i];
        const CalibratedCell& calibration = run_result(i);
        const FigureReadings& readings = calibration.readings;
        std::printf("%s\t", place.section->name);
        print_row_label(place.row);
        std::printf("\t%s\t", place.item->text);
        if (has_figure(calibration)) {
            std::printf("%.4f\t%.4f\t", static_cast<double>(readings.kernel), calibration.cycles);
        } else {
            // Two empty fields keep the later columns in place.
            std::fputs("\t\t", stdout);
        }
        print_figure_readings(readings);
        std::printf("\t%s\t%d\t", status_name(calibration.status), calibration.rounds);
        // A pass count of zero leaves its field empty.
        if (readings.passes) std::printf("%u", static_cast<unsigned>(readings.passes));
        std::printf("\t%d\t%s\n", calibration.refused_trials, doubt_name(calibration.doubt));
    }
}
