// What the form mode's tests share: instructions assembled by the system's
// assembler, and machine states of random-looking values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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
