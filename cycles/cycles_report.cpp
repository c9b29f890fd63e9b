#include "cycles/cycles_report.h"

#include <cstdio>

#include "core/processor.h"
#include "cycles/bracket.h"
#include "cycles/trace.h"

CellResult cell_results[MAX_CELLS];
int cell_result_count;
SharingBaseline sharing_baseline;

namespace {

// An unstable cell where no trial counted at all has none.
bool has_figure(const CellResult& cell) {
    return (cell.calibration.status == CellStatus::measured ||
            cell.calibration.status == CellStatus::unstable) &&
           cell.calibration.cycles > 0.0;
}

void print_row_label(const char* label) {
    char name[64];
    row_name(label, name, sizeof name);
    std::fputs(name, stdout);
}

void print_reading(float reading) {
    if (reading > 0.0f) std::printf("%.4f", static_cast<double>(reading));
}

}  // namespace

void print_bracket_readings(const BracketReadings& readings) {
    print_reading(readings.reference_before);
    std::putchar('\t');
    print_reading(readings.reference_after);
    std::putchar('\t');
    print_reading(readings.reference_best);
    std::putchar('\t');
    print_reading(readings.throughput_reference);
}

namespace {

// The cells measured in this pass, in report order, and their rounds.
int measured_cells[MAX_CELLS];
RoundCell round_cells[MAX_CELLS];
CellRounds cell_rounds[MAX_CELLS];

RoundFigure catalogue_round(void*, int index) {
    CellResult& cell = cell_results[measured_cells[index]];
    static RoundTally tally;
    const RoundFigure figure = measure_round(round_cells[index], tally);
    char row[64];
    row_name(cell.row, row, sizeof row);
    trace_round(cell.section->name, row, cell.item->text, cell_rounds[index].rounds + 1, tally);
    return figure;
}

}  // namespace

void measure_report() {
    cell_result_count = 0;
    int measured = 0;
    for_each_report_item(
        [&measured](const ReportSection& section, const char* row, const ReportItem& item) {
            if (!is_cell(item) || cell_result_count == MAX_CELLS) return;
            CellResult& cell = cell_results[cell_result_count++];
            cell.section = &section;
            cell.row = row;
            cell.item = &item;
            cell.calibration = CalibratedCell{};
            if (!section_shown(section)) {
                cell.calibration.status = CellStatus::gated;
            } else if (item.kind == ItemKind::sse2_cell && !has_sse2) {
                cell.calibration.status = CellStatus::not_available;
            } else {
                measured_cells[measured] = cell_result_count - 1;
                round_cells[measured] = round_cell(catalogue_runner(item.kernel));
                ++measured;
            }
        });
    // Round-robin over the whole pass: a slow second or the climb after idle
    // touches one round of a cell, not all of them.
    calibrate_in_rounds(measured, catalogue_round, nullptr, sharing_baseline, cell_rounds);
    for (int i = 0; i < measured; ++i) {
        CellResult& cell = cell_results[measured_cells[i]];
        cell.calibration = cell_outcome(cell_rounds[i]);
        char row[64];
        row_name(cell.row, row, sizeof row);
        trace_outcome(cell.section->name, row, cell.item->text, cell.calibration);
    }
}

bool core_clock_range(double tsc_rate, double* lowest, double* highest) {
    bool any = false;
    for (int i = 0; i < cell_result_count; ++i) {
        const CellResult& cell = cell_results[i];
        if (!has_figure(cell)) continue;
        const double clock =
            tsc_rate / static_cast<double>(cell.calibration.readings.reference_best);
        if (!any || clock < *lowest) *lowest = clock;
        if (!any || clock > *highest) *highest = clock;
        any = true;
    }
    return any;
}

int shared_bracket_count() {
    int shared = 0;
    for (int i = 0; i < cell_result_count; ++i)
        shared += cell_results[i].calibration.shared_brackets;
    return shared;
}

int cut_bracket_count() {
    int cut = 0;
    for (int i = 0; i < cell_result_count; ++i) cut += cell_results[i].calibration.cut_brackets;
    return cut;
}

bool pass_count_range(std::uint32_t* fewest, std::uint32_t* most) {
    bool any = false;
    for (int i = 0; i < cell_result_count; ++i) {
        const std::uint32_t passes = cell_results[i].calibration.readings.passes;
        if (passes == 0) continue;
        if (!any || passes < *fewest) *fewest = passes;
        if (!any || passes > *most) *most = passes;
        any = true;
    }
    return any;
}

bool any_unstable() {
    for (int i = 0; i < cell_result_count; ++i)
        if (cell_results[i].calibration.status == CellStatus::unstable) return true;
    return false;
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
            const CalibratedCell& cell = cell_results[next++].calibration;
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
            }
        });
}

void print_cycles_tsv() {
    std::fputs(
        "section\trow\tcolumn\tticks\tcycles\treference_before\treference_after"
        "\treference_best\tindependent_adds\tstatus\tbrackets\tpasses\trefused_trials\n",
        stdout);
    for (int i = 0; i < cell_result_count; ++i) {
        const CellResult& cell = cell_results[i];
        const CalibratedCell& calibration = cell.calibration;
        const BracketReadings& readings = calibration.readings;
        std::printf("%s\t", cell.section->name);
        print_row_label(cell.row);
        std::printf("\t%s\t", cell.item->text);
        if (has_figure(cell)) {
            std::printf("%.4f\t%.4f\t", static_cast<double>(readings.kernel), calibration.cycles);
        } else {
            std::fputs("\t\t", stdout);
        }
        print_bracket_readings(readings);
        std::printf("\t%s\t%d\t", status_name(calibration.status), calibration.brackets);
        if (readings.passes) std::printf("%u", static_cast<unsigned>(readings.passes));
        std::printf("\t%d\n", calibration.refused_trials);
    }
}
