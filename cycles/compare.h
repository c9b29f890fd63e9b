// Two saved --tsv runs side by side: what each rests on, then every cell's two
// figures and their ratio.
#pragma once

#include <string>
#include <vector>

// Cells whose figures lie further apart than this, relative to the lower one,
// are marked and counted.
constexpr double COMPARE_LIMIT = 0.05;

// Whether two figures lie further apart than COMPARE_LIMIT; one at or below
// zero is apart from any other.
bool figures_apart(double a, double b);

// Reads both files and prints the comparison; 0. A file that cannot be read,
// is no insnbench-cycles TSV, or whose cells do not match the other's cell by
// cell gets a message on standard error naming the file and line, and 2;
// nothing is printed on standard output then.
int compare_tsv_files(const char* first_path, const char* second_path);

// One cell of a saved --tsv run, as read back.
struct TsvCell {
    enum Field { SECTION, ROW, COLUMN, CYCLES, STATUS, NEEDED_FIELDS };
    int line;
    std::string field[NEEDED_FIELDS];
    std::string doubt;  // what marks the figure, where the file has the column
    bool has_figure;    // measured or unstable with a number
    double cycles;
};

// A saved --tsv run: its path, then what reading it found.
struct TsvRun {
    const char* path;
    std::vector<std::string> provenance;  // the "# " lines, without the mark
    std::vector<TsvCell> cells;
    int lines;
};

// Reads the run at run.path, within the bounds of a text file: 0, or 2 after
// a message on standard error naming the file and the line it could not take.
int read_tsv_run(TsvRun& run);

// A cell as the report shows it: the figure, "?" behind an unstable one, or
// what stands in place of a figure.
std::string tsv_cell_text(const TsvCell& cell);

// The fields of a tab-separated line.
std::vector<std::string> split_tabs(const std::string& line);
