// Form mode's results file (--json FILE): what a user may share, with what
// the figures rest on and the exact bytes of every experiment, and no host
// name, user or serial number; and two such files side by side (--compare).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cycles/form/form_mode.h"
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
// Before the `last` write, the forms whose figures are final (and those of
// the run resumed), and the file begun again for the next.
bool write_form_results(const ProcessorIdentity& identity, double tsc_rate, bool last = true,
                        const std::string& more = "");

// The forms of a results file that a run resumes, each with its entry as the
// file has it; false after a message for a file that cannot be read, is no
// results file, or comes from the other width or another method.
bool read_resumed_forms(const std::string& path, std::vector<ResumedForm>* forms);

// Whether the file begins like a results file (its first character other
// than a blank is '{').
bool is_form_results_file(const char* path);

// A value of a results file as read back: what a comparison or a page takes
// from it.
struct Json {
    enum Type { null, boolean, number, string, array, object } type = null;
    bool truth = false;
    double value = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;
    std::string raw;  // an object in a list of the results (a form): its text as read

    // The member of that name, or a null value.
    const Json& operator[](const char* key) const {
        static const Json none;
        for (const auto& member : members)
            if (member.first == key) return member.second;
        return none;
    }
};

// Reads the results file at `path` into *results, strictly and within bounds,
// leaving out the experiments, operands, sweeps and chain costs. False after a
// message on standard error naming the file (and the line, for bad JSON) when
// it cannot be read, is of another schema or lacks what a reader needs.
bool read_form_results(const char* path, Json* results);

// A string as a JSON string literal, quotes included.
std::string json_quoted(const std::string& text);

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
