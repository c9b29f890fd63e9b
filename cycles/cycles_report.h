// The catalogue's report in core cycles: every cell of kernels/report.h's
// sections measured in report order, then printed in the report's own layout or
// as one tab-separated line per cell.
#pragma once

#include "cycles/calibration.h"
#include "kernels/report.h"

// Measures every cell the processor's flags let into the report and records
// the others as gated or not available: every cell of every section, in report
// order, goes into the run record.
void measure_report();

// The report in insnbench's layout with calibrated figures: "%.2f\t" for a
// measured cell, the figure and "?" for an unstable one ("?" alone where no
// trial counted at all), "Except\t" for a fault,
// "na" and the placeholders as insnbench prints them, and TIMED_OUT_CELL for
// a kernel whose rounds went over their time limit.
void print_cycles_report();

// A timed-out cell in the report: a word of insnbench's "Except" kind that
// leaves the next cell on its tab stop.
constexpr char TIMED_OUT_CELL[] = "Timeout";

// The column header line and one line per cell.
void print_cycles_tsv();
