// Reading forms and filling in their registers.
#include "cycles/form/form_language.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

// parse_form reads a form's text into operands with register slots, and instantiate later turns
// those slots into actual registers and assembler text. Both follow the width of this build, taken
// from its pointer size: WIDE decides which registers a form may name, which the pools offer and
// how wide the scratch pointer is written.
constexpr bool WIDE = sizeof(void*) == 8;
constexpr int GPR_COUNT = WIDE ? 16 : 8;
constexpr int VECTOR_COUNT = WIDE ? 16 : 8;
// Registers 16 to 31 can be encoded only with EVEX and only in 64-bit code, so in the 32-bit build
// this count equals VECTOR_COUNT.
constexpr int EVEX_VECTOR_COUNT = WIDE ? 32 : 8;

// The position in these tables is the number the processor encodes, which is why rbx comes after
// rdx. GPR64, GPR32, GPR16 and GPR8 must keep the same order: named_register turns a name into a
// position and register_name turns it back, possibly at another width.
const char* const GPR64[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                             "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
const char* const GPR32[] = {"eax", "ecx", "edx",  "ebx",  "esp",  "ebp",  "esi",  "edi",
                             "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
const char* const GPR16[] = {"ax",  "cx",  "dx",   "bx",   "sp",   "bp",   "si",   "di",
                             "r8w", "r9w", "r10w", "r11w", "r12w", "r13w", "r14w", "r15w"};
// Numbers 4 to 7 are spl to dil here, which need a REX prefix and so exist only in 64-bit code.
// The high bytes are kept apart in HIGH8.
const char* const GPR8[] = {"al",  "cl",  "dl",   "bl",   "spl",  "bpl",  "sil",  "dil",
                            "r8b", "r9b", "r10b", "r11b", "r12b", "r13b", "r14b", "r15b"};
// Numbered by the register each is part of, so ah is 0 like al; the high8 flag of the slot tells
// the two apart.
const char* const HIGH8[] = {"ah", "ch", "dh", "bh"};

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lower(const std::string& text) {
    std::string result = text;
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// Text of blanks alone gives an empty string. Past that test some other character exists, so the
// second search cannot fail: " eax " has its first at 1 and its last at 3, which gives 3
// characters.
std::string trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A `fixed` of -1 marks an open slot, one that fill chooses a register for; 0 and up is the number
// of a register the form names.
RegisterSlot slot(Location location, unsigned bits, int fixed = -1, bool high8 = false) {
    return RegisterSlot{location, static_cast<std::uint16_t>(bits), high8, fixed};
}

// "xmm12" with prefix "xmm": 12; -1 for anything else.
int numbered(const std::string& word, const char* prefix) {
    // A bare prefix gives -1 as well, so "k" is no numbered register and stays free to be a
    // register kind.
    const std::size_t length = std::char_traits<char>::length(prefix);
    if (word.size() <= length || word.compare(0, length, prefix) != 0) return -1;
    int number = 0;
    for (std::size_t i = length; i < word.size(); ++i) {
        // At most two digits are taken: "xmm123" fails at its third, which also keeps the number
        // below 100.
        if (!std::isdigit(static_cast<unsigned char>(word[i])) || i - length > 1) return -1;
        number = number * 10 + (word[i] - '0');
    }
    return number;
}

// A register the form names, with the number it has in either width; the
// caller checks that this width has it.
bool named_register(const std::string& word, RegisterSlot* found) {
    for (int i = 0; i < 16; ++i) {
        // The comma operator stores the slot first and then makes the result true.
        if (word == GPR64[i]) return *found = slot(Location::gpr, 64, i), true;
        if (word == GPR32[i]) return *found = slot(Location::gpr, 32, i), true;
        if (word == GPR16[i]) return *found = slot(Location::gpr, 16, i), true;
        if (word == GPR8[i]) return *found = slot(Location::gpr, 8, i), true;
    }
    for (int i = 0; i < 4; ++i)
        if (word == HIGH8[i]) return *found = slot(Location::gpr, 8, i, true), true;
    // The counts are the largest of either width. A register that only 64-bit code has, such as
    // xmm20, is therefore recognised here and refused by in_width with a message that says why.
    // "mm8" and "k8" exist in neither width and are not recognised at all.
    static const struct {
        const char* prefix;
        Location location;
        unsigned bits;
        int count;
    } classes[] = {{"xmm", Location::vector, 128, 32},
                   {"ymm", Location::vector, 256, 32},
                   {"zmm", Location::vector, 512, 32},
                   {"mm", Location::mmx, 64, 8},
                   {"k", Location::mask, 64, 8}};
    for (const auto& c : classes) {
        const int number = numbered(word, c.prefix);
        if (number >= 0 && number < c.count) return *found = slot(c.location, c.bits, number), true;
    }
    return false;
}

// A register kind the form leaves to fill in.
bool register_kind(const std::string& word, RegisterSlot* found) {
    // The names are compared whole, so "xmm" is a kind while "xmm3" is left to named_register.
    // Each slot found has a fixed number of -1.
    static const struct {
        const char* name;
        Location location;
        unsigned bits;
        bool high8;
    } kinds[] = {{"r8", Location::gpr, 8, false},       {"r8h", Location::gpr, 8, true},
                 {"r16", Location::gpr, 16, false},     {"r32", Location::gpr, 32, false},
                 {"r64", Location::gpr, 64, false},     {"mm", Location::mmx, 64, false},
                 {"xmm", Location::vector, 128, false}, {"ymm", Location::vector, 256, false},
                 {"zmm", Location::vector, 512, false}, {"k", Location::mask, 64, false}};
    for (const auto& kind : kinds)
        if (word == kind.name) return *found = slot(kind.location, kind.bits, -1, kind.high8), true;
    return false;
}

// Takes an optional sign and whatever strtol reads with base 0, so "0x10" counts as well as "16".
// The whole word must be used up: "8h" is no number, and neither is a sign by itself.
bool is_number(const std::string& word) {
    if (word.empty()) return false;
    const char* start = word.c_str();
    if (*start == '-' || *start == '+') ++start;
    if (!*start) return false;
    char* end = nullptr;
    std::strtol(start, &end, 0);
    return *end == '\0';
}

// Whether this width has the register the form names.
bool in_width(const RegisterSlot& reg, std::string* problem, const std::string& word) {
    // An open slot has no number to check. Of the open kinds only r64 is refused in 32-bit code,
    // since the pools offer just the numbers this width has.
    if (reg.fixed < 0) {
        if (!WIDE && reg.location == Location::gpr && reg.bits == 64) {
            *problem = "'" + word + "' needs the 64-bit build: 32-bit code has no 64-bit registers";
            return false;
        }
        return true;
    }
    // In 32-bit code this refuses general registers numbered 8 and up, vector registers from 8,
    // 64-bit names, and the byte names spl, bpl, sil and dil. The high bytes pass in both widths.
    const bool too_high = (reg.location == Location::gpr && reg.fixed >= GPR_COUNT) ||
                          (reg.location == Location::vector && reg.fixed >= EVEX_VECTOR_COUNT) ||
                          (!WIDE && reg.location == Location::gpr &&
                           (reg.bits == 64 || (reg.bits == 8 && !reg.high8 && reg.fixed >= 4)));
    if (too_high) *problem = "'" + word + "' is not a register of 32-bit code";
    return !too_high;
}

// An address shape: "[r64+r64*8+8]", "[rbx+16]", "[r32]".
bool parse_shape(const std::string& inside, FormOperand* operand, std::string* problem) {
    // Blanks are dropped first, so "[rbx + 16]" is split like "[rbx+16]".
    std::string text;
    for (char c : inside)
        if (c != ' ' && c != '\t') text += c;
    std::size_t at = 0;
    while (at < text.size()) {
        // The search starts one past `at` so that a part keeps its own leading sign: "r64+r64*8+8"
        // splits into "r64", "+r64*8" and "+8". The sign is then noted in `negative` and removed.
        std::size_t end = text.find_first_of("+-", at + 1);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(at, end - at);
        const bool negative = !part.empty() && part[0] == '-';
        if (!part.empty() && (part[0] == '+' || part[0] == '-')) part.erase(0, 1);
        at = end;
        if (is_number(part)) {
            const long value = std::strtol(part.c_str(), nullptr, 0);
            // Several numbers add up, so "[rbx+8-4]" has a displacement of 4.
            operand->displacement += negative ? -value : value;
            continue;
        }
        // Without a star the scale is 1, which is what a second plain register gets as index.
        int scale = 1;
        const std::size_t star = part.find('*');
        if (star != std::string::npos) {
            const std::string factor = part.substr(star + 1);
            scale = factor == "1"   ? 1
                    : factor == "2" ? 2
                    : factor == "4" ? 4
                    : factor == "8" ? 8
                                    : 0;
            if (scale == 0) {
                *problem = "the scale in '[" + inside + "]' must be 1, 2, 4 or 8";
                return false;
            }
            part = part.substr(0, star);
        }
        RegisterSlot reg;
        // The kinds are tried before the names because "r8" is both: it is read as the byte kind
        // and so refused in an address. A minus sign is allowed before a number only, as an
        // address can add registers but not subtract them.
        if ((!register_kind(part, &reg) && !named_register(part, &reg)) ||
            reg.location != Location::gpr || reg.bits < 32 || reg.high8 || negative) {
            *problem = "'" + part + "' in '[" + inside +
                       "]' is not an address register (r32, r64 or one by name)";
            return false;
        }
        if (!in_width(reg, problem, part)) return false;
        // The first register without a scale is the base. One with a scale, even "*1", becomes the
        // index wherever it stands, so "[r64*8+rbx]" has base rbx and "[r64*8]" has no base. A
        // second plain register is the index with scale 1, and whatever comes after both places
        // are filled is refused.
        if (star == std::string::npos && !operand->has_base) {
            operand->has_base = true;
            operand->base = reg;
        } else if (!operand->has_index) {
            operand->has_index = true;
            operand->index = reg;
            operand->scale = scale;
        } else {
            *problem = "'[" + inside + "]' has more than a base and an index";
            return false;
        }
    }
    if (!operand->has_base && !operand->has_index) {
        *problem = "'[" + inside + "]' names no register";
        return false;
    }
    return true;
}

// Returns 0 when the word is no memory kind, which parse_operand uses as its test. The 80 bits are
// the x87 extended format.
unsigned memory_bits(const std::string& word) {
    static const unsigned sizes[] = {8, 16, 32, 64, 80, 128, 256, 512};
    for (unsigned bits : sizes)
        if (word == "m" + std::to_string(bits)) return bits;
    return 0;
}

bool parse_operand(const std::string& given, FormOperand* operand, std::string* problem) {
    *operand = FormOperand{};
    // All matching below is on lower-case text, while the messages quote the operand as it was
    // given.
    std::string text = lower(trim(given));
    // The decorations at the end: {k} or {kN}, then {z}.
    while (!text.empty() && text.back() == '}') {
        // Decorations are taken off from the back: "zmm{k1}{z}" loses "{z}", then "{k1}", and
        // leaves "zmm". A closing brace with no opening one ends the loop, and the text then fails
        // as an operand kind.
        const std::size_t open = text.rfind('{');
        if (open == std::string::npos) break;
        const std::string decoration = text.substr(open + 1, text.size() - open - 2);
        RegisterSlot mask;
        if (decoration == "z" && !operand->zeroing) {
            operand->zeroing = true;
        } else if (decoration == "k" && !operand->write_mask) {
            operand->write_mask = true;
            // An open mask, which fill later takes from the mask pool; a named one such as {k1}
            // keeps its number.
            operand->mask = slot(Location::mask, 64);
        } else if (named_register(decoration, &mask) && mask.location == Location::mask &&
                   mask.fixed > 0 && !operand->write_mask) {
            operand->write_mask = true;
            operand->mask = mask;
        } else {
            *problem = "'{" + decoration + "}' in '" + trim(given) +
                       "' is no write mask ({k}, {k1} to {k7}) or zeroing ({z})";
            return false;
        }
        text = trim(text.substr(0, open));
    }
    // This can be checked only after the loop, since {z} is normally met before the {k} it depends
    // on.
    if (operand->zeroing && !operand->write_mask) {
        *problem = "'" + trim(given) + "': {z} zeroes what a write mask leaves, so it needs {k}";
        return false;
    }
    if (text.empty()) {
        *problem = "an operand is empty";
        return false;
    }
    // Brackets give an address but no width, so `bits` keeps its default here. `shape` tells
    // instantiate to build the address from the operand's own registers and not from the scratch
    // pointer.
    if (text.front() == '[' && text.back() == ']') {
        operand->kind = OperandKind::memory;
        operand->shape = true;
        return parse_shape(text.substr(1, text.size() - 2), operand, problem);
    }
    if (const unsigned bits = memory_bits(text)) {
        operand->kind = OperandKind::memory;
        operand->bits = bits;
        return true;
    }
    if (operand->write_mask) {
        // Only a register or memory destination takes a write mask.
    }
    // A number is kept as the text typed, so a hexadecimal immediate reaches the assembler as
    // hexadecimal. The value for imm32 does not fit a sign-extended byte, so the assembler cannot
    // pick the shorter imm8 encoding.
    if (text == "imm8" || text == "imm32" || is_number(text)) {
        if (operand->write_mask) {
            *problem = "an immediate takes no write mask: '" + trim(given) + "'";
            return false;
        }
        operand->kind = OperandKind::immediate;
        // Three, not one: a shift or rotate by one has an encoding of its own.
        operand->immediate = text == "imm8" ? "3" : text == "imm32" ? "0x12345" : text;
        return true;
    }
    RegisterSlot reg;
    // As in an address, kinds come before names: "r8" means a byte register to fill in, not the
    // 64-bit register of that name.
    if (!register_kind(text, &reg) && !named_register(text, &reg)) {
        *problem = "'" + trim(given) +
                   "' is no operand kind (r8, r8h, r16, r32, r64, mm, xmm, ymm, zmm, k, m8 to "
                   "m512, [address], imm8, imm32), register or number";
        return false;
    }
    if (!in_width(reg, problem, text)) return false;
    operand->reg = reg;
    // The high8 test has to come first, because a high byte has the location gpr too and would
    // otherwise count as an ordinary register.
    operand->kind = reg.high8                          ? OperandKind::gpr_high8
                    : reg.location == Location::gpr    ? OperandKind::gpr
                    : reg.location == Location::vector ? OperandKind::vector
                    : reg.location == Location::mask   ? OperandKind::mask
                                                       : OperandKind::mmx;
    return true;
}

// Splits at the commas between operands, not those inside brackets or braces.
std::vector<std::string> split_operands(const std::string& text) {
    // There is at least one part even for empty text, and a comma at the end leaves an empty last
    // part, which parse_operand refuses.
    std::vector<std::string> parts;
    int depth = 0;
    std::string current;
    for (char c : text) {
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') --depth;
        if (c == ',' && depth == 0) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);
    return parts;
}

// The names end in a blank so that the address can follow directly.
const char* size_name(unsigned bits) {
    switch (bits) {
        case 8: return "BYTE PTR ";
        case 16: return "WORD PTR ";
        case 32: return "DWORD PTR ";
        case 64: return "QWORD PTR ";
        case 80: return "TBYTE PTR ";
        case 128: return "XMMWORD PTR ";
        case 256: return "YMMWORD PTR ";
        case 512: return "ZMMWORD PTR ";
    }
    // For any other width no size is written, as for an address in brackets, and the assembler has
    // to take it from the other operands.
    return "";
}

// Removes the number from the pool, so that no later open slot gets the same register; false when
// it was not there.
bool takes(std::vector<int>* pool, int number) {
    const auto found = std::find(pool->begin(), pool->end(), number);
    if (found == pool->end()) return false;
    pool->erase(found);
    return true;
}

std::vector<int>* pool_of(RegisterPool* pool, Location location) {
    switch (location) {
        case Location::gpr: return &pool->gpr;
        case Location::vector: return &pool->vector;
        case Location::mask: return &pool->mask;
        case Location::mmx: return &pool->mmx;
        // Flags and memory have no pool, so callers that may pass such a location must check for
        // null.
        default: return nullptr;
    }
}

// A register for the slot: the one the form names, the one an earlier
// instance shares, or the first in the pool this slot can encode.
bool fill(const RegisterSlot& reg, int operand, RegisterUse use, bool legacy_only,
          bool evex_registers, RegisterPool* pool, const std::vector<InstanceRegister>& shared,
          Instance* instance) {
    // The operand number and the use are stored with the register because they are the key by
    // which find_register, and a later instance that shares it, look it up.
    InstanceRegister filled = {Place{reg.location, 0, reg.bits}, reg.high8, operand, use};
    std::vector<int>* candidates = pool_of(pool, reg.location);
    if (reg.fixed >= 0) {
        // A high byte is stored as 16 plus its number, so ah is 16 and bh 19, which keeps it apart
        // from al to bl in a place.
        filled.place.index = static_cast<unsigned char>(reg.high8 ? 16 + reg.fixed : reg.fixed);
        // A named register is used whether or not the pool still has it; taking it only keeps it
        // from open slots that follow.
        if (candidates) takes(candidates, reg.fixed);
        instance->registers.push_back(filled);
        return true;
    }
    // A shared register is copied with its place as it stands, and the pool is left alone. Both
    // operand number and use must match, so an address base is not mistaken for the same operand's
    // index.
    for (const InstanceRegister& earlier : shared)
        if (earlier.operand == operand && earlier.use == use) {
            instance->registers.push_back(earlier);
            return true;
        }
    for (int number : *candidates) {
        if (reg.location == Location::gpr) {
            // High bytes exist only for numbers 0 to 3. Ordinary bytes are held to those too in
            // 32-bit code, and in a form with a high byte, since spl to dil need a REX prefix and
            // no instruction with one can name ah to bh. In 64-bit code with a fresh pool, "add
            // r8, r8h" gets bl from number 3, then passes over the rest up to 0 and gets ah.
            if ((reg.high8 || (reg.bits == 8 && (!WIDE || legacy_only))) && number >= 4) continue;
            // r8 to r15 need a REX prefix at every width, so they cannot stand beside a high byte
            // either.
            if (legacy_only && number >= 8) continue;
        }
        if (reg.location == Location::vector && number >= 16 && !evex_registers) continue;
        filled.place.index = static_cast<unsigned char>(reg.high8 ? 16 + number : number);
        // This erases from the vector being looped over, which is sound only because the function
        // returns before the loop goes on; `number` is a copy.
        takes(candidates, number);
        instance->registers.push_back(filled);
        return true;
    }
    // No register left in the pool can be encoded in this slot, and instantiate fails with it.
    return false;
}

// What the language knows of a form read: its memory access, its encoding,
// its registers' classes and the values it computes on.
void learn_facts(Form* form) {
    // Each flag is true as soon as one operand calls for it.
    for (const FormOperand& operand : form->operands) {
        form->memory = form->memory || operand.kind == OperandKind::memory;
        form->masks = form->masks || operand.write_mask || operand.kind == OperandKind::mask;
        form->evex = form->evex || (operand.kind == OperandKind::vector && operand.reg.bits == 512);
        form->high8 = form->high8 || operand.kind == OperandKind::gpr_high8;
    }
    const std::string& name = form->mnemonic;
    // LEA only computes an address, so its memory operand is no access.
    form->memory = form->memory && name != "lea";
    form->evex = form->evex || form->masks;
    form->legacy_vector = name.empty() || name[0] != 'v';
    const std::string base = form->legacy_vector ? name : name.substr(1);
    // The last two letters give the element type: "vaddps" loses its v and ends in "ps". Names
    // that start with p are integer instructions, and without that test "pabsd" would count as
    // double precision for its "sd".
    const std::string type =
        base.size() >= 3 && base[0] != 'p' ? base.substr(base.size() - 2) : std::string();
    form->floating_point = type == "ps" || type == "pd" || type == "ss" || type == "sd";
    form->system_call = name == "syscall" || name == "sysenter" || name == "int";
    // These do not write their first operand, so "cmp rsp, 8" does not count as loading the stack
    // pointer.
    const bool reads_only = name == "cmp" || name == "test" || name == "bt" || name == "push";
    // These can write either operand, so the stack pointer counts in the second place too, as in
    // "xchg rax, rsp".
    const bool exchange = name == "xchg" || name == "xadd" || name == "cmpxchg";
    form->loads_stack_pointer = name == "leave";
    form->pops_flags = name == "popf" || name == "popfd" || name == "popfq" || name == "iret" ||
                       name == "iretd" || name == "iretq";
    for (std::size_t i = 0; i < form->operands.size(); ++i) {
        const FormOperand& operand = form->operands[i];
        if (operand.kind == OperandKind::gpr && operand.reg.fixed == STACK_POINTER &&
            !operand.reg.high8 && ((i == 0 && !reads_only) || exchange))
            form->loads_stack_pointer = true;
    }
}

// Null when the instance has no register for that operand and use, as for an address without a
// base. The pointer is into the instance's own list and holds only until that list changes.
const InstanceRegister* find_register(const Instance& instance, int operand, RegisterUse use) {
    for (const InstanceRegister& reg : instance.registers)
        if (reg.operand == operand && reg.use == use) return &reg;
    return nullptr;
}

// The prefixes GNU as takes as words before a mnemonic.
bool is_prefix(const std::string& mnemonic) {
    static const char* const prefixes[] = {"lock",   "rep",    "repe",     "repz",     "repne",
                                           "repnz",  "rex",    "rex64",    "data16",   "data32",
                                           "addr16", "addr32", "xacquire", "xrelease", "notrack"};
    for (const char* prefix : prefixes)
        if (mnemonic == prefix) return true;
    return false;
}

// The string instructions in their forms without operands: MOVSB to MOVSQ,
// STOS, LODS, CMPS, SCAS, INS and OUTS, XLAT. (MOVSD and CMPSD with operands
// are SSE2's.)
bool is_string_instruction(const std::string& mnemonic) {
    static const char* const stems[] = {"movs", "stos", "lods", "cmps", "scas", "ins", "outs"};
    for (const char* stem : stems) {
        const std::string s = stem;
        // The name must be a stem and exactly one size letter: "movsb" matches, while "movsx"
        // fails on its last letter and "movsxd" on its length.
        if (mnemonic.size() == s.size() + 1 && mnemonic.compare(0, s.size(), s) == 0 &&
            std::string("bwdq").find(mnemonic.back()) != std::string::npos)
            return true;
    }
    return mnemonic == "xlat" || mnemonic == "xlatb";
}

}  // namespace

bool parse_form(const std::string& given, Form* form, std::string* problem) {
    *form = Form{};
    std::string text;
    // Line breaks and tabs become blanks, so that the search for the first blank finds the end of
    // the mnemonic whichever of them was typed.
    for (char c : given) text += (c == '\n' || c == '\t' || c == '\r') ? ' ' : c;
    text = trim(text);
    form->text = text;
    if (text.empty()) {
        *problem = "the form is empty";
        return false;
    }
    const std::size_t space = text.find(' ');
    // Without a blank `space` is npos, and the whole text is the mnemonic. form->text keeps the
    // case as typed.
    form->mnemonic = lower(text.substr(0, space));
    for (char c : form->mnemonic)
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            *problem = "'" + form->mnemonic + "' is no mnemonic";
            return false;
        }
    // Holds until an operand leaves a register open. "add rax, [rbx+16]" stays concrete and "add
    // rax, r64" does not; m64 and imm8 leave it true, since neither has a register to choose.
    form->concrete = true;
    const std::string rest = space == std::string::npos ? std::string() : trim(text.substr(space));
    if (is_prefix(form->mnemonic)) {
        *problem = "'" + form->mnemonic +
                   "' is a prefix, and the form language has none: --code '" + text +
                   "' measures it as a snippet";
        return false;
    }
    // Only without operands: "movsd xmm, xmm" has the same mnemonic as the string instruction and
    // must go on to the operands.
    if (rest.empty() && is_string_instruction(form->mnemonic)) {
        // Their memory is where RSI and RDI point, which no operand of the
        // form names, so no experiment could place it.
        *problem = "'" + form->mnemonic +
                   "' reaches memory through RSI and RDI, which no operand of the form language "
                   "names: --code measures it, with both pointing into the scratch areas";
        return false;
    }
    if (rest.empty()) {
        learn_facts(form);
        return true;
    }
    for (const std::string& part : split_operands(rest)) {
        FormOperand operand;
        // The message is already set by parse_operand. The form then holds just the operands read
        // so far, so a caller must not use it after false.
        if (!parse_operand(part, &operand, problem)) return false;
        // A mask register is allowed as well, because comparisons into one take a write mask, as
        // in "k1{k2}".
        if (operand.write_mask && operand.kind != OperandKind::vector &&
            operand.kind != OperandKind::memory && operand.kind != OperandKind::mask) {
            *problem = "'" + trim(part) + "': only a vector, mask or memory operand takes {k}";
            return false;
        }
        const auto open = [](const RegisterSlot& reg) { return reg.fixed < 0; };
        if ((operand.kind != OperandKind::memory && operand.kind != OperandKind::immediate &&
             open(operand.reg)) ||
            (operand.has_base && open(operand.base)) ||
            (operand.has_index && open(operand.index)) ||
            (operand.write_mask && open(operand.mask)))
            form->concrete = false;
        form->operands.push_back(operand);
    }
    // Has to come after the loop, as it goes through the complete list of operands.
    learn_facts(form);
    return true;
}

std::string register_name(const Place& place) {
    // A high byte's index of 16 and up is no position in the name tables, so general registers go
    // through gpr_number.
    const int n = place.location == Location::gpr ? gpr_number(place) : place.index;
    switch (place.location) {
        case Location::gpr:
            // Only at 8 bits does an index of 16 and up name a high byte; at another width the
            // same place gives the name of the register as a whole.
            if (place.index >= 16 && place.bits == 8) return HIGH8[n & 3];
            if (place.bits == 8) return GPR8[n & 15];
            if (place.bits == 16) return GPR16[n & 15];
            if (place.bits == 64) return GPR64[n & 15];
            return GPR32[n & 15];
        case Location::vector:
            // Anything under 256 bits is an xmm register, including the 32 or 64 bits of a scalar.
            return (place.bits >= 512   ? "zmm"
                    : place.bits >= 256 ? "ymm"
                                        : "xmm") +
                   std::to_string(n);
        case Location::mask: return "k" + std::to_string(n);
        case Location::mmx: return "mm" + std::to_string(n);
        case Location::flags: return "flags";
        case Location::memory: return n == 0 ? "memory" : "memory " + std::to_string(n);
    }
    return "?";
}

// Works on a copy, so the place passed in keeps its width: number 0 at 32 bits, asked for at 64,
// gives "rax".
std::string register_name_at(const Place& place, unsigned bits) {
    Place sized = place;
    sized.bits = static_cast<std::uint16_t>(bits);
    return register_name(sized);
}

// Widths are ignored, so a place for eax finds an operand in rax. The first match is returned, or
// null, and the pointer lasts only as long as the instance's list is unchanged.
const InstanceRegister* instance_register(const Instance& instance, const Place& place) {
    for (const InstanceRegister& reg : instance.registers)
        if (same_place_any_width(reg.place, place)) return &reg;
    return nullptr;
}

// The order counts, since fill takes the first number that suits. Numbers 4, the stack pointer,
// and 6, rsi or esi, are left out, so an open slot never gets them, though a form may still name
// them.
RegisterPool width_register_pool(bool evex_registers) {
    RegisterPool pool;
    // The accumulator, the count and the data register last: multiplications,
    // divisions and shifts use them implicitly.
    if (WIDE)
        pool.gpr = {3, 5, 8, 9, 10, 11, 12, 13, 14, 15, 7, 0, 1, 2};
    else
        pool.gpr = {3, 5, 7, 0, 1, 2};
    const int vectors = evex_registers ? EVEX_VECTOR_COUNT : VECTOR_COUNT;
    for (int i = 0; i < vectors; ++i) pool.vector.push_back(i);
    // Starts at 1 because k0 cannot serve as a write mask.
    for (int i = 1; i < 8; ++i) pool.mask.push_back(i);
    for (int i = 0; i < 8; ++i) pool.mmx.push_back(i);
    pool.evex_registers = evex_registers;
    return pool;
}

// Keeps a register from the open slots of every later instance filled from this pool. A place
// without a pool, or a number already gone, changes nothing.
void withhold_register(RegisterPool* pool, const Place& place) {
    std::vector<int>* candidates = place.location == Location::gpr      ? &pool->gpr
                                   : place.location == Location::vector ? &pool->vector
                                   : place.location == Location::mask   ? &pool->mask
                                   : place.location == Location::mmx    ? &pool->mmx
                                                                        : nullptr;
    if (!candidates) return;
    const int number = place.location == Location::gpr ? gpr_number(place) : place.index;
    candidates->erase(std::remove(candidates->begin(), candidates->end(), number),
                      candidates->end());
}

// Works in three steps: named registers leave the pool, each slot is filled, and the text is
// written from the registers filled. The pool stays reduced afterwards, even on failure, so a
// second instance from the same pool gets other registers unless `shared` hands it the earlier
// ones.
bool instantiate(const Form& form, RegisterPool* pool, const std::vector<InstanceRegister>& shared,
                 int memory_offset, Instance* instance) {
    *instance = Instance{};
    instance->memory_offset = memory_offset;
    // Registers the form names are nobody else's.
    for (const FormOperand& operand : form.operands) {
        // `reg` has a meaning only for register operands, so the first of the slots below is
        // looked at only for those.
        const bool is_register =
            operand.kind != OperandKind::memory && operand.kind != OperandKind::immediate;
        const std::pair<const RegisterSlot*, bool> slots[] = {{&operand.reg, is_register},
                                                              {&operand.base, operand.has_base},
                                                              {&operand.index, operand.has_index},
                                                              {&operand.mask, operand.write_mask}};
        // This has to be done before any slot is filled. With a fresh 64-bit pool, "add r64, rbx"
        // would otherwise give rbx to both operands, since 3 is first in the pool; with 3 taken
        // out, the open slot gets 5 and the result is "add rbp, rbx".
        for (const auto& used : slots)
            if (used.second && used.first->fixed >= 0)
                if (std::vector<int>* candidates = pool_of(pool, used.first->location))
                    takes(candidates, used.first->fixed);
    }
    for (std::size_t i = 0; i < form.operands.size(); ++i) {
        const FormOperand& operand = form.operands[i];
        const int index = static_cast<int>(i);
        // The high8 flag is the whole form's, so a high byte in one operand limits the registers
        // of all the others. Whether registers 16 and up may be used comes from the pool, not from
        // the form.
        const auto take = [&](const RegisterSlot& reg, RegisterUse use) {
            return fill(reg, index, use, form.high8, pool->evex_registers, pool, shared, instance);
        };
        if (operand.kind == OperandKind::memory) {
            if (operand.has_base && !take(operand.base, RegisterUse::base)) return false;
            if (operand.has_index && !take(operand.index, RegisterUse::index)) return false;
        } else if (operand.kind != OperandKind::immediate) {
            if (!take(operand.reg, RegisterUse::operand)) return false;
        }
        if (operand.write_mask && !take(operand.mask, RegisterUse::write_mask)) return false;
    }

    std::string text = form.mnemonic;
    for (std::size_t i = 0; i < form.operands.size(); ++i) {
        const FormOperand& operand = form.operands[i];
        const int index = static_cast<int>(i);
        text += i == 0 ? " " : ", ";
        if (operand.kind == OperandKind::immediate) {
            text += operand.immediate;
        } else if (operand.kind == OperandKind::memory && !operand.shape) {
            // A plain memory kind such as m64 names no register, so it is addressed through the
            // scratch pointer. With an offset of 64 it becomes "QWORD PTR [", the pointer's name
            // and "+64]"; an offset of 0 is left out.
            const std::string pointer = register_name(
                Place{Location::gpr, SCRATCH_POINTER, static_cast<std::uint16_t>(WIDE ? 64 : 32)});
            instance->address = "[" + pointer;
            if (memory_offset) instance->address += "+" + std::to_string(memory_offset);
            instance->address += "]";
            instance->memory_bits = operand.bits;
            text += size_name(operand.bits) + instance->address;
        } else if (operand.kind == OperandKind::memory) {
            // A shape is written from its own registers and displacement, and memory_offset has no
            // part in its text. With a fresh 64-bit pool, "[r64+r64*8+8]" gets numbers 3 and 5 and
            // becomes "[rbx+rbp*8+8]".
            std::string address;
            if (const InstanceRegister* base = find_register(*instance, index, RegisterUse::base))
                address = register_name(base->place);
            if (const InstanceRegister* reg = find_register(*instance, index, RegisterUse::index))
                address += (address.empty() ? "" : "+") + register_name(reg->place) + "*" +
                           std::to_string(operand.scale);
            if (operand.displacement > 0) address += "+" + std::to_string(operand.displacement);
            // to_string brings the minus sign along, so no sign is added here.
            if (operand.displacement < 0) address += std::to_string(operand.displacement);
            instance->address = "[" + address + "]";
            instance->memory_bits = operand.bits;
            text += size_name(operand.bits) + instance->address;
        } else {
            // Cannot be null: the loop above has filled this operand or returned false. The same
            // holds for the mask below.
            const InstanceRegister* reg = find_register(*instance, index, RegisterUse::operand);
            text += register_name(reg->place);
        }
        if (operand.write_mask) {
            const InstanceRegister* mask = find_register(*instance, index, RegisterUse::write_mask);
            text += "{" + register_name(mask->place) + "}";
        }
        if (operand.zeroing) text += "{z}";
    }
    instance->text = text;
    // `text` is the instruction alone, while `code` has SYSTEM_CALL_HOLD before it for a system
    // call, with the semicolon separating the two statements for the assembler.
    instance->code = form.system_call ? std::string(SYSTEM_CALL_HOLD) + "; " + text : text;
    return true;
}

// The instance must come from this same form, because its registers are looked up by operand
// number and the result is used without a null check. Base, index and mask registers are not
// listed; a memory operand gives one memory place with its width.
std::vector<Place> operand_places(const Form& form, const Instance& instance) {
    std::vector<Place> places;
    for (std::size_t i = 0; i < form.operands.size(); ++i) {
        const FormOperand& operand = form.operands[i];
        if (operand.kind == OperandKind::memory) {
            places.push_back(Place{Location::memory, 0, static_cast<std::uint16_t>(operand.bits)});
        } else if (operand.kind == OperandKind::immediate) {
            // An immediate is no place. It comes last in every form that has
            // one, so the places before it keep their operand numbers.
            continue;
        } else {
            const InstanceRegister* reg =
                find_register(instance, static_cast<int>(i), RegisterUse::operand);
            places.push_back(reg->place);
        }
    }
    return places;
}
