// Snippet mode of insnbench-cycles: the options that name snippets, and
// turning each into machine code (assembled, or given in hex). Every snippet is
// checked before the first is measured: a refusal ends the run with status 2
// and nothing measured.
#pragma once

#include <string>
#include <vector>

#include "cycles/snippet/engine.h"

// How the user gave a snippet or an init.
enum class SnippetSource : unsigned char { code, bytes };

// One snippet of the command line, in its order.
struct SnippetEntry {
    SnippetSource source;
    std::string text;  // as given
    int ordinal;       // 1 for the first --code, the first --bytes, ...
    int init;          // index into the options' inits, or -1
    // Filled in by prepare_snippets.
    std::vector<unsigned char> bytes;
    int instruction_count;  // per copy; -1 for --bytes
    SnippetResult result;   // filled in by measure_snippets
};

struct SnippetInit {
    SnippetSource source;
    std::string text;
    int ordinal;
    bool used;  // a later snippet takes it
    std::vector<unsigned char> bytes;
};

// The snippets and inits of the command line, in their order: snippet mode's
// record, whose code prepare_snippets fills in and whose results
// measure_snippets does.
struct SnippetOptions {
    std::vector<SnippetEntry> entries;
    std::vector<SnippetInit> inits;
    // While the command line is read: the options of each kind so far (an
    // empty init counts, and is not kept), and the init that applies.
    int code_count = 0, bytes_count = 0, init_count = 0, init_bytes_count = 0;
    int current_init = -1;
};

// Every line of a message in the program's own voice, on standard error.
void print_program_lines(const std::string& lines);

// Reads the snippet-mode option at argv[index] into *options: --code,
// --bytes, --init and --init-bytes, each with its argument. Returns how many
// arguments it took (2), 0 when argv[index] is none of them, and -1 (after a
// message) when the option's argument is missing.
int read_snippet_option(int argc, char** argv, int index, SnippetOptions* options);

// A prepared snippet's code and its init's, as the engine takes them.
SnippetCode snippet_code(const SnippetOptions& options, const SnippetEntry& entry);

// Whether the command line held any snippet option but --assembler: a snippet
// or an init.
bool snippet_options_given(const SnippetOptions& options);

// The bytes of a --bytes or --init-bytes argument: pairs of hexadecimal
// digits, blanks allowed between the pairs. False, with the problem in
// *problem, for anything else.
bool parse_hex_bytes(const std::string& text, std::vector<unsigned char>* bytes,
                     std::string* problem);

// Assembles (with `assembler`) or decodes every snippet and init and checks
// that each fits. Prints every refusal to standard error (an init that no
// snippet follows is one); true when there was none, and at once without
// snippet options.
bool prepare_snippets(SnippetOptions& options, const std::string& assembler);

// The most snippets one run takes.
constexpr int MAX_SNIPPETS = 128;
