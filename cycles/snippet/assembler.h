// Turning a snippet written in assembler into its machine code: GNU as, run as
// a child program on a file of its own, assembles it with Intel syntax in the
// program's own width (32-bit code in the i386 build, 64-bit code in the
// x86-64 build), and the bytes of the object's .text are the snippet. What the
// assembler says about the file is told in the snippet's own terms (its name
// on the command line and its own line numbers).
#pragma once

#include <string>
#include <vector>

#include "cycles/snippet/object_reader.h"

// The assembler a run takes without --assembler: GNU as on PATH.
constexpr char DEFAULT_ASSEMBLER[] = "as";

// One statement of a snippet: its text without comments, and the line of the
// snippet it begins on (the first line is 1).
struct SnippetStatement {
    std::string text;
    int line;
};

// Splits a snippet into statements where GNU as does: at newlines and at `;`,
// but not inside a string, a character constant or a comment (`#` to the end
// of the line, `/* ... */`). The comments are dropped; blank statements too.
std::vector<SnippetStatement> split_statements(const std::string& source);

// The instructions in an assembly listing (as -almn): every entry that emits
// bytes, macro and repeat expansions one by one. A legacy prefix written as a
// statement of its own (`rep; movsb`, and in 64-bit code `rex.w; add eax,
// eax`) belongs to the instruction after it. Entries at `code_size` and beyond
// are the padding of the section, not code.
int count_listed_instructions(const std::string& listing, unsigned long code_size, CodeWidth width);

// The first directive in an assembly listing (as -almn, macro and repeat
// expansions included) that would have the snippet measured as something
// else: one that changes the mode of the code (.code16, and .code64 or
// .code32 where the program runs the other) or its section or subsection
// (.section, .pushsection, .popsection, .previous, .subsection, .text N,
// .data, .bss and their kin). Its message, naming the snippet and its line,
// or "" when there is none.
std::string find_forbidden_directive(const std::string& listing,
                                     const std::vector<SnippetStatement>& statements,
                                     const std::string& name, CodeWidth width);

// What the assembler may take: a snippet that fits in the code buffer takes a
// second or two and a few hundred MiB; these only stop one that would not.
constexpr unsigned ASSEMBLER_SECONDS = 10;
constexpr unsigned ASSEMBLER_MEMORY_MIB = 1024;
constexpr unsigned ASSEMBLER_FILE_MIB = 256;
constexpr unsigned ASSEMBLER_OUTPUT_KIB = 64;

// How a missing assembler's message ends ("Install GNU as (binutils)" and
// then): snippet mode's, and form mode's, which takes no machine code.
constexpr char SNIPPET_ASSEMBLER_ADVICE[] =
    ", name one with --assembler PATH, or give the machine code with --bytes HEX";
constexpr char FORM_ASSEMBLER_ADVICE[] = " or name one with --assembler PATH";

// The outcome of assembling one snippet: `unusable` where no code could have
// assembled (no directory or file for the assembler's files, an assembler
// that does not run, does not finish in its time, fails without a word or
// writes no object), which a run says once rather than for every snippet.
struct AssembledSnippet {
    enum Outcome { assembled, refused, no_assembler, unusable } outcome;
    std::vector<unsigned char> bytes;
    int instruction_count;
    std::string message;   // refused and no_assembler: what to tell the user,
                           // one or more lines, each ending in a newline
    std::string warnings;  // assembled: the assembler's warnings, mapped like
                           // its errors; empty when it had none
};

// Assembles `source` with `assembler` (a name looked up on PATH, or a path)
// as code of `width` (--32 or --64). `name` is how messages call the snippet
// ("--code 2").
AssembledSnippet assemble_snippet(const std::string& source, const std::string& assembler,
                                  const std::string& name, CodeWidth width);
