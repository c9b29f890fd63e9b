// The one door from form mode into the measurement: a list of experiments,
// each a snippet with its init, timed and calibrated by the snippet engine.
#pragma once

#include <string>
#include <vector>

#include "cycles/snippet/engine.h"

struct Experiment {
    std::string what;  // how --explain names it: "latency 2 -> 1", "throughput n=4"
    std::string form;  // the form it is for, as the trace names it; empty: a chain cost
                       // or the store-reload test
    std::string code;  // one copy, assembler text
    std::string init;
    std::vector<unsigned char> bytes, init_bytes;
    bool assembled;
    bool no_assembler;    // not assembled because there is no assembler to run, or
                          // none that can assemble anything (see AssembledSnippet)
    std::string problem;  // not assembled: the assembler's message
    SnippetResult result;
};

// Assembles the experiment's copy and init with `assembler`; false, with the
// message in `problem`, where it refuses them.
bool assemble_experiment(Experiment* experiment, const std::string& assembler);

// Assembles the copies and inits of every experiment in the list that has a
// copy, each distinct text once, in one run of the assembler where it can:
// a run costs more than the instructions it assembles. `known` is code whose
// bytes `known_bytes` came from assembling it alone; where the batch gives
// it others (an encoding that depends on where the code stands) or cannot
// tell whether it would, or the batch is refused, each experiment is
// assembled alone by assemble_experiment, with its own message.
void assemble_experiments(const std::vector<Experiment*>& experiments, const std::string& assembler,
                          const std::string& known, const std::vector<unsigned char>& known_bytes);

// Measures every assembled experiment of the list in rounds spread over the
// pass, as many at once as the snippet engine takes. Every result counts in
// the run record's summaries; the trace names each experiment's trials by
// its form and its `what`.
void measure_experiments(const std::vector<Experiment*>& experiments);

// Cycles per copy, or a negative number where the experiment has no figure.
double cycles_per_copy(const Experiment& experiment);
