// The forms' experiments measured group after group, and their figures taken.
#include "cycles/form/form_groups.h"

#include <cstddef>
#include <utility>

#include "cycles/form/figure_rules.h"

namespace {

// The latency pairs' experiments that will be measured.
void latency_experiments(FormEntry& entry, std::vector<Experiment*>* list) {
    for (LatencyFigure& figure : entry.latencies)
        for (Experiment* e : figure.experiments())
            if (e->assembled) list->push_back(e);
}

// The chain costs' experiments that run (the assumed ones have no code).
std::size_t chain_cost_experiments(const std::vector<ChainCostFigure>& costs) {
    std::size_t count = 0;
    for (const ChainCostFigure& cost : costs)
        if (!cost.code.code.empty() && !cost.code.bound && cost.experiment.assembled) ++count;
    return count;
}

// How many experiments a form adds to the first pass of its group: its
// latency pairs' and its sweep's first point, with and without breakers.
std::size_t first_pass_experiments(FormEntry& entry) {
    std::vector<Experiment*> list;
    latency_experiments(entry, &list);
    const bool unbroken =
        !entry.throughput.sweep.empty() && entry.throughput.sweep.front().unbroken.assembled;
    return list.size() + (unbroken ? 2 : 1);
}

// A group of forms measured together: every latency experiment and each
// sweep's first point in one pass of rounds, then the sweeps' next points
// together, pass after pass, until every sweep is over.
void measure_form_group(const std::vector<FormEntry*>& group,
                        const std::vector<ChainCostFigure>& start_costs) {
    std::vector<Sweep> sweeps;
    std::vector<Experiment*> list;
    std::vector<std::pair<Sweep*, SweepPoint*>> points;
    // The chain costs again, in the same rounds as the group's latencies: a
    // cost measured at the start of the run, while another thread shared the
    // core's vector or mask units unseen by the sharing probe, took 0.23
    // cycles too much off KANDW's pairs and 0.08 too little off VPADDD zmm's.
    std::vector<ChainCostFigure> costs = start_costs;
    for (ChainCostFigure& cost : costs)
        if (!cost.code.code.empty() && !cost.code.bound && cost.experiment.assembled)
            list.push_back(&cost.experiment);
    for (FormEntry* entry : group) {
        latency_experiments(*entry, &list);
        sweeps.push_back(start_sweep(entry->throughput, entry->plan));
    }
    do {
        points.clear();
        for (Sweep& sweep : sweeps)
            if (SweepPoint* point = next_sweep_point(sweep)) {
                points.push_back({&sweep, point});
                list.push_back(&point->experiment);
                if (point->unbroken.assembled) list.push_back(&point->unbroken);
            }
        if (list.empty()) break;
        measure_experiments(list);
        list.clear();
        for (auto& [sweep, point] : points) take_sweep_point(*sweep, *point);
    } while (!points.empty());
    take_chain_costs(costs, &start_costs);
    for (const Sweep& sweep : sweeps) finish_sweep(sweep, costs);
    for (FormEntry* entry : group) take_latencies(entry->latencies, costs);
}

}  // namespace

void measure_form_groups(const std::vector<FormEntry*>& forms,
                         const std::vector<ChainCostFigure>& start_costs,
                         const std::function<void(const std::vector<FormEntry*>&)>& measured) {
    std::vector<FormEntry*> group;
    std::size_t group_size = 0;
    for (FormEntry* entry : forms) {
        const std::size_t size = first_pass_experiments(*entry);
        if (!group.empty() &&
            group_size + size + chain_cost_experiments(start_costs) > MAX_SNIPPETS_IN_ROUNDS) {
            measure_form_group(group, start_costs);
            measured(group);
            group.clear();
            group_size = 0;
        }
        group.push_back(entry);
        group_size += size;
    }
    if (!group.empty()) {
        measure_form_group(group, start_costs);
        measured(group);
    }
}
