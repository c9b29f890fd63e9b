// A form's latency pairs: for every (input -> output) the roles found, and
// for the variants that may read another latency (the same register in two
// operands, the memory operand, an input held at small values), the copies
// that time it, each as assembler text of one copy.
#pragma once

#include <string>
#include <vector>

#include "cycles/form/chains.h"
#include "cycles/form/roles.h"

// One register or the flags as the rows name it: explicit operands by their
// 1-based number ("1", "2"), address registers "base" and "index", a write
// mask "mask", implicit registers by name ("rdx", "flags").
struct Endpoint {
    Place place;
    bool high8;
    std::string name;
};

struct LatencyPlan {
    Endpoint from, to;
    std::string variant;  // "" or "same register"
    PairPath path;
    std::string chain;           // chain: the chain cost it subtracts; round trip: the partner
    std::string code;            // one copy: the instance, then the chain back into `from`
    std::string doubled;         // the chain twice (empty where a second one does not extend it)
    std::string doubled_chain;   // the cost the second chain instruction adds
    std::string broken;          // the copy with the other read-write places broken first, if any
    std::string doubled_broken;  // a division's doubled chain after those breakers: without
                                 // them its quotient runs out of range and it faults
    std::string large_values;    // a division's copy with its dividend in the slow value class
    std::string large_init;      // what that copy's init adds
    std::string value_classes;   // how the row names the two classes
    // A value variant: a read-only input held at a small value by this code
    // after the init, and the pair it varies (index into the latencies).
    std::string extra_init;
    int varies = -1;
    std::string input_broken;  // the copy with the input itself broken first, where the
                               // roles do not show it reaching `to`: no dependency reads as fast
    bool input_read = false;   // the form reads that input all the same (it reaches other outputs)
};

// The pairs of a form's instance in the order they are measured, and a note
// for each pair that is not.
struct LatencyPairs {
    std::vector<LatencyPlan> latencies;
    std::vector<std::string> notes;
};
LatencyPairs plan_latency_pairs(const Form& form, const Instance& instance, const FormRoles& roles,
                                const VectorExtensions& features);

// A place of the instance as the rows name it.
Endpoint endpoint(const Instance& instance, const Place& place);

// A base or index register, or the scratch pointer that memory operands
// without a shape address.
bool is_address_register(const Form& form, const Instance& instance, const Place& place);

// The breaker of a place (see breaker), the flags' testing a register no
// role of the form writes.
std::string place_breaker(const Place& place, const Form& form, const FormRoles& roles,
                          const VectorExtensions& features);

// A place a copy can time: no memory area, not the stack pointer.
bool measurable(const Place& place);

// The memory operand's address with its size as the assembler writes it, or
// the address alone where the form leaves the size open.
std::string sized_address(const Instance& instance);
