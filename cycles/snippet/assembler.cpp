#include "cycles/snippet/assembler.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cycles/snippet/x86_prefixes.h"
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

// ---------------------------------------------------------------------------
// Files

bool write_file(const std::string& path, const std::string& text) {
    std::FILE* file = platform_open_file(path, "wb");
    if (!file) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

bool read_file(const std::string& path, std::vector<unsigned char>* contents) {
    std::FILE* file = platform_open_file(path, "rb");
    if (!file) return false;
    unsigned char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        contents->insert(contents->end(), chunk, chunk + got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}

// The private directory and the files in it, removed on every way out.
struct ScratchFiles {
    std::string directory;
    std::vector<std::string> files;
    ~ScratchFiles() {
        for (const std::string& file : files) platform_remove_file(file);
        if (!directory.empty()) platform_remove_directory(directory);
    }
    std::string add(const char* name) {
        files.push_back(platform_path_in(directory, name));
        return files.back();
    }
};

// ---------------------------------------------------------------------------
// The assembler's messages

// "FILE:LINE: Error: text" becomes "NAME, line N: Error: text", with N the
// snippet's own line; "FILE: Assembler messages:" is dropped, and any other
// mention of the file becomes the snippet's name.
std::string map_messages(const std::string& output, const std::string& file,
                         const std::string& name, const std::vector<SnippetStatement>& statements) {
    std::string mapped;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line == file + ": Assembler messages:") continue;
        if (line.compare(0, file.size() + 1, file + ":") == 0) {
            std::string rest = line.substr(file.size() + 1);
            char* after_number = nullptr;
            const long number = std::strtol(rest.c_str(), &after_number, 10);
            if (after_number != rest.c_str() && *after_number == ':') {
                const long statement = number - HEADER_LINES - 1;
                rest = after_number + 1;
                if (statement >= 0 && statement < static_cast<long>(statements.size()))
                    line =
                        name + ", line " + std::to_string(statements[statement].line) + ":" + rest;
                else
                    line = name + ":" + rest;
            } else {
                line = name + ":" + rest;
            }
        }
        mapped += line + "\n";
    }
    return mapped;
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
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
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
        result.message = name + ": no directory for the assembler's files: " + reason + "\n";
        return result;
    }
    const std::string source_file = scratch.add("snippet.s");
    const std::string object_file = scratch.add("snippet.o");
    const std::string listing_file = scratch.add("snippet.lst");
    if (!write_file(source_file, assembler_source(statements))) {
        result.message = name + ": cannot write " + source_file + "\n";
        return result;
    }

    // -almn: the assembly listing with macro expansions and without page
    // headers, for the instruction count.
    const ProgramRun run =
        platform_run_program({assembler, width == CodeWidth::bits64 ? "--64" : "--32",
                              "-almn=" + listing_file, "-o", object_file, source_file});
    if (run.outcome == ProgramOutcome::not_found) {
        result.outcome = AssembledSnippet::no_assembler;
        result.message = "no assembler: '" + assembler + "' was not found (" + run.reason +
                         "). Install GNU as (binutils), name one with --assembler PATH, "
                         "or give the machine code with --bytes HEX\n";
        return result;
    }
    if (run.outcome == ProgramOutcome::failed) {
        result.message =
            name + ": the assembler '" + assembler + "' did not run: " + run.reason + "\n";
        return result;
    }
    const std::string messages = map_messages(run.output, source_file, name, statements);
    if (run.exit_status != 0) {
        result.message = messages.empty()
                             ? name + ": the assembler '" + assembler + "' failed (exit status " +
                                   std::to_string(run.exit_status) + ") and said nothing\n"
                             : messages;
        return result;
    }
    result.warnings = messages;

    std::vector<unsigned char> object;
    if (!read_file(object_file, &object)) {
        result.message = name + ": the assembler '" + assembler + "' wrote no object\n";
        return result;
    }
    ObjectCode code = read_object_code(object, END_SYMBOL, width);
    if (!code.ok) {
        result.message = name + ": " + code.problem + "\n";
        return result;
    }
    if (code.bytes.empty()) {
        result.message = name + ": the snippet is empty: it assembles to no bytes\n";
        return result;
    }
    std::vector<unsigned char> listing;
    read_file(listing_file, &listing);
    result.instruction_count = count_listed_instructions(
        std::string(listing.begin(), listing.end()), code.bytes.size(), width);
    result.bytes = std::move(code.bytes);
    result.outcome = AssembledSnippet::assembled;
    return result;
}
