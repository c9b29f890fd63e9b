// The catalogue's report in core cycles: every cell of kernels/report.h's
// sections measured in report order, then printed in the report's own layout or
// as one tab-separated line per cell.
#pragma once

#include "cycles/calibration.h"
#include "kernels/report.h"

struct CellResult {
    const ReportSection* section;
    const char* row;         // the row label as the section prints it
    const ReportItem* item;  // the cell; its text is the column heading
    CalibratedCell calibration;
};

// Every cell of every section, gated and "na" cells included: 84 on a
// processor with all four groups.
constexpr int MAX_CELLS = 128;
extern CellResult cell_results[MAX_CELLS];
extern int cell_result_count;

// The independent ADDs' best figure in the run, for the sharing check.
extern SharingBaseline sharing_baseline;

// Measures every cell the processor's flags let into the report and records
// the others as gated or not available.
void measure_report();

// The bracket's four readings of a tab-separated line: reference before,
// after, best, independent ADDs; an empty field for a reading never taken.
void print_bracket_readings(const BracketReadings& readings);

// How many brackets of the run did not count because the core was shared.
int shared_bracket_count();

// How many brackets of the run did not count because too few of their trials
// did: the thread kept losing its processor.
int cut_bracket_count();

// The fewest and most passes per trial of the measured cells. False when no
// cell was measured.
bool pass_count_range(std::uint32_t* fewest, std::uint32_t* most);

// The lowest and highest core clock the references showed, in ticks per second
// of the time-stamp counter divided by ticks per ADD. False when no cell was
// measured.
bool core_clock_range(double tsc_rate, double* lowest, double* highest);

// Whether any cell ended unstable.
bool any_unstable();

// The report in insnbench's layout with calibrated figures: "%.2f\t" for a
// measured cell, the figure and "?" for an unstable one ("?" alone where no
// trial counted at all), "Except\t" for a fault,
// "na" and the placeholders as insnbench prints them.
void print_cycles_report();

// The column header line and one line per cell.
void print_cycles_tsv();
