// Forms found from a fixed list of mnemonics, one or two of every kind the
// search meets: exactly the forms expected, each once, with its extension;
// rows for the forms left out; nothing for a mnemonic the assembler does not
// know or one that is a prefix alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cycles/form/form_enumeration.h"

namespace {

constexpr bool WIDE = sizeof(void*) == 8;

struct Expected {
    const char* text;
    const char* extension;  // empty: left out
    bool wide_only;
};

TEST(FormEnumeration, FixedMnemonicsGiveExactlyTheirForms) {
    const std::vector<std::string> mnemonics = {
        // Aliases: CMOVZ is CMOVE, PCLMULLQLQDQ is PCLMULQDQ with 0.
        "cmove", "cmovz", "pclmulqdq", "pclmullqlqdq",
        // VEX, EVEX, write masks and zeroing; a mask instruction.
        "vpaddd", "kandw",
        // General registers of every width and memory; no operands.
        "mulx", "bswap", "cpuid",
        // Left out: a control transfer, a string instruction (whose SSE
        // namesake is measured), x87, a privileged one.
        "jmp", "movsb", "movsd", "fadd", "hlt",
        // Nothing: unknown to the assembler, a prefix alone.
        "nosuchinsn", "lock"};
    const Expected expected[] = {
        {"jmp", "", false},
        {"movsb", "", false},
        {"movsd", "", false},
        {"fadd", "", false},
        {"hlt", "", false},
        {"cmove r16, r16", "base", false},
        {"cmove r16, m16", "base", false},
        {"cmove r32, r32", "base", false},
        {"cmove r32, m32", "base", false},
        {"cmove r64, r64", "base", true},
        {"cmove r64, m64", "base", true},
        {"pclmulqdq xmm, xmm, imm8", "pclmul", false},
        {"pclmulqdq xmm, m128, imm8", "pclmul", false},
        {"vpaddd xmm, xmm, xmm", "avx", false},
        {"vpaddd xmm, xmm, m128", "avx", false},
        {"vpaddd ymm, ymm, ymm", "avx2", false},
        {"vpaddd ymm, ymm, m256", "avx2", false},
        {"vpaddd zmm, zmm, zmm", "avx512", false},
        {"vpaddd zmm, zmm, m512", "avx512", false},
        {"kandw k, k, k", "avx512", false},
        {"mulx r32, r32, r32", "bmi2", false},
        {"mulx r32, r32, m32", "bmi2", false},
        {"mulx r64, r64, r64", "bmi2", true},
        {"mulx r64, r64, m64", "bmi2", true},
        {"bswap r32", "base", false},
        {"bswap r64", "base", true},
        {"cpuid", "base", false},
        {"movsd xmm, xmm", "sse2", false},
        {"movsd xmm, m64", "sse2", false},
        {"movsd m64, xmm", "sse2", false},
        {"vpaddd xmm{k}, xmm, xmm", "avx512", false},
        {"vpaddd xmm{k}{z}, xmm, xmm", "avx512", false},
        {"vpaddd xmm{k}, xmm, m128", "avx512", false},
        {"vpaddd xmm{k}{z}, xmm, m128", "avx512", false},
        {"vpaddd ymm{k}, ymm, ymm", "avx512", false},
        {"vpaddd ymm{k}{z}, ymm, ymm", "avx512", false},
        {"vpaddd ymm{k}, ymm, m256", "avx512", false},
        {"vpaddd ymm{k}{z}, ymm, m256", "avx512", false},
        {"vpaddd zmm{k}, zmm, zmm", "avx512", false},
        {"vpaddd zmm{k}{z}, zmm, zmm", "avx512", false},
        {"vpaddd zmm{k}, zmm, m512", "avx512", false},
        {"vpaddd zmm{k}{z}, zmm, m512", "avx512", false},
    };
    std::vector<EnumeratedForm> forms;
    std::string problem;
    ASSERT_TRUE(enumerate_forms(mnemonics, "as", &forms, &problem)) << problem;
    std::vector<std::string> got, want;
    for (const EnumeratedForm& form : forms)
        got.push_back(form.text + " | " + (form.left_out.empty() ? form.extension : "left out"));
    for (const Expected& e : expected)
        if (WIDE || !e.wide_only)
            want.push_back(std::string(e.text) + " | " + (*e.extension ? e.extension : "left out"));
    EXPECT_EQ(want, got);
    for (const EnumeratedForm& form : forms) {
        EXPECT_EQ(form.left_out.empty(), !form.bytes.empty()) << form.text;
        if (form.text == "movsb") {
            EXPECT_NE(std::string::npos, form.left_out.find("RSI and RDI")) << form.left_out;
        }
    }
}

TEST(FormEnumeration, AnAssemblerThatCannotRunRefusesTheSearch) {
    std::vector<EnumeratedForm> forms;
    std::string problem;
    EXPECT_FALSE(enumerate_forms({"add"}, "no-such-assembler-here", &forms, &problem));
    EXPECT_NE(std::string::npos, problem.find("no assembler")) << problem;
}

}  // namespace
