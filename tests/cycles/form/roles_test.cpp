// Operand roles found by running, on a table of forms whose roles the
// processor manuals state, in both widths: what each form reads and writes,
// the outputs its inputs reach, and the instances that cannot run.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/processor.h"
#include "cycles/form/roles.h"
#include "tests/cycles/form/form_test_support.h"

namespace {

#ifdef __x86_64__
#define R(name) "r" name
#define P "qword ptr"
#else
#define R(name) "e" name
#define P "dword ptr"
#endif

bool cpuid_bit(std::uint32_t leaf, int word, int bit) {
    if (processor_cpuid(0).eax < leaf) return false;
    const CpuidRegisters r = processor_cpuid(leaf);
    const std::uint32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
    return (words[word] >> bit) & 1;
}

enum Feature { base, sse, sse2, ssse3, popcnt, bmi1, adx, avx, avx2, avx512, vbmi, vnni };

bool has(Feature feature) {
    const VectorExtensions vector = detect_vector_extensions();
    switch (feature) {
        case base: return true;
        case sse: return cpuid_bit(1, 3, 25);
        case sse2: return cpuid_bit(1, 3, 26);
        case ssse3: return cpuid_bit(1, 2, 9);
        case popcnt: return cpuid_bit(1, 2, 23);
        case bmi1: return cpuid_bit(7, 1, 3);
        case adx: return cpuid_bit(7, 1, 19);
        case avx: return vector.avx;
        case avx2: return vector.avx2;
        case avx512: return vector.avx512f;
        case vbmi: return vector.avx512f && cpuid_bit(7, 2, 1);
        case vnni: return vector.avx512f && cpuid_bit(7, 2, 11);
    }
    return false;
}

struct RoleCase {
    const char* form;
    Feature feature;
    const char* reads;   // every place read; a trailing ? marks one the
    const char* writes;  // processor decides (a flag the manual leaves undefined)
    const char* pairs;   // input>output pairs that must be among those found
    std::vector<std::string> bounded = {};
    std::vector<std::uint64_t> bounded_values = {};
};

// Division: a divisor of 0x40 to 0x47 and a dividend's high half of 0x10 to
// 0x17 (AH within AX for a byte divisor) keep every quotient in range.
const RoleCase ROLE_CASES[] = {
    {"add " R("ax") ", " R("bx"), base, R("ax") " " R("bx"), R("ax") " flags",
     R("ax") ">" R("ax") " " R("bx") ">flags"},
    {"adc " R("ax") ", " R("bx"), base, R("ax") " " R("bx") " flags", R("ax") " flags",
     "flags>" R("ax") " flags>flags"},
    // The high half of the product is an implicit output, the other factor
    // an implicit input.
    {"mul " R("bx"), base, R("bx") " " R("ax") " flags?", R("ax") " " R("dx") " flags",
     R("bx") ">" R("dx") " " R("ax") ">" R("ax") " " R("ax") ">" R("dx")},
    {"div " R("bx"),
     base,
     R("bx") " " R("ax") " " R("dx") " flags?",
     R("ax") " " R("dx") " flags?",
     R("bx") ">" R("ax") " " R("dx") ">" R("ax") " " R("ax") ">" R("dx"),
     {R("bx"), R("dx")},
     {0x40, 0x10}},
    {"div bl",
     base,
     "bl " R("ax") " flags?",
     R("ax") " flags?",
     "bl>" R("ax"),
     {"bl", R("ax")},
     {0x40, 0x1000}},
    // A count of zero leaves the flags as they were: they are an input.
    {"shl " R("ax") ", cl", base, R("ax") " cl flags", R("ax") " flags",
     "cl>" R("ax") " flags>flags"},
    {"lea " R("ax") ", [" R("bx") "+" R("cx") "*8+8]", base, R("bx") " " R("cx"), R("ax"),
     R("bx") ">" R("ax") " " R("cx") ">" R("ax")},
    {"xchg " R("ax") ", " R("bx"), base, R("ax") " " R("bx"), R("ax") " " R("bx"),
     R("ax") ">" R("bx") " " R("bx") ">" R("ax")},
    {"cmpxchg " R("cx") ", " R("bx"), base, R("cx") " " R("bx") " " R("ax"),
     R("cx") " " R("ax") " flags", R("ax") ">flags " R("bx") ">" R("cx") " " R("cx") ">" R("ax")},
    // Neither result depends on the destination's old value; a false
    // dependency on it is the latency step's to find.
    {"popcnt " R("ax") ", " R("bx"), popcnt, R("bx"), R("ax") " flags", R("bx") ">" R("ax")},
    {"blsr " R("ax") ", " R("bx"), bmi1, R("bx"), R("ax") " flags", R("bx") ">" R("ax")},
    {"add " R("ax") ", " P " [" R("si") "]", base, R("ax") " m0 " R("si"), R("ax") " flags",
     "m0>" R("ax") " " R("si") ">" R("ax")},
    {"add " P " [" R("si") "], " R("ax"), base, "m0 " R("ax") " " R("si"), "m0 flags",
     R("ax") ">m0 m0>m0"},
    // A store writes the bytes it stores: the rest of the area is no output.
    {"mov " P " [" R("di") "], " R("ax"), base, R("ax") " " R("di"), "m0",
     R("ax") ">m0 " R("di") ">m0"},
    // INC keeps CF: the flags after it depend on the flags before.
    {"inc " R("ax"), base, R("ax") " flags", R("ax") " flags", "flags>flags"},
    {"xor " R("ax") ", " R("ax"), base, "", R("ax") " flags", ""},
    {"cmovbe " R("ax") ", " R("bx"), base, R("ax") " " R("bx") " flags", R("ax"), "flags>" R("ax")},
    {"sete al", base, "flags", "al", "flags>al"},
    {"mov al, bl", base, "bl", "al", "bl>al"},
    {"add ah, bl", base, "ah bl", "ah flags", "bl>ah"},
    // Legacy SSE keeps the destination's bits above the scalar; VEX forms
    // write the whole register from their sources alone.
    {"movss xmm1, xmm2", sse, "xmm1 xmm2", "xmm1", "xmm1>xmm1 xmm2>xmm1"},
    {"pshufb xmm1, xmm2", ssse3, "xmm1 xmm2", "xmm1", "xmm2>xmm1"},
    {"vaddps xmm1, xmm2, xmm3", avx, "xmm2 xmm3", "xmm1", "xmm2>xmm1"},
    {"vpermd ymm1, ymm2, ymm3", avx2, "ymm2 ymm3", "ymm1", "ymm2>ymm1 ymm3>ymm1"},
    {"vpcompressd zmm1{k1}{z}, zmm2", avx512, "zmm2 k1", "zmm1", "k1>zmm1 zmm2>zmm1"},
    {"vpternlogd zmm0, zmm1, zmm2, 0x96", avx512, "zmm0 zmm1 zmm2", "zmm0", "zmm0>zmm0"},
    {"vpermb zmm0, zmm1, zmm2", vbmi, "zmm1 zmm2", "zmm0", "zmm1>zmm0"},
    {"vpdpbusd zmm0, zmm1, zmm2", vnni, "zmm0 zmm1 zmm2", "zmm0", "zmm0>zmm0"},
#ifdef __x86_64__
    {"add r9, r14", base, "r9 r14", "r9 flags", "r14>r9"},
    {"vpaddd zmm25, zmm30, zmm17", avx512, "zmm30 zmm17", "zmm25", "zmm17>zmm25"},
#endif
};

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> list;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) list.push_back(word);
    return list;
}

// The found places against the expected ones, those marked ? either way.
void expect_places(const char* what, const std::string& expected,
                   const std::set<std::string>& found) {
    std::set<std::string> required, optional;
    for (const std::string& word : words(expected)) {
        if (word.back() == '?')
            optional.insert(word.substr(0, word.size() - 1));
        else
            required.insert(word);
    }
    std::set<std::string> seen = found;
    for (const std::string& place : optional) seen.erase(place);
    EXPECT_EQ(required, seen) << what;
}

TEST(Roles, FormsReadAndWriteWhatTheManualsSay) {
    for (const RoleCase& c : ROLE_CASES) {
        SCOPED_TRACE(c.form);
        if (!has(c.feature)) continue;
        const FormRoles roles = discover_roles(instance_of(c.form, c.bounded, c.bounded_values));
        ASSERT_TRUE(roles.ran) << (roles.run.fault_name ? roles.run.fault_name : "");
        std::set<std::string> reads, writes, pairs;
        for (const FoundRole& role : roles.roles) {
            if (role.read) reads.insert(place_name(role.place));
            if (role.written) writes.insert(place_name(role.place));
            // Only written places are outputs, and a place is read exactly
            // where it reaches one.
            EXPECT_EQ(role.read, !role.outputs_depending.empty());
            for (const Place& out : role.outputs_depending) {
                pairs.insert(place_name(role.place) + ">" + place_name(out));
                bool out_written = false;
                for (const FoundRole& other : roles.roles)
                    out_written |= other.written && same_place(other.place, out);
                EXPECT_TRUE(out_written) << place_name(out);
            }
        }
        expect_places("reads", c.reads, reads);
        expect_places("writes", c.writes, writes);
        for (const std::string& pair : words(c.pairs)) EXPECT_EQ(1u, pairs.count(pair)) << pair;
    }
}

// The flags a form writes, one by one: a chain from the flags must read one
// of these, and the roles name the flags as one place.
TEST(Roles, EachFlagWrittenIsKnown) {
    constexpr std::uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
    constexpr std::uint64_t ALL = CF | PF | AF | ZF | SF | OF;
    struct FlagsCase {
        const char* form;
        Feature feature;
        std::uint64_t written;
        std::uint64_t undefined;  // the manual leaves them to the processor
    };
    const FlagsCase cases[] = {
        {"add " R("ax") ", " R("bx"), base, ALL, 0},
        {"inc " R("ax"), base, ALL & ~CF, 0},
        {"bt " R("ax") ", " R("bx"), base, CF, PF | AF | SF | OF},
        {"adcx " R("ax") ", " R("bx"), adx, CF, 0},
        {"adox " R("ax") ", " R("bx"), adx, OF, 0},
        {"mov " R("ax") ", " R("bx"), base, 0, 0},
    };
    for (const FlagsCase& c : cases) {
        SCOPED_TRACE(c.form);
        if (!has(c.feature)) continue;
        const FormRoles roles = discover_roles(instance_of(c.form));
        ASSERT_TRUE(roles.ran);
        EXPECT_EQ(c.written, roles.flags_written & ~c.undefined);
        EXPECT_EQ(0u, roles.flags_written & ~(c.written | c.undefined));
    }
}

TEST(Roles, ExplicitOperandsKeepTheirIndexAndImplicitOnesAreMarked) {
    const FormRoles roles = discover_roles(instance_of("mul " R("bx")));
    ASSERT_TRUE(roles.ran);
    ASSERT_FALSE(roles.roles.empty());
    EXPECT_EQ("" R("bx"), place_name(roles.roles[0].place));
    EXPECT_TRUE(roles.roles[0].explicit_operand);
    EXPECT_EQ(0, roles.roles[0].operand_index);
    for (std::size_t i = 1; i < roles.roles.size(); ++i) {
        EXPECT_FALSE(roles.roles[i].explicit_operand) << place_name(roles.roles[i].place);
        EXPECT_EQ(-1, roles.roles[i].operand_index);
    }
    // Address registers belong to the memory operand they form.
    const FormRoles load =
        discover_roles(instance_of("mov " R("ax") ", " P " [" R("si") "+" R("di") "]"));
    ASSERT_TRUE(load.ran);
    int address_registers = 0;
    for (const FoundRole& role : load.roles)
        if (role.place.location == Location::gpr && role.place.index != 0) {
            EXPECT_TRUE(role.explicit_operand);
            EXPECT_EQ(1, role.operand_index);
            ++address_registers;
        }
    EXPECT_EQ(2, address_registers);
}

// An instance that cannot run gives no roles and says why: its own fault, or
// a division whose state was not kept legal while the patterns varied.
TEST(Roles, AnInstanceThatFaultsHasNoRoles) {
    const FormRoles ud2 = discover_roles(instance_of("ud2"));
    EXPECT_FALSE(ud2.ran);
    EXPECT_EQ(ProbeOutcome::fault, ud2.run.outcome);
    EXPECT_STREQ("invalid opcode", ud2.run.fault_name);
    EXPECT_TRUE(ud2.roles.empty());

    // An address register the instance does not name as one takes
    // random-looking values like any other.
    FormInstance load = instance_of("mov " R("ax") ", " P " [" R("si") "]");
    load.address_registers.clear();
    const FormRoles stray = discover_roles(load);
    EXPECT_FALSE(stray.ran);
    EXPECT_STREQ("access violation", stray.run.fault_name);

    const FormRoles division = discover_roles(instance_of("div " R("bx")));
    EXPECT_FALSE(division.ran);
    EXPECT_STREQ("division by zero", division.run.fault_name);
    // The probe's areas are left zero for whatever runs next.
    const ProbeMemory memory = probe_memory();
    for (std::uint32_t i = 0; i < memory.size; ++i)
        ASSERT_EQ(0, memory.area[0][i] | memory.area[1][i]);
}

}  // namespace
