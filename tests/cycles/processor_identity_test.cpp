// Decoding CPUID from fixed leaves: the extended family and model, processors
// that lack leaves, the brand string's padding, the hypervisor's signature, and
// the processors on which the reference is no one-cycle instruction.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "cycles/processor_identity.h"

namespace {

// The leaves of the processor under test. A leaf it lacks answers, as Intel's
// processors do, with the data of its highest basic leaf.
std::map<std::uint32_t, CpuidRegisters> leaves;

CpuidRegisters table_cpuid(std::uint32_t leaf) {
    const auto found = leaves.find(leaf);
    if (found != leaves.end()) return found->second;
    return leaves.at(leaves.at(0).eax);
}

std::uint32_t word(const char* four) {
    std::uint32_t value = 0;
    std::memcpy(&value, four, 4);
    return value;
}

// A processor with leaves 0 and 1 only.
void basic_processor(const char* vendor, std::uint32_t signature, std::uint32_t leaf1_ecx = 0) {
    leaves.clear();
    leaves[0] = {1, word(vendor), word(vendor + 8), word(vendor + 4)};
    leaves[1] = {signature, 0, leaf1_ecx, 0};
}

// The 48 bytes of leaves 0x80000002 to 0x80000004, NUL-padded.
void add_brand(const char* brand) {
    char bytes[48] = {};
    std::strncpy(bytes, brand, sizeof bytes);
    leaves[0x80000000u] = {0x80000004u, 0, 0, 0};
    for (std::uint32_t i = 0; i < 3; ++i) {
        const char* part = bytes + 16 * i;
        leaves[0x80000002u + i] = {word(part), word(part + 4), word(part + 8), word(part + 12)};
    }
}

TEST(ProcessorIdentity, FamilyAndModelFoldInTheExtendedFields) {
    struct Case {
        const char* vendor;
        std::uint32_t signature;
        unsigned family, model, stepping;
    };
    const Case cases[] = {
        {"AuthenticAMD", 0x00A00F11, 25, 1, 1},     // Zen 3: extended family 0xA
        {"AuthenticAMD", 0x00020F32, 15, 0x23, 2},  // K8: base family 15 takes the extended model
        {"AuthenticAMD", 0x00000662, 6, 6, 2},      // K7
        {"GenuineIntel", 0x000906EA, 6, 0x9E, 10},  // family 6 takes the extended model
        {"GenuineIntel", 0x00000F29, 15, 2, 9},     // Pentium 4 Northwood
        {"GenuineIntel", 0x00000543, 5, 4, 3},      // Pentium MMX: no extended fields
        {"GenuineIntel", 0x00F10543, 5, 4, 3},      // ... even where bits are set there
    };
    for (const Case& c : cases) {
        basic_processor(c.vendor, c.signature);
        const ProcessorIdentity identity = identify_processor(table_cpuid);
        SCOPED_TRACE(::testing::Message() << std::hex << c.signature);
        EXPECT_STREQ(identity.vendor, c.vendor);
        ASSERT_TRUE(identity.has_signature);
        EXPECT_EQ(identity.family, c.family);
        EXPECT_EQ(identity.model, c.model);
        EXPECT_EQ(identity.stepping, c.stepping);
    }
}

TEST(ProcessorIdentity, MissingLeavesAreNeitherAskedForNorMisread) {
    // Leaf 0x80000000 answers with leaf 1's data here: no brand string.
    basic_processor("GenuineIntel", 0x00000652);
    ProcessorIdentity identity = identify_processor(table_cpuid);
    EXPECT_FALSE(identity.has_brand);
    EXPECT_FALSE(identity.hypervisor);

    // Extended leaves that stop short of the brand string.
    leaves[0x80000000u] = {0x80000001u, 0, 0, 0};
    leaves[0x80000001u] = {0, 0, 0, 0};
    identity = identify_processor(table_cpuid);
    EXPECT_FALSE(identity.has_brand);

    // No leaf 1 at all: the vendor, and nothing else.
    leaves.erase(1);
    leaves[0].eax = 0;
    identity = identify_processor(table_cpuid);
    EXPECT_STREQ(identity.vendor, "GenuineIntel");
    EXPECT_FALSE(identity.has_signature);
}

TEST(ProcessorIdentity, BrandStringLosesItsPaddingAndHypervisorNamesItself) {
    // Pentium 4 brand strings stand right-aligned in their 48 bytes.
    basic_processor("GenuineIntel", 0x00000F29, 1u << 31);
    add_brand("              Intel(R) Pentium(R) 4 CPU 2.80GHz");
    leaves[0x40000000u] = {0x40000001u, word("KVMK"), word("VMKV"), word("M\0\0\0")};
    const ProcessorIdentity identity = identify_processor(table_cpuid);
    ASSERT_TRUE(identity.has_brand);
    EXPECT_STREQ(identity.brand, "Intel(R) Pentium(R) 4 CPU 2.80GHz");
    ASSERT_TRUE(identity.hypervisor);
    EXPECT_STREQ(identity.hypervisor_vendor, "KVMKVMKVM");
    EXPECT_STREQ(hypervisor_name(identity.hypervisor_vendor), "KVM");
    EXPECT_EQ(hypervisor_name("SomethingNew"), nullptr);
}

TEST(ProcessorIdentity, OnlyNetBurstBeforePrescottGetsTheHalfCycleNote) {
    struct Case {
        const char* vendor;
        std::uint32_t signature;
        bool note;
    };
    const Case cases[] = {
        {"GenuineIntel", 0x00000F12, true},   // Willamette
        {"GenuineIntel", 0x00000F29, true},   // Northwood
        {"GenuineIntel", 0x00000F34, false},  // Prescott: one cycle per dependent ADD
        {"GenuineIntel", 0x00000F65, false},  // Cedar Mill
        {"AuthenticAMD", 0x00000F48, false},  // K8, family 15 too
        {"GenuineIntel", 0x000006FB, false}, {"AuthenticAMD", 0x00A00F11, false},
    };
    for (const Case& c : cases) {
        basic_processor(c.vendor, c.signature);
        const ProcessorIdentity identity = identify_processor(table_cpuid);
        EXPECT_EQ(reference_cost_note(identity) != nullptr, c.note)
            << c.vendor << " " << std::hex << c.signature;
    }
}

TEST(ProcessorIdentity, CoreTypeOnlyWhereTheProcessorIsHybrid) {
    struct Case {
        const char* what;
        std::uint32_t highest_leaf, leaf7_edx, leaf1a_eax;
        bool reported;
        unsigned code;
        const char* name;
    };
    const Case cases[] = {
        {"performance core", 0x20, 1u << 15, 0x40000001, true, 0x40, "performance"},
        {"efficiency core", 0x20, 1u << 15, 0x20000001, true, 0x20, "efficiency"},
        {"another type", 0x20, 1u << 15, 0x10000000, true, 0x10, nullptr},
        {"not hybrid: leaf 0x1A means nothing", 0x20, 0, 0x40000001, false, 0, nullptr},
        {"no leaf 0x1A", 0x16, 1u << 15, 0x40000001, false, 0, nullptr},
        {"hybrid, no type for this core", 0x20, 1u << 15, 0, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        basic_processor("GenuineIntel", 0x000B06A2);
        leaves[0].eax = c.highest_leaf;
        leaves[7] = {0, 0, 0, c.leaf7_edx};
        if (c.highest_leaf >= 0x1A)
            leaves[0x1A] = {c.leaf1a_eax, 0, 0, 0};
        else
            leaves[c.highest_leaf] = {0, 0, 0, 0};
        const CoreType type = identify_core_type(table_cpuid);
        EXPECT_EQ(type.reported, c.reported) << c.what;
        if (c.reported) {
            EXPECT_EQ(type.code, c.code) << c.what;
        }
        EXPECT_STREQ(type.name, c.name) << c.what;
    }
}

}  // namespace
