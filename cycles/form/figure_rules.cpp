// The figure rules of form mode: from measured rounds and chain costs to a
// figure, its bound and its mark.
#include "cycles/form/figure_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The sweep stops where doubling the instances gains less than this.
constexpr double SWEEP_GAIN = 0.03;
// The chain doubled must add its own cost within this much, or the pair is
// marked: a chain that overlaps the instruction, or one that the processor
// runs faster inside the pair than alone, would make the figure wrong.
constexpr double CHECK_CYCLES = 0.15;
constexpr double CHECK_PART = 0.10;
// A copy without the flags' breaker this much slower than with it waits for
// the flags of the copy before; this much faster, the breaker is pure cost.
constexpr double BREAKERS_PLAIN_GAIN = 0.10;
// Two figures that a relation says must agree, or one of which must not lie
// below the other, may differ by this part and no more.
constexpr double RELATION_PART = 0.02;
// A latency copy that takes less than this part of its chain's own cost has no
// dependency from input to output.
constexpr double NO_DEPENDENCY_PART = 0.75;

const ChainCostFigure* find_cost(const std::vector<ChainCostFigure>& costs,
                                 const std::string& key) {
    for (const ChainCostFigure& cost : costs)
        if (cost.code.key == key) return &cost;
    return nullptr;
}

// One pair's figure.
void take_latency(LatencyFigure& figure, const std::vector<ChainCostFigure>& costs) {
    const LatencyPlan& plan = figure.plan;
    figure.bound = plan.path == PairPath::round_trip ? "<=" : "=";
    figure.status = status_of(figure.single);
    figure.detail = detail_of(figure.single);
    figure.doubt = doubt_of(figure.single);
    figure.brackets = figure.single.result.calibration.rounds;
    double copy = cycles_per_copy(figure.single);
    // With breakers, where it reads lower or where the copy without them
    // faulted (a division whose other operand carried an illegal value).
    const double with_breakers = cycles_per_copy(figure.with_breakers);
    if (with_breakers >= 0 && (copy < 0 || with_breakers < copy)) {
        copy = with_breakers;
        figure.broken = true;
        figure.status = status_of(figure.with_breakers);
        figure.doubt = doubt_of(figure.with_breakers);
        figure.brackets = figure.with_breakers.result.calibration.rounds;
    }
    if (copy < 0) return;
    figure.copy = copy;
    double cost = 0.0;
    bool cost_unsure = false;
    if (plan.path == PairPath::chain) {
        cost = chain_cost(costs, plan.chain);
        if (cost < 0) {
            figure.status = FigureStatus::check_failed;
            figure.doubt = "no chain cost";
            cost = 0.0;
        } else if (!chain_cost_trusted(costs, plan.chain) &&
                   figure.status == FigureStatus::measured) {
            // A figure is no surer than the cost taken off it.
            figure.status = FigureStatus::unstable;
            figure.doubt = "chain cost unsure";
            cost_unsure = true;
        }
    }
    figure.value = std::max(0.0, copy - cost);
    // The slow value class, where it reads slower than the fast one.
    figure.large = -1.0;
    const double large = cycles_per_copy(figure.large_values);
    if (large >= 0 && large - cost > figure.value * (1 + CHECK_PART) + CHECK_CYCLES)
        figure.large = large - cost;
    // A copy faster than its chain alone, or no slower than with its
    // input broken: the output does not wait for this input at all, and
    // the copies overlap. Its latency is none, and a doubled chain says
    // nothing of it.
    const double input_broken = cycles_per_copy(figure.input_broken);
    const bool as_broken =
        input_broken >= 0 && copy <= input_broken * (1 + CHECK_PART) + CHECK_CYCLES;
    if (plan.path != PairPath::round_trip && (copy < NO_DEPENDENCY_PART * cost || as_broken)) {
        figure.value = 0.0;
        figure.independent = true;
        // Beside the same copy with its input broken the chain runs in both,
        // and its cost takes nothing off either: a doubt on that cost says
        // nothing of a dependency that breaking the input shows is not there.
        if (cost_unsure && as_broken && status_of(figure.input_broken) == FigureStatus::measured) {
            figure.status = FigureStatus::measured;
            figure.doubt.clear();
        }
        // Far enough below the chain's cost, rounds that disagreed (a
        // throughput-bound copy moves by several percent from round to
        // round) all say the same: no dependency. A form that is its own
        // chain would take a cycle a copy at least, where it waited for
        // its input at all (an eliminated move waits for nothing and
        // reads 0 either way).
        const bool direct = plan.path == PairPath::direct;
        if (figure.status == FigureStatus::unstable &&
            copy * (1 + CHECK_PART) < NO_DEPENDENCY_PART * (direct ? 1.0 : cost)) {
            figure.status = FigureStatus::measured;
            figure.doubt.clear();
        }
        // An input the form reads for another output, where breaking it
        // changed nothing but the copies take as long as a dependent one
        // would at least (the chain's cost and a cycle): the form's own
        // throughput may hide the dependency (CMPXCHG's accumulator into
        // its destination).
        if (plan.input_read && figure.status == FigureStatus::measured &&
            copy >= NO_DEPENDENCY_PART * cost &&
            copy * (1 + CHECK_PART) >= (direct ? 0.0 : cost) + 1.0) {
            figure.status = FigureStatus::check_failed;
            figure.doubt = "throughput hides it";
        }
        return;
    }
    if (!plan.doubled.empty() && figure.status == FigureStatus::measured) {
        // The doubled copy beside the copy the figure came from: with the
        // breakers where those were kept and a doubled one has them.
        const bool breakers = figure.broken && figure.doubled_broken.assembled;
        const double doubled = cycles_per_copy(breakers ? figure.doubled_broken : figure.doubled);
        const double added = chain_cost(costs, plan.doubled_chain);
        const double single = cycles_per_copy(breakers ? figure.with_breakers : figure.single);
        if (doubled < 0 || added < 0 ||
            std::fabs(doubled - single - added) > CHECK_CYCLES + CHECK_PART * added) {
            figure.status = FigureStatus::check_failed;
            figure.doubt = "doubled chain off";
        }
    }
}

// A value variant stays only where it reads differently from the pair it
// varies.
void hide_equal_variants(std::vector<LatencyFigure>& latencies) {
    for (LatencyFigure& figure : latencies) {
        if (figure.plan.varies < 0) continue;
        const LatencyFigure& base = latencies[figure.plan.varies];
        const bool both =
            figure.status == FigureStatus::measured && base.status == FigureStatus::measured;
        figure.hidden =
            !both || std::fabs(figure.value - base.value) <= CHECK_CYCLES + CHECK_PART * base.value;
    }
}

}  // namespace

FigureStatus status_of(const Experiment& experiment) {
    return experiment.assembled ? experiment.result.outcome : FigureStatus::not_assembled;
}

std::string doubt_of(const Experiment& experiment) {
    if (!experiment.assembled || experiment.result.outcome != SnippetOutcome::unstable) return "";
    return doubt_name(experiment.result.calibration.doubt);
}

std::string detail_of(const Experiment& experiment) {
    if (!experiment.assembled) return experiment.problem.substr(0, experiment.problem.find('\n'));
    return experiment.result.fault_name ? experiment.result.fault_name : "";
}

double chain_cost(const std::vector<ChainCostFigure>& costs, const std::string& key) {
    const ChainCostFigure* cost = find_cost(costs, key);
    return cost ? cost->cycles : -1.0;
}

bool chain_cost_trusted(const std::vector<ChainCostFigure>& costs, const std::string& key) {
    const ChainCostFigure* cost = find_cost(costs, key);
    return cost &&
           (cost->code.code.empty() || (status_of(cost->experiment) == FigureStatus::measured &&
                                        (cost->code.derived_from.empty() ||
                                         chain_cost_trusted(costs, cost->code.derived_from))));
}

void take_chain_costs(std::vector<ChainCostFigure>& costs,
                      const std::vector<ChainCostFigure>* fallback) {
    for (ChainCostFigure& cost : costs)
        cost.cycles =
            cost.code.code.empty() ? ASSUMED_CHAIN_CYCLES : cycles_per_copy(cost.experiment);
    for (ChainCostFigure& cost : costs)
        if (!cost.code.derived_from.empty() && cost.cycles >= 0) {
            const double base = chain_cost(costs, cost.code.derived_from);
            cost.cycles = base >= 0 ? std::max(0.0, cost.cycles - base) : -1.0;
        }
    if (!fallback) return;
    for (ChainCostFigure& cost : costs) {
        const ChainCostFigure* start = find_cost(*fallback, cost.code.key);
        if (start && (cost.cycles < 0 || (!chain_cost_trusted(costs, cost.code.key) &&
                                          chain_cost_trusted(*fallback, cost.code.key)))) {
            cost.cycles = start->cycles;
            cost.experiment = start->experiment;
        }
    }
}

void take_latencies(std::vector<LatencyFigure>& latencies,
                    const std::vector<ChainCostFigure>& costs) {
    for (LatencyFigure& figure : latencies) take_latency(figure, costs);
    hide_equal_variants(latencies);
}

Sweep start_sweep(ThroughputFigure& figure, const FormPlan& plan) {
    figure.status = FigureStatus::not_assembled;
    figure.value = -1.0;
    return Sweep{&figure, &plan, 0, -1.0, false, false, false, false};
}

SweepPoint* next_sweep_point(Sweep& sweep) {
    ThroughputFigure& tp = *sweep.figure;
    if (sweep.over || sweep.reached == tp.sweep.size()) {
        sweep.over = true;
        return nullptr;
    }
    SweepPoint& point = tp.sweep[sweep.reached++];
    if (sweep.with_breakers) point.unbroken = Experiment{};
    if (sweep.without_breakers && point.unbroken.assembled) {
        point.experiment = point.unbroken;
        point.unbroken = Experiment{};
        point.plain = true;
    }
    if (!point.experiment.assembled) {
        // As a point that faults: a figure taken before it stands.
        if (tp.value < 0) {
            tp.status = FigureStatus::not_assembled;
            tp.detail = detail_of(point.experiment);
        }
        sweep.over = true;
        return nullptr;
    }
    return &point;
}

void take_sweep_point(Sweep& sweep, SweepPoint& point) {
    ThroughputFigure& tp = *sweep.figure;
    // The lower of the copies with and without breakers, or the one that
    // has a figure.
    const double with = point.plain ? -1.0 : cycles_per_copy(point.experiment);
    const double without = cycles_per_copy(point.plain ? point.experiment : point.unbroken);
    point.broken = !point.plain && (without < 0 || (with >= 0 && with <= without));
    if (with >= 0 && without > with * (1.0 + BREAKERS_PLAIN_GAIN)) sweep.with_breakers = true;
    if (without >= 0 && with > without * (1.0 + BREAKERS_PLAIN_GAIN)) sweep.without_breakers = true;
    const Experiment& taken = point.broken || point.plain ? point.experiment : point.unbroken;
    const double copy = point.broken ? with : without;
    if (copy < 0) {
        if (tp.value < 0) {
            tp.status = status_of(point.experiment);
            tp.detail = detail_of(point.experiment);
        }
        sweep.over = true;
        return;
    }
    point.per_instance = copy / point.n;
    if (tp.value < 0 || point.per_instance < tp.value) {
        tp.value = point.per_instance;
        tp.n = point.n;
        tp.status = status_of(taken);
        tp.doubt = doubt_of(taken);
        tp.brackets = taken.result.calibration.rounds;
        tp.broken = point.broken && sweep.plan->breakers;
    }
    if (sweep.previous >= 0 && sweep.previous < point.per_instance * (1.0 + SWEEP_GAIN)) {
        sweep.saturated = true;
        sweep.over = true;
        return;
    }
    sweep.previous = point.per_instance;
}

void finish_sweep(const Sweep& sweep, const std::vector<ChainCostFigure>& costs) {
    ThroughputFigure& tp = *sweep.figure;
    const FormPlan& plan = *sweep.plan;
    // The points after the sweep stopped were never run.
    tp.sweep.resize(sweep.reached);
    tp.bound = "=";
    if (tp.value >= 0 && !sweep.saturated && tp.n == plan.most_instances) {
        tp.bound = ">=";
        tp.reason = plan.limit.empty()
                        ? "the sweep ends at " + std::to_string(plan.most_instances) + " instances"
                        : plan.limit;
    }
    // More independent instances never make each one slower: a figure that
    // twice as many instances cannot reach again read low (one copy of a
    // cheap form behind a pass's own latencies).
    for (const SweepPoint& few : tp.sweep)
        for (const SweepPoint& more : tp.sweep)
            if (few.n == tp.n && more.n == 2 * few.n && more.per_instance >= 0 && tp.value >= 0 &&
                more.per_instance > tp.value * (1.0 + RELATION_PART) &&
                tp.status == FigureStatus::measured) {
                tp.status = FigureStatus::check_failed;
                tp.doubt = "more instances read slower";
            }
    // With breakers, the breakers' own rate bounds the figure from below:
    // one that reads below it is wrong, and one at it says only that the
    // form is no slower than its breakers.
    const double rate = tp.broken ? chain_cost(costs, breakers_cost_key(plan)) : -1.0;
    if (tp.value < 0 || rate < 0) return;
    if (tp.value < rate * (1.0 - RELATION_PART)) {
        tp.status = FigureStatus::check_failed;
        tp.doubt = "below the breakers' own rate";
    } else if (tp.value <= rate * (1.0 + RELATION_PART)) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "at the breakers' own rate of %.2f cycles: they are the limit", rate);
        tp.bound = ">=";
        tp.reason = text;
    }
}

bool integer_alu_form(const Form& form) {
    if (form.memory || form.mnemonic.rfind("mov", 0) == 0 || form.mnemonic == "xchg" ||
        form.mnemonic == "lea")
        return false;
    bool gpr = false;
    for (const FormOperand& operand : form.operands) {
        if (operand.kind == OperandKind::gpr || operand.kind == OperandKind::gpr_high8)
            gpr = true;
        else if (operand.kind != OperandKind::immediate)
            return false;
    }
    return gpr;
}

int alu_count(double alu_rate) {
    return alu_rate > 0 ? static_cast<int>(std::floor(1.0 / alu_rate + 0.5)) : 0;
}

void hold_alu_floor(FormEntry& entry, int alus) {
    ThroughputFigure& tp = entry.throughput;
    if (alus <= 0 || tp.value < 0 || !integer_alu_form(entry.form)) return;
    if (tp.value < (1.0 - RELATION_PART) / alus) {
        tp.status = FigureStatus::check_failed;
        tp.doubt = "below one over the ALUs";
    }
}

void mark_not_available(FormEntry& entry) {
    const Experiment* first =
        entry.latencies.empty()
            ? (entry.throughput.sweep.empty() ? nullptr
                                              : &entry.throughput.sweep.front().experiment)
            : &entry.latencies.front().single;
    if (first && first->assembled && first->result.outcome == SnippetOutcome::not_available) {
        entry.status = FigureStatus::not_available;
        entry.detail = detail_of(*first);
    }
}
