// Timing a catalogue kernel beside the reference, with the measurement core's
// own build and timed sequence.
#pragma once

#include "core/measurement.h"
#include "cycles/calibration.h"

// The reference: the catalogue's dependent ADD chain (Integer: Latency, add),
// eight ADD r32, r32 per body copy, each reading the one before.
extern "C" const KernelTemplate int_lat_reg_add;

// The sharing check: the catalogue's independent ADDs (Integer: Throughput,
// Reg<-Reg add), four chains that read EBP and keep every ALU busy.
extern "C" const KernelTemplate int_thr_reg_add;

// One bracket around `kernel`: a reference reading, the kernel's TRIAL_COUNT
// trials with one reference trial and one trial of the independent ADDs
// between each two, and a reference reading.
// A reading is the reference timed exactly as time_kernel times any kernel.
// The reading before is the one the previous bracket or reference_reading
// took last, where nothing has run since; the reading after serves the next
// bracket in turn. A bracket that faults leaves no reading behind.
// The kernel's trials run as they do in the report: built once after zeroing
// the registers, each trial continuing from the XMM state the one before left,
// because neither the reference nor the independent ADDs touch an XMM register
// and rebuilding the kernel's bytes in place changes none either.
BracketReadings measure_bracket(const KernelTemplate& kernel);

// The reference timed as time_kernel times it: ticks per ADD.
float reference_reading();

// Runs the reference and the independent ADDs for about `milliseconds`, so
// that the core reaches the clock it holds under load before the first kernel,
// notes the independent ADDs' best figure in `baseline`, and measures the
// time-stamp counter's rate against the monotonic clock over that span.
// Returns the rate in ticks per second.
double settle_and_measure_tsc_rate(unsigned milliseconds, SharingBaseline& baseline);
