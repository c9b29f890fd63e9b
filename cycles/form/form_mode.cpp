// Form mode's options, its preparation and its measurement.
#include "cycles/form/form_mode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "cycles/form/standard_forms.h"
#include "cycles/form/state_probe.h"
#include "cycles/run_record.h"
#include "cycles/snippet/options.h"
#include "platform/platform.h"

std::vector<FormEntry> form_entries;
std::vector<ChainCostFigure> chain_cost_figures;
Experiment store_reload_experiment;

namespace {

constexpr bool WIDE = sizeof(void*) == 8;

// The sweep stops where doubling the instances gains less than this.
constexpr double SWEEP_GAIN = 0.03;
// The chain doubled must add its own cost within this much, or the pair is
// marked: a chain that overlaps the instruction, or one that the processor
// runs faster inside the pair than alone, would make the figure wrong.
constexpr double CHECK_CYCLES = 0.15;
constexpr double CHECK_PART = 0.10;
// A latency copy that takes less than this part of its chain's own cost has no
// dependency from input to output.
constexpr double NO_DEPENDENCY_PART = 0.75;

struct FormSource {
    bool file;         // --forms FILE (or standard)
    std::string text;  // the form, or the file's name
};
std::vector<FormSource> form_sources;
bool explain;
int form_count;
std::string results_path;

std::string first_line(const std::string& lines) { return lines.substr(0, lines.find('\n')); }

void add_form(const std::string& text, const std::string& origin) {
    FormEntry entry = {};
    entry.text = text;
    entry.origin = origin;
    form_entries.push_back(entry);
}

// A --forms file: one form a line, # to the end of a line a comment.
bool read_forms_file(const std::string& name) {
    std::FILE* file = platform_open_file(name, "rb");
    if (!file) {
        std::fprintf(stderr, "insnbench-cycles: --forms %s: cannot be read (%s)\n", name.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::string contents;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) contents.append(chunk, got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        std::fprintf(stderr, "insnbench-cycles: --forms %s: reading it failed\n", name.c_str());
        return false;
    }
    int line = 0;
    std::size_t start = 0;
    const std::size_t before = form_entries.size();
    while (start <= contents.size()) {
        std::size_t end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        std::string text = contents.substr(start, end - start);
        ++line;
        start = end + 1;
        const std::size_t comment = text.find('#');
        if (comment != std::string::npos) text.erase(comment);
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        add_form(text, name + " line " + std::to_string(line));
    }
    if (form_entries.size() == before) {
        std::fprintf(stderr, "insnbench-cycles: --forms %s: holds no form\n", name.c_str());
        return false;
    }
    return true;
}

FigureStatus status_of(const SnippetResult& result) {
    switch (result.outcome) {
        case SnippetOutcome::measured: return FigureStatus::measured;
        case SnippetOutcome::unstable: return FigureStatus::unstable;
        case SnippetOutcome::fault: return FigureStatus::fault;
        case SnippetOutcome::not_available: return FigureStatus::not_available;
        case SnippetOutcome::timed_out: return FigureStatus::timed_out;
        case SnippetOutcome::stack_broken: return FigureStatus::stack_broken;
        case SnippetOutcome::stack_misuse: return FigureStatus::stack_misuse;
        case SnippetOutcome::tail_overwritten: return FigureStatus::tail_overwritten;
    }
    return FigureStatus::fault;
}

FigureStatus status_of(const Experiment& experiment) {
    return experiment.assembled ? status_of(experiment.result) : FigureStatus::not_assembled;
}

std::string detail_of(const Experiment& experiment) {
    if (!experiment.assembled) return first_line(experiment.problem);
    return experiment.result.fault_name ? experiment.result.fault_name : "";
}

// The chain costs the latencies take off: the run's, or those measured again
// beside the group of forms whose latencies are being taken.
const std::vector<ChainCostFigure>* costs_in_use = &chain_cost_figures;

const ChainCostFigure* find_cost(const std::vector<ChainCostFigure>& costs,
                                 const std::string& key) {
    for (const ChainCostFigure& cost : costs)
        if (cost.code.key == key) return &cost;
    return nullptr;
}

double cost_in(const std::vector<ChainCostFigure>& costs, const std::string& key) {
    const ChainCostFigure* cost = find_cost(costs, key);
    return cost ? cost->cycles : -1.0;
}

double chain_cost(const std::string& key) { return cost_in(*costs_in_use, key); }

// Whether the cost's figure, and that of the one it is derived from, repeated
// in its rounds; an assumed cost is taken as it is.
bool cost_trusted_in(const std::vector<ChainCostFigure>& costs, const std::string& key) {
    const ChainCostFigure* cost = find_cost(costs, key);
    return cost &&
           (cost->code.code.empty() ||
            (status_of(cost->experiment) == FigureStatus::measured &&
             (cost->code.derived_from.empty() || cost_trusted_in(costs, cost->code.derived_from))));
}

bool chain_cost_trusted(const std::string& key) { return cost_trusted_in(*costs_in_use, key); }

// The costs from their measured experiments: a derived one less the one it is
// derived from. With `fallback`, a cost without a figure, or whose rounds did
// not agree where the fallback's did, is the fallback's.
void take_chain_costs(std::vector<ChainCostFigure>& costs,
                      const std::vector<ChainCostFigure>* fallback) {
    for (ChainCostFigure& cost : costs)
        cost.cycles =
            cost.code.code.empty() ? ASSUMED_CHAIN_CYCLES : cycles_per_copy(cost.experiment);
    for (ChainCostFigure& cost : costs)
        if (!cost.code.derived_from.empty() && cost.cycles >= 0) {
            const double base = cost_in(costs, cost.code.derived_from);
            cost.cycles = base >= 0 ? std::max(0.0, cost.cycles - base) : -1.0;
        }
    if (!fallback) return;
    for (ChainCostFigure& cost : costs) {
        const ChainCostFigure* start = find_cost(*fallback, cost.code.key);
        if (start && (cost.cycles < 0 || (!cost_trusted_in(costs, cost.code.key) &&
                                          cost_trusted_in(*fallback, cost.code.key)))) {
            cost.cycles = start->cycles;
            cost.experiment = start->experiment;
        }
    }
}

// The chain costs' experiments that run (the assumed ones have no code).
std::size_t chain_cost_experiments() {
    std::size_t count = 0;
    for (const ChainCostFigure& cost : chain_cost_figures)
        if (!cost.code.code.empty() && cost.experiment.assembled) ++count;
    return count;
}

Experiment experiment(const std::string& what, const std::string& code, const std::string& init) {
    Experiment e = {};
    e.what = what;
    e.code = code;
    e.init = init;
    return e;
}

// The machine state the roles are found from: the experiments' register
// values, the address registers in the probe's areas, every mask all ones.
FormInstance form_instance(const FormEntry& entry) {
    FormInstance instance = {};
    instance.bytes = entry.bytes;
    instance.operand_places = operand_places(entry.form, entry.instance);
    const ProbeMemory memory = probe_memory();
    MachineState& state = instance.base_state;
    for (int i = 0; i < 16; ++i) state.gpr[i] = base_register_value(i);
    const auto middle = [&](int area) {
        return static_cast<std::uint64_t>(
            reinterpret_cast<std::uintptr_t>(memory.area[area] + memory.size / 2));
    };
    state.gpr[SCRATCH_POINTER] = middle(0);
    for (std::uint64_t& mask : state.mask) mask = ~std::uint64_t{0};
    const bool memory_form = entry.form.memory;
    for (const InstanceRegister& reg : entry.instance.registers) {
        if (reg.use == RegisterUse::base) {
            state.gpr[gpr_number(reg.place)] = middle(0);
            instance.address_registers.push_back(reg.place);
        } else if (reg.use == RegisterUse::index) {
            state.gpr[gpr_number(reg.place)] = 0;
            instance.address_registers.push_back(reg.place);
        }
    }
    if (memory_form)
        instance.address_registers.push_back(Place{Location::gpr, SCRATCH_POINTER, 64});
    if (entry.form.mnemonic == "div" || entry.form.mnemonic == "idiv") {
        instance.bounded_registers.push_back(Place{Location::gpr, 2, 64});
        for (const InstanceRegister& reg : entry.instance.registers)
            instance.bounded_registers.push_back(reg.place);
    }
    return instance;
}

// Parses and instantiates the form and assembles its first instance; false
// where there is no assembler at all, which the caller says once.
bool prepare_form(FormEntry& entry) {
    std::string problem;
    entry.parsed = parse_form(entry.text, &entry.form, &problem);
    if (!entry.parsed) {
        entry.problem = entry.origin + ": " + problem;
        print_program_lines(entry.problem);
        return true;
    }
    RegisterPool pool = width_register_pool(false);
    if (!instantiate(entry.form, &pool, {}, 0, &entry.instance)) {
        entry.parsed = false;
        entry.problem = entry.origin + ": '" + entry.form.text + "' needs more registers than " +
                        (WIDE ? "64-bit" : "32-bit") + " code has";
        print_program_lines(entry.problem);
        return true;
    }
    Experiment code = experiment(entry.origin, entry.instance.text, "");
    entry.assembled = assemble_experiment(&code);
    if (code.no_assembler) {
        entry.problem = code.problem;
        return false;
    }
    if (!entry.assembled) {
        // A form is one line: the assembler's line number says nothing.
        entry.problem = code.problem;
        const std::string numbered = entry.origin + ", line 1: ";
        for (std::size_t at; (at = entry.problem.find(numbered)) != std::string::npos;)
            entry.problem.replace(at, numbered.size(), entry.origin + ": ");
        print_program_lines(entry.problem);
        return true;
    }
    entry.bytes = code.bytes;
    return true;
}

FigureStatus probe_status(const ProbeRun& run) {
    switch (run.outcome) {
        case ProbeOutcome::ran: return FigureStatus::measured;
        case ProbeOutcome::fault: return FigureStatus::fault;
        case ProbeOutcome::not_available: return FigureStatus::not_available;
        case ProbeOutcome::stack_broken: return FigureStatus::stack_broken;
        case ProbeOutcome::timed_out: return FigureStatus::timed_out;
    }
    return FigureStatus::fault;
}

// The roles, the plan and every experiment's code.
void plan_entry(FormEntry& entry, const VectorExtensions& features) {
    entry.roles = discover_roles(form_instance(entry));
    if (!entry.roles.ran) {
        entry.status = probe_status(entry.roles.run);
        entry.detail = entry.roles.run.fault_name ? entry.roles.run.fault_name : "";
        return;
    }
    entry.plan = plan_form(entry.form, entry.instance, entry.roles, features);
    for (const LatencyPlan& pair : entry.plan.latencies) {
        LatencyFigure figure = {};
        figure.plan = pair;
        figure.large = -1.0;
        const std::string name = "latency " + pair.from.name + " -> " + pair.to.name +
                                 (pair.variant.empty() ? "" : " (" + pair.variant + ")");
        const std::string init =
            entry.plan.init + (pair.extra_init.empty() ? "" : "; " + pair.extra_init);
        figure.single = experiment(name, pair.code, init);
        if (!pair.doubled.empty()) {
            figure.doubled = experiment(name + ", chain doubled", pair.doubled, init);
        }
        if (!pair.broken.empty()) {
            figure.with_breakers = experiment(name + ", with breakers", pair.broken, init);
        }
        if (!pair.doubled_broken.empty()) {
            figure.doubled_broken =
                experiment(name + ", chain doubled, with breakers", pair.doubled_broken, init);
        }
        if (!pair.large_values.empty()) {
            figure.large_values = experiment(
                name + ", " + pair.value_classes.substr(pair.value_classes.find("..") + 2),
                pair.large_values, init + (pair.large_init.empty() ? "" : "; " + pair.large_init));
        }
        if (!pair.input_broken.empty()) {
            figure.input_broken = experiment(name + ", input broken", pair.input_broken, init);
        }
        entry.latencies.push_back(figure);
    }
    for (const ThroughputPlan& step : entry.plan.sweep) {
        SweepPoint point = {step.n, -1.0, {}};
        point.experiment =
            experiment("throughput n=" + std::to_string(step.n), step.code, entry.plan.init);
        entry.throughput.sweep.push_back(point);
    }
    const std::string label = form_label(entry);
    std::vector<Experiment*> list;
    for (LatencyFigure& figure : entry.latencies)
        for (Experiment* e : figure.experiments()) {
            e->form = label;
            list.push_back(e);
        }
    for (SweepPoint& point : entry.throughput.sweep) {
        point.experiment.form = label;
        list.push_back(&point.experiment);
    }
    assemble_experiments(list, entry.instance.text, entry.bytes);
}

// The chain costs the plans need, those that every run prints, and the
// store-reload test.
void measure_chain_cost_figures(const VectorExtensions& features) {
    std::vector<std::string> needed;
    needed.push_back(WIDE ? "movsxd r64, r32" : "movsx r32, r16");
    needed.push_back(features.avx ? "vpand xmm" : features.sse2 ? "pand xmm" : "andps xmm");
    if (features.avx512f) needed.push_back(features.avx512bw ? "kmovq k, k" : "kmovw k, k");
    needed.push_back("cmovbe from flags");
    for (const FormEntry& entry : form_entries)
        for (const LatencyPlan& pair : entry.plan.latencies)
            for (const std::string* key : {&pair.chain, &pair.doubled_chain})
                if (pair.path != PairPath::round_trip && !key->empty()) needed.push_back(*key);
    std::vector<ChainCostCode> codes = chain_cost_codes(features);
    // A derived cost needs the one it is derived from.
    for (const ChainCostCode& code : codes)
        if (!code.derived_from.empty() &&
            std::find(needed.begin(), needed.end(), code.key) != needed.end())
            needed.push_back(code.derived_from);
    chain_cost_figures.clear();
    for (const ChainCostCode& code : codes)
        if (std::find(needed.begin(), needed.end(), code.key) != needed.end())
            chain_cost_figures.push_back(
                {code, experiment("chain " + code.key, code.code, ""), -1.0});
    std::vector<Experiment*> list;
    for (ChainCostFigure& cost : chain_cost_figures) list.push_back(&cost.experiment);
    store_reload_experiment = experiment("store-reload", store_reload_code(), "");
    list.push_back(&store_reload_experiment);
    assemble_experiments(list, "", {});
    measure_experiments(list);
    take_chain_costs(chain_cost_figures, nullptr);
}

// The latency pairs' experiments that will be measured.
void latency_experiments(FormEntry& entry, std::vector<Experiment*>* list) {
    for (LatencyFigure& figure : entry.latencies)
        for (Experiment* e : figure.experiments())
            if (e->assembled) list->push_back(e);
}

// The latency figures from their measured experiments.
void take_latencies(FormEntry& entry) {
    for (LatencyFigure& figure : entry.latencies) {
        const LatencyPlan& plan = figure.plan;
        figure.bound = plan.path == PairPath::round_trip ? "<=" : "=";
        figure.status = status_of(figure.single);
        figure.detail = detail_of(figure.single);
        figure.brackets = figure.single.result.calibration.rounds;
        double copy = cycles_per_copy(figure.single);
        // With breakers, where it reads lower or where the copy without them
        // faulted (a division whose other operand carried an illegal value).
        const double with_breakers = cycles_per_copy(figure.with_breakers);
        if (with_breakers >= 0 && (copy < 0 || with_breakers < copy)) {
            copy = with_breakers;
            figure.broken = true;
            figure.status = status_of(figure.with_breakers);
            figure.brackets = figure.with_breakers.result.calibration.rounds;
        }
        if (copy < 0) continue;
        figure.copy = copy;
        double cost = 0.0;
        if (plan.path == PairPath::chain) {
            cost = chain_cost(plan.chain);
            if (cost < 0) {
                figure.status = FigureStatus::check_failed;
                cost = 0.0;
            } else if (!chain_cost_trusted(plan.chain) && figure.status == FigureStatus::measured) {
                // A figure is no surer than the cost taken off it.
                figure.status = FigureStatus::unstable;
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
        if (plan.path != PairPath::round_trip &&
            (copy < NO_DEPENDENCY_PART * cost ||
             (input_broken >= 0 && copy <= input_broken * (1 + CHECK_PART) + CHECK_CYCLES))) {
            figure.value = 0.0;
            figure.independent = true;
            // Far enough below the chain's cost, rounds that disagreed (a
            // throughput-bound copy moves by several percent from round to
            // round) all say the same: no dependency. A form that is its own
            // chain would take a cycle a copy at least, where it waited for
            // its input at all (an eliminated move waits for nothing and
            // reads 0 either way).
            const bool direct = plan.path == PairPath::direct;
            if (figure.status == FigureStatus::unstable &&
                copy * (1 + CHECK_PART) < NO_DEPENDENCY_PART * (direct ? 1.0 : cost))
                figure.status = FigureStatus::measured;
            // An input the form reads for another output, where breaking it
            // changed nothing but the copies take as long as a dependent one
            // would at least (the chain's cost and a cycle): the form's own
            // throughput may hide the dependency (CMPXCHG's accumulator into
            // its destination).
            if (plan.input_read && figure.status == FigureStatus::measured &&
                copy >= NO_DEPENDENCY_PART * cost &&
                copy * (1 + CHECK_PART) >= (direct ? 0.0 : cost) + 1.0)
                figure.status = FigureStatus::check_failed;
            continue;
        }
        if (!plan.doubled.empty() && figure.status == FigureStatus::measured) {
            // The doubled copy beside the copy the figure came from: with the
            // breakers where those were kept and a doubled one has them.
            const bool with_breakers = figure.broken && figure.doubled_broken.assembled;
            const double doubled =
                cycles_per_copy(with_breakers ? figure.doubled_broken : figure.doubled);
            const double added = chain_cost(plan.doubled_chain);
            const double single =
                cycles_per_copy(with_breakers ? figure.with_breakers : figure.single);
            if (doubled < 0 || added < 0 ||
                std::fabs(doubled - single - added) > CHECK_CYCLES + CHECK_PART * added)
                figure.status = FigureStatus::check_failed;
        }
    }
}

// A value variant stays only where it reads differently from the pair it
// varies.
void hide_equal_variants(FormEntry& entry) {
    for (LatencyFigure& figure : entry.latencies) {
        if (figure.plan.varies < 0) continue;
        const LatencyFigure& base = entry.latencies[figure.plan.varies];
        const bool both =
            figure.status == FigureStatus::measured && base.status == FigureStatus::measured;
        figure.hidden =
            !both || std::fabs(figure.value - base.value) <= CHECK_CYCLES + CHECK_PART * base.value;
    }
}

// The sweep, one instance count after the other, until doubling gains too
// little or the registers run out. The forms measured together take their
// sweeps' steps together, so that each point's rounds are spread over the
// others'.
struct Sweep {
    FormEntry* entry;
    std::size_t reached;  // the points taken so far
    double previous;      // the last point's cycles per instance; negative: none
    bool saturated;       // doubling gained too little
    bool over;
};

void start_sweep(Sweep& sweep) {
    ThroughputFigure& tp = sweep.entry->throughput;
    tp.status = FigureStatus::not_assembled;
    tp.value = -1.0;
    sweep.reached = 0;
    sweep.previous = -1.0;
    sweep.saturated = false;
    sweep.over = false;
}

// The sweep's next point to measure, or null where the sweep is over.
SweepPoint* next_sweep_point(Sweep& sweep) {
    ThroughputFigure& tp = sweep.entry->throughput;
    if (sweep.over || sweep.reached == tp.sweep.size()) {
        sweep.over = true;
        return nullptr;
    }
    SweepPoint& point = tp.sweep[sweep.reached++];
    if (!point.experiment.assembled) {
        tp.status = FigureStatus::not_assembled;
        tp.detail = first_line(point.experiment.problem);
        sweep.over = true;
        return nullptr;
    }
    return &point;
}

// A measured point: the least cycles per instance so far, and whether the
// sweep goes on.
void take_sweep_point(Sweep& sweep, SweepPoint& point) {
    ThroughputFigure& tp = sweep.entry->throughput;
    const double copy = cycles_per_copy(point.experiment);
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
        tp.status = status_of(point.experiment);
        tp.brackets = point.experiment.result.calibration.rounds;
    }
    if (sweep.previous >= 0 && sweep.previous < point.per_instance * (1.0 + SWEEP_GAIN)) {
        sweep.saturated = true;
        sweep.over = true;
        return;
    }
    sweep.previous = point.per_instance;
}

void finish_sweep(const Sweep& sweep) {
    FormEntry& entry = *sweep.entry;
    ThroughputFigure& tp = entry.throughput;
    // The points after the sweep stopped were never run.
    tp.sweep.resize(sweep.reached);
    tp.bound = "=";
    if (tp.value >= 0 && !sweep.saturated && tp.n == entry.plan.most_instances) {
        tp.bound = ">=";
        tp.reason =
            entry.plan.limit.empty()
                ? "the sweep ends at " + std::to_string(entry.plan.most_instances) + " instances"
                : entry.plan.limit;
    }
}

// How many experiments a form adds to the first pass of its group: its
// latency pairs' and its sweep's first point.
std::size_t first_pass_experiments(FormEntry& entry) {
    std::vector<Experiment*> list;
    latency_experiments(entry, &list);
    return list.size() + 1;
}

// A group of forms measured together: every latency experiment and each
// sweep's first point in one pass of rounds, then the sweeps' next points
// together, pass after pass, until every sweep is over.
void measure_form_group(const std::vector<FormEntry*>& group) {
    std::vector<Sweep> sweeps;
    std::vector<Experiment*> list;
    std::vector<std::pair<Sweep*, SweepPoint*>> points;
    // The chain costs again, in the same rounds as the group's latencies: a
    // cost measured at the start of the run, while another thread shared the
    // core's vector or mask units unseen by the sharing probe, took 0.23
    // cycles too much off KANDW's pairs and 0.08 too little off VPADDD zmm's.
    std::vector<ChainCostFigure> costs = chain_cost_figures;
    for (ChainCostFigure& cost : costs)
        if (!cost.code.code.empty() && cost.experiment.assembled) list.push_back(&cost.experiment);
    for (FormEntry* entry : group) {
        latency_experiments(*entry, &list);
        sweeps.push_back(Sweep{entry, 0, -1.0, false, false});
        start_sweep(sweeps.back());
    }
    do {
        points.clear();
        for (Sweep& sweep : sweeps)
            if (SweepPoint* point = next_sweep_point(sweep)) {
                points.push_back({&sweep, point});
                list.push_back(&point->experiment);
            }
        if (list.empty()) break;
        measure_experiments(list);
        list.clear();
        for (auto& [sweep, point] : points) take_sweep_point(*sweep, *point);
    } while (!points.empty());
    for (const Sweep& sweep : sweeps) finish_sweep(sweep);
    take_chain_costs(costs, &chain_cost_figures);
    costs_in_use = &costs;
    for (FormEntry* entry : group) {
        take_latencies(*entry);
        hide_equal_variants(*entry);
    }
    costs_in_use = &chain_cost_figures;
}

}  // namespace

int read_form_option(int argc, char** argv, int index) {
    const char* option = argv[index];
    if (std::strcmp(option, "--explain") == 0) {
        explain = true;
        return 1;
    }
    const bool one = std::strcmp(option, "--form") == 0;
    const bool list = std::strcmp(option, "--forms") == 0;
    const bool json = std::strcmp(option, "--json") == 0;
    if (!one && !list && !json) return 0;
    if (index + 1 >= argc) {
        std::fprintf(stderr, "insnbench-cycles: %s needs an argument\n", option);
        return -1;
    }
    if (json) {
        results_path = argv[index + 1];
        return 2;
    }
    form_sources.push_back({list, argv[index + 1]});
    return 2;
}

int forms_given() { return static_cast<int>(form_entries.size()); }

bool form_mode() { return !form_sources.empty(); }
bool form_options_given() { return !form_sources.empty() || explain || !results_path.empty(); }
const std::string& form_results_path() { return results_path; }
bool explain_requested() { return explain; }

bool prepare_forms() {
    if (!form_options_given()) return true;
    if (!form_mode()) {
        std::fprintf(stderr, "insnbench-cycles: %s needs --form or --forms\n",
                     explain ? "--explain" : "--json");
        return false;
    }
    for (const FormSource& source : form_sources) {
        if (!source.file) {
            add_form(source.text, "--form " + std::to_string(++form_count));
        } else if (source.text == "standard") {
            int number = 0;
            for (const std::string& form : standard_forms())
                add_form(form, "standard " + std::to_string(++number));
        } else if (!read_forms_file(source.text)) {
            return false;
        }
    }
    for (FormEntry& entry : form_entries)
        if (!prepare_form(entry)) {
            // Without an assembler every form is refused for the same reason.
            print_program_lines(entry.problem);
            return false;
        }
    return true;
}

void measure_forms() {
    clear_run_results();
    const VectorExtensions features = detect_vector_extensions();
    for (FormEntry& entry : form_entries) {
        entry.status = entry.parsed ? FigureStatus::measured : FigureStatus::not_assembled;
        if (entry.assembled) plan_entry(entry, features);
        if (!entry.assembled) entry.status = FigureStatus::not_assembled;
    }
    measure_chain_cost_figures(features);
    // Forms measured in groups of as many experiments as one pass of rounds
    // takes: a slow second or a moving clock touches one round of a figure.
    std::vector<FormEntry*> group;
    std::size_t group_size = 0;
    for (FormEntry& entry : form_entries) {
        if (!entry.assembled || entry.status != FigureStatus::measured) continue;
        const std::size_t size = first_pass_experiments(entry);
        if (!group.empty() &&
            group_size + size + chain_cost_experiments() > MAX_SNIPPETS_IN_ROUNDS) {
            measure_form_group(group);
            group.clear();
            group_size = 0;
        }
        group.push_back(&entry);
        group_size += size;
    }
    if (!group.empty()) measure_form_group(group);
    for (FormEntry& entry : form_entries) {
        if (!entry.assembled || entry.status != FigureStatus::measured) continue;
        // A form the processor lacks shows it in its first experiment.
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
}

int form_exit_status() {
    const auto failed = [](FigureStatus status) {
        return status == FigureStatus::fault || status == FigureStatus::timed_out ||
               status == FigureStatus::stack_broken || status == FigureStatus::stack_misuse ||
               status == FigureStatus::tail_overwritten;
    };
    for (const FormEntry& entry : form_entries) {
        if (failed(entry.status) || entry.status == FigureStatus::not_assembled) return 1;
        for (const LatencyFigure& figure : entry.latencies)
            if (failed(figure.status)) return 1;
        if (failed(entry.throughput.status)) return 1;
    }
    return 0;
}

std::string form_label(const FormEntry& entry) {
    if (!entry.form.text.empty()) return entry.form.text;
    return entry.text.find_first_not_of(" \t\r\n") == std::string::npos ? "(" + entry.origin + ")"
                                                                        : entry.text;
}

std::string latency_text(double value) {
    char text[32];
    const double nearest = std::floor(value + 0.5);
    if (std::fabs(value - nearest) <= 0.05)
        std::snprintf(text, sizeof text, "%.0f", nearest);
    else
        std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}
