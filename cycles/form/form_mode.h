// Form mode of insnbench-cycles: instruction forms characterised by
// themselves. Each form is instantiated, run once from chosen states to find
// its operands' roles, and then measured: latency per (input -> output) pair
// through a measured chain instruction, throughput over N independent
// instances. The chain costs and a store-reload test come first in every run.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "cycles/form/measure.h"
#include "cycles/form/plan.h"

// What became of one figure: what became of the experiment it was taken
// from, or that its check failed or its experiment did not assemble.
using FigureStatus = SnippetOutcome;

// Machine code as the rows and the results file give it: pairs of hex
// digits, one blank between them.
std::string hex_text(const std::vector<unsigned char>& bytes);

struct LatencyFigure {
    LatencyPlan plan;
    FigureStatus status;
    double value;       // cycles
    double copy;        // cycles per copy, the chain included
    std::string bound;  // "=" or "<="
    bool broken;        // the figure is the copy with breakers (it read lower)
    bool independent;   // the output does not wait for this input: no dependency
    int brackets;
    std::string detail;  // fault: the fault's name
    std::string doubt;   // unstable and check failed: which check the figure failed
    double large;        // a division's latency with a large dividend; negative: none
    bool hidden;         // a value variant that reads as the pair it varies
    Experiment single, doubled, with_breakers, input_broken, large_values, doubled_broken;
    // Every experiment of the pair, in the order --explain and results files
    // give them.
    std::array<Experiment*, 6> experiments() {
        return {&single, &doubled, &with_breakers, &input_broken, &large_values, &doubled_broken};
    }
    std::array<const Experiment*, 6> experiments() const {
        return {&single, &doubled, &with_breakers, &input_broken, &large_values, &doubled_broken};
    }
};

struct SweepPoint {
    int n;
    double per_instance;  // the lower of the two experiments; negative: no figure
    Experiment experiment;
    Experiment unbroken;  // the instances without their breakers, where the plan has them
    bool broken;          // the figure is the experiment's, with breakers
    bool plain;           // the sweep dropped the breakers: the experiment is the one without
};

struct ThroughputFigure {
    FigureStatus status;
    double value;  // least cycles per instance
    int n;
    std::string bound;   // "=" or ">="
    std::string reason;  // ">=": why no more instances were tried
    int brackets;
    std::string detail;
    std::string doubt;  // unstable: which check the figure failed
    bool broken;        // the figure was taken with breakers before each instance
    std::vector<SweepPoint> sweep;
};

// One form of the command line, the list or the standard set.
struct FormEntry {
    std::string text;       // as given
    std::string origin;     // "--form 2", "forms.txt line 4", "standard 7", "all 12"
    bool enumerated;        // found by --forms all or an extension's name, not given
    std::string extension;  // the extension its bytes belong to, or empty
    Form form;
    bool parsed;
    bool assembled;
    std::string problem;  // not parsed or not assembled: the message
    Instance instance;
    std::vector<unsigned char> bytes;  // the instance's machine code
    // What the role probe runs: the instance's code (a system call after its
    // hold), the same bytes where that is the instance itself.
    std::vector<unsigned char> code_bytes;
    FormRoles roles;
    FigureStatus status;  // measured, or why the form has no figures at all
    std::string detail;
    FormPlan plan;
    std::vector<LatencyFigure> latencies;
    ThroughputFigure throughput;
    bool done;  // its figures are final: the results file may hold it
    // Measured by the run this one resumes: its entry in that run's results
    // file, as it was written.
    std::string resumed_json;
};

extern std::vector<FormEntry> form_entries;

// The chain costs of the run, by the keys the plans name them with.
struct ChainCostFigure {
    ChainCostCode code;
    Experiment experiment;
    double cycles;  // negative: not measured
};
extern std::vector<ChainCostFigure> chain_cost_figures;
extern Experiment store_reload_experiment;

// Below this many cycles a store and its reload went through memory renaming
// rather than the store queue.
constexpr double RENAMED_MEMORY_CYCLES = 2.5;

// Where a form of the command line comes from: --form FORM, or --forms FILE
// (or standard, all, or extensions' names joined by commas).
struct FormSource {
    bool file;
    std::string text;  // the form, or the file's name
};

// The most forms one run takes from the forms the user gives: each is
// assembled a few dozen times and measured for a second or more, so that a
// longer list is a run of hours. The forms the program finds itself are
// bounded by the instruction set instead.
constexpr std::size_t MOST_FORMS = 1000;

// Form mode's options, in their order.
struct FormOptions {
    std::vector<FormSource> sources;
    bool explain = false;      // --explain
    bool ports = false;        // --ports
    std::string results_path;  // --json FILE, or empty
    std::string resume_path;   // --resume FILE, or empty
};

// Reads --form FORM, --forms FILE, --forms standard, --forms all or --forms
// EXTENSION[,EXTENSION...], --explain, --ports and --json FILE at
// argv[index] into *options: how many arguments it took, 0 for none of them, -1
// after a message.
int read_form_option(int argc, char** argv, int index, FormOptions* options);

// The forms of the results file a run resumes, by the names rows give them,
// with their entries as the file has them.
struct ResumedForm {
    std::string label;
    std::string json;
};

int forms_given();                                    // the forms given, after prepare_forms
bool form_options_given(const FormOptions& options);  // --explain and --ports count as one

// Reads the forms of every --forms file and parses every form, assembling
// each with `assembler`. Options without a form, or a file that cannot be
// read, refuse the run (false, after a message); a form that is not one gets
// a message and a row, and the others go on.
bool prepare_forms(const FormOptions& options, const std::string& assembler);

// The whole measurement: every form's instance assembled (with `assembler`)
// and run for its roles, the chain costs and the store-reload test, then
// every form's experiments, a group at a time. `save` runs after a group
// where writing the results costs little beside measuring them; on a console,
// a progress line on standard error says how far the run is.
void measure_forms(const std::string& assembler, const std::function<void()>& save);

// The chain costs and the store-reload result as provenance lines.
void print_chain_costs();

// A figure as the rows print it, two decimals, and as the tab-separated lines
// and the page give it, four: as the catalogue's, so that a throughput of an
// eighth of a cycle keeps three digits when runs or machines are compared.
std::string two_decimals(double value);
std::string four_decimals(double value);

// One row per form (with `tsv`, one line per measured quantity after the
// column header), and with `explain` every experiment after them.
void print_forms(bool tsv, bool explain);

// An experiment as --explain shows it: its code and init, their bytes and
// its figure.
void explain_experiment(const Experiment& e);

// 1 when a form faulted, timed out or broke the stack, 0 otherwise.
int form_exit_status();

// How rows name a form: as given on one line, or where it came from
// ("--form 2") when that line is empty.
std::string form_label(const FormEntry& entry);

// A latency as rows print it: an integer where it lies within 0.05 of one,
// else two decimals.
std::string latency_text(double value);
