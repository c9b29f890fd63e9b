// --trace FILE: every trial's raw readings as tab-separated lines, so that a
// user can see why a figure was kept or marked, and a test can run a recorded
// run's readings through the rules again.
//
// The lines are written between rounds, never between two trials of one: the
// C library's output may use the XMM registers that a kernel carries from one
// trial to the next.
#pragma once

#include <string>

#include "cycles/calibration.h"

// Begins the file and its header: the trial check in force and the column
// names. The trace takes the path's place when it is closed, complete; until
// then a file there stays as it was. False, with the reason, when it cannot
// be created.
bool open_trace(const char* path, ProcessorLossCheck check, std::string* reason);

// Whether a trace is being written.
bool tracing();

// One line per trial of the round, in the order the trials ran: which cell
// (section, row, column; for a snippet "snippet", its number and its text),
// which of its rounds, and the trial's kind, ticks, passes, counted units per
// pass, the check's readings before and after, the counter before and after,
// and its verdict.
void trace_round(const char* section, const char* row, const char* column, int round,
                 const RoundTally& tally);

// A line for what became of a round once the rules took it: "# round", the
// cell's section, row and column, the round's number, its verdict ("counted",
// "probe off", "chain off", "no check", "no figure", "fault") and its figure
// (empty without one).
void trace_verdict(const char* section, const char* row, const char* column,
                   const CellRounds& rounds);

// A line for what became of a cell: "# cell", its section, row and column,
// status and cycles (empty without a figure), its rounds and the doubt that
// marks it (empty for none), after its trials.
void trace_outcome(const char* section, const char* row, const char* column,
                   const CalibratedCell& cell);

// Puts the trace in its place; false, with the reason, when a write failed
// (what was written is removed then, and a file there stays as it was).
bool close_trace(std::string* reason);

// Removes what was written of the trace, for a run that ends without one.
void discard_trace();

// The column header line of a trace, without its line end.
extern const char TRACE_HEADER[];
