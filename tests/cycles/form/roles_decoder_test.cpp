// The roles found by running, held against a decoder's tables (Capstone's
// registers read and written, its flag effects and its memory operands'
// access) on a table of 64-bit forms. Every disagreement is listed with the
// form, and a reason: a dependency the values cannot show, one the values
// show and the tables omit, or a form the decoder does not know.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/processor.h"
#include "tests/cycles/form/decoded_instruction.h"
#include "tests/cycles/form/form_test_support.h"

namespace {

// A register as the comparison names it: the whole architectural register,
// whatever width the form or the decoder names; both areas are one memory.
std::string register_key(const Place& place) {
    switch (place.location) {
        case Location::gpr: {
            Place whole = place;
            if (whole.index >= 16) whole.index -= 16;
            whole.bits = 64;
            return place_name(whole);
        }
        case Location::vector: return "v" + std::to_string(place.index);
        case Location::memory: return "mem";
        default: return place_name(place);
    }
}

struct Effects {
    std::set<std::string> reads, writes;
};

const std::uint64_t FLAG_TESTS = X86_EFLAGS_TEST_OF | X86_EFLAGS_TEST_SF | X86_EFLAGS_TEST_ZF |
                                 X86_EFLAGS_TEST_PF | X86_EFLAGS_TEST_CF | X86_EFLAGS_TEST_AF |
                                 X86_EFLAGS_TEST_DF;
const std::uint64_t FLAG_CHANGES =
    X86_EFLAGS_MODIFY_AF | X86_EFLAGS_MODIFY_CF | X86_EFLAGS_MODIFY_SF | X86_EFLAGS_MODIFY_ZF |
    X86_EFLAGS_MODIFY_PF | X86_EFLAGS_MODIFY_OF | X86_EFLAGS_MODIFY_DF | X86_EFLAGS_RESET_OF |
    X86_EFLAGS_RESET_CF | X86_EFLAGS_RESET_DF | X86_EFLAGS_RESET_SF | X86_EFLAGS_RESET_AF |
    X86_EFLAGS_RESET_PF | X86_EFLAGS_RESET_ZF | X86_EFLAGS_SET_CF | X86_EFLAGS_SET_DF |
    X86_EFLAGS_SET_OF | X86_EFLAGS_SET_SF | X86_EFLAGS_SET_ZF | X86_EFLAGS_SET_AF |
    X86_EFLAGS_SET_PF | X86_EFLAGS_UNDEFINED_OF | X86_EFLAGS_UNDEFINED_SF |
    X86_EFLAGS_UNDEFINED_ZF | X86_EFLAGS_UNDEFINED_PF | X86_EFLAGS_UNDEFINED_AF |
    X86_EFLAGS_UNDEFINED_CF;

// What Capstone says of the one instruction in `bytes`; false where it does
// not decode it.
bool decoder_effects(const std::vector<unsigned char>& bytes, Effects* effects) {
    return with_decoded(bytes, [&](csh handle, const cs_insn& insn) {
        cs_regs read, written;
        std::uint8_t read_count = 0, written_count = 0;
        cs_regs_access(handle, &insn, read, &read_count, written, &written_count);
        const auto add = [&](std::set<std::string>& set, unsigned reg) {
            const std::string name = cs_reg_name(handle, reg);
            Place place;
            if (name == "rflags" || name == "eflags")
                set.insert("flags");
            else if (parse_register(name, &place) &&
                     !(place.location == Location::gpr && place.index == 4))
                set.insert(register_key(place));
        };
        for (unsigned i = 0; i < read_count; ++i) add(effects->reads, read[i]);
        for (unsigned i = 0; i < written_count; ++i) add(effects->writes, written[i]);
        const cs_x86& x86 = insn.detail->x86;
        if (x86.eflags & FLAG_TESTS) effects->reads.insert("flags");
        if (x86.eflags & FLAG_CHANGES) effects->writes.insert("flags");
        for (unsigned i = 0; i < x86.op_count; ++i) {
            if (x86.operands[i].type != X86_OP_MEM) continue;
            if (x86.operands[i].access & CS_AC_READ) effects->reads.insert("mem");
            if (x86.operands[i].access & CS_AC_WRITE) effects->writes.insert("mem");
        }
    });
}

struct DecoderCase {
    const char* form;
    bool (*available)();
    // The disagreements, each "+r place" (found, not in the decoder's tables),
    // "-r place" (in the tables, not found), or the same with w; "undecoded"
    // for a form the decoder does not know.
    const char* disagreements;
    std::vector<std::string> bounded = {};
    std::vector<std::uint64_t> bounded_values = {};
};

bool always() { return true; }
bool avx2() { return detect_vector_extensions().avx2; }
bool avx512() { return detect_vector_extensions().avx512f; }
bool bmi1() { return (processor_cpuid(7).ebx >> 3) & 1; }
bool lzcnt() { return (processor_cpuid(0x80000001).ecx >> 5) & 1; }
bool popcnt() { return (processor_cpuid(1).ecx >> 23) & 1; }
bool rdrand() { return (processor_cpuid(1).ecx >> 30) & 1; }
bool ssse3() { return (processor_cpuid(1).ecx >> 9) & 1; }

// Where the processor leaves an undefined flag as it was, the flags after
// the instruction depend on the flags before it: the run finds the flags
// read where the tables say written alone. That differs between processors,
// so those rows accept either ("+r flags?").
const DecoderCase DECODER_CASES[] = {
    {"add rax, rbx", always, ""},
    {"adc rax, rbx", always, ""},
    {"sub rax, qword ptr [rsi]", always, ""},
    {"add qword ptr [rsi], rax", always, ""},
    {"mov qword ptr [rdi], rax", always, ""},
    {"mul rbx", always, "+r flags?"},
    {"imul rax, rbx", always, "+r flags?"},
    {"imul rax, rbx, 7", always, "+r flags?"},
    // Division leaves every flag undefined: QEMU keeps them all.
    {"div rbx", always, "+r flags? -w flags?", {"rbx", "rdx"}, {0x40, 0x10}},
    {"idiv rbx", always, "+r flags? -w flags?", {"rbx", "rdx"}, {0x40, 0x10}},
    // A count of zero changes no flag.
    {"shl rax, cl", always, "+r flags"},
    {"shr rax, 5", always, "+r flags?"},
    {"rol rax, cl", always, "+r flags"},
    // LEA computes an address and reads no memory; the tables mark its
    // memory operand read.
    {"lea rax, [rbx+rcx*8+8]", always, "-r mem"},
    {"xchg rax, rbx", always, ""},
    {"xadd rax, rbx", always, ""},
    // The tables leave out that the comparison reads the destination and that
    // a failed one loads it into RAX (the all-ones and all-zeros patterns
    // make it succeed, the others fail).
    {"cmpxchg rcx, rbx", always, "+r rcx +w rax"},
    {"bswap rax", always, ""},
    {"neg rax", always, ""},
    {"not rax", always, ""},
    // INC and DEC keep CF, so the flags after them depend on those before.
    {"inc rax", always, "+r flags"},
    {"dec rax", always, "+r flags"},
    // The zero idiom: its result is zero whatever the register held.
    {"xor rax, rax", always, "-r rax"},
    {"sub eax, eax", always, "-r rax"},
    {"cmovbe rax, rbx", always, ""},
    {"sete al", always, ""},
    // A byte or word write keeps the rest of the register: the run compares
    // the named width and finds no read.
    {"mov al, bl", always, ""},
    {"add ah, bl", always, ""},
    {"movzx eax, bl", always, ""},
    // BSF of zero leaves the destination as it was on this processor.
    {"bsf rax, rbx", always, "+r rax? +r flags?"},
    {"popcnt rax, rbx", popcnt, ""},
    {"lzcnt rax, rbx", lzcnt, "+r flags?"},
    {"tzcnt rax, rbx", bmi1, "+r flags?"},
    {"blsr rax, rbx", bmi1, ""},
    {"andn rax, rbx, rcx", bmi1, ""},
    {"paddd xmm1, xmm2", always, ""},
    {"pshufb xmm1, xmm2", ssse3, ""},
    // The tables have MOVSS read the flags, which nothing of it depends on.
    {"movss xmm1, xmm2", always, "-r flags"},
    {"vaddps xmm1, xmm2, xmm3", avx2, ""},
    {"vpermd ymm1, ymm2, ymm3", avx2, ""},
    // A counter and a random number: their results differ from run to run
    // whatever the inputs, which tells nothing of what they read.
    {"rdtsc", always, ""},
    {"rdrand rax", rdrand, ""},
    // The tables of these EVEX forms leave out their last source.
    {"vpaddd zmm1{k1}, zmm2, zmm3", avx512, "+r v3"},
    {"vpcompressd zmm1{k1}{z}, zmm2", avx512, "+r v2"},
    {"kandw k1, k2, k3", avx512, ""},
    // Forms Capstone 4 does not decode; the hand table holds their roles.
    {"vpermb zmm1, zmm2, zmm3", avx512, "undecoded"},
    {"vpdpbusd zmm1, zmm2, zmm3", avx512, "undecoded"},
    {"vpternlogd zmm1, zmm2, zmm3, 0x96", avx512, "undecoded"},
};

std::set<std::string> words(const std::string& text) {
    std::set<std::string> set;
    std::string word, kind;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            if (word == "+r" || word == "-r" || word == "+w" || word == "-w")
                kind = word;
            else if (!word.empty())
                set.insert(kind.empty() ? word : kind + " " + word);
            word.clear();
        } else {
            word += text[i];
        }
    }
    return set;
}

TEST(RolesAgainstDecoder, EveryDisagreementIsListed) {
    for (const DecoderCase& c : DECODER_CASES) {
        SCOPED_TRACE(c.form);
        if (!c.available()) continue;
        const FormInstance instance = instance_of(c.form, c.bounded, c.bounded_values);
        Effects decoder;
        const bool decoded = decoder_effects(instance.bytes, &decoder);
        const std::set<std::string> listed = words(c.disagreements);
        if (listed.count("undecoded")) {
            EXPECT_FALSE(decoded) << "the decoder knows this form now: compare it";
            continue;
        }
        ASSERT_TRUE(decoded);
        const FormRoles roles = discover_roles(instance);
        ASSERT_TRUE(roles.ran) << (roles.run.fault_name ? roles.run.fault_name : "");
        Effects found;
        for (const FoundRole& role : roles.roles) {
            if (role.read) found.reads.insert(register_key(role.place));
            if (role.written) found.writes.insert(register_key(role.place));
        }
        std::set<std::string> seen;
        const auto compare = [&](const std::set<std::string>& ours,
                                 const std::set<std::string>& theirs, const char* kind) {
            for (const std::string& key : ours)
                if (!theirs.count(key)) seen.insert(std::string("+") + kind + " " + key);
            for (const std::string& key : theirs)
                if (!ours.count(key)) seen.insert(std::string("-") + kind + " " + key);
        };
        compare(found.reads, decoder.reads, "r");
        compare(found.writes, decoder.writes, "w");
        std::set<std::string> expected;
        for (const std::string& item : listed) {
            if (item.back() != '?') {
                expected.insert(item);
                continue;
            }
            // Either way: this processor decides.
            const std::string plain = item.substr(0, item.size() - 1);
            if (seen.count(plain)) expected.insert(plain);
        }
        const auto list = [](const std::set<std::string>& set) {
            std::string text;
            for (const std::string& key : set) text += " " + key;
            return text;
        };
        EXPECT_EQ(expected, seen) << "decoder r:" << list(decoder.reads)
                                  << " w:" << list(decoder.writes)
                                  << "; found r:" << list(found.reads)
                                  << " w:" << list(found.writes);
    }
}

}  // namespace
