// Reading the code out of the object file the assembler wrote: ELF for GNU as
// on Linux, COFF for a MinGW as, each in both widths.
#include "cycles/snippet/object_reader.h"

#include <cstdint>
#include <cstdlib>

namespace {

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

// An ELF object of either class, read field by field with every offset
// checked against the data.
class ElfObject {
public:
    ElfObject(const std::vector<unsigned char>& data, const ElfLayout& layout)
        : data_(data), layout_(layout) {}

    // One section header's fields.
    struct Section {
        std::uint32_t name, type;
        std::uint64_t flags, offset, size;
        std::uint32_t link, info;
    };

    // The header and the section table: false where either lies outside the
    // data.
    bool read_section_table() {
        if (data_.size() < layout_.header_size) return false;
        table_ = address(layout_.section_table_at);
        entry_size_ = read16(data_, layout_.section_sizes_at);
        count_ = read16(data_, layout_.section_sizes_at + 2);
        const std::uint32_t names_index = read16(data_, layout_.section_sizes_at + 4);
        if (entry_size_ < layout_.section_entry_size ||
            !within(data_, table_, static_cast<std::uint64_t>(entry_size_) * count_) ||
            names_index >= count_)
            return false;
        names_ = section(names_index);
        return true;
    }

    std::uint32_t section_count() const { return count_; }

    Section section(std::uint32_t index) const {
        const std::size_t at = table_ + static_cast<std::size_t>(index) * entry_size_;
        return Section{read32(data_, at),
                       read32(data_, at + 4),
                       address(at + layout_.flags_at),
                       address(at + layout_.offset_at),
                       address(at + layout_.size_at),
                       read32(data_, at + layout_.link_at),
                       read32(data_, at + layout_.info_at)};
    }

    std::string section_name(std::uint32_t index) const {
        return string_at(data_, names_.offset + section(index).name, names_.offset + names_.size);
    }

    // The index of the section so named, or 0 where there is none.
    std::uint32_t find_section(const char* name) const {
        std::uint32_t found = 0;
        for (std::uint32_t i = 1; i < count_; ++i)
            if (section_name(i) == name) found = i;
        return found;
    }

    // Takes the symbol table (the last section of that type) for the symbol
    // look-ups below.
    void use_symbol_table(std::uint32_t type) {
        for (std::uint32_t i = 1; i < count_; ++i)
            if (section(i).type == type) symbols_ = i;
        if (symbols_) symbol_table_ = section(symbols_);
    }

    // Where the symbol of an index lies, or data.size() where it lies outside.
    std::size_t symbol_at(std::uint64_t index) const {
        const std::uint64_t offset = index * layout_.symbol_size;
        if (symbols_ == 0 || offset + layout_.symbol_size > symbol_table_.size ||
            !within(data_, symbol_table_.offset + offset, layout_.symbol_size))
            return data_.size();
        return symbol_table_.offset + offset;
    }

    // A symbol's name, or its section's name for a section symbol.
    std::string symbol_name(std::uint64_t index) const {
        const std::size_t entry = symbol_at(index);
        if (entry == data_.size() || symbol_table_.link >= count_) return std::string();
        if ((data_[entry + layout_.symbol_info_at] & 0xF) == STT_SECTION) {
            const std::uint32_t in = read16(data_, entry + layout_.symbol_section_at);
            return in < count_ ? section_name(in) : std::string();
        }
        const Section strings = section(symbol_table_.link);
        return string_at(data_, strings.offset + read32(data_, entry),
                         strings.offset + strings.size);
    }

    std::uint32_t symbol_section(std::size_t entry) const {
        return read16(data_, entry + layout_.symbol_section_at);
    }
    std::uint64_t symbol_value(std::size_t entry) const {
        return address(entry + layout_.symbol_value_at);
    }

    // The symbol index of the first relocation in a table of them, or false
    // where the entry lies outside the data.
    bool first_relocation_symbol(const Section& relocations, std::uint64_t* symbol) const {
        const std::size_t info_size = layout_.wide ? 8 : 4;
        if (!within(data_, relocations.offset, layout_.relocation_info_at + info_size))
            return false;
        *symbol = address(relocations.offset + layout_.relocation_info_at) >>
                  layout_.relocation_symbol_shift;
        return true;
    }

    const std::vector<unsigned char>& data() const { return data_; }

private:
    static constexpr unsigned STT_SECTION = 3;

    // An address, offset or size of the object's class.
    std::uint64_t address(std::size_t at) const {
        return layout_.wide ? read64(data_, at) : read32(data_, at);
    }

    const std::vector<unsigned char>& data_;
    const ElfLayout& layout_;
    std::uint64_t table_ = 0;
    std::uint32_t entry_size_ = 0, count_ = 0;
    Section names_ = {};
    std::uint32_t symbols_ = 0;
    Section symbol_table_ = {};
};

constexpr std::uint32_t SHT_SYMTAB = 2, SHT_RELA = 4, SHT_NOBITS = 8, SHT_REL = 9, SHF_ALLOC = 2;

bool is_relocation_table(const ElfObject::Section& header) {
    return header.type == SHT_REL || header.type == SHT_RELA;
}

// The first section other than .text that would be loaded with bytes: its
// index, or 0 where there is none.
std::uint32_t data_outside_text(const ElfObject& elf, std::uint32_t text) {
    for (std::uint32_t i = 1; i < elf.section_count(); ++i) {
        const ElfObject::Section header = elf.section(i);
        if (i != text && (header.flags & SHF_ALLOC) && header.size > 0 &&
            !is_relocation_table(header))
            return i;
    }
    return 0;
}

// The first table of relocations that apply to .text: its index, or 0.
std::uint32_t text_relocations(const ElfObject& elf, std::uint32_t text) {
    for (std::uint32_t i = 1; i < elf.section_count(); ++i) {
        const ElfObject::Section header = elf.section(i);
        if (is_relocation_table(header) && header.info == text && header.size > 0) return i;
    }
    return 0;
}

// The size of .text up to the end symbol, where the symbol is there.
std::uint64_t code_size(const ElfObject& elf, std::uint32_t text, std::uint64_t size,
                        const char* end_symbol) {
    for (std::uint64_t index = 1;; ++index) {
        const std::size_t entry = elf.symbol_at(index);
        if (entry == elf.data().size()) return size;
        const std::uint64_t value = elf.symbol_value(entry);
        if (elf.symbol_section(entry) == text && value <= size &&
            elf.symbol_name(index) == end_symbol)
            size = value;
    }
}

ObjectCode read_elf(const std::vector<unsigned char>& data, const ElfLayout& layout,
                    const char* end_symbol) {
    ElfObject elf(data, layout);
    if (!elf.read_section_table()) return refusal("the assembler wrote an unreadable object");
    const std::uint32_t text = elf.find_section(".text");
    if (text == 0) return refusal("the assembler wrote an object without .text");
    if (const std::uint32_t other = data_outside_text(elf, text))
        return refusal("puts data in " + elf.section_name(other) +
                       ", outside .text: only .text is run");

    elf.use_symbol_table(SHT_SYMTAB);
    if (const std::uint32_t relocations = text_relocations(elf, text)) {
        std::uint64_t symbol;
        if (!elf.first_relocation_symbol(elf.section(relocations), &symbol))
            return relocation_refusal(std::string());
        return relocation_refusal(elf.symbol_name(symbol));
    }

    const ElfObject::Section code = elf.section(text);
    if (code.type == SHT_NOBITS || !within(data, code.offset, code.size))
        return refusal("the assembler wrote an unreadable .text");
    const std::uint64_t size = code_size(elf, text, code.size, end_symbol);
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

}  // namespace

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
