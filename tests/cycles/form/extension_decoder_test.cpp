// The extension of every form found from a list of mnemonics across the
// extensions, held against Capstone's instruction groups for the same bytes
// wherever Capstone decodes them.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cycles/form/form_enumeration.h"
#include "tests/cycles/form/decoded_instruction.h"

namespace {

// Capstone's groups as extension names; the groups of modes and kinds of
// instruction (jumps, 64-bit mode, privileged) say nothing of one.
const char* extension_of_group(unsigned group) {
    // Seven groups fold into the one name avx512, so a form from any of them is expected under
    // that name and not under its own subset.
    switch (group) {
        case X86_GRP_3DNOW: return "3dnow";
        case X86_GRP_AES: return "aes";
        case X86_GRP_ADX: return "adx";
        case X86_GRP_AVX: return "avx";
        case X86_GRP_AVX2: return "avx2";
        case X86_GRP_AVX512:
        case X86_GRP_CDI:
        case X86_GRP_ERI:
        case X86_GRP_DQI:
        case X86_GRP_BWI:
        case X86_GRP_PFI:
        case X86_GRP_VLX: return "avx512";
        case X86_GRP_BMI: return "bmi1";
        case X86_GRP_BMI2: return "bmi2";
        // Conditional moves have a group of their own, but the extension expected of them is base.
        // With this line cmovz is held to base directly and not through the test's list of
        // ungrouped extensions.
        case X86_GRP_CMOV: return "base";
        case X86_GRP_F16C: return "f16c";
        case X86_GRP_FMA: return "fma";
        case X86_GRP_FMA4: return "fma4";
        case X86_GRP_MMX: return "mmx";
        case X86_GRP_SHA: return "sha";
        case X86_GRP_SSE1: return "sse";
        case X86_GRP_SSE2: return "sse2";
        case X86_GRP_SSE3: return "sse3";
        case X86_GRP_SSE41: return "sse4.1";
        case X86_GRP_SSE42: return "sse4.2";
        case X86_GRP_SSE4A: return "sse4a";
        case X86_GRP_SSSE3: return "ssse3";
        case X86_GRP_PCLMUL: return "pclmul";
        case X86_GRP_XOP: return "xop";
        case X86_GRP_TBM: return "tbm";
        case X86_GRP_FPU: return "x87";
        // Null is skipped by the caller, so an instruction with only such groups leaves the set of
        // names empty. The test reads that as an extension Capstone has no group for, not as a
        // failure to decode.
        default: return nullptr;
    }
}

// Capstone's extensions for the one instruction in `bytes`; false where it
// does not decode it.
bool decoder_extensions(const std::vector<unsigned char>& bytes, std::set<std::string>* names) {
    // The names are copied into the set inside the callback, because the instruction and its
    // details are freed before with_decoded returns. True with an empty set is a normal result,
    // distinct from false. Names are only added, so the caller has to pass an empty set for each
    // instruction.
    return with_decoded(bytes, [&](csh, const cs_insn& insn) {
        for (unsigned i = 0; i < insn.detail->groups_count; ++i)
            if (const char* name = extension_of_group(insn.detail->groups[i])) names->insert(name);
    });
}

// The check runs one way: a form's extension has to be among Capstone's names, while further names
// in the set do not fail it.
TEST(FormExtensions, EveryFoundFormsExtensionIsTheDecoders) {
    // Several of these mnemonics have forms in more than one extension: paddw is MMX on mm
    // registers and SSE2 on xmm, and vpaddd is AVX, AVX2 or AVX-512 by its operands. The extension
    // therefore has to be right form by form, not just by mnemonic.
    const std::vector<std::string> mnemonics = {"add",          "imul",        "cmovz",
                                                "bswap",        "popcnt",      "lzcnt",
                                                "tzcnt",        "andn",        "bextr",
                                                "blsr",         "bzhi",        "mulx",
                                                "pdep",         "rorx",        "sarx",
                                                "adcx",         "adox",        "movbe",
                                                "crc32",        "rdrand",      "rdseed",
                                                "paddw",        "pminub",      "pshufw",
                                                "paddq",        "pmuludq",     "movq",
                                                "movd",         "emms",        "addps",
                                                "addpd",        "addss",       "sqrtsd",
                                                "cvtps2pd",     "cvtdq2ps",    "haddps",
                                                "lddqu",        "movddup",     "movshdup",
                                                "pshufb",       "palignr",     "pabsd",
                                                "pmulld",       "ptest",       "pblendw",
                                                "roundps",      "dpps",        "pcmpgtq",
                                                "pcmpistri",    "aesenc",      "aeskeygenassist",
                                                "pclmulqdq",    "sha1rnds4",   "sha256msg1",
                                                "extrq",        "movntss",     "vaddps",
                                                "vpaddd",       "vpermd",      "vpermq",
                                                "vinserti128",  "vinsertf128", "vbroadcastss",
                                                "vpbroadcastd", "vpmaskmovd",  "vpsllvd",
                                                "vfmadd231ps",  "vcvtph2ps",   "vcvtps2ph",
                                                "vzeroupper",   "kandw",       "kmovw",
                                                "kshiftlw",     "vpternlogd",  "vpcompressd",
                                                "vpcmpd",       "vfmaddps",    "vpcmov",
                                                "blcfill",      "prefetcht0",  "lfence",
                                                "sfence",       "ldmxcsr",     "movnti",
                                                "cvtpi2ps",     "maskmovq",    "vgatherdps",
                                                "vpblendd",     "vpshufb",     "vpmovmskb",
                                                "vmovdqa",      "vpsadbw",     "vmpsadbw",
                                                "vpalignr"};
    std::vector<EnumeratedForm> forms;
    std::string problem;
    // Fatal, since without the forms the loop below would have nothing to compare.
    ASSERT_TRUE(enumerate_forms(mnemonics, "as", &forms, &problem)) << problem;
    // The extensions Capstone has no group for.
    const std::set<std::string> ungrouped = {"base",   "popcnt", "lzcnt", "movbe",
                                             "rdrand", "rdseed", "gfni"};
    int compared = 0;
    for (const EnumeratedForm& form : forms) {
        if (!form.left_out.empty()) continue;
        std::set<std::string> names;
        if (!decoder_extensions(form.bytes, &names)) continue;
        ++compared;
        // The order of the three branches matters. The empty set comes first because the last
        // branch reads the first name for its message. The MMX exception has to come before the
        // plain lookup, which would fail a form marked sse whose names hold only mmx.
        if (names.empty())
            EXPECT_TRUE(ungrouped.count(form.extension)) << form.text << ": " << form.extension;
        else if (names.count("mmx") && (form.extension == "sse" || form.extension == "sse2"))
            // The MMX-register instructions that came with SSE and SSE2
            // (PMINUB mm, PADDQ mm) are in Capstone's MMX group; CPUID
            // reports them with SSE and SSE2, and a processor with MMX alone
            // lacks them.
            EXPECT_NE(std::string::npos, form.text.find(" mm")) << form.text;
        else
            EXPECT_TRUE(names.count(form.extension))
                << form.text << ": " << form.extension << ", Capstone: " << *names.begin();
    }
    // Forms that Capstone does not decode are skipped in silence, so this floor keeps the test
    // from passing on next to nothing. The 94 mnemonics have to give more than 300 compared forms,
    // a little over three each on average.
    EXPECT_GT(compared, 300);
}

}  // namespace
