#include "cycles/snippet/assembler.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cycles/snippet/x86_prefixes.h"
#include "cycles/whole_file.h"
#include "platform/platform.h"

namespace {

// ---------------------------------------------------------------------------
// The assembler's input

bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\f\v") == std::string::npos;
}

// Before the statements: Intel syntax without register prefixes, in .text.
// The statements follow, one a line, so that a line of the file and a listing
// entry each stand for exactly one statement.
const char* const source_header[] = {".intel_syntax noprefix", ".text"};
constexpr int HEADER_LINES = sizeof source_header / sizeof source_header[0];

// Marks where the snippet's code ends: a COFF object pads .text to its
// alignment, so the section's size is not the snippet's.
const char END_SYMBOL[] = "insnbench_snippet_end";

std::string assembler_source(const std::vector<SnippetStatement>& statements) {
    std::string source;
    for (const char* line : source_header) source += std::string(line) + "\n";
    for (const SnippetStatement& statement : statements) source += statement.text + "\n";
    source += std::string(".text\n") + END_SYMBOL + ":\n";
    return source;
}

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The snippet's line of a line of the assembler's file, or 0 for one of the
// lines around the snippet.
int snippet_line(long file_line, const std::vector<SnippetStatement>& statements) {
    const long statement = file_line - HEADER_LINES - 1;
    if (statement < 0 || statement >= static_cast<long>(statements.size())) return 0;
    return statements[statement].line;
}

// ---------------------------------------------------------------------------
// Files

bool write_file(const std::string& path, const std::string& text) {
    std::FILE* file = platform_open_file(path, "wb");
    if (!file) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

// The private directory and the files in it, removed on every way out: a
// signal that would end the process meanwhile is held until they are gone.
struct ScratchFiles {
    std::string directory;
    std::vector<std::string> files;
    ScratchFiles() { platform_hold_interrupts(); }
    ~ScratchFiles() {
        for (const std::string& file : files) platform_remove_file(file);
        if (!directory.empty()) platform_remove_directory(directory);
        platform_release_interrupts();
    }
    ScratchFiles(const ScratchFiles&) = delete;
    ScratchFiles& operator=(const ScratchFiles&) = delete;
    std::string add(const char* name) {
        files.push_back(platform_path_in(directory, name));
        return files.back();
    }
};

// ---------------------------------------------------------------------------
// The assembler's messages

// "FILE:LINE: Error: text" becomes "NAME, line N: Error: text", with N the
// snippet's own line; "FILE: Assembler messages:" is dropped, any other
// mention of the file becomes the snippet's name, and a line that names
// neither (the assembler's own "as: out of memory ...") gets the name in front.
std::string map_messages(const std::string& output, const std::string& file,
                         const std::string& name, const std::vector<SnippetStatement>& statements) {
    std::string mapped;
    for (std::string line : lines_of(output)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line == file + ": Assembler messages:") continue;
        if (line.compare(0, file.size() + 1, file + ":") == 0) {
            std::string rest = line.substr(file.size() + 1);
            char* after_number = nullptr;
            const long number = std::strtol(rest.c_str(), &after_number, 10);
            if (after_number != rest.c_str() && *after_number == ':') {
                const int at = snippet_line(number, statements);
                rest = after_number + 1;
                if (at > 0)
                    line = name + ", line " + std::to_string(at) + ":" + rest;
                else
                    line = name + ":" + rest;
            } else {
                line = name + ":" + rest;
            }
        } else {
            line = name + ": " + line;
        }
        mapped += line + "\n";
    }
    return mapped;
}

// ---------------------------------------------------------------------------
// Mode and section directives

// Why a directive may not be in a snippet: it runs the code in another mode
// than the program's, or puts it in another section or subsection, where it
// would be measured as other code or left out. Null for any other.
const char* forbidden_effect(const std::string& directive, bool has_operand, CodeWidth width) {
    static const char* const modes[] = {".code16", ".code16gcc", ".code32", ".code64"};
    static const char* const sections[] = {
        ".section", ".pushsection", ".popsection", ".previous", ".subsection",
        ".data",    ".bss",         ".sect",       ".struct",   ".offset"};
    // The program's own mode is the one the snippet is in already.
    const char* const own_mode = width == CodeWidth::bits64 ? ".code64" : ".code32";
    for (const char* mode : modes)
        if (directive == mode && directive != own_mode)
            return width == CodeWidth::bits64
                       ? "changes the mode of the code: this 64-bit insnbench-cycles runs 64-bit "
                         "code only"
                       : "changes the mode of the code: this 32-bit insnbench-cycles runs 32-bit "
                         "code only";
    static const char SECTION[] =
        "changes the section: only the code in .text, in the order written, is run";
    for (const char* section : sections)
        if (directive == section) return SECTION;
    // .text alone is where the snippet is; .text N is another subsection.
    if (directive == ".text" && has_operand) return SECTION;
    return nullptr;
}

// The first mode or section directive in one statement of a listing's
// source column, "" for none: labels before it are skipped, and GNU as reads
// directives in any case.
std::string forbidden_directive(const std::string& statement, CodeWidth width,
                                const char** effect) {
    std::size_t at = statement.find_first_not_of(" \t");
    // Labels: a name or a number, then a colon.
    for (;;) {
        if (at == std::string::npos) return std::string();
        std::size_t end = at;
        while (end < statement.size() &&
               (std::isalnum(static_cast<unsigned char>(statement[end])) || statement[end] == '_' ||
                statement[end] == '.' || statement[end] == '$'))
            ++end;
        if (end == at || end >= statement.size() || statement[end] != ':') break;
        at = statement.find_first_not_of(" \t", end + 1);
    }
    if (statement[at] != '.') return std::string();
    std::size_t end = at;
    while (end < statement.size() && statement[end] != ' ' && statement[end] != '\t' &&
           statement[end] != ',')
        ++end;
    std::string directive = statement.substr(at, end - at);
    for (char& c : directive) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool has_operand = statement.find_first_not_of(" \t", end) != std::string::npos;
    *effect = forbidden_effect(directive, has_operand, width);
    return *effect ? directive : std::string();
}

// A prefix: a legacy one, and in 64-bit code a REX prefix too, which 32-bit
// code reads as INC and DEC.
bool is_prefix(unsigned byte, CodeWidth width) {
    return is_legacy_prefix(byte) || (width == CodeWidth::bits64 && (byte & 0xF0) == 0x40);
}

}  // namespace

std::vector<SnippetStatement> split_statements(const std::string& source) {
    std::vector<SnippetStatement> statements;
    std::string current;
    int line = 1, start_line = 1;
    auto finish = [&]() {
        if (!is_blank(current)) statements.push_back({current, start_line});
        current.clear();
        start_line = line;
    };
    enum { code, line_comment, block_comment, string } state = code;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\n') {
            // A string cannot run on past its line; a block comment can, and
            // the statement around it goes on.
            if (state == block_comment) {
                current += ' ';
                ++line;
                continue;
            }
            state = code;
            ++line;
            finish();
            continue;
        }
        switch (state) {
            case line_comment: break;
            case block_comment:
                if (c == '*' && i + 1 < source.size() && source[i + 1] == '/') {
                    ++i;
                    state = code;
                }
                break;
            case string:
                current += c;
                if (c == '\\' && i + 1 < source.size() && source[i + 1] != '\n')
                    current += source[++i];
                else if (c == '"')
                    state = code;
                break;
            case code:
                if (c == ';') {
                    finish();
                } else if (c == '#') {
                    state = line_comment;
                } else if (c == '/' && i + 1 < source.size() && source[i + 1] == '*') {
                    ++i;
                    current += ' ';
                    state = block_comment;
                } else if (c == '"') {
                    current += c;
                    state = string;
                } else if (c == '\'') {
                    // A character constant: the character after the quote is
                    // the value, even a `;` or a `#` (an escape takes one
                    // more), and a closing quote may follow.
                    current += c;
                    if (i + 1 < source.size() && source[i + 1] != '\n') {
                        current += source[++i];
                        if (source[i] == '\\' && i + 1 < source.size() && source[i + 1] != '\n')
                            current += source[++i];
                        if (i + 1 < source.size() && source[i + 1] == '\'') current += source[++i];
                    }
                } else {
                    current += c;
                }
                break;
        }
    }
    finish();
    return statements;
}

int count_listed_instructions(const std::string& listing, unsigned long code_size,
                              CodeWidth width) {
    // An entry: "LINE ADDR BYTES<tab>source"; a continuation of its bytes:
    // "LINE      BYTES"; a line that emits nothing: "LINE<tab>source". A repeat
    // lists its first copy on the closing line as well as among its
    // expansions, at the same address: only an address past the last one
    // counted opens an instruction.
    int count = 0;
    bool counted_any = false;
    unsigned long last_address = 0;
    bool pending_prefix = false;  // the last entry was prefixes only
    for (const std::string& line : lines_of(listing)) {
        const std::string fields = line.substr(0, line.find('\t'));
        char number[16], address[16], bytes[64];
        if (std::sscanf(fields.c_str(), "%15s %15s %63s", number, address, bytes) != 3) continue;
        char* address_end = nullptr;
        const unsigned long at = std::strtoul(address, &address_end, 16);
        if (*address_end != '\0' || at >= code_size || (counted_any && at <= last_address))
            continue;
        counted_any = true;
        last_address = at;
        bool prefixes_only = true;
        for (const char* b = bytes; b[0] && b[1]; b += 2) {
            char pair[3] = {b[0], b[1], 0};
            if (!is_prefix(std::strtoul(pair, nullptr, 16), width)) prefixes_only = false;
        }
        // Bytes that run on into a continuation line are no prefix statement.
        if (std::strlen(bytes) >= 8) prefixes_only = false;
        if (!pending_prefix) ++count;
        pending_prefix = prefixes_only;
    }
    return count;
}

std::string find_forbidden_directive(const std::string& listing,
                                     const std::vector<SnippetStatement>& statements,
                                     const std::string& name, CodeWidth width) {
    // A listing line: "LINE ADDR BYTES<tab>source" or "LINE<tab>source", the
    // source of a macro or repeat expansion marked "> ", under the line of
    // the statement that expands it.
    for (const std::string& line : lines_of(listing)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        char* after_number = nullptr;
        const long file_line = std::strtol(line.c_str(), &after_number, 10);
        if (after_number == line.c_str()) continue;
        std::string source = line.substr(tab + 1);
        const std::size_t text = source.find_first_not_of("> \t");
        source = text == std::string::npos ? std::string() : source.substr(text);
        // Statements that a macro puts on one line are split as GNU as
        // splits them.
        for (const SnippetStatement& statement : split_statements(source)) {
            const char* effect = nullptr;
            const std::string directive = forbidden_directive(statement.text, width, &effect);
            if (directive.empty()) continue;
            const int at = snippet_line(file_line, statements);
            const std::string where =
                at > 0 ? name + ", line " + std::to_string(at) + ": " : name + ": ";
            return where + directive + " " + effect + "\n";
        }
    }
    return std::string();
}

AssembledSnippet assemble_snippet(const std::string& source, const std::string& assembler,
                                  const std::string& name, CodeWidth width) {
    AssembledSnippet result = {AssembledSnippet::refused, {}, 0, std::string(), std::string()};
    const std::vector<SnippetStatement> statements = split_statements(source);
    if (statements.empty()) {
        result.message = name + ": the snippet is empty: it holds no instruction\n";
        return result;
    }

    ScratchFiles scratch;
    std::string reason;
    scratch.directory = platform_create_private_directory(&reason);
    if (scratch.directory.empty()) {
        result.outcome = AssembledSnippet::unusable;
        result.message = name + ": no directory for the assembler's files: " + reason + "\n";
        return result;
    }
    const std::string source_file = scratch.add("snippet.s");
    const std::string object_file = scratch.add("snippet.o");
    const std::string listing_file = scratch.add("snippet.lst");
    if (!write_file(source_file, assembler_source(statements))) {
        result.outcome = AssembledSnippet::unusable;
        result.message = name + ": cannot write " + source_file + "\n";
        return result;
    }

    // -almn: the assembly listing with macro expansions and without page
    // headers, for the instruction count.
    const ProgramLimits limits = {ASSEMBLER_SECONDS, ASSEMBLER_MEMORY_MIB * 1024ull * 1024,
                                  ASSEMBLER_FILE_MIB * 1024ull * 1024,
                                  ASSEMBLER_OUTPUT_KIB * 1024u};
    const ProgramRun run =
        platform_run_program({assembler, width == CodeWidth::bits64 ? "--64" : "--32",
                              "-almn=" + listing_file, "-o", object_file, source_file},
                             &limits);
    if (run.outcome == ProgramOutcome::not_found) {
        result.outcome = AssembledSnippet::no_assembler;
        result.message = "no assembler: '" + assembler + "' was not found (" + run.reason +
                         "). Install GNU as (binutils)" + SNIPPET_ASSEMBLER_ADVICE + "\n";
        return result;
    }
    switch (run.outcome) {
        case ProgramOutcome::failed:
            result.outcome = AssembledSnippet::unusable;
            result.message =
                name + ": the assembler '" + assembler + "' did not run: " + run.reason + "\n";
            return result;
        case ProgramOutcome::timed_out:
            result.outcome = AssembledSnippet::unusable;
            result.message = name + ": the assembler '" + assembler + "' did not finish within " +
                             std::to_string(ASSEMBLER_SECONDS) +
                             " s: it was ended, with every process it started\n";
            return result;
        case ProgramOutcome::signalled:
            result.message = name + ": the assembler '" + assembler + "' " + run.reason +
                             ": it may take at most " + std::to_string(ASSEMBLER_SECONDS) + " s, " +
                             std::to_string(ASSEMBLER_MEMORY_MIB) + " MiB of memory and " +
                             std::to_string(ASSEMBLER_FILE_MIB) + " MiB a file\n";
            return result;
        case ProgramOutcome::interrupted:
            // The held signal takes its course once the files are gone.
            result.message = name + ": interrupted while the assembler ran\n";
            return result;
        default: break;
    }
    const std::string messages = map_messages(run.output, source_file, name, statements);
    if (run.exit_status != 0) {
        if (messages.empty()) result.outcome = AssembledSnippet::unusable;
        result.message = messages.empty()
                             ? name + ": the assembler '" + assembler + "' failed (exit status " +
                                   std::to_string(run.exit_status) + ") and said nothing\n"
                             : messages;
        return result;
    }
    result.warnings = messages;

    std::string listing_text;
    read_whole_file(listing_file, &listing_text);
    const std::string directive = find_forbidden_directive(listing_text, statements, name, width);
    if (!directive.empty()) {
        result.message = directive;
        return result;
    }

    std::string object_text;
    if (read_whole_file(object_file, &object_text) != WholeFile::read) {
        result.outcome = AssembledSnippet::unusable;
        result.message = name + ": the assembler '" + assembler + "' wrote no object\n";
        return result;
    }
    const std::vector<unsigned char> object(object_text.begin(), object_text.end());
    ObjectCode code = read_object_code(object, END_SYMBOL, width);
    if (!code.ok) {
        result.message = name + ": " + code.problem + "\n";
        return result;
    }
    if (code.bytes.empty()) {
        result.message = name + ": the snippet is empty: it assembles to no bytes\n";
        return result;
    }
    result.instruction_count = count_listed_instructions(listing_text, code.bytes.size(), width);
    result.bytes = std::move(code.bytes);
    result.outcome = AssembledSnippet::assembled;
    return result;
}
