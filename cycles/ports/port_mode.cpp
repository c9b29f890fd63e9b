// The port study on the forms of the run, and what it prints and writes.
#include "cycles/ports/port_mode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>

#include "core/processor.h"
#include "cycles/form/figure_rules.h"
#include "cycles/form/form_json.h"
#include "cycles/ports/mix_code.h"
#include "cycles/ports/port_model.h"
#include "cycles/processor_identity.h"

namespace {

// Mixes of 2 to 5 forms the model does not learn from, to tell its error.
constexpr int HELD_OUT_MIXES = 240;
// The study's random choices, fixed: two runs on one processor mix the same
// forms at the same counts.
constexpr unsigned STUDY_SEED = 29;
// A figure whose rounds agreed is known to about 1%; one whose rounds never
// agreed, to a few.
constexpr double AGREED_MARK = 0.01;
constexpr double UNSTABLE_MARK = 0.05;
constexpr int ALONE_COUNT = 8;

// Most instances in the copy of a mix.
constexpr int MOST_COPY_INSTANCES = 256;

struct MixExperiment {
    Mix mix;
    int repeats;  // how many times the copy holds the mix (code_for)
    Experiment experiment;
};

struct Ports {
    bool ran = false;
    std::vector<const FormEntry*> forms;
    std::vector<std::string> names;
    std::deque<MixExperiment> experiments;  // each distinct mix once
    std::map<std::string, std::size_t> by_mix;
    std::vector<MeasuredMix> alone;  // per form
    PortStudy study;
    std::vector<Resource> resources;
    std::vector<std::string> units;  // per resource: the published group it matches, or empty
};
Ports ports;

std::string mix_key(const Mix& mix) {
    std::string key;
    for (const MixPart& part : mix)
        key += std::to_string(part.form) + "x" + std::to_string(part.count) + " ";
    return key;
}

const MixExperiment* record_of(const Mix& mix) {
    const auto found = ports.by_mix.find(mix_key(mix));
    return found == ports.by_mix.end() ? nullptr : &ports.experiments[found->second];
}

const Experiment* experiment_of(const Mix& mix) {
    const MixExperiment* record = record_of(mix);
    return record ? &record->experiment : nullptr;
}

// The code of a mix and how many times its copy holds it: enough that each
// form runs its mix_instances, each chain through an instance's registers no
// longer than the copy's time. Where the registers run out, the copy holds
// the mix as many times more as gives every instance chains of one length:
// sixteen PADDDs on the seven registers of 32-bit code, two of them chains of
// three, read the chains' 0.375 cycles. Of the lengths that do, the one that
// leaves the hungriest form the most instances: three CRC32s beside four
// PADDDs seven times over put 21 CRC32s on 7 registers, chains of three
// three-cycle links, and read 1.29 cycles a mix where 39 on 13 read 1.00.
MixCode code_for(const Mix& mix, const VectorExtensions& features, int* repeats) {
    int times = 1, instances = 0;
    for (const MixPart& part : mix) {
        const int n = mix_instances(*ports.forms[part.form]);
        times = std::max(times, (n + part.count - 1) / part.count);
        instances += part.count;
    }
    const int most = std::max(1, MOST_COPY_INSTANCES / instances);
    times = std::max(1, std::min(times, most));
    const auto code_of = [&](int copies) {
        std::vector<MixForm> parts;
        for (const MixPart& part : mix)
            parts.push_back({ports.forms[part.form], part.count * copies});
        return mix_code(parts, features);
    };
    MixCode code = code_of(times);
    for (int more = times + 1;
         code.problem.empty() && !(code.even && code.fed >= 1.0) && more <= most; ++more) {
        MixCode longer = code_of(more);
        if (longer.even && (!code.even || longer.fed > code.fed)) {
            code = longer;
            times = more;
        }
    }
    *repeats = times;
    return code;
}

// Times the mixes not timed before, all in one batch of rounds.
void time_mixes(std::vector<MeasuredMix>& mixes, const std::string& assembler,
                const VectorExtensions& features) {
    std::vector<Experiment*> list;
    for (const MeasuredMix& mix : mixes) {
        if (ports.by_mix.count(mix_key(mix.mix))) continue;
        int repeats = 1;
        const MixCode code = code_for(mix.mix, features, &repeats);
        MixExperiment record = {mix.mix, repeats, {}};
        record.experiment.what =
            "mix " + mix_text(mix.mix, ports.names) +
            (repeats > 1 ? ", " + std::to_string(repeats) + " times a copy" : "");
        record.experiment.form = "ports";
        record.experiment.code = code.code;
        record.experiment.init = code.init;
        record.experiment.problem = code.problem;
        ports.by_mix[mix_key(mix.mix)] = ports.experiments.size();
        ports.experiments.push_back(record);
        if (code.problem.empty()) list.push_back(&ports.experiments.back().experiment);
    }
    assemble_experiments(list, assembler, "", {});
    measure_experiments(list);
    for (MeasuredMix& mix : mixes) {
        const MixExperiment& record = *record_of(mix.mix);
        const Experiment& e = record.experiment;
        const double copy = cycles_per_copy(e);
        mix.cycles = copy < 0 ? copy : copy / record.repeats;
        mix.mark = status_of(e) == FigureStatus::unstable ? UNSTABLE_MARK : AGREED_MARK;
    }
}

bool vector_operand(const FormOperand& operand) {
    return operand.kind == OperandKind::vector || operand.kind == OperandKind::mmx;
}
bool gpr_operand(const FormOperand& operand) {
    return operand.kind == OperandKind::gpr || operand.kind == OperandKind::gpr_high8;
}

// The unit groups a maker publishes for its cores, by family: a resource of
// that many ports on which only forms of the group's registers run exactly
// is named after it.
struct PublishedUnits {
    unsigned family;
    int integer_alus;
    int vector_pipes;
};
constexpr PublishedUnits PUBLISHED_UNITS[] = {
    {0x17, 4, 4},  // Zen, Zen 2
    {0x19, 4, 4},  // Zen 3, Zen 4
    {0x1A, 6, 4},  // Zen 5
};

std::string number_word(int n) {
    static const char* const words[] = {"zero", "one", "two",   "three", "four",
                                        "five", "six", "seven", "eight"};
    return n >= 0 && n <= 8 ? words[n] : std::to_string(n);
}

void name_units(const ProcessorIdentity& identity) {
    const PublishedUnits* units = nullptr;
    if (std::string(identity.vendor) == "AuthenticAMD")
        for (const PublishedUnits& known : PUBLISHED_UNITS)
            if (known.family == identity.family) units = &known;
    ports.units.assign(ports.resources.size(), "");
    if (!units) return;
    for (std::size_t r = 0; r < ports.resources.size(); ++r) {
        const Resource& resource = ports.resources[r];
        int own = 0;
        bool integer = true, vector = true;
        for (std::size_t form = 0; form < ports.forms.size(); ++form)
            for (const MicroOp& op : ports.study.forms.forms[form])
                if (op.ports == resource.ports) {
                    ++own;
                    for (const FormOperand& operand : ports.forms[form]->form.operands) {
                        integer = integer && !vector_operand(operand);
                        vector = vector && !gpr_operand(operand);
                    }
                }
        if (own < 2) continue;
        if (integer && resource.capacity == units->integer_alus)
            ports.units[r] = "the " + number_word(units->integer_alus) + " integer ALUs";
        else if (vector && resource.capacity == units->vector_pipes)
            ports.units[r] =
                "the " + number_word(units->vector_pipes) + " vector and floating-point pipes";
    }
}

std::string resource_name(PortSet set) {
    for (std::size_t r = 0; r < ports.resources.size(); ++r)
        if (ports.resources[r].ports == set) return "R" + std::to_string(r + 1);
    return "?";
}

std::string percent(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", value * 100);
    return text;
}

// "R1 1.00 + R4 2.00": each micro-operation's resource and weight.
std::string use_text(int form) {
    std::string text;
    for (const MicroOp& op : ports.study.forms.forms[form])
        text +=
            (text.empty() ? "" : " + ") + resource_name(op.ports) + " " + two_decimals(op.weight);
    return text;
}

std::string error_text(const MixError& error) {
    return percent(error.mean) + " mean, " + percent(error.worst) + " worst, over " +
           std::to_string(error.mixes) + " mixes";
}

struct MixSet {
    const char* name;
    const std::vector<MeasuredMix>* mixes;
};
std::vector<MixSet> mix_sets() {
    return {{"alone", &ports.alone},
            {"class check", &ports.study.class_checks},
            {"pair", &ports.study.pairs},
            {"triple", &ports.study.triples},
            {"held out", &ports.study.held_out}};
}

// A mix of classes as one of their first forms.
Mix as_forms(Mix mix) {
    for (MixPart& part : mix) part.form = ports.study.representative[part.form];
    return mix;
}

MixError learned_error() {
    std::vector<MeasuredMix> learned = ports.study.pairs;
    learned.insert(learned.end(), ports.study.triples.begin(), ports.study.triples.end());
    return mix_error(learned);
}

void print_table() {
    const PortStudy& study = ports.study;
    std::printf(
        "\nPorts: %zu forms in %zu classes; %zu pairs and %zu mixes of three learned, "
        "%zu mixes held out\n",
        ports.forms.size(), study.representative.size(), study.pairs.size(), study.triples.size(),
        study.held_out.size());
    std::printf("\nResource  capacity  forms (weight: cycles a port is held per instance)\n");
    for (std::size_t r = 0; r < ports.resources.size(); ++r) {
        const Resource& resource = ports.resources[r];
        std::string users;
        for (const ResourceUse& use : resource.users)
            users += (users.empty() ? "" : ", ") + ports.names[use.form] + " " +
                     two_decimals(use.weight);
        std::printf("R%-8zu %-9d %s%s%s\n", r + 1, resource.capacity,
                    ports.units[r].empty() ? "" : ("(" + ports.units[r] + ") ").c_str(),
                    users.c_str(), "");
    }
    std::printf("\nForm                                  class  alone  resources\n");
    for (std::size_t form = 0; form < ports.forms.size(); ++form)
        std::printf("%-37s %-6d %-6s %s\n", ports.names[form].c_str(), study.class_of[form] + 1,
                    two_decimals(ports.alone[form].cycles / ALONE_COUNT).c_str(),
                    use_text(static_cast<int>(form)).c_str());
    std::printf("\nLearned mixes:  %s\nHeld-out mixes: %s (random mixes of 2 to 5 forms)\n",
                error_text(learned_error()).c_str(), error_text(study.held_out_error).c_str());
    if (study.fit.ambiguous)
        std::printf(
            "Not told apart: another mapping reads every learned mix as well and "
            "reads %s %s apart; a run with that mix could tell them\n",
            mix_text(as_forms(study.fit.telling), ports.names).c_str(),
            percent(std::fabs(mix_cycles(study.fit.other, study.fit.telling) /
                                  mix_cycles(study.fit.mapping, study.fit.telling) -
                              1.0))
                .c_str());
}

void print_tsv() {
    std::printf("\nports\tname\tcapacity\tform\tweight\tmeasured\tpredicted\tstatus\n");
    for (std::size_t r = 0; r < ports.resources.size(); ++r)
        for (const ResourceUse& use : ports.resources[r].users)
            std::printf("resource\tR%zu\t%d\t%s\t%.4f\t\t\t%s\n", r + 1,
                        ports.resources[r].capacity, ports.names[use.form].c_str(), use.weight,
                        ports.units[r].c_str());
    for (std::size_t form = 0; form < ports.forms.size(); ++form)
        for (const MicroOp& op : ports.study.forms.forms[form])
            std::printf("use\t%s\t%d\t%s\t%.4f\t\t\t\n", resource_name(op.ports).c_str(),
                        __builtin_popcount(op.ports), ports.names[form].c_str(), op.weight);
    for (const MixSet& set : mix_sets())
        for (const MeasuredMix& mix : *set.mixes) {
            const Experiment* e = experiment_of(mix.mix);
            std::printf("%s\t%s\t\t\t\t%s\t%s\t%s\n", set.name,
                        mix_text(mix.mix, ports.names).c_str(),
                        mix.cycles > 0 ? two_decimals(mix.cycles).c_str() : "",
                        mix.predicted > 0 ? two_decimals(mix.predicted).c_str() : "",
                        e ? outcome_name(status_of(*e)) : "");
        }
    const MixError learned = learned_error();
    std::printf("error\tlearned\t\t\t\t%.4f\t%.4f\t%d mixes\n", learned.mean, learned.worst,
                learned.mixes);
    std::printf("error\theld out\t\t\t\t%.4f\t%.4f\t%d mixes\n", ports.study.held_out_error.mean,
                ports.study.held_out_error.worst, ports.study.held_out_error.mixes);
}

void print_explanation() {
    for (const MixSet& set : mix_sets()) {
        std::printf("\nPort study, %s mixes:\n", set.name);
        for (const MeasuredMix& mix : *set.mixes)
            if (const Experiment* e = experiment_of(mix.mix)) {
                explain_experiment(*e);
                if (mix.predicted > 0)
                    std::printf("    model:  %.2f cycles per mix\n", mix.predicted);
            }
    }
}

std::string mix_json(const char* set, const MeasuredMix& mix) {
    std::string parts;
    for (const MixPart& part : mix.mix)
        parts += std::string(parts.empty() ? "" : ", ") +
                 "{\"form\": " + json_text(ports.names[part.form]) +
                 ", \"count\": " + std::to_string(part.count) + "}";
    const Experiment* e = experiment_of(mix.mix);
    return std::string("    {\"set\": ") + json_text(set) + ", \"mix\": [" + parts +
           "], \"repeats\": " +
           std::to_string(record_of(mix.mix) ? record_of(mix.mix)->repeats : 1) +
           ", \"cycles\": " + json_figure(mix.cycles) +
           ", \"predicted\": " + json_figure(mix.predicted) +
           ", \"status\": " + json_text(e ? outcome_name(status_of(*e)) : "") +
           ", \"doubt\": " + json_text(e ? doubt_of(*e) : "") +
           ", \"experiment\": " + (e ? experiment_json(*e) : "null") + "}";
}

std::string error_json(const MixError& error) {
    return "{\"mean\": " + json_figure(error.mean) + ", \"worst\": " + json_figure(error.worst) +
           ", \"mixes\": " + std::to_string(error.mixes) + "}";
}

}  // namespace

void measure_ports(const std::string& assembler) {
    ports = Ports{};
    for (const FormEntry& entry : form_entries) {
        const FigureStatus status = entry.throughput.status;
        if (entry.status != FigureStatus::measured || entry.form.system_call ||
            !(status == FigureStatus::measured || status == FigureStatus::unstable) ||
            entry.throughput.value <= 0)
            continue;
        ports.forms.push_back(&entry);
        ports.names.push_back(form_label(entry));
    }
    if (ports.forms.size() < 2) return;
    ports.ran = true;
    const VectorExtensions features = detect_vector_extensions();
    // Each form alone as the mixes run it, ALONE_COUNT instances a copy or
    // more: a copy of one instruction can read lower than a longer one of
    // the same instructions, and the model's figures must be of one kind.
    // The sweep's figure stands where this one has none.
    const MixTimer timer = [&](std::vector<MeasuredMix>& mixes) {
        time_mixes(mixes, assembler, features);
    };
    for (int form = 0; form < static_cast<int>(ports.forms.size()); ++form)
        ports.alone.push_back({{{form, ALONE_COUNT}}, -1.0, 0.0, -1.0});
    timer(ports.alone);
    std::vector<double> single;
    for (std::size_t form = 0; form < ports.forms.size(); ++form)
        single.push_back(ports.alone[form].cycles > 0 ? ports.alone[form].cycles / ALONE_COUNT
                                                      : ports.forms[form]->throughput.value);
    // Random mixes only where the registers hold every form's instances:
    // on too few, a form runs as a chain, which no port mapping tells.
    const MixCheck runs_at_throughput = [&](const Mix& mix) {
        int repeats = 1;
        const MixCode code = code_for(mix, features, &repeats);
        return code.problem.empty() && !code.starved;
    };
    ports.study = study_ports(single, timer, HELD_OUT_MIXES, STUDY_SEED, runs_at_throughput);
    for (std::size_t form = 0; form < ports.forms.size(); ++form)
        ports.alone[form].predicted = mix_cycles(ports.study.forms, ports.alone[form].mix);
    ports.resources = resources_of(ports.study.forms);
    name_units(identify_processor(processor_cpuid));
}

void print_ports(bool tsv, bool explain) {
    if (!ports.ran) {
        std::printf("\nPorts: fewer than two forms with a throughput: nothing to mix\n");
        return;
    }
    if (tsv)
        print_tsv();
    else
        print_table();
    if (explain) print_explanation();
}

std::string ports_json() {
    if (!ports.ran) return "";
    std::string classes;
    for (int rep : ports.study.representative) {
        std::string members;
        for (std::size_t form = 0; form < ports.forms.size(); ++form)
            if (ports.study.representative[ports.study.class_of[form]] == rep)
                members += (members.empty() ? "" : ", ") + json_text(ports.names[form]);
        classes += std::string(classes.empty() ? "" : ", ") + "[" + members + "]";
    }
    std::string resources;
    for (std::size_t r = 0; r < ports.resources.size(); ++r) {
        std::string users;
        for (const ResourceUse& use : ports.resources[r].users)
            users += std::string(users.empty() ? "" : ", ") +
                     "{\"form\": " + json_text(ports.names[use.form]) +
                     ", \"weight\": " + json_figure(use.weight) + "}";
        resources += std::string(resources.empty() ? "" : ",\n") + "    {\"name\": \"R" +
                     std::to_string(r + 1) +
                     "\", \"capacity\": " + std::to_string(ports.resources[r].capacity) +
                     ", \"unit\": " + json_text(ports.units[r]) + ", \"forms\": [" + users + "]}";
    }
    std::string use;
    for (std::size_t form = 0; form < ports.forms.size(); ++form) {
        std::string ops;
        for (const MicroOp& op : ports.study.forms.forms[form])
            ops += std::string(ops.empty() ? "" : ", ") +
                   "{\"resource\": " + json_text(resource_name(op.ports)) +
                   ", \"capacity\": " + std::to_string(__builtin_popcount(op.ports)) +
                   ", \"weight\": " + json_figure(op.weight) + "}";
        use += std::string(use.empty() ? "" : ",\n") +
               "    {\"form\": " + json_text(ports.names[form]) +
               ", \"class\": " + std::to_string(ports.study.class_of[form] + 1) +
               ", \"micro_ops\": [" + ops + "]}";
    }
    std::string mixes;
    for (const MixSet& set : mix_sets())
        for (const MeasuredMix& mix : *set.mixes)
            mixes += (mixes.empty() ? "" : ",\n") + mix_json(set.name, mix);
    const PortFit& fit = ports.study.fit;
    return ",\n  \"ports\": {\"classes\": [" + classes + "],\n  \"resources\": [\n" + resources +
           "],\n  \"use\": [\n" + use + "],\n  \"learned_error\": " + error_json(learned_error()) +
           ", \"held_out_error\": " + error_json(ports.study.held_out_error) +
           ", \"not_told_apart\": " +
           (fit.ambiguous ? json_text(mix_text(as_forms(fit.telling), ports.names)) : "null") +
           ",\n  \"mixes\": [\n" + mixes + "]}";
}
