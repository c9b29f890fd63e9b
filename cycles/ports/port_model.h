// Execution resources found from throughput alone: a model in which every
// form is a few micro-operations, each of which may run on any port of its
// set and holds that port for its weight in cycles, and a mix of forms takes
// as long as its most loaded group of ports. Nothing here measures: the
// study asks its caller for the cycles of each mix it wants.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A set of ports, bit p for port p.
using PortSet = std::uint32_t;
constexpr int MOST_PORTS = 16;

struct MicroOp {
    PortSet ports;
    double weight;  // cycles it holds one of its ports
    bool operator==(const MicroOp& other) const {
        return ports == other.ports && weight == other.weight;
    }
};

// Every form's (or class's) micro-operations.
struct PortMapping {
    std::vector<std::vector<MicroOp>> forms;
};

struct MixPart {
    int form;
    int count;  // instances in one copy
};
using Mix = std::vector<MixPart>;

// Cycles of one copy of the mix: the most, over the unions Q of its micro-
// operations' port sets, of the weight that must run within Q over the ports
// of Q. With the micro-operations spread over their ports at best, this is
// the busiest group of ports' time.
double mix_cycles(const PortMapping& mapping, const Mix& mix);

// Balanced counts for two forms of these cycles per instance: as many of each
// as makes their times about equal, with at most `most` instances of either.
void balanced_counts(double a, double b, int most, int* count_a, int* count_b);

// A resource of a mapping: one port set that some micro-operation runs on,
// its capacity (the ports in it) and the weight each form puts on it, that
// of its micro-operations on the set or within it.
struct ResourceUse {
    int form;
    double weight;
};
struct Resource {
    PortSet ports;
    int capacity;
    std::vector<ResourceUse> users;
};
// In decreasing capacity, then by their first form.
std::vector<Resource> resources_of(const PortMapping& mapping);

// The groups of forms that resources hold, each sorted, the groups sorted:
// two mappings whose resources hold the same groups have the same classes up
// to the names of their ports.
std::vector<std::vector<int>> resource_classes(const PortMapping& mapping);

struct MeasuredMix {
    Mix mix;
    double cycles;  // measured cycles per copy; negative: no figure
    double mark;    // relative spread its rounds allow (0.01 for 1%)
    double predicted;
};

// Each mix's relative error, |predicted / measured - 1|, over those with a
// figure: the mean (MAPE) and the worst.
struct MixError {
    double mean;
    double worst;
    int mixes;
};
MixError mix_error(const std::vector<MeasuredMix>& mixes);

// Forms that read as one: the same cycles alone, and a pair of them reads
// as the sum of its parts (they compete for every resource alike).
bool same_class(double cycles_a, double cycles_b, const MeasuredMix& pair, double tolerance);

// A mapping that fits the measured mixes: a search over port sets and
// weights from several starts. `ambiguous` where two fits, equally good on
// every learned mix, read some other mix apart by more than 2%: the
// measurements cannot tell the two mappings apart, and `telling` is a mix
// that would.
struct PortFit {
    PortMapping mapping;
    MixError learned;
    bool ambiguous;
    PortMapping other;
    Mix telling;
};
PortFit fit_ports(int forms, const std::vector<double>& single, std::vector<MeasuredMix>& mixes,
                  unsigned seed);

// The whole study over forms whose throughputs are known: the forms merged
// into classes by their pairs with each other, every pair of classes mixed,
// a mapping fitted, and random mixes of 2 to 5 forms it did not learn from
// measured and predicted. `measure` times a list of mixes of forms (cycles
// per copy and mark each; a negative figure for none). `runs_at_throughput`,
// where given, tells whether a mix can run at its units' pace at all (the
// registers hold enough instances of each form): the random mixes of three
// and those held out are drawn among those that can.
using MixTimer = std::function<void(std::vector<MeasuredMix>&)>;
using MixCheck = std::function<bool(const Mix&)>;
struct PortStudy {
    std::vector<int> class_of;              // per form
    std::vector<int> representative;        // per class: its first form
    std::vector<MeasuredMix> class_checks;  // pairs that merged or parted forms
    std::vector<MeasuredMix> pairs;         // of forms, one per pair of classes
    std::vector<MeasuredMix> triples;       // of forms, learned beside the pairs
    std::vector<MeasuredMix> held_out;      // of forms
    PortFit fit;                            // of classes
    PortMapping forms;                      // of forms: each its class's
    MixError held_out_error;
};
PortStudy study_ports(const std::vector<double>& single, const MixTimer& measure, int held_out,
                      unsigned seed, const MixCheck& runs_at_throughput = nullptr);

// "add r64, r64 x6 + imul r64, r64 x1" with the forms' names.
std::string mix_text(const Mix& mix, const std::vector<std::string>& names);
