// The port model, its fit to measured mixes and the study that asks for them.
#include "cycles/ports/port_model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

namespace {

int port_count(PortSet set) { return __builtin_popcount(set); }

// How much a mapping may differ from the measured mixes on a mix it did not
// learn before two fits are told apart.
constexpr double TELLING_DIFFERENCE = 0.02;
// A micro-operation more must pay for itself, and so must a weight other
// than whole cycles: of two fits that read the mixes alike, the one with
// fewer micro-operations, each holding its port for a whole cycle or a few,
// wins. A processor's ports take a micro-operation a cycle; a weight of a
// few cycles is a unit that is not pipelined.
constexpr double MICRO_OP_PENALTY = 1e-6;
constexpr double WEIGHT_PENALTY = 1e-5;

double weight_penalty(double weight) {
    const double apart = weight < 1 ? 1 - weight : std::fabs(weight - std::round(weight));
    return WEIGHT_PENALTY * apart * apart;
}
constexpr int MOST_MICRO_OPS = 4;
// A change is kept where it takes this part of the cost off: less is the
// noise of the figures.
constexpr double IMPROVEMENT = 1e-6;
// Passes of single changes over every form at most: the noise of real
// figures keeps offering changes too small to matter.
constexpr int MOST_PASSES = 30;
constexpr int STARTS = 4;
// A fit of more forms than this takes half the starts.
constexpr int MANY_FORMS = 24;
// Up to this many sets, their unions, intersections and differences are
// places too.
constexpr std::size_t FEW_SETS = 12;
constexpr int KICKS = 20;
// Kicks in all, over the forms: a fit of many forms takes fewer each.
constexpr int KICK_BUDGET = 200;

struct Load {
    PortSet ports;
    double weight;
};

double busiest(std::vector<Load>& loads) {
    std::sort(loads.begin(), loads.end(),
              [](const Load& a, const Load& b) { return a.ports < b.ports; });
    std::size_t kept = 0;
    for (const Load& load : loads) {
        if (kept && loads[kept - 1].ports == load.ports)
            loads[kept - 1].weight += load.weight;
        else
            loads[kept++] = load;
    }
    loads.resize(kept);
    // Every union of the sets, each once, marked by the call that found it:
    // a mix of many micro-ops has thousands.
    static thread_local std::vector<PortSet> unions;
    static thread_local std::vector<std::uint32_t> seen(std::size_t{1} << MOST_PORTS, 0);
    static thread_local std::uint32_t call = 0;
    if (++call == 0) {
        std::fill(seen.begin(), seen.end(), 0);
        call = 1;
    }
    unions.clear();
    const auto add = [&](PortSet group) {
        if (seen[group] == call) return;
        seen[group] = call;
        unions.push_back(group);
    };
    for (const Load& load : loads) {
        const std::size_t before = unions.size();
        for (std::size_t k = 0; k < before; ++k) add(unions[k] | load.ports);
        add(load.ports);
    }
    double most = 0.0;
    for (PortSet group : unions) {
        double weight = 0.0;
        for (const Load& load : loads)
            if ((load.ports & ~group) == 0) weight += load.weight;
        most = std::max(most, weight / port_count(group));
    }
    return most;
}

// The fit's view of its mixes: each learned mix, and for each form the mixes
// it is part of.
struct Search {
    const std::vector<MeasuredMix>* mixes;
    const std::vector<double>* single;
    std::vector<std::vector<int>> mixes_of;
    PortMapping mapping;
    std::vector<bool> placed;
    std::mt19937 random;

    double mix_cost(const MeasuredMix& mix) const {
        const double ratio = mix_cycles(mapping, mix.mix) / mix.cycles - 1.0;
        return ratio * ratio;
    }
    bool counts(const MeasuredMix& mix) const {
        if (mix.cycles <= 0) return false;
        for (const MixPart& part : mix.mix)
            if (!placed[part.form]) return false;
        return true;
    }
    // The form's part of the cost: the mixes it is in with placed forms.
    double form_cost(int form) const {
        double cost = 0.0;
        for (const MicroOp& op : mapping.forms[form])
            cost += MICRO_OP_PENALTY + weight_penalty(op.weight);
        for (int index : mixes_of[form])
            if (counts((*mixes)[index])) cost += mix_cost((*mixes)[index]);
        return cost;
    }
    double total_cost() const {
        double cost = 0.0;
        for (const std::vector<MicroOp>& ops : mapping.forms)
            for (const MicroOp& op : ops) cost += MICRO_OP_PENALTY + weight_penalty(op.weight);
        for (const MeasuredMix& mix : *mixes)
            if (counts(mix)) cost += mix_cost(mix);
        return cost;
    }
    // The form's weights scaled so that it alone reads its own throughput.
    void normalise(int form) {
        const double alone = mix_cycles(mapping, {{form, 1}});
        if (alone <= 0) return;
        const double scale = (*single)[form] / alone;
        for (MicroOp& op : mapping.forms[form]) op.weight *= scale;
    }
    // Tries the form's micro-operations as `ops`: kept where they cost less.
    bool try_ops(int form, const std::vector<MicroOp>& ops, double* cost) {
        std::vector<MicroOp> before = mapping.forms[form];
        mapping.forms[form] = ops;
        normalise(form);
        const double after = form_cost(form);
        if (after < *cost * (1 - IMPROVEMENT) - 1e-12) {
            *cost = after;
            return true;
        }
        mapping.forms[form] = before;
        return false;
    }

    PortSet used_ports() const {
        PortSet used = 0;
        for (std::size_t form = 0; form < mapping.forms.size(); ++form)
            if (placed[form])
                for (const MicroOp& op : mapping.forms[form]) used |= op.ports;
        return used;
    }
    // The port sets the placed forms other than `form` run on.
    std::vector<PortSet> known_sets(int form) const {
        std::vector<PortSet> sets;
        for (std::size_t other = 0; other < mapping.forms.size(); ++other)
            if (placed[other] && static_cast<int>(other) != form)
                for (const MicroOp& op : mapping.forms[other]) sets.push_back(op.ports);
        std::sort(sets.begin(), sets.end());
        sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
        return sets;
    }
    // `count` ports no form uses yet, or 0 where too few are left.
    PortSet fresh_ports(int count) const {
        const PortSet used = used_ports();
        PortSet fresh = 0;
        for (int port = 0; port < MOST_PORTS && count > 0; ++port)
            if (!(used >> port & 1)) {
                fresh |= PortSet{1} << port;
                --count;
            }
        return count ? 0 : fresh;
    }

    // Where the form may run, given the placed forms: on one set of theirs,
    // their union, intersection or difference, or on ports of its own.
    std::vector<PortSet> candidate_sets(int form) const {
        const int wide = std::clamp(static_cast<int>(std::lround(1.0 / (*single)[form])), 1, 8);
        const std::vector<PortSet> known = known_sets(form);
        std::vector<PortSet> candidates = known;
        for (PortSet a : known)
            for (PortSet b : known)
                if (known.size() <= FEW_SETS) {
                    candidates.push_back(a | b);
                    if (a & b) candidates.push_back(a & b);
                    if (a & ~b) candidates.push_back(a & ~b);
                }
        for (int count : {wide, 1, 2})
            if (PortSet fresh = fresh_ports(count)) candidates.push_back(fresh);
        for (PortSet a : known) {
            if (PortSet fresh = fresh_ports(1)) candidates.push_back(a | fresh);
            // As many ports of a wider set as the form's throughput asks:
            // every choice of them where there are few.
            if (port_count(a) > wide && port_count(a) <= 8)
                for (PortSet part = a; part; part = (part - 1) & a)
                    if (port_count(part) == wide) candidates.push_back(part);
        }
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        return candidates;
    }

    // The form placed where it fits the placed forms best, on one set of
    // ports, or on two where one does not fit.
    void place(int form) {
        placed[form] = true;
        const std::vector<PortSet> candidates = candidate_sets(form);
        mapping.forms[form] = {{candidates.empty() ? PortSet{1} : candidates[0], 1.0}};
        normalise(form);
        double cost = form_cost(form);
        for (PortSet set : candidates) try_ops(form, {{set, 1.0}}, &cost);
        if (cost < 1e-5) return;
        std::vector<PortSet> second = known_sets(form);
        const int wide = std::clamp(static_cast<int>(std::lround(1.0 / (*single)[form])), 1, 8);
        for (int count : {1, wide})
            if (PortSet fresh = fresh_ports(count)) second.push_back(fresh);
        for (PortSet a : second)
            for (PortSet b : second)
                if (a < b) try_ops(form, {{a, 1.0}, {b, 1.0}}, &cost);
    }

    // Whether the form's learned mixes read within their tolerance: the
    // fitted mapping's error of each, or half its mark where that is more.
    bool reads_as_well(int form, const PortMapping& fitted) const {
        for (int index : mixes_of[form]) {
            const MeasuredMix& mix = (*mixes)[index];
            if (!counts(mix)) continue;
            const double fit = std::fabs(mix_cycles(fitted, mix.mix) / mix.cycles - 1.0);
            const double now = std::fabs(mix_cycles(mapping, mix.mix) / mix.cycles - 1.0);
            if (now > std::max(fit, mix.mark / 2)) return false;
        }
        return true;
    }

    // Another place for one form that reads every learned mix as well but
    // one of `probes` more than TELLING_DIFFERENCE apart: the widest such,
    // into *other and *telling; false where there is none.
    bool rival(const std::vector<Mix>& probes, PortMapping* other, Mix* telling) {
        double widest = TELLING_DIFFERENCE;
        bool found = false;
        const int forms = static_cast<int>(mapping.forms.size());
        for (int form = 0; form < forms; ++form) {
            const std::vector<MicroOp> ops = mapping.forms[form];
            const PortMapping fitted = mapping;
            for (PortSet set : candidate_sets(form)) {
                mapping.forms[form] = {{set, 1.0}};
                normalise(form);
                if (mapping.forms[form] == ops || !reads_as_well(form, fitted)) continue;
                for (const Mix& probe : probes) {
                    bool in = false;
                    for (const MixPart& part : probe) in = in || part.form == form;
                    if (!in) continue;
                    const double apart =
                        std::fabs(mix_cycles(mapping, probe) / mix_cycles(fitted, probe) - 1.0);
                    if (apart > widest) {
                        widest = apart;
                        found = true;
                        *other = mapping;
                        *telling = probe;
                    }
                }
            }
            mapping.forms[form] = ops;
        }
        return found;
    }

    // Single changes to one form at a time, the best of each form's kept,
    // until none helps.
    void improve() {
        const int forms = static_cast<int>(mapping.forms.size());
        for (int pass = 0; pass < MOST_PASSES; ++pass) {
            bool changed = false;
            for (int form = 0; form < forms; ++form) {
                double cost = form_cost(form);
                const double start = cost;
                const std::vector<MicroOp> ops = mapping.forms[form];
                std::vector<MicroOp> best = ops;
                const auto consider = [&](const std::vector<MicroOp>& trial) {
                    if (try_ops(form, trial, &cost)) {
                        best = mapping.forms[form];
                        mapping.forms[form] = ops;
                    }
                };
                const std::vector<PortSet> known = known_sets(form);
                // The whole form on one set, where a place would take it.
                for (PortSet set : candidate_sets(form)) consider({{set, 1.0}});
                for (std::size_t k = 0; k < ops.size(); ++k) {
                    for (int port = 0; port < MOST_PORTS; ++port) {
                        std::vector<MicroOp> trial = ops;
                        trial[k].ports ^= PortSet{1} << port;
                        if (trial[k].ports) consider(trial);
                    }
                    for (PortSet set : known) {
                        std::vector<MicroOp> trial = ops;
                        trial[k].ports = set;
                        consider(trial);
                    }
                    // One port of the set exchanged for another in use, or
                    // for the first free one.
                    const PortSet reachable = used_ports() | fresh_ports(1);
                    for (int out = 0; out < MOST_PORTS; ++out)
                        for (int in = 0; in < MOST_PORTS; ++in)
                            if ((ops[k].ports >> out & 1) && !(ops[k].ports >> in & 1) &&
                                (reachable >> in & 1)) {
                                std::vector<MicroOp> trial = ops;
                                trial[k].ports ^= (PortSet{1} << out) | (PortSet{1} << in);
                                consider(trial);
                            }
                    for (double factor : {0.5, 0.8, 0.95, 1.05, 1.25, 2.0}) {
                        std::vector<MicroOp> trial = ops;
                        trial[k].weight *= factor;
                        consider(trial);
                    }
                    if (ops.size() > 1) {
                        std::vector<MicroOp> trial = ops;
                        trial.erase(trial.begin() + static_cast<long>(k));
                        consider(trial);
                    }
                }
                if (ops.size() < MOST_MICRO_OPS) {
                    std::vector<PortSet> added = known;
                    for (int port = 0; port < MOST_PORTS; ++port)
                        added.push_back(PortSet{1} << port);
                    for (PortSet set : added) {
                        std::vector<MicroOp> trial = ops;
                        trial.push_back({set, ops.empty() ? 1.0 : ops[0].weight});
                        consider(trial);
                    }
                }
                mapping.forms[form] = best;
                if (cost < start - 1e-12) changed = true;
            }
            if (!changed) break;
        }
    }
};

// For each form the mixes it is part of.
std::vector<std::vector<int>> mixes_of(int forms, const std::vector<MeasuredMix>& mixes) {
    std::vector<std::vector<int>> lists(forms);
    for (std::size_t k = 0; k < mixes.size(); ++k)
        for (const MixPart& part : mixes[k].mix) {
            std::vector<int>& list = lists[part.form];
            if (list.empty() || list.back() != static_cast<int>(k))
                list.push_back(static_cast<int>(k));
        }
    return lists;
}

// A search with no form placed.
Search new_search(const std::vector<double>& single, const std::vector<MeasuredMix>& mixes) {
    Search search;
    const int forms = static_cast<int>(single.size());
    search.mixes = &mixes;
    search.single = &single;
    search.mixes_of = mixes_of(forms, mixes);
    search.mapping.forms.assign(forms, {});
    search.placed.assign(forms, false);
    return search;
}

// Every mix of three classes, each at a balanced count: where two fits of
// the same learned mixes part.
std::vector<Mix> probe_mixes(const std::vector<double>& single) {
    std::vector<Mix> probes;
    const int forms = static_cast<int>(single.size());
    const double slowest = *std::max_element(single.begin(), single.end());
    const auto count = [&](int form) {
        return std::clamp(static_cast<int>(std::lround(slowest / single[form])), 1, 16);
    };
    for (int a = 0; a < forms; ++a)
        for (int b = a + 1; b < forms; ++b) {
            int ca, cb;
            balanced_counts(single[a], single[b], 16, &ca, &cb);
            probes.push_back({{a, ca}, {b, 2 * cb}});
            probes.push_back({{a, 2 * ca}, {b, cb}});
            for (int c = b + 1; c < forms && forms <= 40; ++c)
                probes.push_back({{a, count(a)}, {b, count(b)}, {c, count(c)}});
        }
    return probes;
}

// The forms at counts that give each part about equal time, give or take
// half.
Mix random_mix(const std::vector<int>& chosen, const std::vector<double>& single,
               std::mt19937& random) {
    constexpr int MOST_COUNT = 16;
    double longest = 0;
    for (int form : chosen) longest = std::max(longest, single[form]);
    Mix mix;
    for (int form : chosen) {
        const double share = 0.5 + (random() % 1001) / 1000.0;
        const int count = static_cast<int>(std::lround(longest * share / single[form]));
        mix.push_back({form, std::clamp(count, 1, MOST_COUNT)});
    }
    return mix;
}

// The tolerance two forms' readings are told apart by: 3%, or more where the
// forms beside themselves read further from their sums, as far as four in
// five of them do, up to 12%.
double class_tolerance(const std::vector<double>& single, const std::vector<MeasuredMix>& selves) {
    std::vector<double> apart;
    for (const MeasuredMix& self : selves)
        if (self.cycles > 0)
            apart.push_back(std::fabs(self.cycles / (2 * single[self.mix[0].form]) - 1.0));
    if (apart.empty()) return 0.03;
    std::sort(apart.begin(), apart.end());
    const double most = apart[std::min(apart.size() - 1, apart.size() * 4 / 5)];
    return std::clamp(most, 0.03, 0.12);
}

}  // namespace

double mix_cycles(const PortMapping& mapping, const Mix& mix) {
    static thread_local std::vector<Load> loads;
    loads.clear();
    for (const MixPart& part : mix)
        for (const MicroOp& op : mapping.forms[part.form])
            loads.push_back({op.ports, op.weight * part.count});
    return busiest(loads);
}

void balanced_counts(double a, double b, int most, int* count_a, int* count_b) {
    // The pair of counts up to `most` whose times lie closest, the smaller
    // counts where two lie as close.
    double best = 1e300;
    *count_a = *count_b = 1;
    for (int na = 1; na <= most; ++na)
        for (int nb = 1; nb <= most; ++nb) {
            const double apart = std::fabs(std::log(na * a / (nb * b)));
            if (apart < best - 0.02) {
                best = apart;
                *count_a = na;
                *count_b = nb;
            }
        }
}

std::vector<Resource> resources_of(const PortMapping& mapping) {
    std::vector<PortSet> sets;
    for (const std::vector<MicroOp>& ops : mapping.forms)
        for (const MicroOp& op : ops) sets.push_back(op.ports);
    std::sort(sets.begin(), sets.end());
    sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
    std::vector<Resource> resources;
    for (PortSet set : sets) {
        Resource resource = {set, port_count(set), {}};
        for (std::size_t form = 0; form < mapping.forms.size(); ++form) {
            double weight = 0.0;
            for (const MicroOp& op : mapping.forms[form])
                if ((op.ports & ~set) == 0) weight += op.weight;
            if (weight > 0) resource.users.push_back({static_cast<int>(form), weight});
        }
        resources.push_back(resource);
    }
    std::sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
        if (a.capacity != b.capacity) return a.capacity > b.capacity;
        return a.users[0].form < b.users[0].form;
    });
    return resources;
}

std::vector<std::vector<int>> resource_classes(const PortMapping& mapping) {
    std::vector<std::vector<int>> classes;
    for (const Resource& resource : resources_of(mapping)) {
        std::vector<int> forms;
        for (const ResourceUse& use : resource.users) forms.push_back(use.form);
        classes.push_back(forms);
    }
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    return classes;
}

MixError mix_error(const std::vector<MeasuredMix>& mixes) {
    MixError error = {0.0, 0.0, 0};
    for (const MeasuredMix& mix : mixes) {
        if (mix.cycles <= 0 || mix.predicted <= 0) continue;
        const double apart = std::fabs(mix.predicted / mix.cycles - 1.0);
        error.mean += apart;
        error.worst = std::max(error.worst, apart);
        ++error.mixes;
    }
    if (error.mixes) error.mean /= error.mixes;
    return error;
}

bool same_class(double cycles_a, double cycles_b, const MeasuredMix& pair, double tolerance) {
    if (pair.cycles <= 0 || pair.mix.size() != 2) return false;
    if (std::fabs(cycles_a / cycles_b - 1.0) > tolerance) return false;
    const double sum = pair.mix[0].count * cycles_a + pair.mix[1].count * cycles_b;
    return std::fabs(pair.cycles / sum - 1.0) <= tolerance;
}

PortFit fit_ports(int forms, const std::vector<double>& single, std::vector<MeasuredMix>& mixes,
                  unsigned seed) {
    std::vector<PortFit> fits;
    std::vector<double> costs;
    const int starts = forms > MANY_FORMS ? STARTS / 2 : STARTS;
    for (int start = 0; start < starts; ++start) {
        Search search = new_search(single, mixes);
        search.random.seed(seed + 7919u * start);
        // The first start places the fastest forms first (they show the
        // widest groups), the others in a random order.
        std::vector<int> order(forms);
        for (int k = 0; k < forms; ++k) order[k] = k;
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return single[a] < single[b]; });
        if (start > 0) std::shuffle(order.begin(), order.end(), search.random);
        for (int form : order) search.place(form);
        search.improve();
        // Kicks: a form and those that share a set of ports with it taken
        // out and placed again among the others, kept where the whole fits
        // better: two forms that share a set of their own can only leave
        // it together.
        const int kicks = std::min(KICKS, KICK_BUDGET / std::max(forms, 1));
        for (int kick = 0; kick < kicks; ++kick) {
            const PortMapping before = search.mapping;
            const double cost = search.total_cost();
            const int kicked = static_cast<int>(search.random() % forms);
            for (int form = 0; form < forms; ++form)
                for (const MicroOp& op : before.forms[form])
                    for (const MicroOp& theirs : before.forms[kicked])
                        if (op.ports == theirs.ports && (search.random() & 1))
                            search.placed[form] = false;
            search.placed[kicked] = false;
            for (int form = 0; form < forms; ++form)
                if (!search.placed[form]) search.place(form);
            search.improve();
            if (search.total_cost() >= cost) search.mapping = before;
        }
        PortFit fit = {};
        fit.mapping = search.mapping;
        costs.push_back(search.total_cost());
        fits.push_back(fit);
    }
    const std::size_t best =
        static_cast<std::size_t>(std::min_element(costs.begin(), costs.end()) - costs.begin());
    PortFit fit = fits[best];
    for (MeasuredMix& mix : mixes) mix.predicted = mix_cycles(fit.mapping, mix.mix);
    fit.learned = mix_error(mixes);
    Search check = new_search(single, mixes);
    check.mapping = fit.mapping;
    check.placed.assign(forms, true);
    fit.ambiguous = check.rival(probe_mixes(single), &fit.other, &fit.telling);
    return fit;
}

PortStudy study_ports(const std::vector<double>& single, const MixTimer& measure, int held_out,
                      unsigned seed, const MixCheck& runs_at_throughput) {
    constexpr int MOST_COUNT = 16;
    PortStudy study;
    const int forms = static_cast<int>(single.size());
    // Each form beside itself first: how far such a pair reads from the sum
    // of its parts is how closely the figures of two mixes agree, and two
    // forms are told apart only by more than that.
    std::vector<MeasuredMix> selves;
    for (int form = 0; form < forms; ++form)
        selves.push_back({{{form, 1}, {form, 1}}, -1.0, 0.0, -1.0});
    measure(selves);
    const double CLASS_TOLERANCE = class_tolerance(single, selves);
    // Forms of about the same throughput, mixed in pairs: those that read as
    // the sum of their parts are one class.
    std::vector<int> order(forms);
    for (int k = 0; k < forms; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return single[a] < single[b]; });
    for (std::size_t i = 0; i < order.size(); ++i)
        for (std::size_t j = i + 1; j < order.size(); ++j) {
            const int a = order[i], b = order[j];
            if (single[b] > single[a] * (1 + CLASS_TOLERANCE)) break;
            int ca, cb;
            balanced_counts(single[a], single[b], MOST_COUNT, &ca, &cb);
            study.class_checks.push_back({{{a, ca}, {b, cb}}, -1.0, 0.0, -1.0});
        }
    measure(study.class_checks);
    study.class_checks.insert(study.class_checks.begin(), selves.begin(), selves.end());
    study.class_of.assign(forms, -1);
    for (int form : order) {
        for (std::size_t c = 0; c < study.representative.size() && study.class_of[form] < 0; ++c) {
            const int rep = study.representative[c];
            for (const MeasuredMix& pair : study.class_checks)
                if (((pair.mix[0].form == rep && pair.mix[1].form == form) ||
                     (pair.mix[1].form == rep && pair.mix[0].form == form)) &&
                    same_class(single[rep], single[form], pair, CLASS_TOLERANCE))
                    study.class_of[form] = static_cast<int>(c);
        }
        if (study.class_of[form] < 0) {
            study.class_of[form] = static_cast<int>(study.representative.size());
            study.representative.push_back(form);
        }
    }
    // Every pair of classes by their first forms, a class with itself too,
    // and every other form of a class with the other classes: a form that
    // reads otherwise than its class's first with some class leaves it and
    // is mixed with every class in turn.
    std::map<std::pair<int, int>, std::size_t> measured;
    for (bool parted = true; parted;) {
        std::vector<MeasuredMix> round;
        const auto want = [&](int a, int b) {
            if (a > b) std::swap(a, b);
            if (measured.count({a, b})) return;
            measured[{a, b}] = study.pairs.size() + round.size();
            int ca, cb;
            balanced_counts(single[a], single[b], MOST_COUNT, &ca, &cb);
            round.push_back({{{a, ca}, {b, cb}}, -1.0, 0.0, -1.0});
        };
        for (int rep : study.representative)
            for (int other : study.representative) want(rep, other);
        for (int form = 0; form < forms; ++form)
            if (study.representative[study.class_of[form]] != form)
                for (int rep : study.representative)
                    if (rep != study.representative[study.class_of[form]]) want(form, rep);
        measure(round);
        study.pairs.insert(study.pairs.end(), round.begin(), round.end());
        // A pair's cycles over its longer part's alone; 1 without a figure.
        const auto reading = [&](int a, int b) {
            const MeasuredMix& pair = study.pairs[measured[{std::min(a, b), std::max(a, b)}]];
            if (pair.cycles <= 0) return 1.0;
            return pair.cycles / std::max(pair.mix[0].count * single[pair.mix[0].form],
                                          pair.mix[1].count * single[pair.mix[1].form]);
        };
        parted = false;
        for (int form = 0; form < forms; ++form) {
            const int first = study.representative[study.class_of[form]];
            if (first == form) continue;
            for (int rep : study.representative)
                if (rep != first &&
                    std::fabs(reading(form, rep) / reading(first, rep) - 1.0) > CLASS_TOLERANCE) {
                    study.class_of[form] = static_cast<int>(study.representative.size());
                    study.representative.push_back(form);
                    parted = true;
                    break;
                }
        }
    }
    const int classes = static_cast<int>(study.representative.size());
    // Mixes of three classes, twice as many as there are classes: pairs
    // alone leave a set that two forms share and a third crosses unseen.
    std::mt19937 random(seed ^ 0x5eedu);
    // A random mix of `size` forms of `pool`, drawn again where the
    // registers cannot hold it, a few dozen times at most.
    const auto draw = [&](const std::vector<int>& pool, int size) {
        constexpr int MOST_DRAWS = 64;
        Mix mix;
        for (int attempt = 0; attempt < MOST_DRAWS; ++attempt) {
            std::vector<int> chosen = pool;
            std::shuffle(chosen.begin(), chosen.end(), random);
            chosen.resize(size);
            std::sort(chosen.begin(), chosen.end());
            mix = random_mix(chosen, single, random);
            if (!runs_at_throughput || runs_at_throughput(mix)) break;
        }
        return mix;
    };
    for (int k = 0; k < 2 * classes && classes >= 3; ++k)
        study.triples.push_back({draw(study.representative, 3), -1.0, 0.0, -1.0});
    measure(study.triples);
    std::vector<double> class_single(classes);
    for (int c = 0; c < classes; ++c) class_single[c] = single[study.representative[c]];
    std::vector<MeasuredMix> learned;
    std::vector<MeasuredMix> taught = study.pairs;
    taught.insert(taught.end(), study.triples.begin(), study.triples.end());
    for (const MeasuredMix& pair : taught) {
        MeasuredMix mix = pair;
        for (MixPart& part : mix.mix) part.form = study.class_of[part.form];
        learned.push_back(mix);
    }
    study.fit = fit_ports(classes, class_single, learned, seed);
    for (std::size_t k = 0; k < study.pairs.size(); ++k)
        study.pairs[k].predicted = learned[k].predicted;
    for (std::size_t k = 0; k < study.triples.size(); ++k)
        study.triples[k].predicted = learned[study.pairs.size() + k].predicted;
    // Each form as its class, at its own throughput.
    study.forms.forms.assign(forms, {});
    for (int form = 0; form < forms; ++form) {
        const int c = study.class_of[form];
        study.forms.forms[form] = study.fit.mapping.forms[c];
        for (MicroOp& op : study.forms.forms[form]) op.weight *= single[form] / class_single[c];
    }
    // Random mixes of 2 to 5 forms.
    for (int k = 0; k < held_out && forms >= 2; ++k) {
        const int size = std::min(forms, 2 + static_cast<int>(random() % 4));
        study.held_out.push_back({draw(order, size), -1.0, 0.0, -1.0});
    }
    measure(study.held_out);
    for (MeasuredMix& mix : study.held_out) mix.predicted = mix_cycles(study.forms, mix.mix);
    study.held_out_error = mix_error(study.held_out);
    return study;
}

std::string mix_text(const Mix& mix, const std::vector<std::string>& names) {
    std::string text;
    for (const MixPart& part : mix)
        text += (text.empty() ? "" : " + ") + names[part.form] + " x" + std::to_string(part.count);
    return text;
}
