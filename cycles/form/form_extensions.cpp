// Extensions from machine code: the map and opcode tables of the x86
// encodings, coarse where a whole opcode range belongs to one extension.
#include "cycles/form/form_extensions.h"

#include <algorithm>
#include <cstdint>

#include "core/processor.h"
#include "cycles/snippet/x86_prefixes.h"

namespace {

// Names the instruction set extension an instruction belongs to, judging by its machine code
// alone, and tells whether the running processor has a given extension. The bytes are first
// reduced to an Encoding; its kind then selects the legacy or the VEX rules, while EVEX and XOP
// are settled almost at once. Those rules are chains of tests in which the first match wins, so a
// narrow opcode test has to stay ahead of the range that contains it. In the other direction, a
// name is looked up among the detected vector extensions or in a table of CPUID bits.
constexpr bool WIDE = sizeof(void*) == 8;

// What the decoding of one instruction needs to place it.
struct Encoding {
    enum Kind { legacy, vex, evex, xop } kind = legacy;
    unsigned mandatory = 0;  // 0x66, 0xF3, 0xF2, or 0
    unsigned map = 0;        // 0: one-byte, 1: 0F, 2: 0F38, 3: 0F3A; XOP 8..10
    unsigned opcode = 0;
    unsigned reg = 0;  // the ModRM reg field
    // True where ModRM's mod field is 3, an operand in a register instead of memory. Some opcodes
    // mean different instructions in the two cases.
    bool register_form = false;
    bool wide_vector = false;  // VEX.L: 256 bits
};

// Both ends belong to the range.
bool in(unsigned value, unsigned low, unsigned high) { return value >= low && value <= high; }

// Reads front to back: legacy prefixes, REX, then the escape bytes that give the map. Bytes that
// end too early leave the remaining fields at their defaults. 66 0F 38 00 C1 gives mandatory 0x66,
// map 2, opcode 0 and the register form, which the legacy rules name ssse3.
Encoding decode(const std::vector<unsigned char>& bytes) {
    Encoding e;
    std::size_t at = 0;
    unsigned last_prefix = 0;
    bool operand_size = false;
    while (at < bytes.size() && is_legacy_prefix(bytes[at])) {
        // F2 and F3 are kept apart from 66 because they outrank it in any order: 66 F2 0F 38 F1 is
        // CRC32 with a 16-bit operand, and must come out with mandatory 0xF2, not 0x66.
        if (bytes[at] == 0xF2 || bytes[at] == 0xF3) last_prefix = bytes[at];
        if (bytes[at] == 0x66) operand_size = true;
        ++at;
    }
    // 40 to 4F are REX prefixes in 64-bit code only; in 32-bit code they are INC and DEC, so there
    // the byte must remain as the opcode.
    if (WIDE && at < bytes.size() && (bytes[at] & 0xF0) == 0x40) ++at;
    e.mandatory = last_prefix ? last_prefix : operand_size ? 0x66 : 0;
    // The byte is read as ModRM whether or not the opcode has one, so reg and register_form mean
    // something only beside an opcode known to use them. F0 gives reg 6 in register form.
    const auto modrm = [&](std::size_t where) {
        if (where < bytes.size()) {
            e.reg = (bytes[where] >> 3) & 7;
            e.register_form = (bytes[where] >> 6) == 3;
        }
    };
    // VEX, XOP and EVEX hold the mandatory prefix as a two-bit number, with F3 before F2.
    // Translating it lets the later tests compare the same values as for legacy code.
    const unsigned pp[] = {0, 0x66, 0xF3, 0xF2};
    if (at >= bytes.size()) return e;
    const unsigned first = bytes[at];
    // In 32-bit code C4, C5 and 62 are VEX and EVEX only where the next byte
    // has its top two bits set (LES, LDS and BOUND take memory there).
    const bool escape_ok =
        at + 1 < bytes.size() && (WIDE || (bytes[at + 1] & 0xC0) == 0xC0 || first == 0x8F);
    // The two-byte VEX prefix has no map field; 0F is implied. In C5 F5 FE C2, F5 has its low bits
    // 01 and bit 2 set, so mandatory is 0x66 and the vector 256 bits wide; opcode FE then makes it
    // avx2.
    if (first == 0xC5 && escape_ok && at + 2 < bytes.size()) {
        e.kind = Encoding::vex;
        e.map = 1;
        e.mandatory = pp[bytes[at + 1] & 3];
        e.wide_vector = bytes[at + 1] & 4;
        e.opcode = bytes[at + 2];
        modrm(at + 3);
        return e;
    }
    // 8F is also POP, whose ModRM reg field is 0, which keeps the low five bits of the next byte
    // below 8. XOP maps start at 8, so that test separates the two.
    if ((first == 0xC4 ||
         (first == 0x8F && at + 1 < bytes.size() && (bytes[at + 1] & 0x1F) >= 8)) &&
        escape_ok && at + 3 < bytes.size()) {
        e.kind = first == 0xC4 ? Encoding::vex : Encoding::xop;
        e.map = bytes[at + 1] & 0x1F;
        e.mandatory = pp[bytes[at + 2] & 3];
        e.wide_vector = bytes[at + 2] & 4;
        e.opcode = bytes[at + 3];
        modrm(at + 4);
        return e;
    }
    // EVEX has three payload bytes, hence the opcode at the fifth byte. The vector length is not
    // read, since the kind alone decides the extension.
    if (first == 0x62 && escape_ok && at + 4 < bytes.size()) {
        e.kind = Encoding::evex;
        e.map = bytes[at + 1] & 7;
        e.mandatory = pp[bytes[at + 2] & 3];
        e.opcode = bytes[at + 4];
        modrm(at + 5);
        return e;
    }
    if (first != 0x0F) {
        e.opcode = first;
        modrm(at + 1);
        return e;
    }
    if (at + 2 < bytes.size() && (bytes[at + 1] == 0x38 || bytes[at + 1] == 0x3A)) {
        e.map = bytes[at + 1] == 0x38 ? 2 : 3;
        e.opcode = bytes[at + 2];
        modrm(at + 3);
        return e;
    }
    e.map = 1;
    if (at + 1 < bytes.size()) e.opcode = bytes[at + 1];
    modrm(at + 2);
    return e;
}

// MMX-register instructions that came with SSE, and those with SSE2.
bool sse_mmx_opcode(unsigned op) {
    // Consulted only for 0F opcodes without a mandatory prefix; 0x70 is then PSHUFW on MMX
    // registers.
    static const unsigned list[] = {0x70, 0xC4, 0xC5, 0xD7, 0xDA, 0xDE, 0xE0,
                                    0xE3, 0xE4, 0xE7, 0xEA, 0xEE, 0xF6, 0xF7};
    return std::find(std::begin(list), std::end(list), op) != std::end(list);
}

std::string legacy_extension(const Encoding& e) {
    const unsigned op = e.opcode;
    const unsigned p = e.mandatory;
    if (e.map == 0) return in(op, 0xD8, 0xDF) ? "x87" : "base";
    if (e.map == 2) {
        if (op == 0xF0 || op == 0xF1) return p == 0xF2 ? "sse4.2" : "movbe";
        if (op == 0xF6 && (p == 0x66 || p == 0xF3)) return "adx";
        if (in(op, 0xC8, 0xCD)) return "sha";
        if (in(op, 0xDB, 0xDF)) return "aes";
        if (op == 0xCF) return "gfni";
        if (op == 0x37) return "sse4.2";
        if (in(op, 0x00, 0x0B) || in(op, 0x1C, 0x1E)) return "ssse3";
        if (in(op, 0xF8, 0xF9)) return "base";
        return "sse4.1";
    }
    if (e.map == 3) {
        if (op == 0x0F) return "ssse3";
        if (op == 0xCC) return "sha";
        if (op == 0xDF) return "aes";
        if (op == 0x44) return "pclmul";
        if (op == 0xCE) return "gfni";
        if (in(op, 0x60, 0x63)) return "sse4.2";
        return "sse4.1";
    }
    // The 0F map.
    if (op == 0x0F) return "3dnow";
    // Without F3, BD and BC are BSR and BSF, which run through to base at the end.
    if (op == 0xB8 && p == 0xF3) return "popcnt";
    if (op == 0xBD && p == 0xF3) return "lzcnt";
    if (op == 0xBC && p == 0xF3) return "bmi1";
    if ((in(op, 0x78, 0x79) && (p == 0x66 || p == 0xF2)) ||
        (op == 0x2B && (p == 0xF2 || p == 0xF3)))
        return "sse4a";
    // C7 is shared by several instructions, told apart by the reg field and the operand's form: 0F
    // C7 F0 is RDRAND, while CMPXCHG8B takes memory and ends as base.
    if (op == 0xC7 && e.register_form && e.reg == 6) return "rdrand";
    if (op == 0xC7 && e.register_form && e.reg == 7) return "rdseed";
    // These lie inside the SSE ranges below and must be taken out first. F2 0F 12 is MOVDDUP, but
    // 66 0F 12 is MOVLPD and goes on to sse2.
    if (((op == 0x7C || op == 0x7D) && (p == 0xF2 || p == 0x66)) ||
        (op == 0xD0 && (p == 0xF2 || p == 0x66)) || (op == 0x12 && (p == 0xF3 || p == 0xF2)) ||
        (op == 0x16 && p == 0xF3) || (op == 0xF0 && p == 0xF2))
        return "sse3";
    if (op == 0xAE && !e.register_form && (e.reg == 2 || e.reg == 3)) return "sse";
    if (op == 0xAE && e.register_form && e.reg == 7) return "sse";
    if (op == 0xAE && e.register_form && (e.reg == 5 || e.reg == 6)) return "sse2";
    if (op == 0x18 && !e.register_form && e.reg < 4) return "sse";
    if (op == 0xC3) return "sse2";
    // Conversions that are SSE2 under any prefix; the next test would call an unprefixed 0F 5A
    // sse.
    if (in(op, 0x5A, 0x5B) || op == 0xE6) return "sse2";
    // The prefix gives the element type: none or F3 is single precision, 66 or F2 double. 0F 58 is
    // ADDPS, F2 0F 58 ADDSD.
    if (in(op, 0x10, 0x17) || in(op, 0x28, 0x2F) || in(op, 0x50, 0x5F) || op == 0xC2 || op == 0xC6)
        return p == 0x66 || p == 0xF2 ? "sse2" : "sse";
    if (in(op, 0x60, 0x7F) || in(op, 0xD0, 0xFF)) {
        if (p == 0x66 || p == 0xF3 || p == 0xF2) return "sse2";
        // PADDQ, PSUBQ and PMULUDQ reached the MMX registers only with SSE2.
        if (op == 0xD4 || op == 0xFB || op == 0xF4) return "sse2";
        if (sse_mmx_opcode(op)) return "sse";
        return "mmx";
    }
    if (in(op, 0xC4, 0xC5) || op == 0xD7) return p == 0x66 ? "sse2" : "sse";
    return "base";
}

// VEX: integer operations of 256 bits came with AVX2, the rest of the vector
// space with AVX; the general-register instructions of the 0F38 and 0F3A
// maps are BMI1 and BMI2.
std::string vex_extension(const Encoding& e) {
    const unsigned op = e.opcode;
    const unsigned p = e.mandatory;
    const bool integer_256 = e.wide_vector && p == 0x66;
    // The mask register instructions came with AVX-512, VEX-encoded.
    if ((e.map == 1 &&
         (in(e.opcode, 0x41, 0x4B) || in(e.opcode, 0x90, 0x93) || in(e.opcode, 0x98, 0x99))) ||
        (e.map == 3 && in(e.opcode, 0x30, 0x33)))
        return "avx512";
    if (e.map == 1) {
        // The gaps are deliberate in effect: opcodes such as 6F (VMOVDQA) and E7 (VMOVNTDQ)
        // already had 256 bits under AVX.
        const bool integer = in(op, 0x60, 0x6D) || in(op, 0x70, 0x76) || in(op, 0xD1, 0xD5) ||
                             in(op, 0xD7, 0xE5) || in(op, 0xE8, 0xEF) || in(op, 0xF1, 0xFE);
        return integer && integer_256 ? "avx2" : "avx";
    }
    if (e.map == 2) {
        // F7 without a prefix is BEXTR; with one it is a BMI2 shift, so this test must precede the
        // F5 to F7 range.
        if (op == 0xF2 || (op == 0xF3 && in(e.reg, 1, 3)) || (op == 0xF7 && p == 0)) return "bmi1";
        if (in(op, 0xF5, 0xF7)) return "bmi2";
        if (op == 0x13) return "f16c";
        if (in(op, 0x50, 0x53)) return "avx-vnni";
        // B4 and B5 fall within the FMA range that follows, and have to be tested before it.
        if (in(op, 0xB4, 0xB5)) return "avx-ifma";
        if (in(op, 0x96, 0xBF)) return "fma";
        if (in(op, 0xDB, 0xDF)) return "aes";
        if (op == 0xCF) return "gfni";
        // AVX2 at either vector length: a 128-bit VPSLLVD would otherwise be named avx.
        if (op == 0x16 || op == 0x36 || in(op, 0x45, 0x47) || in(op, 0x58, 0x5A) ||
            in(op, 0x78, 0x79) || op == 0x8C || op == 0x8E || in(op, 0x90, 0x93))
            return "avx2";
        // Broadcasts from memory are AVX, those from a register AVX2.
        if (in(op, 0x18, 0x19) && e.register_form) return "avx2";
        // Floating-point operations mostly, AVX even at 256 bits; the last line would call those
        // avx2.
        if (in(op, 0x0C, 0x0F) || in(op, 0x18, 0x1A) || in(op, 0x2C, 0x2F)) return "avx";
        return integer_256 ? "avx2" : "avx";
    }
    if (e.map == 3) {
        if (op == 0xF0) return "bmi2";
        // The floating-point counterparts, such as 06 and 18, fall through to avx.
        if (in(op, 0x00, 0x02) || in(op, 0x38, 0x39) || op == 0x46) return "avx2";
        if (op == 0x1D) return "f16c";
        if (op == 0x44) return "pclmul";
        if (op == 0xDF) return "aes";
        if (in(op, 0xCE, 0xCF)) return "gfni";
        if (in(op, 0x48, 0x49)) return "xop";
        if (in(op, 0x5C, 0x7F)) return "fma4";
        const bool integer = in(op, 0x0E, 0x0F) || op == 0x42 || op == 0x4C;
        return integer && integer_256 ? "avx2" : "avx";
    }
    return "avx";
}

// An extension and the CPUID bit that reports it.
struct Reported {
    const char* name;
    std::uint32_t leaf;
    int reg;  // 1: EBX, 2: ECX, 3: EDX
    int bit;
};

const Reported REPORTED[] = {
    {"x87", 1, 3, 0},
    {"ssse3", 1, 2, 9},
    {"sse4.1", 1, 2, 19},
    {"sse4.2", 1, 2, 20},
    {"popcnt", 1, 2, 23},
    {"aes", 1, 2, 25},
    {"pclmul", 1, 2, 1},
    {"movbe", 1, 2, 22},
    {"rdrand", 1, 2, 30},
    {"bmi1", 7, 1, 3},
    {"bmi2", 7, 1, 8},
    {"adx", 7, 1, 19},
    {"sha", 7, 1, 29},
    {"rdseed", 7, 1, 18},
    {"gfni", 7, 2, 8},
    {"lzcnt", 0x80000001, 2, 5},
    {"sse4a", 0x80000001, 2, 6},
    {"fma4", 0x80000001, 2, 16},
    {"xop", 0x80000001, 2, 11},
    {"tbm", 0x80000001, 2, 21},
    {"3dnow", 0x80000001, 3, 31},
};

bool cpuid_bit(std::uint32_t leaf, int reg, int bit) {
    // The top bit selects the basic or the extended range, whose first leaf reports the highest
    // leaf in EAX. For 0x80000001 that is leaf 0x80000000. Past the highest leaf the registers'
    // bits would not mean what the table says.
    if (processor_cpuid(leaf & 0x80000000u).eax < leaf) return false;
    const CpuidRegisters r = processor_cpuid(leaf);
    const std::uint32_t value = reg == 1 ? r.ebx : reg == 2 ? r.ecx : r.edx;
    return (value >> bit) & 1;
}

}  // namespace

// Holds every name encoding_extension can return, so a new name there belongs here too. The list
// is built on the first call and lives until the program ends, which keeps the reference valid.
const std::vector<std::string>& extension_names() {
    static const std::vector<std::string> names = {
        "base",   "x87",   "mmx",    "3dnow",    "sse",      "sse2",   "sse3",   "ssse3", "sse4.1",
        "sse4.2", "sse4a", "popcnt", "lzcnt",    "movbe",    "rdrand", "rdseed", "adx",   "bmi1",
        "bmi2",   "aes",   "pclmul", "sha",      "gfni",     "avx",    "avx2",   "fma",   "fma4",
        "f16c",   "xop",   "tbm",    "avx-vnni", "avx-ifma", "avx512"};
    return names;
}

std::string encoding_extension(const std::vector<unsigned char>& bytes) {
    const Encoding e = decode(bytes);
    switch (e.kind) {
        case Encoding::evex: return "avx512";
        case Encoding::xop:
            // The XOP maps' general-register instructions are TBM.
            return (e.map == 9 && in(e.opcode, 0x01, 0x02)) || (e.map == 10 && e.opcode == 0x10)
                       ? "tbm"
                       : "xop";
        case Encoding::vex: return vex_extension(e);
        case Encoding::legacy: break;
    }
    return legacy_extension(e);
}

bool extension_available(const std::string& name) {
    const VectorExtensions vector = detect_vector_extensions();
    if (name == "mmx") return vector.mmx;
    if (name == "sse") return vector.sse;
    if (name == "sse2") return vector.sse2;
    if (name == "sse3") return vector.sse3;
    if (name == "avx") return vector.avx;
    if (name == "avx2") return vector.avx2;
    if (name == "avx512") return vector.avx512f;
    // FMA and F16C work on AVX's registers, so their own CPUID bit is not enough without AVX.
    if (name == "fma") return vector.avx && cpuid_bit(1, 2, 12);
    if (name == "f16c") return vector.avx && cpuid_bit(1, 2, 29);
    for (const Reported& reported : REPORTED)
        if (name == reported.name) return cpuid_bit(reported.leaf, reported.reg, reported.bit);
    return true;
}
