// The lines before the figures that say what the run is based on: the
// processor, where the run was bound, the counter's rate, and after the
// measurement the run's conditions. In the tab-separated output each is a
// comment line.
#pragma once

#include "core/processor.h"
#include "cycles/bracket.h"
#include "cycles/processor_identity.h"

// Whether the lines go out as comment lines of the tab-separated output.
void set_provenance_comments(bool comments);

// One more line of what the run is based on, laid out as the others.
void print_provenance_line(const char* label, const char* text);

// What CPUID says the processor is: brand, vendor, signature, hypervisor.
void print_identity(const ProcessorIdentity& identity);

// The processor the run is bound to and how it was chosen, or that binding
// was refused.
void print_claimed_processor(const ProcessorClaim& claim);

// Which vector extensions the processor and the system offer.
void print_vector_extensions();

// The time-stamp counter's rate, measured over `milliseconds`.
void print_counter_rate(double tsc_rate, unsigned milliseconds);

// How long the start-up waited for the reference's speed, the vector state
// every trial starts from, and whether register moves are renamed away.
void print_settling(const SettlingOutcome& settling, const VectorExtensions& vector);

// After the measurement: the core clock seen, what a figure is, the trial
// rules and what the run record says of shared cores and unstable figures.
void print_run_conditions(const ProcessorIdentity& identity, double tsc_rate, bool snippets);
