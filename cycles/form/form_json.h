// Form mode's results file (--json FILE): what a user may share, with what
// the figures rest on and the exact bytes of every experiment, and no host
// name, user or serial number; and two such files side by side (--compare).
#pragma once

#include <string>

#include "cycles/processor_identity.h"

// The schema's name, and the method number, raised whenever the generation of
// the experiments changes, so that files from different methods are told apart.
constexpr const char* FORM_RESULTS_SCHEMA = "insnbench-cycles-forms";
constexpr int FORM_RESULTS_METHOD = 5;

// Begins the results file at `path` before anything is measured; false after
// a message on standard error when it cannot be created. Until it is written
// in full, a file at the path stays as it was.
bool open_form_results(const std::string& path);

// Writes the run's results to the file begun, with `more` (members of the
// results object, each after a comma) after the forms, and puts it in its
// place; false after a message on standard error, and the path as it was.
bool write_form_results(const ProcessorIdentity& identity, double tsc_rate,
                        const std::string& more = "");

// Whether the file begins like a results file (its first character other
// than a blank is '{').
bool is_form_results_file(const char* path);

// Prints two results files side by side, row by row, with the ratio of their
// figures; rows more than COMPARE_LIMIT apart are marked. 0, or 2 after a
// message naming the file for one that cannot be read or is no results file.
int compare_form_results(const char* first_path, const char* second_path);

// A string, a figure (four decimals; null where negative) and an experiment
// as the results file writes them.
std::string json_text(const std::string& text);
std::string json_figure(double value);
struct Experiment;
std::string experiment_json(const Experiment& e);
