// --page OUT FILE...: several results files (form mode's --json, or the
// catalogue's --tsv), from any machine and either width, side by side in one
// self-contained HTML page that a browser opens from the disk: a column group
// per file, a row per figure, differences from the first file marked, and
// sorting, filtering and the core clock of a run's trace drawn by the page's
// own script. The same inputs give the same bytes.
#pragma once

#include <string>

#include "cycles/command_line.h"

// The most points of a trace's clock the page holds: a run of the standard
// forms traces some hundred thousand trials, which the plot would not show
// apart anyway.
constexpr int PAGE_TRACE_POINTS = 600;

// Reads every file and writes the page. 0; 2 after a message naming the file
// and its line for one that cannot be read or is none of ours, with nothing
// written; 3 after a message when the page cannot be written, with no file
// left half-written at the path.
int write_results_page(const PageRequest& request);

// The page's HTML for the data object (JSON text, already safe to stand
// inside a script element).
std::string page_html(const std::string& data);
