// Two saved --tsv runs side by side: what each rests on, then every cell's two
// figures and their ratio.
#pragma once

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
