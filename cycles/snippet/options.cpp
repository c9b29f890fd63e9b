// The snippet options and the checks before anything is measured.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cycles/snippet/assembler.h"
#include "cycles/snippet/options.h"

// A final line break adds no empty line: "a\nb\n" prints two lines, as start then equals the size
// and the loop ends. A blank line in the middle is still printed with its prefix, and an empty
// message prints nothing.
void print_program_lines(const std::string& lines) {
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        std::fprintf(stderr, "insnbench-cycles: %s\n", lines.substr(start, end - start).c_str());
        start = end + 1;
    }
}

namespace {

const char* option_name(SnippetSource source, bool init) {
    if (init) return source == SnippetSource::code ? "--init" : "--init-bytes";
    return source == SnippetSource::code ? "--code" : "--bytes";
}

std::string entry_name(SnippetSource source, bool init, int ordinal) {
    return std::string(option_name(source, init)) + " " + std::to_string(ordinal);
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Valid only for a character that is_hex_digit accepts. Digits sort below letters in ASCII, and
// setting bit 0x20 folds upper case to lower: 'B' becomes 'b', giving 1 + 10 = 11.
unsigned hex_value(char c) {
    if (c <= '9') return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// The code or bytes of one snippet or init; false after printing why not.
bool prepare_code(SnippetSource source, bool init, int ordinal, const std::string& text,
                  const std::string& assembler, std::vector<unsigned char>* bytes,
                  int* instruction_count, bool* assembler_missing) {
    const std::string name = entry_name(source, init, ordinal);
    if (source == SnippetSource::bytes) {
        std::string problem;
        if (!parse_hex_bytes(text, bytes, &problem)) {
            std::fprintf(stderr, "insnbench-cycles: %s: %s\n", name.c_str(), problem.c_str());
            return false;
        }
        if (bytes->empty()) {
            std::fprintf(stderr, "insnbench-cycles: %s: the snippet is empty: no bytes given\n",
                         name.c_str());
            return false;
        }
        *instruction_count = -1;
        return true;
    }
    // Without an assembler every --code is refused for the same reason: say
    // it once.
    if (*assembler_missing) return false;
    AssembledSnippet assembled = assemble_snippet(text, assembler, name, PROGRAM_CODE_WIDTH);
    if (assembled.outcome != AssembledSnippet::assembled) {
        if (assembled.outcome == AssembledSnippet::no_assembler) *assembler_missing = true;
        print_program_lines(assembled.message);
        return false;
    }
    print_program_lines(assembled.warnings);
    *bytes = std::move(assembled.bytes);
    *instruction_count = assembled.instruction_count;
    return true;
}

}  // namespace

int read_snippet_option(int argc, char** argv, int index, SnippetOptions* options) {
    const char* option = argv[index];
    const bool code = std::strcmp(option, "--code") == 0;
    const bool bytes = std::strcmp(option, "--bytes") == 0;
    const bool init = std::strcmp(option, "--init") == 0;
    const bool init_bytes = std::strcmp(option, "--init-bytes") == 0;
    if (!code && !bytes && !init && !init_bytes) return 0;
    if (index + 1 >= argc) {
        std::fprintf(stderr, "insnbench-cycles: %s needs an argument\n", option);
        return -1;
    }
    const std::string argument = argv[index + 1];
    if (init || init_bytes) {
        // An empty init ends the one before: the snippets after it have none.
        const bool blank = std::all_of(argument.begin(), argument.end(), is_blank);
        const SnippetSource source = init ? SnippetSource::code : SnippetSource::bytes;
        const int ordinal = init ? ++options->init_count : ++options->init_bytes_count;
        if (blank) {
            options->current_init = -1;
        } else {
            options->inits.push_back({source, argument, ordinal, false, {}});
            options->current_init = static_cast<int>(options->inits.size()) - 1;
        }
    } else {
        const SnippetSource source = code ? SnippetSource::code : SnippetSource::bytes;
        const int ordinal = code ? ++options->code_count : ++options->bytes_count;
        options->entries.push_back(
            {source, argument, ordinal, options->current_init, {}, -1, SnippetResult{}});
        if (options->current_init >= 0) options->inits[options->current_init].used = true;
    }
    return 2;
}

SnippetCode snippet_code(const SnippetOptions& options, const SnippetEntry& entry) {
    const SnippetInit* init = entry.init >= 0 ? &options.inits[entry.init] : nullptr;
    return SnippetCode{entry.bytes.data(), static_cast<std::uint32_t>(entry.bytes.size()),
                       init ? init->bytes.data() : nullptr,
                       init ? static_cast<std::uint32_t>(init->bytes.size()) : 0u};
}

bool snippet_options_given(const SnippetOptions& options) {
    return !options.entries.empty() || !options.inits.empty() ||
           options.init_count + options.init_bytes_count > 0;
}

// Positions in messages count from 1. On failure *bytes keeps the pairs decoded before the error,
// so the caller must go by the return value.
bool parse_hex_bytes(const std::string& text, std::vector<unsigned char>* bytes,
                     std::string* problem) {
    bytes->clear();
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (is_blank(c)) {
            ++i;
            continue;
        }
        const std::string position = std::to_string(i + 1);
        if (!is_hex_digit(c)) {
            *problem = "'" + text + "' is not hexadecimal bytes: '" + std::string(1, c) +
                       "' at character " + position + " is not a hexadecimal digit";
            return false;
        }
        // The two digits of a byte must touch: "9 0" is refused. At the end of the text a blank
        // stands in for the missing character, which leads to the message about a missing second
        // digit.
        if (i + 1 >= text.size() || !is_hex_digit(text[i + 1])) {
            const char next = i + 1 < text.size() ? text[i + 1] : ' ';
            if (next == 'x' || next == 'X')
                *problem =
                    "'" + text + "' is not hexadecimal bytes: write pairs of digits without 0x";
            else if (!is_blank(next))
                *problem = "'" + text + "' is not hexadecimal bytes: '" + std::string(1, next) +
                           "' at character " + std::to_string(i + 2) +
                           " is not a hexadecimal digit";
            else
                *problem = "'" + text + "' is not hexadecimal bytes: the digit at character " +
                           position + " has no second digit to make a byte (two digits a byte)";
            return false;
        }
        // The first digit is the high half: "4F" gives 4 * 16 + 15 = 79.
        bytes->push_back(static_cast<unsigned char>(hex_value(c) << 4 | hex_value(text[i + 1])));
        i += 2;
    }
    return true;
}

bool prepare_snippets(SnippetOptions& options, const std::string& assembler) {
    if (!snippet_options_given(options)) return true;
    bool accepted = true;
    bool assembler_missing = false;
    if (options.entries.size() > static_cast<std::size_t>(MAX_SNIPPETS)) {
        std::fprintf(stderr, "insnbench-cycles: %u snippets: one run takes %d at most\n",
                     static_cast<unsigned>(options.entries.size()), MAX_SNIPPETS);
        return false;
    }
    for (SnippetInit& init : options.inits) {
        if (!init.used) {
            std::fprintf(
                stderr,
                "insnbench-cycles: %s: no --code or --bytes follows it, so it applies to nothing\n",
                entry_name(init.source, true, init.ordinal).c_str());
            accepted = false;
            continue;
        }
        int unused_count;
        if (!prepare_code(init.source, true, init.ordinal, init.text, assembler, &init.bytes,
                          &unused_count, &assembler_missing))
            accepted = false;
    }
    for (SnippetEntry& entry : options.entries) {
        if (!prepare_code(entry.source, false, entry.ordinal, entry.text, assembler, &entry.bytes,
                          &entry.instruction_count, &assembler_missing)) {
            accepted = false;
            continue;
        }
        const SnippetInit* init = entry.init >= 0 ? &options.inits[entry.init] : nullptr;
        if (init && init->bytes.empty()) continue;  // refused above
        if (!snippet_fits(snippet_code(options, entry))) {
            const std::string with_init =
                init ? " and an init of " + std::to_string(init->bytes.size()) : "";
            std::fprintf(
                stderr,
                "insnbench-cycles: %s: too big: %u bytes%s do not fit in the code buffer with "
                "enough copies and the loop around them\n",
                entry_name(entry.source, false, entry.ordinal).c_str(),
                static_cast<unsigned>(entry.bytes.size()), with_init.c_str());
            accepted = false;
        }
    }
    return accepted;
}
