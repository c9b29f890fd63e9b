// Mixes of forms as assembler text.
#include "cycles/ports/mix_code.h"

#include <algorithm>

#include "cycles/form/latency_pairs.h"
#include "cycles/form/plan.h"

namespace {

constexpr bool WIDE = sizeof(void*) == 8;
// Each memory instance of the mix has bytes of its own, a cache line apart.
constexpr int INSTANCE_MEMORY_STRIDE = 64;

// The role that the probe found for the register of the form's own
// instance in the same operand and use as `reg`.
const FoundRole* role_of(const FormEntry& entry, const InstanceRegister& reg) {
    for (const InstanceRegister& own : entry.instance.registers)
        if (own.operand == reg.operand && own.use == reg.use)
            return find_role(entry.roles, own.place);
    return nullptr;
}

struct Part {
    const FormEntry* entry;
    int count;
    int wanted;  // instances to make
    std::string breakers;
    std::vector<InstanceRegister> shared;
    std::vector<Instance> instances;
};

// The fewest instances that `count` copies use evenly, no fewer than the
// form's mix_instances where the count allows.
int instances_for(const FormEntry& entry, int count) {
    int wanted = std::min(count, mix_instances(entry));
    while (count % wanted) ++wanted;
    return wanted;
}

}  // namespace

int mix_instances(const FormEntry& entry) {
    const int n = std::max(1, entry.throughput.n);
    return n + (n + 1) / 2;
}

MixCode mix_code(const std::vector<MixForm>& forms, const VectorExtensions& f) {
    MixCode mix;
    // Registers 16 to 31 only where every form is EVEX-encoded in any case.
    bool evex = f.avx512f && WIDE;
    for (const MixForm& form : forms) evex = evex && form.entry->form.evex;
    RegisterPool pool = width_register_pool(evex);
    std::vector<Part> parts;
    for (const MixForm& form : forms) {
        const FormEntry& entry = *form.entry;
        Part part = {&entry, form.count, instances_for(entry, form.count), "", {}, {}};
        for (const FoundRole& role : entry.roles.roles) {
            const InstanceRegister* reg = instance_register(entry.instance, role.place);
            if (!reg && role.place.location != Location::memory) {
                withhold_register(&pool, role.place);
                if (role.read && role.written && measurable(role.place))
                    part.breakers += place_breaker(role.place, entry.form, entry.roles, f) + "; ";
            }
            if (reg && role.written && reg->use == RegisterUse::operand &&
                entry.form.operands[reg->operand].reg.fixed >= 0)
                part.wanted = 1;
        }
        parts.push_back(part);
    }
    // Instances by turns, so that where the registers run out every form
    // has some.
    int memory_instances = 0;
    for (int round = 0;; ++round) {
        bool more = false;
        for (Part& part : parts) {
            if (round >= part.wanted || static_cast<int>(part.instances.size()) < round) continue;
            const Form& form = part.entry->form;
            Instance instance;
            const int offset = form.memory ? memory_instances * INSTANCE_MEMORY_STRIDE : 0;
            if (!instantiate(form, &pool, part.shared, offset, &instance)) continue;
            if (form.memory) ++memory_instances;
            if (round == 0)
                for (const InstanceRegister& reg : instance.registers) {
                    const FoundRole* role = role_of(*part.entry, reg);
                    // A register the form does not write ties no instance
                    // to another, whether the form reads it or not.
                    const bool unwritten = role ? !role->written : true;
                    if (unwritten && !(reg.use == RegisterUse::base && form.memory))
                        part.shared.push_back(reg);
                }
            part.instances.push_back(instance);
            more = true;
        }
        if (!more) break;
    }
    for (const Part& part : parts)
        if (part.wanted > 1 && static_cast<int>(part.instances.size()) <
                                   std::min(part.count, std::max(1, part.entry->throughput.n)))
            mix.starved = true;
    for (const Part& part : parts)
        if (part.instances.empty()) {
            mix.problem = "the registers ran out before '" + form_label(*part.entry) +
                          "' had an instance of its own";
            return mix;
        }
    // Each instance the same number of times a copy: a register whose chain
    // is two instances long beside others of one read ADD 9% slower on Zen 5,
    // where every chain two long read at full speed.
    // Not at the cost of half the instances: seven in a copy on one
    // register would be a chain of seven.
    for (Part& part : parts) {
        std::size_t used = part.instances.size();
        while (part.count % used) --used;
        if (2 * used >= part.instances.size()) part.instances.resize(used);
    }
    mix.even = true;
    for (const Part& part : parts) {
        mix.even = mix.even && part.count % static_cast<int>(part.instances.size()) == 0;
        if (part.wanted > 1)
            mix.fed = std::min(mix.fed, static_cast<double>(part.instances.size()) /
                                            std::min(part.count, mix_instances(*part.entry)));
    }
    // The copy: each form's instances spread evenly, the part furthest
    // behind its share next.
    std::vector<int> placed(parts.size(), 0);
    int total = 0;
    for (const Part& part : parts) total += part.count;
    for (int k = 0; k < total; ++k) {
        std::size_t next = 0;
        double behind = 1e300;
        for (std::size_t p = 0; p < parts.size(); ++p) {
            if (placed[p] >= parts[p].count) continue;
            const double share = (placed[p] + 0.5) / parts[p].count;
            if (share < behind) {
                behind = share;
                next = p;
            }
        }
        const Part& part = parts[next];
        const Instance& instance = part.instances[placed[next] % part.instances.size()];
        mix.code += (k ? "; " : "") + part.breakers + instance.code;
        ++placed[next];
    }
    // The registers' values once, then what each form's own init adds to
    // them: its address registers, masks and divisors.
    const std::string values = register_init(Form{}, {}, f);
    mix.init = values;
    for (const Part& part : parts) {
        std::string own = register_init(part.entry->form, part.instances, f);
        const std::size_t at = own.find(values);
        if (at != std::string::npos) own.erase(at, values.size());
        for (std::size_t gap; (gap = own.find("; ; ")) != std::string::npos;) own.erase(gap, 2);
        while (!own.empty() && (own.back() == ' ' || own.back() == ';')) own.pop_back();
        while (!own.empty() && (own[0] == ' ' || own[0] == ';')) own.erase(0, 1);
        if (!own.empty()) mix.init += "; " + own;
    }
    return mix;
}
