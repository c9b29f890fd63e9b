#include "cycles/snippet_assembler.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cycles/x86_prefixes.h"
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

// ---------------------------------------------------------------------------
// Objects

std::uint32_t read16(const std::vector<unsigned char>& data, std::size_t at) {
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8;
}

std::uint32_t read32(const std::vector<unsigned char>& data, std::size_t at) {
    return read16(data, at) | read16(data, at + 2) << 16;
}

std::uint64_t read64(const std::vector<unsigned char>& data, std::size_t at) {
    return read32(data, at) | static_cast<std::uint64_t>(read32(data, at + 4)) << 32;
}

bool within(const std::vector<unsigned char>& data, std::uint64_t offset, std::uint64_t size) {
    return offset <= data.size() && size <= data.size() - offset;
}

// A name that ends at a NUL byte inside the data, or "" where none does.
std::string string_at(const std::vector<unsigned char>& data, std::uint64_t offset,
                      std::uint64_t limit) {
    if (limit > data.size()) limit = data.size();
    std::string text;
    for (std::uint64_t at = offset; at < limit; ++at) {
        if (data[at] == 0) return text;
        text += static_cast<char>(data[at]);
    }
    return std::string();
}

ObjectCode refusal(const std::string& problem) { return ObjectCode{false, {}, problem}; }

ObjectCode relocation_refusal(const std::string& symbol) {
    if (symbol.empty() || symbol == ".text")
        return refusal(
            "needs a relocation: it uses its own address (an absolute reference to a label), "
            "and the code runs wherever it is copied");
    return refusal(
        "needs a relocation against '" + symbol +
        "', a symbol outside the snippet: the code must not refer to anything but itself");
}

// Where the fields of an ELF object lie in its class: the 32-bit class's
// addresses, offsets and sizes take four bytes, the 64-bit class's eight, and
// the entries are laid out to match.
struct ElfLayout {
    std::size_t header_size;
    std::size_t section_table_at;  // e_shoff; e_shentsize, e_shnum, e_shstrndx at
    std::size_t section_sizes_at;  // this offset and two and four bytes on
    std::uint32_t section_entry_size;
    // In a section header (sh_name and sh_type open both): sh_flags,
    // sh_offset, sh_size, sh_link, sh_info.
    std::size_t flags_at, offset_at, size_at, link_at, info_at;
    // A symbol: its size, and where st_info, st_shndx and st_value lie.
    std::uint32_t symbol_size;
    std::size_t symbol_info_at, symbol_section_at, symbol_value_at;
    // A relocation's r_info, whose high part is the symbol's index.
    std::size_t relocation_info_at;
    unsigned relocation_symbol_shift;
    bool wide;  // addresses of eight bytes
};

constexpr ElfLayout ELF32_LAYOUT = {52, 32, 46, 40, 8, 16, 20, 24, 28, 16, 12, 14, 4, 4, 8, false};
constexpr ElfLayout ELF64_LAYOUT = {64, 40, 58, 64, 8, 24, 32, 40, 44, 24, 4, 6, 8, 8, 32, true};

ObjectCode read_elf(const std::vector<unsigned char>& data, const ElfLayout& layout,
                    const char* end_symbol) {
    // An address, offset or size of the object's class.
    auto address = [&](std::size_t at) -> std::uint64_t {
        return layout.wide ? read64(data, at) : read32(data, at);
    };
    if (data.size() < layout.header_size)
        return refusal("the assembler wrote an unreadable object");
    const std::uint64_t section_table = address(layout.section_table_at);
    const std::uint32_t entry_size = read16(data, layout.section_sizes_at);
    const std::uint32_t count = read16(data, layout.section_sizes_at + 2);
    const std::uint32_t names_index = read16(data, layout.section_sizes_at + 4);
    if (entry_size < layout.section_entry_size ||
        !within(data, section_table, static_cast<std::uint64_t>(entry_size) * count) ||
        names_index >= count)
        return refusal("the assembler wrote an unreadable object");
    // One section header's fields.
    struct Section {
        std::uint32_t name, type;
        std::uint64_t flags, offset, size;
        std::uint32_t link, info;
    };
    auto section = [&](std::uint32_t index) {
        const std::size_t at = section_table + static_cast<std::size_t>(index) * entry_size;
        return Section{read32(data, at),
                       read32(data, at + 4),
                       address(at + layout.flags_at),
                       address(at + layout.offset_at),
                       address(at + layout.size_at),
                       read32(data, at + layout.link_at),
                       read32(data, at + layout.info_at)};
    };
    const Section names = section(names_index);
    auto section_name = [&](std::uint32_t index) {
        return string_at(data, names.offset + section(index).name, names.offset + names.size);
    };

    std::uint32_t text = 0;
    for (std::uint32_t i = 1; i < count; ++i)
        if (section_name(i) == ".text") text = i;
    if (text == 0) return refusal("the assembler wrote an object without .text");

    const std::uint32_t SHT_SYMTAB = 2, SHT_RELA = 4, SHT_NOBITS = 8, SHT_REL = 9, SHF_ALLOC = 2;
    std::uint32_t symbols = 0;
    for (std::uint32_t i = 1; i < count; ++i) {
        const Section header = section(i);
        if (header.type == SHT_SYMTAB) symbols = i;
        if (i != text && (header.flags & SHF_ALLOC) && header.size > 0 && header.type != SHT_REL &&
            header.type != SHT_RELA)
            return refusal("puts data in " + section_name(i) +
                           ", outside .text: only .text is run");
    }
    const Section symbol_table = symbols ? section(symbols) : Section{};
    // Where the symbol of an index lies, or data.size() where it lies outside.
    auto symbol_at = [&](std::uint64_t index) -> std::size_t {
        const std::uint64_t offset = index * layout.symbol_size;
        if (symbols == 0 || offset + layout.symbol_size > symbol_table.size ||
            !within(data, symbol_table.offset + offset, layout.symbol_size))
            return data.size();
        return symbol_table.offset + offset;
    };

    // A symbol's name, or its section's name for a section symbol.
    auto symbol_name = [&](std::uint64_t index) -> std::string {
        const std::size_t entry = symbol_at(index);
        if (entry == data.size() || symbol_table.link >= count) return std::string();
        if ((data[entry + layout.symbol_info_at] & 0xF) == 3) {  // STT_SECTION
            const std::uint32_t in = read16(data, entry + layout.symbol_section_at);
            return in < count ? section_name(in) : std::string();
        }
        const Section strings = section(symbol_table.link);
        return string_at(data, strings.offset + read32(data, entry), strings.offset + strings.size);
    };

    for (std::uint32_t i = 1; i < count; ++i) {
        const Section header = section(i);
        if ((header.type != SHT_REL && header.type != SHT_RELA) || header.info != text ||
            header.size == 0)
            continue;
        const std::size_t info_size = layout.wide ? 8 : 4;
        if (!within(data, header.offset, layout.relocation_info_at + info_size))
            return relocation_refusal(std::string());
        return relocation_refusal(symbol_name(address(header.offset + layout.relocation_info_at) >>
                                              layout.relocation_symbol_shift));
    }

    const Section code = section(text);
    std::uint64_t size = code.size;
    if (code.type == SHT_NOBITS || !within(data, code.offset, size))
        return refusal("the assembler wrote an unreadable .text");
    for (std::uint64_t index = 1;; ++index) {
        const std::size_t entry = symbol_at(index);
        if (entry == data.size()) break;
        const std::uint64_t value = address(entry + layout.symbol_value_at);
        if (read16(data, entry + layout.symbol_section_at) == text && value <= size &&
            symbol_name(index) == end_symbol)
            size = value;
    }
    return ObjectCode{
        true,
        std::vector<unsigned char>(data.begin() + code.offset, data.begin() + code.offset + size),
        ""};
}

ObjectCode read_coff(const std::vector<unsigned char>& data, const char* end_symbol) {
    const std::uint32_t count = read16(data, 2);
    const std::uint32_t symbol_table = read32(data, 8);
    const std::uint32_t symbol_count = read32(data, 12);
    const std::uint32_t sections = 20 + read16(data, 16);
    if (!within(data, sections, static_cast<std::uint64_t>(count) * 40))
        return refusal("the assembler wrote an unreadable object");
    const bool has_symbols =
        within(data, symbol_table, static_cast<std::uint64_t>(symbol_count) * 18);
    const std::uint64_t strings = static_cast<std::uint64_t>(symbol_table) + symbol_count * 18ull;

    // An 8-byte name in place, or "/offset" into the string table.
    auto long_name = [&](std::uint64_t offset) {
        return has_symbols ? string_at(data, strings + offset, data.size()) : std::string();
    };
    auto section_name = [&](std::uint32_t index) {
        const std::size_t header = sections + index * 40;
        std::string name(reinterpret_cast<const char*>(&data[header]), 8);
        name = name.substr(0, name.find('\0'));
        if (!name.empty() && name[0] == '/')
            return long_name(std::strtoul(name.c_str() + 1, nullptr, 10));
        return name;
    };
    auto symbol_name = [&](std::uint32_t index) -> std::string {
        if (!has_symbols || index >= symbol_count) return std::string();
        const std::size_t entry = symbol_table + index * 18;
        if (read32(data, entry) == 0) return long_name(read32(data, entry + 4));
        std::string name(reinterpret_cast<const char*>(&data[entry]), 8);
        return name.substr(0, name.find('\0'));
    };

    int text = -1;
    // Sections the linker would drop carry nothing that runs; any other with
    // a size, .bss included, holds bytes the snippet would lose.
    const std::uint32_t REMOVED = 0x800, DISCARDABLE = 0x02000000;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t header = sections + i * 40;
        const std::string name = section_name(i);
        if (name == ".text") {
            text = static_cast<int>(i);
            continue;
        }
        const std::uint32_t characteristics = read32(data, header + 36);
        if (read32(data, header + 16) > 0 && !(characteristics & (REMOVED | DISCARDABLE)))
            return refusal("puts data in " + name + ", outside .text: only .text is run");
    }
    if (text < 0) return refusal("the assembler wrote an object without .text");

    const std::size_t header = sections + text * 40;
    if (read16(data, header + 32) > 0) {
        const std::uint32_t relocations = read32(data, header + 24);
        if (!within(data, relocations, 10)) return relocation_refusal(std::string());
        return relocation_refusal(symbol_name(read32(data, relocations + 4)));
    }
    std::uint32_t size = read32(data, header + 16);
    const std::uint32_t offset = read32(data, header + 20);
    if (size > 0 && !within(data, offset, size))
        return refusal("the assembler wrote an unreadable .text");
    if (has_symbols) {
        for (std::uint32_t index = 0; index < symbol_count;
             index += 1 + data[symbol_table + index * 18 + 17]) {
            const std::size_t entry = symbol_table + index * 18;
            if (static_cast<int>(read16(data, entry + 12)) == text + 1 &&
                read32(data, entry + 8) <= size && symbol_name(index) == end_symbol)
                size = read32(data, entry + 8);
        }
    }
    if (size == 0) return ObjectCode{true, {}, ""};
    return ObjectCode{
        true, std::vector<unsigned char>(data.begin() + offset, data.begin() + offset + size), ""};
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

ObjectCode read_object_code(const std::vector<unsigned char>& object, const char* end_symbol,
                            CodeWidth width) {
    // What the object is: one of the four formats, with the width of its code.
    struct Format {
        const char* name;
        CodeWidth width;
    };
    const Format ELF32 = {"an ELF32 i386", CodeWidth::bits32};
    const Format ELF64 = {"an ELF64 x86-64", CodeWidth::bits64};
    const Format COFF32 = {"a pe-i386 COFF", CodeWidth::bits32};
    const Format COFF64 = {"a pe-x86-64 COFF", CodeWidth::bits64};
    const Format* format = nullptr;
    // ELF: EI_CLASS (1 or 2) and EI_DATA little-endian (1), then e_machine
    // (EM_386 3, EM_X86_64 62); COFF: the machine (0x14C, 0x8664) opens it.
    if (object.size() >= 20 && object[0] == 0x7F && object[1] == 'E' && object[2] == 'L' &&
        object[3] == 'F') {
        if (object[4] == 1 && object[5] == 1 && read16(object, 18) == 3) format = &ELF32;
        if (object[4] == 2 && object[5] == 1 && read16(object, 18) == 62) format = &ELF64;
    } else if (object.size() >= 20 && read16(object, 0) == 0x14C) {
        format = &COFF32;
    } else if (object.size() >= 20 && read16(object, 0) == 0x8664) {
        format = &COFF64;
    }
    const bool wide = width == CodeWidth::bits64;
    if (!format)
        return refusal(std::string("the assembler wrote an object that is neither ") +
                       (wide ? "ELF64 x86-64 nor pe-x86-64 COFF" : "ELF32 i386 nor pe-i386 COFF"));
    if (format->width != width)
        return refusal(std::string("the assembler wrote ") + format->name + " object, " +
                       (wide ? "32-bit code: this 64-bit insnbench-cycles runs 64-bit code only "
                               "(ELF64 x86-64 or pe-x86-64 COFF)"
                             : "64-bit code: this 32-bit insnbench-cycles runs 32-bit code only "
                               "(ELF32 i386 or pe-i386 COFF)"));
    if (format == &ELF32) return read_elf(object, ELF32_LAYOUT, end_symbol);
    if (format == &ELF64) return read_elf(object, ELF64_LAYOUT, end_symbol);
    // pe-x86-64 differs from pe-i386 in its machine and relocation types
    // alone: any relocation refuses the snippet either way.
    return read_coff(object, end_symbol);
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
