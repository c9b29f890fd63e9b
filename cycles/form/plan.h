// What a form's figures are made of: from its instance and the roles running
// it found, the latency experiments of every (input -> output) pair and the
// throughput experiments of N independent instances, each as assembler text
// of one copy and of the init that sets its registers before the copies.
#pragma once

#include <string>
#include <vector>

#include "cycles/form/latency_pairs.h"

struct ThroughputPlan {
    int n;
    std::string code;      // n independent instances, each after its breakers if any
    std::string unbroken;  // the same without the flags' breaker, where it has one; else
                           // empty
};

struct FormPlan {
    std::string init;  // before the copies: legal values in every register
    std::vector<LatencyPlan> latencies;
    std::vector<ThroughputPlan> sweep;  // in increasing n
    int most_instances;                 // how many the registers allow
    std::string limit;                  // why no more instances fit
    bool breakers;  // each throughput instance starts with breakers of implicit read-write places
    std::string breaker_code;  // one instance's breakers, which run as a chain cost of their own
    bool register_breakers;    // breakers of registers among them, which every step keeps
    std::vector<std::string> notes;  // implicit operands, pairs not measured
};

// The init that loads those values before the copies (the scratch area
// pointer and the stack pointer stay), points the address registers of the
// instances' memory operands at their own bytes of the scratch area and sets
// every write mask to all ones.
std::string register_init(const Form& form, const std::vector<Instance>& instances,
                          const VectorExtensions& features);

// The chain cost that times a plan's breakers alone.
std::string breakers_cost_key(const FormPlan& plan);

// The plans of a form from its first instance and its roles.
FormPlan plan_form(const Form& form, const Instance& instance, const FormRoles& roles,
                   const VectorExtensions& features);

// The sweep's instance counts up to `most`: 1, 2, 4, 8, 12, 16, and `most`
// itself where it falls between two of them.
std::vector<int> sweep_counts(int most);
