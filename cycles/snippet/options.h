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
    int init;          // index into snippet_inits, or -1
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

// Every line of a message in the program's own voice, on standard error.
void print_program_lines(const std::string& lines);

extern std::vector<SnippetEntry> snippet_entries;
extern std::vector<SnippetInit> snippet_inits;

// Reads the snippet-mode option at argv[index]: --code, --bytes, --init,
// --init-bytes and --assembler, each with its argument. Returns how many
// arguments it took (2), 0 when argv[index] is none of them, and -1 (after a
// message) when the option's argument is missing.
int read_snippet_option(int argc, char** argv, int index);

// A prepared snippet's code and its init's, as the engine takes them.
SnippetCode snippet_code(const SnippetEntry& entry);

// The assembler --assembler names, or "as".
const std::string& snippet_assembler();

// Whether the command line named any snippet.
bool snippet_mode();

// Whether it held any snippet option but --assembler: a snippet or an init.
bool snippet_options_given();

// The bytes of a --bytes or --init-bytes argument: pairs of hexadecimal
// digits, blanks allowed between the pairs. False, with the problem in
// *problem, for anything else.
bool parse_hex_bytes(const std::string& text, std::vector<unsigned char>* bytes,
                     std::string* problem);

// Assembles or decodes every snippet and init and checks that each fits.
// Prints every refusal to standard error (an init that no snippet follows is
// one); true when there was none, and at once without snippet options.
bool prepare_snippets();

// The most snippets one run takes.
constexpr int MAX_SNIPPETS = 128;
