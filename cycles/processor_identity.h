// Which processor the figures come from, as CPUID names it: vendor, brand
// string, family, model and stepping, and the hypervisor, if any.
#pragma once

#include <cstdint>

#include "core/processor.h"

// Where the decoding takes its leaves from: the processor itself, or a table in
// a test.
using CpuidSource = CpuidRegisters (*)(std::uint32_t leaf);

struct ProcessorIdentity {
    char vendor[13];                   // leaf 0: "GenuineIntel", "AuthenticAMD", ...
    bool has_signature;                // leaf 1 exists
    std::uint32_t signature;           // leaf 1 EAX as it stands
    unsigned family, model, stepping;  // with the extended fields folded in
    bool has_brand;                    // leaves 0x80000002 to 0x80000004 exist
    char brand[49];                    // without the padding some makers put around it
    bool hypervisor;                   // leaf 1 ECX bit 31
    char hypervisor_vendor[13];        // leaf 0x40000000, where the hypervisor fills it
};

// Reads the identity through `cpuid`, asking only for leaves the processor
// says it has: a leaf above the highest one returns another leaf's data.
ProcessorIdentity identify_processor(CpuidSource cpuid);

// The kind of core the calling thread runs on, where the processor has more
// than one kind: CPUID leaf 7 EDX bit 15 (hybrid) and leaf 0x1A EAX bits 31-24.
struct CoreType {
    bool reported;     // the processor is hybrid and leaf 0x1A names a type
    unsigned code;     // the type as leaf 0x1A gives it: 0x20, 0x40, ...
    const char* name;  // "performance", "efficiency", or null for another code
};
CoreType identify_core_type(CpuidSource cpuid);

// The usual name of a hypervisor vendor signature, or null when unknown.
const char* hypervisor_name(const char* vendor_signature);

// Where a dependent ADD r32, r32 is not one core cycle on this processor, a line
// that says so and what it means for the figures; otherwise null.
const char* reference_cost_note(const ProcessorIdentity& identity);
