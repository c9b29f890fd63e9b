// The chain instructions of form mode: what carries a latency pair's output
// back into its input, what breaks a place off its last value, and the chain
// costs every run measures so that the pairs can take them off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/processor.h"
#include "cycles/form/form_language.h"

// How a latency pair's output is carried back into its input.
enum class PairPath : unsigned char {
    chain,       // through a chain instruction whose own cost is measured and subtracted
    direct,      // the output is the input (flags into flags): nothing in between
    round_trip,  // through another register class: the figure is an upper bound
};

struct Chain {
    PairPath path;
    std::string text;
    std::string key;  // the chain cost it takes off; a round trip: its own text
    bool extends;     // the same instruction again lengthens the chain
};

// The instruction that carries `out`'s value into `in`: the input of the next
// copy then waits for this copy's output. `condition` is the CMOVcc condition
// that reads the flags the form writes (flags_condition). A round trip
// without text: no instruction here carries the one into the other.
Chain carry(const Place& out, const Place& in, const Form& form, const VectorExtensions& f,
            const std::string& condition);

// What makes a place independent of its last value, and leaves it legal: a
// general register gets its starting value back (MOV writes no flags, which
// may be the chain), a vector or mask register a zero idiom, the flags a TEST
// of `flags_register` (general register number), which nothing in the copy
// writes, so that the TEST waits for nothing. Empty for the flags where there
// is no such register (negative).
std::string breaker(const Place& place, const Form& form, const VectorExtensions& f,
                    int flags_register);

// The register the flags' breaker tests: the scratch pointer, which no
// instance takes and no form that names it may write, or -1 where the form
// writes it. Not the stack pointer: on Zen 3 an ALU instruction that reads
// RSP runs one a cycle (TEST RSP, RSP at 1.00 against 0.25 for TEST R15,
// R15), and on Zen 5 four (0.25 against 0.167), so every throughput behind
// such a breaker read the breaker's rate.
int flags_breaker_register(const std::vector<Place>& written);

// The CMOVcc condition a chain from the flags reads through, chosen from the
// flags the form writes (RFLAGS bits): BE where it writes the carry and the
// zero flag, else the first of LE, L, B, O, E, S, P that reads only flags it
// writes; empty where none does.
std::string flags_condition(std::uint64_t written);

// What keeps a chain's value legal where it goes into a division's divisor
// (ORed with a floor) or the high half of its dividend (ANDed with a mask):
// every divisor then exceeds every high half, and the quotient stays in range.
enum class ValueFix { none, divisor, high_half };
constexpr char DIVISOR_FLOOR[] = "16";
constexpr char HIGH_HALF_MASK[] = "7";

// A chain cost's key, or a chain's text, with the fix for `target` after it.
std::string with_fix(const std::string& text, ValueFix fix, const std::string& target);

// The chain costs every run measures, and the code of each: a key (as the
// plans name it) and a copy whose latency is that instruction's.
struct ChainCostCode {
    std::string key;
    std::string code;          // empty: a cost taken as one cycle, not timed
    std::string derived_from;  // the key whose cost is subtracted from this one's figure
    // A bound that figures are held against (the breakers' rate, the ALUs'),
    // taken off none: timed at the start of the run alone, not again beside
    // each group's latencies.
    bool bound = false;
};
constexpr double ASSUMED_CHAIN_CYCLES = 1.0;
// The cost whose figure counts the ALUs: one TEST of a register with itself,
// which writes only the flags, so that its copies wait for nothing.
constexpr char ALU_RATE_KEY[] = "alus test r, r alone";
std::vector<ChainCostCode> chain_cost_codes(const VectorExtensions& features);

// The store-reload round trip through the scratch area.
std::string store_reload_code();

// The value every general register starts from in the experiments: small,
// distinct, and legal for a division (the data register zero, every other
// register above what it may hold).
std::uint64_t base_register_value(int number);
