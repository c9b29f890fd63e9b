#include "cycles/processor_identity.h"

#include <cstring>

namespace {

constexpr std::uint32_t EXTENDED_LEAVES = 0x80000000u;
constexpr std::uint32_t BRAND_FIRST_LEAF = 0x80000002u;
constexpr std::uint32_t BRAND_LAST_LEAF = 0x80000004u;
constexpr std::uint32_t HYPERVISOR_LEAF = 0x40000000u;

void put_word(char* text, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((word >> (8 * i)) & 0xFF);
}

// A twelve-character signature in EBX, ECX, EDX order (the hypervisor's) or
// EBX, EDX, ECX order (the processor vendor's).
void put_signature(char* text, std::uint32_t first, std::uint32_t second, std::uint32_t third) {
    put_word(text, first);
    put_word(text + 4, second);
    put_word(text + 8, third);
    text[12] = '\0';
}

// Hypervisors pad short signatures with NULs; anything unprintable means the
// leaf holds no signature at all.
void keep_printable(char* text) {
    for (char* c = text; *c; ++c) {
        if (*c < ' ' || *c > '~') {
            *c = '\0';
            break;
        }
    }
}

// Intel right-aligns some brand strings with leading spaces.
void trim_spaces(char* text) {
    char* begin = text;
    while (*begin == ' ') ++begin;
    std::memmove(text, begin, std::strlen(begin) + 1);
    for (std::size_t n = std::strlen(text); n > 0 && text[n - 1] == ' '; --n) text[n - 1] = '\0';
}

}  // namespace

CoreType identify_core_type(CpuidSource cpuid) {
    constexpr std::uint32_t EXTENDED_FEATURES_LEAF = 7;
    constexpr std::uint32_t HYBRID_LEAF = 0x1A;
    constexpr std::uint32_t HYBRID_BIT = 1u << 15;
    CoreType type = {};
    const std::uint32_t highest_leaf = cpuid(0).eax;
    if (highest_leaf < HYBRID_LEAF || !(cpuid(EXTENDED_FEATURES_LEAF).edx & HYBRID_BIT))
        return type;
    type.code = cpuid(HYBRID_LEAF).eax >> 24;
    if (type.code == 0) return type;  // the leaf gives no type for this processor
    type.reported = true;
    if (type.code == 0x40) type.name = "performance";
    if (type.code == 0x20) type.name = "efficiency";
    return type;
}

ProcessorIdentity identify_processor(CpuidSource cpuid) {
    ProcessorIdentity identity = {};

    const CpuidRegisters leaf0 = cpuid(0);
    put_signature(identity.vendor, leaf0.ebx, leaf0.edx, leaf0.ecx);
    keep_printable(identity.vendor);
    const std::uint32_t highest_leaf = leaf0.eax;

    if (highest_leaf >= 1) {
        const CpuidRegisters leaf1 = cpuid(1);
        identity.has_signature = true;
        identity.signature = leaf1.eax;
        const unsigned base_family = (leaf1.eax >> 8) & 0xF;
        const unsigned base_model = (leaf1.eax >> 4) & 0xF;
        identity.stepping = leaf1.eax & 0xF;
        // The extended family counts only above base family 15, and the
        // extended model only for families 6 and 15; AMD's processors of base
        // family 6 leave the extended model at zero, so one rule serves both.
        identity.family =
            base_family == 0xF ? base_family + ((leaf1.eax >> 20) & 0xFF) : base_family;
        identity.model = (base_family == 0x6 || base_family == 0xF)
                             ? (((leaf1.eax >> 16) & 0xF) << 4) + base_model
                             : base_model;
        identity.hypervisor = (leaf1.ecx >> 31) & 1;
    }

    // A processor without extended leaves answers 0x80000000 with the data of
    // its highest basic leaf, which is no 0x8000xxxx number.
    const std::uint32_t highest_extended = cpuid(EXTENDED_LEAVES).eax;
    if ((highest_extended & 0xFFFF0000u) == EXTENDED_LEAVES &&
        highest_extended >= BRAND_LAST_LEAF) {
        char* text = identity.brand;
        for (std::uint32_t leaf = BRAND_FIRST_LEAF; leaf <= BRAND_LAST_LEAF; ++leaf) {
            const CpuidRegisters part = cpuid(leaf);
            put_word(text, part.eax);
            put_word(text + 4, part.ebx);
            put_word(text + 8, part.ecx);
            put_word(text + 12, part.edx);
            text += 16;
        }
        identity.brand[48] = '\0';
        keep_printable(identity.brand);
        trim_spaces(identity.brand);
        identity.has_brand = identity.brand[0] != '\0';
    }

    if (identity.hypervisor) {
        const CpuidRegisters leaf = cpuid(HYPERVISOR_LEAF);
        put_signature(identity.hypervisor_vendor, leaf.ebx, leaf.ecx, leaf.edx);
        keep_printable(identity.hypervisor_vendor);
    }
    return identity;
}

const char* hypervisor_name(const char* vendor_signature) {
    static const char* const names[][2] = {
        {"KVMKVMKVM", "KVM"},          {"Microsoft Hv", "Hyper-V"},  {"VMwareVMware", "VMware"},
        {"XenVMMXenVMM", "Xen"},       {"TCGTCGTCGTCG", "QEMU TCG"}, {"VBoxVBoxVBox", "VirtualBox"},
        {" lrpepyh  vr", "Parallels"}, {"bhyve bhyve ", "bhyve"},    {"ACRNACRNACRN", "ACRN"},
    };
    for (const auto& entry : names)
        if (std::strcmp(vendor_signature, entry[0]) == 0) return entry[1];
    return nullptr;
}

const char* reference_cost_note(const ProcessorIdentity& identity) {
    // NetBurst before Prescott runs simple integer operations on an ALU clocked
    // at twice the core clock: dependent ADDs retire two per core cycle.
    // Prescott (model 3 and later) takes one cycle per dependent ADD again.
    if (identity.has_signature && std::strcmp(identity.vendor, "GenuineIntel") == 0 &&
        identity.family == 15 && identity.model <= 2)
        return "on this processor (NetBurst before Prescott) a dependent ADD r32, r32 takes "
               "half a core cycle, on its double-speed ALU. The figures count such half cycles, "
               "twice the core cycles, and the core clock above is twice the real one; nothing "
               "is corrected.";
    return nullptr;
}
