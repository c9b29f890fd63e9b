// Snippet mode's run: every snippet of the command line measured in its order,
// and the table of their figures.
#pragma once

#include "cycles/snippet/options.h"

// Measures every prepared snippet in order, each one's result into its
// entry. Each one's calibration also goes into the run record, which the
// run's provenance lines read.
void measure_snippets(SnippetOptions& snippets);

// The table of figures, or with `tsv` one tab-separated line per snippet
// after a column header.
void print_snippets(const SnippetOptions& snippets, bool tsv);

// 1 when a snippet faulted, timed out, broke or misused the stack or overwrote
// the loop tail, 0 otherwise.
int snippet_exit_status(const SnippetOptions& snippets);
