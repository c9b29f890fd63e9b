// Turning a form's roles into the code of its experiments.
#include "cycles/form/plan.h"

#include <algorithm>
#include <utility>

namespace {

constexpr bool WIDE = sizeof(void*) == 8;
constexpr std::uint16_t NATURAL_BITS = WIDE ? 64 : 32;
constexpr int MOST_INSTANCES = 16;
// Each instance's memory operand has bytes of its own, a cache line apart.
constexpr int INSTANCE_MEMORY_STRIDE = 64;

}  // namespace

std::string register_init(const Form& form, const std::vector<Instance>& instances,
                          const VectorExtensions& f) {
    std::string init;
    if (f.avx512f && form.masks)
        for (int k = 1; k < 8; ++k) {
            const std::string reg = "k" + std::to_string(k);
            init += std::string(f.avx512bw ? "kxnorq " : "kxnorw ") + reg + ", " + reg + ", " +
                    reg + "; ";
        }
    for (int number = 0; number < (WIDE ? 16 : 8); ++number) {
        if (number == STACK_POINTER || number == SCRATCH_POINTER) continue;
        init += "mov " +
                register_name(Place{Location::gpr, static_cast<unsigned char>(number), 32}) + ", " +
                std::to_string(base_register_value(number)) + "; ";
    }
    // Address registers: each instance's base at its own bytes of the
    // scratch area, its index zero. LEA computes an address it never uses:
    // its registers keep their values.
    if (form.memory)
        for (const Instance& instance : instances)
            for (const InstanceRegister& reg : instance.registers) {
                const std::string name = register_name(reg.place);
                if (reg.use == RegisterUse::base)
                    init += "lea " + name + ", [" +
                            register_name(Place{Location::gpr, SCRATCH_POINTER, NATURAL_BITS}) +
                            "+" + std::to_string(instance.memory_offset) + "]; ";
                else if (reg.use == RegisterUse::index)
                    init += "mov " + register_name_at(reg.place, 32) + ", 0; ";
            }
    // A division's divisor legal where the values above leave it zero: a
    // high byte's and each instance's memory operand (the areas start
    // zeroed) at 16, above every high half of a dividend.
    if (form.mnemonic == "div" || form.mnemonic == "idiv")
        for (const Instance& instance : instances) {
            for (const InstanceRegister& reg : instance.registers)
                if (reg.use == RegisterUse::operand && reg.high8)
                    init += "mov " + register_name(reg.place) + ", " + DIVISOR_FLOOR + "; ";
            if (form.memory) init += "mov " + sized_address(instance) + ", " + DIVISOR_FLOOR + "; ";
        }
    if (init.size() >= 2) init.resize(init.size() - 2);
    return init;
}

std::string breakers_cost_key(const FormPlan& plan) { return "breakers " + plan.breaker_code; }

std::vector<int> sweep_counts(int most) {
    std::vector<int> counts;
    for (int n : {1, 2, 4, 8, 12, 16})
        if (n <= most) counts.push_back(n);
    if (most > 0 && most < MOST_INSTANCES &&
        std::find(counts.begin(), counts.end(), most) == counts.end())
        counts.push_back(most);
    return counts;
}

FormPlan plan_form(const Form& form, const Instance& instance, const FormRoles& roles,
                   const VectorExtensions& f) {
    FormPlan plan = {};

    // Implicit places, as the notes name them.
    for (const FoundRole& role : roles.roles) {
        if (instance_register(instance, role.place) || role.place.location == Location::memory ||
            is_address_register(form, instance, role.place) || !(role.read || role.written))
            continue;
        const Endpoint point = endpoint(instance, role.place);
        plan.notes.push_back("implicit " + point.name + " " +
                             (role.read && role.written ? "read and written"
                              : role.read               ? "read"
                                                        : "written"));
    }
    std::string varying;
    int varying_count = 0;
    for (const FoundRole& role : roles.roles)
        if (role.varies && measurable(role.place)) {
            varying += (varying.empty() ? "" : ", ") + endpoint(instance, role.place).name;
            ++varying_count;
        }
    if (!varying.empty())
        plan.notes.push_back(varying + (varying_count > 1 ? " take" : " takes") +
                             " another value every run from the same inputs: no input is "
                             "found by values");

    LatencyPairs pairs = plan_latency_pairs(form, instance, roles, f);
    plan.latencies = std::move(pairs.latencies);
    plan.notes.insert(plan.notes.end(), pairs.notes.begin(), pairs.notes.end());

    // Throughput: read-only operands shared by every instance, written ones
    // and the memory operand each instance's own; the implicit places are
    // nobody's, and those read and written get a breaker before each instance.
    // Where the dependency through the flags is not real (flags that a form
    // only appears to read, as LZCNT leaves the undefined ones alone) their
    // breaker is pure cost, so each step also runs without it, and the lower
    // figure is kept: neither can read faster than the form, since a breaker
    // only adds work and a dependency only adds waiting. The breakers of
    // registers stay in both: they keep values legal (a division's dividend)
    // or in their class, and a register's chain is real where the roles
    // found one.
    // Registers 16 to 31 only for forms that are EVEX-encoded in any case.
    RegisterPool pool = width_register_pool(f.avx512f && WIDE && form.evex);
    std::string breakers, flags_breaker;
    bool fixed_written = false;
    for (const FoundRole& role : roles.roles) {
        const InstanceRegister* reg = instance_register(instance, role.place);
        if (!reg && role.place.location != Location::memory) {
            withhold_register(&pool, role.place);
            if (role.read && role.written && measurable(role.place))
                if (const std::string reset = place_breaker(role.place, form, roles, f);
                    !reset.empty())
                    (role.place.location == Location::flags ? flags_breaker : breakers) +=
                        reset + "; ";
        }
        if (reg && role.written && reg->use == RegisterUse::operand &&
            form.operands[reg->operand].reg.fixed >= 0)
            fixed_written = true;
    }
    const std::string all_breakers = breakers + flags_breaker;
    plan.breakers = !all_breakers.empty();
    plan.register_breakers = !breakers.empty();
    if (plan.breakers) plan.breaker_code = all_breakers.substr(0, all_breakers.size() - 2);
    std::vector<InstanceRegister> shared;
    std::vector<Instance> instances;
    for (int k = 0; k < MOST_INSTANCES; ++k) {
        Instance copy;
        if (!instantiate(form, &pool, shared, form.memory ? k * INSTANCE_MEMORY_STRIDE : 0,
                         &copy)) {
            plan.limit = "registers for " + std::to_string(k) + " instances at most";
            break;
        }
        if (k == 0)
            for (const InstanceRegister& reg : copy.registers) {
                const FoundRole* role = find_role(roles, reg.place);
                const bool read_only = role ? role->read && !role->written : true;
                // Each instance's memory operand at its own address: a base
                // of its own, the index (zero) shared.
                if (read_only && !(reg.use == RegisterUse::base && form.memory))
                    shared.push_back(reg);
            }
        instances.push_back(copy);
        if (fixed_written) {
            plan.limit = "one instance: the form names the registers it writes";
            break;
        }
    }
    plan.most_instances = static_cast<int>(instances.size());
    plan.init =
        register_init(form, instances.empty() ? std::vector<Instance>{instance} : instances, f);
    for (int n : sweep_counts(plan.most_instances)) {
        ThroughputPlan step = {n, "", ""};
        for (int k = 0; k < n; ++k) {
            step.code += (k ? "; " : "") + all_breakers + instances[k].code;
            if (!flags_breaker.empty())
                step.unbroken += (k ? "; " : "") + breakers + instances[k].code;
        }
        plan.sweep.push_back(step);
    }
    return plan;
}
