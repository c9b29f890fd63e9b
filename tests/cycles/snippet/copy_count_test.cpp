// The snippet engine's copy counts against a simulated core whose pass has a
// fixed cost that cheap copies hide (the loop tail's latencies) and whose
// copies run at a throughput bound: the difference of the two builds a copy
// must be the bound itself, whatever the snippet's size, so that one
// instruction and the same instruction written four times a copy read alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "cycles/snippet/engine.h"

namespace {

// A pass of `copies` copies of `instructions` instructions each, every
// instruction at `cycles_each` at best: the copies overlap the tail's
// latency of `tail_latency` cycles, and the tail's own instructions add
// `tail_cycles` either way.
double pass_cycles(std::uint32_t copies, int instructions, double cycles_each, double tail_latency,
                   double tail_cycles) {
    return tail_cycles + std::max(tail_latency, copies * instructions * cycles_each);
}

struct Snippet {
    const char* what;
    std::uint32_t bytes_each;  // bytes an instruction
    int instructions;          // a copy
    double cycles_each;        // the throughput bound an instruction
};

// The cheapest instructions of short and long encodings: NOP at eight a
// cycle, LEA and TEST at six ALUs, VPADDD at four vector pipes. The tail's
// latency: the loop counter's and the pointers' round trips through memory,
// each a forwarded store of 7 or 8 cycles on current cores, running side by
// side, with room to spare. A reload wider than its store is not forwarded:
// the 90 cycles or so it waited on Zen 5 would hide 128 copies of anything
// cheaper than 0.7 cycles, and every one of these would read low.
constexpr Snippet SNIPPETS[] = {
    {"nop", 1, 1, 0.125},
    {"nop x4", 1, 4, 0.125},
    {"lea", 3, 1, 1.0 / 6},
    {"lea x4", 3, 4, 1.0 / 6},
    {"vpaddd", 4, 1, 0.25},
    {"vpaddd x2", 4, 2, 0.25},
    {"test r64, imm32", 7, 1, 1.0 / 6},
    {"add r64 x2", 3, 2, 1.0 / 6},
    {"evex", 6, 1, 0.5},
};
constexpr double TAIL_LATENCY = 15.0;
constexpr double TAIL_CYCLES = 3.0;

TEST(SnippetCopies, TheDifferenceOfTheBuildsIsTheThroughputBound) {
    for (const Snippet& s : SNIPPETS) {
        const std::uint32_t size = s.bytes_each * s.instructions;
        const std::uint32_t many = snippet_copies(size);
        const std::uint32_t few = many / 2;
        const double per_copy =
            (pass_cycles(many, s.instructions, s.cycles_each, TAIL_LATENCY, TAIL_CYCLES) -
             pass_cycles(few, s.instructions, s.cycles_each, TAIL_LATENCY, TAIL_CYCLES)) /
            (many - few);
        EXPECT_NEAR(per_copy / s.instructions, s.cycles_each, 1e-9) << s.what;
    }
}

// Whatever latency a pass carries, the run's check holds the figure: where the
// smaller build outlasts the loop alone by half, the difference is the bound;
// where the difference is off, the check has failed and the figure is
// marked. A wide reload's 90 cycles would mark the cheap snippets.
TEST(SnippetCopies, TheCheckPassesOnlyWhereTheDifferenceIsTheBound) {
    int marked_at_ninety = 0;
    for (const double latency : {0.0, 8.0, 15.0, 40.0, 90.0, 400.0})
        for (const Snippet& s : SNIPPETS) {
            const std::uint32_t many = snippet_copies(s.bytes_each * s.instructions);
            const auto pass = [&](std::uint32_t copies) {
                return pass_cycles(copies, s.instructions, s.cycles_each, latency, TAIL_CYCLES);
            };
            const double per_instruction =
                (pass(many) - pass(many / 2)) / (many - many / 2) / s.instructions;
            const bool exact = std::fabs(per_instruction - s.cycles_each) < 1e-9;
            const bool passes = copies_outlast_pass(pass(many / 2), pass(0));
            EXPECT_TRUE(!passes || exact) << s.what << " behind " << latency << " cycles";
            if (latency == 90.0 && !passes) ++marked_at_ninety;
        }
    EXPECT_GT(marked_at_ninety, 0);
}

}  // namespace
