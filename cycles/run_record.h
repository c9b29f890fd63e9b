// What one run of insnbench-cycles has measured, whichever mode it runs in:
// the sharing baseline every round is checked against, the calibrated
// result of every cell or snippet in the order measured, and the summaries
// that the run's provenance lines print from them.
#pragma once

#include <cstdint>

#include "cycles/calibration.h"

// The sharing probe's best figure in the run, for the sharing check.
extern SharingBaseline sharing_baseline;

// The run's waiting for the core to be its own before each round.
extern SharingWait sharing_wait;

// The most results one run holds: every cell of the catalogue (84 on a
// processor with all four groups), or every snippet.
constexpr int MAX_RUN_RESULTS = 128;

// Starts an empty record.
void clear_run_results();

// Appends one result. Where the record is full the result is not kept, and
// false, but the summaries below still count it.
bool record_run_result(const CalibratedCell& result);

// Puts `result` in place of the one recorded at `index`: a result measured in
// rounds is known only once every cell's rounds are in.
void set_run_result(int index, const CalibratedCell& result);

// The results in the order recorded.
int run_result_count();
const CalibratedCell& run_result(int index);

// Whether a result has a calibrated figure: measured, or unstable with at
// least one counted trial.
bool has_figure(const CalibratedCell& result);

// How many rounds of the run did not count because the core was shared.
int shared_round_count();
// Rounds that counted while the sharing probe read the core shared.
int probe_round_count();

// How many rounds of the run did not count because too few of their trials
// did: the thread kept losing its processor.
int cut_round_count();

// The fewest and most passes per trial of the measured results. False when
// none was measured.
bool pass_count_range(std::uint32_t* fewest, std::uint32_t* most);

// The lowest and highest core clock the references showed, in ticks per second
// of the time-stamp counter divided by ticks per ADD. False when no result has
// a figure.
bool core_clock_range(double tsc_rate, double* lowest, double* highest);

// Whether any result ended unstable.
bool any_unstable();

// Whether any result went over its time limit.
bool any_timed_out();

// The four readings of a tab-separated line: the reference before and after
// the standing trial, their mean, the sharing probe; an empty field for a
// reading never taken.
void print_figure_readings(const FigureReadings& readings);
