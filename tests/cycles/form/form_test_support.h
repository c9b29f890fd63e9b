// What the form mode's tests share: instructions assembled by the system's
// assembler, and machine states of random-looking values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cycles/form/roles.h"
#include "cycles/form/state_probe.h"
#include "cycles/snippet/assembler.h"

// The bytes of `text` (Intel syntax, `;` between instructions) in the
// program's width.
inline std::vector<unsigned char> assemble(const std::string& text) {
    const AssembledSnippet assembled = assemble_snippet(text, "as", text, PROGRAM_CODE_WIDTH);
    EXPECT_EQ(AssembledSnippet::assembled, assembled.outcome) << assembled.message;
    return assembled.bytes;
}

inline std::uint64_t next_random(std::uint64_t* seed) {
    std::uint64_t x = *seed += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Every register a different random-looking value; the flags too.
inline MachineState random_state(std::uint64_t seed) {
    MachineState state = {};
    for (std::uint64_t& r : state.gpr) r = next_random(&seed);
    state.flags = next_random(&seed) & 0x8D5;
    for (auto& v : state.vector)
        for (unsigned char& b : v) b = static_cast<unsigned char>(next_random(&seed));
    for (std::uint64_t& k : state.mask) k = next_random(&seed);
    for (std::uint64_t& m : state.mmx) m = next_random(&seed);
    return state;
}

inline std::uint64_t address_in(unsigned char* area, std::uint32_t offset) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(area + offset));
}

// The register a name names, at the width the name gives; false for any
// other word.
bool parse_register(const std::string& name, Place* place);

// How a test names a place: rax (eax in 32-bit code), ah, xmm3 (ymm3, zmm3
// by the width; v3 where none is named), k1, mm0, flags, m0 and m1.
std::string place_name(const Place& place);

// An instance of a concrete instruction: each register operand a place of
// its own, each memory operand a place in area 0 whose base register points
// 4 KiB into that area and whose index register holds 64; `{k1}` adds the
// mask as an operand. `bounded` names registers that base_state sets to
// `bounded_values` (in order) and that discover_roles changes in their low
// bits only.
FormInstance instance_of(const std::string& text, const std::vector<std::string>& bounded = {},
                         const std::vector<std::uint64_t>& bounded_values = {});

// The found roles as "r: rax rbx flags | w: rax flags", each list in the
// order discover_roles gives.
std::string roles_text(const FormRoles& roles);

// The outputs each read place reaches, as "rax>rax,rdx rbx>rax,rdx".
std::string dependencies_text(const FormRoles& roles);

inline bool same_place(const Place& a, const Place& b) {
    return a.location == b.location && a.index == b.index && a.bits == b.bits;
}
