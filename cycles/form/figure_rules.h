// How a form's figures, their bounds and their marks follow from its
// experiments' measured rounds: the chain costs taken off and whether they
// are trusted, each latency pair's figure and self-checks, and the
// throughput sweep's steps. Nothing here measures: every function reads the
// figure records and the cost table it is given.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cycles/form/form_mode.h"

// What became of an experiment: its result's outcome, or not assembled.
FigureStatus status_of(const Experiment& experiment);

// Why the experiment's figure is marked, as its rounds say; empty where it
// is not.
std::string doubt_of(const Experiment& experiment);
// The fault's name, or the first line of the assembler's message.
std::string detail_of(const Experiment& experiment);

// The cost of `key` in the table; negative where the table has no figure.
double chain_cost(const std::vector<ChainCostFigure>& costs, const std::string& key);

// Whether the cost's figure, and that of the one it is derived from, repeated
// in its rounds; an assumed cost is taken as it is.
bool chain_cost_trusted(const std::vector<ChainCostFigure>& costs, const std::string& key);

// The costs from their measured experiments: a derived one less the one it is
// derived from. With `fallback`, a cost without a figure, or whose rounds did
// not agree where the fallback's did, is the fallback's.
void take_chain_costs(std::vector<ChainCostFigure>& costs,
                      const std::vector<ChainCostFigure>* fallback);

// A form's latency figures from their measured experiments, with the costs
// measured beside them taken off; then each value variant hidden where it
// reads as the pair it varies.
void take_latencies(std::vector<LatencyFigure>& latencies,
                    const std::vector<ChainCostFigure>& costs);

// The sweep, one instance count after the other, until doubling gains too
// little or the registers run out.
struct Sweep {
    ThroughputFigure* figure;
    const FormPlan* plan;
    std::size_t reached;  // the points taken so far
    double previous;      // the last point's cycles per instance; negative: none
    bool saturated;       // doubling gained too little
    bool over;
    bool with_breakers;     // the points from here on run with breakers alone
    bool without_breakers;  // or without them alone
};

// A sweep over the figure's points, none taken yet. Where the first point
// without the flags' breaker reads more than 10% slower than with it, the
// flags' dependency is real, and it stays as slow at every N (each instance
// waits for the one before): the later points run with breakers alone. Where
// it reads more than 10% faster, the flags' chain, if any, takes no longer
// than that first point an instance, which the figure already includes, and
// breakers would only add work: the later points run without them alone.
Sweep start_sweep(ThroughputFigure& figure, const FormPlan& plan);

// The sweep's next point to measure, or null where the sweep is over.
SweepPoint* next_sweep_point(Sweep& sweep);

// A measured point: the least cycles per instance so far, and whether the
// sweep goes on.
void take_sweep_point(Sweep& sweep, SweepPoint& point);

// The figure's bound once the sweep is over, and its points cut to those run;
// a figure taken with breakers is held against their own rate in `costs`.
void finish_sweep(const Sweep& sweep, const std::vector<ChainCostFigure>& costs);

// A form whose every operand is a general register or an immediate, and
// that no processor may run beside its ALUs: not a move, an exchange or an
// LEA, which renaming or the address units may take.
bool integer_alu_form(const Form& form);

// The ALUs the run found: the cycles of one TEST of a register with itself
// among independent others (alu_rate, the cost ALU_RATE_KEY), rounded to
// whole ALUs; 0 where there is no figure.
int alu_count(double alu_rate);

// An integer ALU form's throughput below one over the ALUs is wrong: marked,
// check failed.
void hold_alu_floor(FormEntry& entry, int alus);

// A form the processor lacks shows it in its first experiment: the form is
// not available, with that experiment's detail.
void mark_not_available(FormEntry& entry);
