// Reading insnbench-cycles' command line, and its usage text.
#include "cycles/command_line.h"

#include <cstring>

#include "core/measurement.h"
#include "core/processor.h"
#include "core/report_output.h"
#include "cycles/calibration.h"
#include "cycles/compare.h"
#include "cycles/form/form_extensions.h"
#include "cycles/form/form_mode.h"
#include "cycles/snippet/options.h"
#include "cycles/snippet/timed_sequence.h"
#include "platform/platform.h"

namespace {

// A small count as the usage text spells it.
const char* count_word(int count) {
    // The index is the count itself, so the words must stay in order from zero, which reads as
    // "no".
    static const char* const words[] = {"no",   "one", "two",   "three", "four",
                                        "five", "six", "seven", "eight", "nine"};
    // The bound comes from the table's own size, ten entries here: 9 gives "nine", while 10 or a
    // negative count gives "many" instead of reading outside the table. The cast keeps the
    // comparison signed.
    return count >= 0 && count < static_cast<int>(sizeof words / sizeof words[0]) ? words[count]
                                                                                  : "many";
}

// The message, the argument it is about in quotes if any, and the usage.
bool refuse(const char* message, const char* argument = nullptr) {
    // The result is false whichever form is printed, so a parser can report and give up in one
    // statement, return refuse(...). Pass the argument where the message reads on into it, as
    // "needs a processor number, not" does.
    if (argument)
        std::fprintf(stderr, "insnbench-cycles: %s '%s'\n\n", message, argument);
    else
        std::fprintf(stderr, "insnbench-cycles: %s\n\n", message);
    print_usage(stderr);
    return false;
}

// A whole number in decimal digits only; one above `most` reads as most + 1.
bool parse_whole_number(const char* text, long most, long* number) {
    // Without this test an empty text, as --cpu= gives, would skip the loop below and read as 0.
    if (!*text) return false;
    long value = 0;
    for (const char* c = text; *c; ++c) {
        // Signs, blanks and points fail here, so -1, +5 and 1.5 are no numbers. The test runs for
        // each character, also after the value has passed the limit.
        if (*c < '0' || *c > '9') return false;
        // Digits stop being added once value exceeds most, so a long string of them can't overflow
        // the long. With most 3600, the text 99999 goes 9, 99, 999, 9999 and then stays, and
        // *number becomes 3601.
        if (value <= most) value = value * 10 + (*c - '0');
    }
    *number = value > most ? most + 1 : value;
    return true;
}

// A processor number: decimal digits only, and not absurdly large.
bool parse_processor(const char* text, int* processor) {
    long value = 0;
    // parse_whole_number hands back 1000001 for anything larger, so the second test is what
    // refuses it; 1000000 itself is accepted. *processor is written only on success, and the value
    // then fits an int.
    if (!parse_whole_number(text, 1000000, &value) || value > 1000000) return false;
    *processor = static_cast<int>(value);
    return true;
}

// --cpu N or --cpu=N at argv[*index]; moves *index past its value.
bool read_processor(int argc, char** argv, int* index, CommandLine* line) {
    const char* argument = argv[*index];
    // argument[5] is the character after --cpu: '=' in the joined form, the terminating zero
    // otherwise. --cpu=3 takes its value from offset 6 and leaves *index alone; --cpu 3 steps
    // *index on to the 3, so the caller's loop doesn't read it as an option.
    const char* value = argument[5] == '='  ? argument + 6
                        : *index + 1 < argc ? argv[++*index]
                                            : nullptr;
    // The default doubles as the mark for "not given yet", so read_command_line has to set it
    // before the first call.
    if (line->processor != FIRST_ALLOWED_PROCESSOR)
        return refuse("--cpu is given twice: a run measures on one processor");
    // Null means --cpu was the last argument. An empty value, from --cpu=, goes on to
    // parse_processor and is refused there.
    if (!value) return refuse("--cpu needs a processor number");
    if (!parse_processor(value, &line->processor))
        return refuse("--cpu needs a processor number, not", value);
    return true;
}

// --wait SECONDS: whole seconds, 0 to MOST_WAIT_SECONDS.
bool read_wait(const char* value, CommandLine* line) {
    if (!value) return refuse("--wait needs a number of seconds");
    long seconds = 0;
    // A number that is too large still parses here, as MOST_WAIT_SECONDS + 1, so that the next
    // test can refuse it with its own message: 3601 and 99999 both arrive as 3601, 3600 as itself.
    if (!parse_whole_number(value, MOST_WAIT_SECONDS, &seconds))
        return refuse("--wait needs a number of seconds, not", value);
    // The limit is unsigned, and the cast makes this a comparison of two longs. The message spells
    // out 3600, so it has to change together with MOST_WAIT_SECONDS.
    if (seconds > static_cast<long>(MOST_WAIT_SECONDS))
        return refuse("--wait takes at most 3600 seconds, not", value);
    line->wait_seconds = static_cast<double>(seconds);
    return true;
}

}  // namespace

// One pass takes the options as they come and stops at the first bad one. Which options may go
// together is tested after the loop, since either of a pair can come first. A branch that takes
// values leaves i on the last argument it used, and the loop's increment steps past it. The trace,
// compare and page names are kept as pointers into argv, which must outlive *line.
bool read_command_line(int argc, char** argv, CommandLine* line) {
    *line = CommandLine{};
    // After the assignment above the flags are false and the trace and compare pointers null;
    // these three members need a starting value of their own.
    line->processor = FIRST_ALLOWED_PROCESSOR;
    // Negative marks --wait as absent, because 0 is a value the user can give.
    line->wait_seconds = -1.0;
    line->assembler = DEFAULT_ASSEMBLER;
    // Set by --tsv, --cpu, --trace and --wait, and read after the loop, where --compare and --page
    // refuse to go with them.
    bool measuring_option = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--tsv") == 0) {
            line->tsv = true;
            measuring_option = true;
        } else if (std::strcmp(argument, "--cpu") == 0 ||
                   std::strncmp(argument, "--cpu=", 6) == 0) {
            // The argument is --cpu alone or followed by '=', which is what lets read_processor
            // look at argument[5]. It gets the address of i because it may use up the next
            // argument too.
            if (!read_processor(argc, argv, &i, line)) return false;
            measuring_option = true;
        } else if (std::strcmp(argument, "--trace") == 0) {
            // An empty name is refused like an absent one. Any other text is taken as the file,
            // even one that begins with --.
            if (i + 1 >= argc || !argv[i + 1][0]) return refuse("--trace needs a file");
            if (line->trace_file) return refuse("--trace is given twice: a run writes one trace");
            line->trace_file = argv[++i];
            measuring_option = true;
        } else if (std::strcmp(argument, "--wait") == 0) {
            // True after any accepted --wait, --wait 0 included.
            if (line->wait_seconds >= 0.0) return refuse("--wait is given twice");
            if (!read_wait(i + 1 < argc ? argv[++i] : nullptr, line)) return false;
            measuring_option = true;
        } else if (std::strcmp(argument, "--compare") == 0) {
            // Both names must follow: with --compare at index 1, argc has to be at least 4. A
            // non-null compare_files[0] is what later marks the run as a comparison.
            if (i + 2 >= argc) return refuse("--compare needs two files");
            line->compare_files[0] = argv[++i];
            line->compare_files[1] = argv[++i];
        } else if (std::strcmp(argument, "--page") == 0) {
            if (line->page.output) return refuse("--page is given twice: a run writes one page");
            // This only makes sure that two more arguments exist and the first isn't empty.
            // Whether the second is a file or another option shows after the loop below.
            if (i + 2 >= argc || !argv[i + 1][0])
                return refuse("--page needs the page to write and at least one file");
            line->page.output = argv[++i];
            // Its files are every argument up to the next option.
            while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
                line->page.files.push_back(argv[++i]);
            // Reached when an option follows the page at once, as in --page out.html --trace-of a
            // b: the count above was enough, but the loop took no file.
            if (line->page.files.empty())
                return refuse("--page needs at least one results file after the page");
        } else if (std::strcmp(argument, "--trace-of") == 0) {
            if (i + 2 >= argc) return refuse("--trace-of needs a run and its trace");
            // The run isn't looked up here because --trace-of may stand before --page, when the
            // list of files is still empty.
            line->page.traces.push_back(PageTrace{argv[i + 1], argv[i + 2]});
            i += 2;
        } else if (std::strcmp(argument, "--help") == 0) {
            // Later arguments stay unread and the checks after the loop are skipped, so --compare
            // a b --tsv --help is accepted. A bad option before --help is still refused.
            line->help = true;
            return true;
        } else if (std::strcmp(argument, "--assembler") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "insnbench-cycles: %s needs an argument\n", argument);
                return false;
            }
            // This doesn't set measuring_option, so --compare and --page accept it. If it is
            // repeated, the last path stands.
            line->assembler = argv[++i];
        } else if (const int taken = read_snippet_option(argc, argv, i, &line->snippets)) {
            // The count includes the option itself: 0 passes the argument on to the next reader, a
            // negative one ends the reading, and 2 moves i by one here and by one in the loop.
            if (taken < 0) return false;
            i += taken - 1;
        } else if (const int form_taken = read_form_option(argc, argv, i, &line->forms)) {
            if (form_taken < 0) return false;
            i += form_taken - 1;
        } else {
            // This also catches a bare word that no option took, such as a third file after
            // --compare a b.
            return refuse("unknown option", argument);
        }
    }
    const bool snippets = snippet_options_given(line->snippets);
    // A run that resumes a results file writes the file it resumes.
    if (line->forms.results_path.empty()) line->forms.results_path = line->forms.resume_path;
    // Asked after results_path is filled in, so that this answer and the --trace check further
    // down both see the file a resumed run writes.
    const bool forms = form_options_given(line->forms);
    // measuring_option records that an option was given, whatever its value, so --wait 0 conflicts
    // with --compare as much as --wait 5 does.
    if (line->compare_files[0] && (measuring_option || snippets))
        return refuse(
            "--compare measures nothing: no --tsv, --cpu, --trace, --wait or snippet with it");
    if (line->compare_files[0] && forms)
        return refuse("--compare measures nothing: no --form or --forms with it");
    // --trace-of is left out of this test because it belongs to the page; the checks below deal
    // with it.
    if (line->page.output && (line->compare_files[0] || measuring_option || snippets || forms))
        return refuse(
            "--page measures nothing: no --compare, --tsv, --cpu, --trace, --wait, snippet or "
            "form with it");
    // This has to come before the loop: without --page the list of files is empty, and the loop
    // would blame the run's name instead.
    if (!line->page.traces.empty() && !line->page.output)
        return refuse("--trace-of draws a trace on a page: it needs --page");
    for (const PageTrace& trace : line->page.traces) {
        bool known = false;
        for (const char* file : line->page.files)
            known = known || platform_same_file(file, trace.run);
        if (!known)
            return refuse("--trace-of names a run that is none of the page's files", trace.run);
        // The elements of a vector lie in order of address, so &other < &trace picks the ones
        // before this trace and keeps it from matching itself. For the runs a, b, a the third is
        // refused.
        for (const PageTrace& other : line->page.traces)
            if (&other < &trace && platform_same_file(other.run, trace.run))
                return refuse("--trace-of is given twice for one run", trace.run);
    }
    // results_path may have come from --resume, so --trace F --resume F is refused just like
    // --trace F --json F.
    if (line->trace_file && !line->forms.results_path.empty() &&
        platform_same_file(line->trace_file, line->forms.results_path))
        return refuse("--trace and --json name the same file: each needs one of its own",
                      line->trace_file);
    if (snippets && forms)
        return refuse(
            "snippets and forms are measured in runs of their own: --code, --bytes and "
            "--init, or --form and --forms");
    // A command line without options gets here too, with the defaults set at the top.
    return true;
}

namespace {

// The extensions' names as the usage lists them, in lines under the
// option's text.
std::string extension_list() {
    // text collects the finished lines, and line is the one being filled.
    std::string text, line;
    for (const std::string& name : extension_names()) {
        // The 2 counts the comma and blank that would go before the name. With 50 characters on
        // the line, a name of 4 makes 56 and stays, while one of 5 makes 57 and starts a new line.
        // A name on an empty line is placed whatever its length.
        if (!line.empty() && line.size() + name.size() + 2 > 56) {
            text += line + ",\n                     ";
            line.clear();
        }
        line += (line.empty() ? "" : ", ") + name;
    }
    // line still holds the last names and ends without a comma. An empty list gives an empty
    // string.
    return text + line;
}

}  // namespace

// The arguments after the text are matched to its conversions by position alone, so a figure
// added, moved or dropped in the text needs the same change in the list, with a type that fits: %u
// for unsigned, %zu for a size. Limits kept as fractions are multiplied by 100 for the
// percentages, and the trial limit by 1e3 for milliseconds. The string from extension_list is a
// temporary that lives until the call ends, so its c_str() stays valid while it is printed.
void print_usage(std::FILE* stream) {
    std::fprintf(
        stream,
        "Usage: insnbench-cycles [--tsv] [--cpu N] [--trace FILE]\n"
        "       insnbench-cycles [--tsv] [--cpu N] [--trace FILE] [--assembler PATH]\n"
        "                        [--init ASM | --init-bytes HEX] (--code ASM | --bytes HEX)...\n"
        "       insnbench-cycles [--tsv] [--cpu N] [--trace FILE] [--assembler PATH] [--explain]\n"
        "                        [--ports] [--json FILE] [--resume FILE]\n"
        "                        (--form FORM | --forms FILE | --forms standard | --forms all\n"
        "                         | --forms EXTENSION[,EXTENSION...])...\n"
        "       insnbench-cycles --compare A.tsv B.tsv\n"
        "       insnbench-cycles --page OUT.html FILE... [--trace-of FILE TRACE]...\n"
        "       insnbench-cycles --help\n"
        "\n"
        "Measures insnbench's catalogue of instruction forms and prints the same\n"
        "report with every figure in core clock cycles per counted instruction\n"
        "instead of time-stamp-counter ticks. Each kernel trial is timed between two\n"
        "trials of a dependent chain of ADD r32, r32 (one core cycle per ADD) that\n"
        "last about as long; the trial's ticks divided by their ticks per ADD are its\n"
        "cycles, and a trial whose two neighbours differ by more than %.0f%% saw the\n"
        "clock move and does not count. A round takes the median of %d such trials;\n"
        "every kernel is measured in rounds spread over the whole run, until two\n"
        "agree within %.0f%%, %s rounds at most, else its figure is marked ?. A trial\n"
        "during which the thread lost its processor does not count, and a trial lasts\n"
        "about %.1f ms at most. A kernel whose rounds together take more than %u\n"
        "seconds (the process stopped, or starved) reads Timeout, with no figure.\n"
        "What the processor is and how fast its clocks ran is printed before the\n"
        "report.\n"
        "\n"
        "With --code or --bytes it measures the snippets given instead, in their\n"
        "order: each is copied back to back in the loop of the catalogue's kernels\n"
        "and timed the same way, and one row per snippet gives its instructions,\n"
        "cycles per copy, cycles per instruction and status (measured, unstable,\n"
        "the fault and the byte where it happened, not available, timed out, stack\n"
        "broken, stack misuse, loop tail overwritten). Every snippet is checked\n"
        "before the first is measured; each may take %u seconds.\n"
        "\n"
        "With --form or --forms it characterises instruction forms instead: each\n"
        "form's operands are found by running it, then every (input -> output) pair's\n"
        "latency is timed through a chain instruction whose own cost, measured first,\n"
        "is taken off, and its throughput over 1 to 16 independent instances. One row\n"
        "per form gives its bytes, its latency pairs, its throughput and notes.\n"
        "\n"
        "  --tsv              instead of the report, one tab-separated line per cell\n"
        "                     (section, row, column, ticks, cycles, the reference\n"
        "                     readings, status: measured, unstable, fault, not\n"
        "                     available, gated, timed out; rounds, passes, refused\n"
        "                     trials) or\n"
        "                     per snippet; the lines before the column header begin\n"
        "                     with #\n"
        "  --cpu N            measure on processor N (default: the first processor\n"
        "                     this process may run on)\n"
        "  --trace FILE       write every trial's raw readings to FILE, tab-separated:\n"
        "                     the cell or snippet, the round, the kind of trial,\n"
        "                     ticks, passes, the trial check's readings and the\n"
        "                     counter before and after, and whether it counted\n"
        "  --wait SECONDS     before each round, while another thread shares the\n"
        "                     core, wait for it to leave, SECONDS in all (default\n"
        "                     %u, and %.1f more per form; at most %u; 0: never wait)\n"
        "  --code ASM         a snippet in Intel syntax without register prefixes,\n"
        "                     statements separated by ; or newlines, assembled by\n"
        "                     GNU as in this program's width (32-bit code in the\n"
        "                     32-bit program, 64-bit code in the 64-bit one);\n"
        "                     repeatable\n"
        "  --bytes HEX        a snippet as machine code: pairs of hex digits, blanks\n"
        "                     allowed between them; repeatable\n"
        "  --init ASM         code run at the start of every trial of each later\n"
        "  --init-bytes HEX   snippet, before its timed copies, until the next --init\n"
        "                     or --init-bytes (an empty one ends it); not in the figure\n"
        "  --assembler PATH   the GNU assembler to run (default: as on PATH)\n"
        "  --form FORM        an instruction form: a mnemonic with operand kinds (r8,\n"
        "                     r8h, r16, r32, r64, mm, xmm, ymm, zmm, k, m8 to m512,\n"
        "                     [r64+r64*8+8], imm8, imm32, cl, {k}, {z}) or registers;\n"
        "                     repeatable\n"
        "  --forms FILE       the forms of FILE, one a line, # comments; --forms\n"
        "                     standard measures the built-in set; a run takes %zu\n"
        "                     forms at most from these\n"
        "  --forms all        every form found: each mnemonic of Capstone's list tried\n"
        "                     with the operand kinds through the assembler, one form per\n"
        "                     encoding; rows without figures for control transfers,\n"
        "                     privileged and system instructions, x87 and string\n"
        "                     instructions\n"
        "  --forms EXTENSION[,EXTENSION...]\n"
        "                     the forms found of these extensions:\n"
        "                     %s\n"
        "  --resume FILE      continue the run whose results file is FILE: its forms\n"
        "                     are kept and not measured again; the results go to FILE\n"
        "                     unless --json names another\n"
        "  --explain          after the rows, every experiment: its code, init, bytes\n"
        "                     and figure\n"
        "  --ports            then mix the forms in pairs, threes and random mixes and\n"
        "                     fit which execution resources each competes for: the\n"
        "                     resources, each form's use and the error on held-out mixes\n"
        "  --json FILE        also write the results to FILE: the processor, the clock,\n"
        "                     the chain costs, every form's operands, rows, sweep and\n"
        "                     the bytes of every experiment\n"
        "  --compare A B      print two saved --tsv runs (or two --json files of forms)\n"
        "                     side by side, with the ratio of every cell's figures;\n"
        "                     cells more than %.0f%% apart are marked *\n"
        "  --page OUT FILE... write one HTML page to OUT with the results files given\n"
        "                     (--json files of forms, --tsv runs) side by side: a\n"
        "                     column group per file, a row per figure, figures more\n"
        "                     than %.0f%% from the first file's marked; sorting and a\n"
        "                     filter in the page, which needs no network\n"
        "  --trace-of FILE TRACE\n"
        "                     with --page: draw the core clock and the waits of the\n"
        "                     --trace file TRACE of the run in FILE\n"
        "  --help             print this text and exit\n"
        "\n"
        "Exit status: 0, or 1 when a kernel of the report timed out, a snippet or form\n"
        "faulted, timed out, broke or misused the stack pointer or overwrote the loop\n"
        "tail, or a form did not assemble; %d for a command line it refuses, with\n"
        "nothing measured; %d when the output, the trace or the results file could\n"
        "not be written in full. A snippet runs with this program's rights, and a\n"
        "system call in it has its effect: one that ends the process ends the run,\n"
        "with its status and no table.\n",
        NEIGHBOUR_LIMIT * 100, ROUND_KERNEL_TRIALS, ROUND_AGREEMENT_LIMIT * 100,
        count_word(MAX_CELL_ROUNDS), TRIAL_SECONDS_LIMIT * 1e3, CELL_SECONDS_LIMIT,
        SNIPPET_TOTAL_LIMIT_SECONDS, DEFAULT_WAIT_SECONDS, WAIT_SECONDS_PER_FORM, MOST_WAIT_SECONDS,
        MOST_FORMS, extension_list().c_str(), COMPARE_LIMIT * 100, COMPARE_LIMIT * 100,
        REFUSED_STATUS, OUTPUT_FAILED_STATUS);
}
