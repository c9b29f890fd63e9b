// insnbench-cycles' command line: what the run is asked to do, read once
// before anything is measured, and the usage text.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cycles/form/form_mode.h"
#include "cycles/snippet/assembler.h"
#include "cycles/snippet/options.h"

// The exit status of a command line the program refuses, with nothing
// measured.
constexpr int REFUSED_STATUS = 2;

// A run's --trace file, to be drawn under the column group of that run.
struct PageTrace {
    const char* run;    // one of the page's files
    const char* trace;  // the --trace file of that run
};

// What --page asks for: the page to write and the files it shows, in order.
struct PageRequest {
    const char* output = nullptr;
    std::vector<const char*> files;
    std::vector<PageTrace> traces;
};

struct CommandLine {
    bool help;                     // --help: print the usage and nothing else
    bool tsv;                      // --tsv
    int processor;                 // --cpu N, or FIRST_ALLOWED_PROCESSOR
    const char* compare_files[2];  // --compare A B; both null without it
    const char* trace_file;        // --trace FILE; null without it
    PageRequest page;              // --page OUT FILE... and --trace-of RUN TRACE
    double wait_seconds;           // --wait SECONDS; negative without it
    std::string assembler;         // --assembler PATH, for snippets and forms
    SnippetOptions snippets;       // --code, --bytes, --init, --init-bytes
    FormOptions forms;             // --form, --forms, --explain, --json
};

// How long a run waits, over all its rounds, for the other hardware thread
// of its core to leave it alone, unless --wait says otherwise; and the most
// --wait takes. A shared round does not count, and on a cloud host the core
// is often shared for a second or more at a time. A run of forms takes half a
// minute or more, and waits half a second more for each form.
constexpr unsigned DEFAULT_WAIT_SECONDS = 8;
constexpr double WAIT_SECONDS_PER_FORM = 0.5;
constexpr unsigned MOST_WAIT_SECONDS = 3600;

// The wait of a run of `forms` forms (0 outside form mode) without --wait.
constexpr double default_wait_seconds(int forms) {
    return DEFAULT_WAIT_SECONDS + WAIT_SECONDS_PER_FORM * forms;
}

// Reads the command line into *line. False after printing why the command
// line is refused; reading stops at --help.
bool read_command_line(int argc, char** argv, CommandLine* line);

// The usage text, figures from the constants they describe.
void print_usage(std::FILE* stream);
