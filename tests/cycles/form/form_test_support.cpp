/*
 * Turns lower-case instruction text into the places, address registers and starting register
 * values of an instance, and turns found roles back into short strings that can be compared. The
 * register name tables serve both directions: parse_register searches them for a place, and
 * place_name indexes them with that place, so both must agree on the numbering. instance_of
 * assembles the text, then splits its operands and sends every register name through
 * parse_register. roles_text and dependencies_text only format, naming each place with place_name.
 */
#include "tests/cycles/form/form_test_support.h"

#include <cctype>
#include <cstdlib>

namespace {

// A name's position is the register's number in instruction encoding, hence ax, cx, dx, bx. The
// four tables must keep this order, because a Place carries only the index and the width.
const char* const GPR64[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                               "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
const char* const GPR32[16] = {"eax", "ecx", "edx",  "ebx",  "esp",  "ebp",  "esi",  "edi",
                               "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
const char* const GPR16[16] = {"ax",  "cx",  "dx",   "bx",   "sp",   "bp",   "si",   "di",
                               "r8w", "r9w", "r10w", "r11w", "r12w", "r13w", "r14w", "r15w"};
const char* const GPR8[16] = {"al",  "cl",  "dl",   "bl",   "spl",  "bpl",  "sil",  "dil",
                              "r8b", "r9b", "r10b", "r11b", "r12b", "r13b", "r14b", "r15b"};
// These sit at indexes 16 to 19 of a Place, past the sixteen ordinary registers, so bh is 19 and
// belongs to register 3.
const char* const HIGH8[4] = {"ah", "ch", "dh", "bh"};

// Accepts the prefix followed by decimal digits alone, with a value below limit; number is written
// only on success. The prefix must match from the first character, so "xmm0" is not taken for an
// "mm" register.
bool numbered(const std::string& name, const char* prefix, unsigned limit, unsigned* number) {
    const std::string p = prefix;
    if (name.compare(0, p.size(), p) != 0 || name.size() == p.size()) return false;
    unsigned value = 0;
    for (std::size_t i = p.size(); i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
        value = value * 10 + static_cast<unsigned>(name[i] - '0');
    }
    if (value >= limit) return false;
    *number = value;
    return true;
}

std::string trimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// The operands after the mnemonic, split at commas outside brackets.
std::vector<std::string> operands_of(const std::string& text) {
    // For "add ebx, [rsi+4]" this gives "ebx" and "[rsi+4]". Text without a space has no operands
    // and gives an empty list.
    std::vector<std::string> operands;
    const std::size_t space = text.find(' ');
    if (space == std::string::npos) return operands;
    std::string current;
    int depth = 0;
    for (std::size_t i = space + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '[') ++depth;
        if (c == ']') --depth;
        if (c == ',' && depth == 0) {
            operands.push_back(trimmed(current));
            current.clear();
        } else {
            current += c;
        }
    }
    // No comma follows the last operand, so it is added here; blank text left at the end is
    // dropped.
    if (!trimmed(current).empty()) operands.push_back(trimmed(current));
    return operands;
}

// The size comes from the word that starts the operand, so "dword ptr [rsi]" gives 32. The
// comparison is case-sensitive, and an operand with no such word, such as a bare "[rsi]", gives 0.
unsigned memory_bits(const std::string& operand) {
    static const struct {
        const char* word;
        unsigned bits;
    } SIZES[] = {{"byte", 8},      {"word", 16},     {"dword", 32},   {"qword", 64},
                 {"xmmword", 128}, {"ymmword", 256}, {"zmmword", 512}};
    unsigned bits = 0;
    for (const auto& size : SIZES)
        if (operand.compare(0, std::string(size.word).size() + 1, std::string(size.word) + " ") ==
            0)
            bits = size.bits;
    return bits;
}

}  // namespace

// Returns false and leaves place untouched if this build's code has no register of that name.
bool parse_register(const std::string& name, Place* place) {
    const unsigned count = sizeof(void*) == 8 ? 16 : 8;
    for (unsigned i = 0; i < count; ++i) {
        if (name == GPR64[i] && count == 16)
            return *place = Place{Location::gpr, (unsigned char)i, 64}, true;
        if (name == GPR32[i]) return *place = Place{Location::gpr, (unsigned char)i, 32}, true;
        if (name == GPR16[i]) return *place = Place{Location::gpr, (unsigned char)i, 16}, true;
        // Without REX, encodings 4 to 7 of a byte register mean ah to bh, so 32-bit code has only
        // al, cl, dl and bl here.
        if (name == GPR8[i] && (count == 16 || i < 4))
            return *place = Place{Location::gpr, (unsigned char)i, 8}, true;
    }
    for (unsigned i = 0; i < 4; ++i)
        if (name == HIGH8[i])
            return *place = Place{Location::gpr, (unsigned char)(16 + i), 8}, true;
    unsigned n;
    const unsigned vectors = sizeof(void*) == 8 ? 32 : 8;
    if (numbered(name, "xmm", vectors, &n))
        return *place = Place{Location::vector, (unsigned char)n, 128}, true;
    if (numbered(name, "ymm", vectors, &n))
        return *place = Place{Location::vector, (unsigned char)n, 256}, true;
    if (numbered(name, "zmm", vectors, &n))
        return *place = Place{Location::vector, (unsigned char)n, 512}, true;
    if (numbered(name, "k", 8, &n))
        return *place = Place{Location::mask, (unsigned char)n, 64}, true;
    if (numbered(name, "mm", 8, &n))
        return *place = Place{Location::mmx, (unsigned char)n, 64}, true;
    return false;
}

std::string place_name(const Place& place) {
    const unsigned i = place.index;
    switch (place.location) {
        case Location::gpr:
            // Tested before the width: an index of 16 or more lies outside the sixteen-entry
            // tables.
            if (i >= 16) return HIGH8[i - 16];
            switch (place.bits) {
                case 8: return GPR8[i];
                case 16: return GPR16[i];
                case 32: return GPR32[i];
                default: return GPR64[i];
            }
        case Location::flags: return "flags";
        case Location::vector: {
            const char* kind = place.bits == 128 ? "xmm" : place.bits == 256 ? "ymm" : "zmm";
            return kind + std::to_string(i);
        }
        case Location::mask: return "k" + std::to_string(i);
        case Location::mmx: return "mm" + std::to_string(i);
        case Location::memory: return "m" + std::to_string(i);
    }
    return "?";
}

// Each entry of bounded needs a value at the same position in bounded_values.
FormInstance instance_of(const std::string& text, const std::vector<std::string>& bounded,
                         const std::vector<std::uint64_t>& bounded_values) {
    FormInstance instance;
    instance.bytes = assemble(text);
    const ProbeMemory memory = probe_memory();
    for (std::string operand : operands_of(text)) {
        std::string mask;
        const std::size_t brace = operand.find('{');
        if (brace != std::string::npos) {
            // Only the first pair of braces is read, so "zmm0{k1}{z}" yields the operand zmm0 and
            // the mask k1, and the zeroing mark is dropped.
            mask = operand.substr(brace + 1, operand.find('}') - brace - 1);
            operand = trimmed(operand.substr(0, brace));
        }
        Place place;
        if (parse_register(operand, &place)) {
            instance.operand_places.push_back(place);
        } else if (operand.find('[') != std::string::npos) {
            instance.operand_places.push_back(
                Place{Location::memory, 0, static_cast<std::uint16_t>(memory_bits(operand))});
            // Base first, then index.
            const std::string inside =
                operand.substr(operand.find('[') + 1, operand.find(']') - operand.find('[') - 1);
            std::string word;
            int registers = 0;
            // Runs one step past the end so that the last word is looked up too. In
            // "[rsi+rcx*8+16]" the words are rsi, rcx, 8 and 16; the numbers are no registers and
            // fall through.
            for (std::size_t c = 0; c <= inside.size(); ++c) {
                if (c < inside.size() && std::isalnum(static_cast<unsigned char>(inside[c]))) {
                    word += inside[c];
                    continue;
                }
                Place address;
                if (parse_register(word, &address)) {
                    instance.address_registers.push_back(address);
                    // The first register gets an address inside the probe memory, and a later one
                    // the small value 64, so that their sum stays near that address.
                    instance.base_state.gpr[address.index] =
                        registers++ == 0 ? address_in(memory.area[0], 4096) : 64;
                }
                word.clear();
            }
        }
        // The mask comes right after the operand it belongs to, which shifts the positions of the
        // operands that follow.
        if (!mask.empty() && parse_register(mask, &place)) instance.operand_places.push_back(place);
    }
    for (std::size_t b = 0; b < bounded.size(); ++b) {
        Place place;
        EXPECT_TRUE(parse_register(bounded[b], &place)) << bounded[b];
        instance.bounded_registers.push_back(place);
        // A high byte sets the register that contains it: bh, index 19, goes to entry 3. This runs
        // after the operands, so a bounded value replaces an address value given to the same
        // register.
        instance.base_state.gpr[place.index >= 16 ? place.index - 16 : place.index] =
            bounded_values[b];
    }
    return instance;
}

// Keeps the order of the roles, and a place both read and written appears on both sides, as in "r:
// ebx ebp | w: ebx flags". With no roles the result is "r: | w:".
std::string roles_text(const FormRoles& roles) {
    std::string reads, writes;
    for (const FoundRole& role : roles.roles) {
        if (role.read) reads += " " + place_name(role.place);
        if (role.written) writes += " " + place_name(role.place);
    }
    return "r:" + reads + " | w:" + writes;
}

// Gives for example "ebx>ebx,flags ebp>ebx,flags". Roles that are not read are left out, and one
// that is read but reaches no output ends at its ">".
std::string dependencies_text(const FormRoles& roles) {
    std::string text;
    for (const FoundRole& role : roles.roles) {
        if (!role.read) continue;
        if (!text.empty()) text += " ";
        text += place_name(role.place) + ">";
        for (std::size_t i = 0; i < role.outputs_depending.size(); ++i)
            text += (i ? "," : "") + place_name(role.outputs_depending[i]);
    }
    return text;
}
