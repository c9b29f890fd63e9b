// What a form's figures are made of: from its instance and the roles running
// it found, the latency experiments of every (input -> output) pair and the
// throughput experiments of N independent instances, each as assembler text
// of one copy and of the init that sets its registers before the copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cycles/form/form_language.h"
#include "cycles/form/roles.h"

// The extensions the chain instructions are chosen by.
struct ChainFeatures {
    bool sse, sse2, avx, avx2, avx512f, avx512bw, avx512dq, avx512vl;
};
ChainFeatures detect_chain_features();

// How a latency pair's output is carried back into its input.
enum class PairPath : unsigned char {
    chain,       // through a chain instruction whose own cost is measured and subtracted
    direct,      // the output is the input (flags into flags): nothing in between
    round_trip,  // through another register class: the figure is an upper bound
};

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

struct ThroughputPlan {
    int n;
    std::string code;  // n independent instances
};

struct FormPlan {
    std::string init;  // before the copies: legal values in every register
    std::vector<LatencyPlan> latencies;
    std::vector<ThroughputPlan> sweep;  // in increasing n
    int most_instances;                 // how many the registers allow
    std::string limit;                  // why no more instances fit
    bool breakers;  // each throughput instance starts with breakers of implicit read-write places
    std::vector<std::string> notes;  // implicit operands, pairs not measured
};

// The CMOVcc condition a chain from the flags reads through, chosen from the
// flags the form writes (RFLAGS bits): BE where it writes the carry and the
// zero flag, else the first of LE, L, B, O, E, S, P that reads only flags it
// writes; empty where none does.
std::string flags_condition(std::uint64_t written);

// The chain costs every run measures, and the code of each: a key (as the
// plans name it) and a copy whose latency is that instruction's.
struct ChainCostCode {
    std::string key;
    std::string code;          // empty: a cost taken as one cycle, not timed
    std::string derived_from;  // the key whose cost is subtracted from this one's figure
};
constexpr double ASSUMED_CHAIN_CYCLES = 1.0;
std::vector<ChainCostCode> chain_cost_codes(const ChainFeatures& features);

// The store-reload round trip through the scratch area.
std::string store_reload_code();

// The value every general register starts from in the experiments: small,
// distinct, and legal for a division (the data register zero, every other
// register above what it may hold).
std::uint64_t base_register_value(int number);

// The init that loads those values before the copies (the scratch area
// pointer and the stack pointer stay), points the address registers of the
// instances' memory operands at their own bytes of the scratch area and sets
// every write mask to all ones.
std::string register_init(const Form& form, const std::vector<Instance>& instances,
                          const ChainFeatures& features);

// The plans of a form from its first instance and its roles.
FormPlan plan_form(const Form& form, const Instance& instance, const FormRoles& roles,
                   const ChainFeatures& features);

// The sweep's instance counts up to `most`: 1, 2, 4, 8, 12, 16, and `most`
// itself where it falls between two of them.
std::vector<int> sweep_counts(int most);
