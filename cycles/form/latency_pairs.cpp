// The latency pairs of a form and the copies that time them.
#include "cycles/form/latency_pairs.h"

#include <algorithm>

std::string sized_address(const Instance& instance) {
    switch (instance.memory_bits) {
        case 8: return "BYTE PTR " + instance.address;
        case 16: return "WORD PTR " + instance.address;
        case 32: return "DWORD PTR " + instance.address;
        case 64: return "QWORD PTR " + instance.address;
        case 128: return "XMMWORD PTR " + instance.address;
        case 256: return "YMMWORD PTR " + instance.address;
        case 512: return "ZMMWORD PTR " + instance.address;
    }
    return instance.address;
}

namespace {

constexpr bool WIDE = sizeof(void*) == 8;
constexpr std::uint16_t NATURAL_BITS = WIDE ? 64 : 32;

// Every vector register of the instance at 1.0000001 in every element of the
// form's type, from a scratch-area quadword a page in, with the form's own
// encoding (legacy SSE or VEX) so that no transition is timed. A quotient or
// root of such values stays near one, far from the denormals a chain of
// other values would drift into.
std::string normal_vector_init(const Form& form, const Instance& instance,
                               const VectorExtensions& f) {
    const std::string pointer = register_name(Place{Location::gpr, SCRATCH_POINTER, NATURAL_BITS});
    const std::string slot = "[" + pointer + "+4096]";
    const char type = form.mnemonic.back() == 'd' ? 'd' : 's';
    std::string init = std::string("mov DWORD PTR ") + slot + ", " +
                       (type == 'd' ? "0xAD7F29AC" : "0x3F800001") + "; mov DWORD PTR [" + pointer +
                       "+4100], " + (type == 'd' ? "0x3FF00001" : "0x3F800001");
    for (const InstanceRegister& reg : instance.registers) {
        if (reg.place.location != Location::vector) continue;
        const std::string name = register_name(reg.place);
        if (reg.place.bits >= 256)
            init += "; vbroadcastsd " + name + ", QWORD PTR " + slot;
        else if (form.legacy_vector || !f.avx)
            init += "; movq " + name + ", QWORD PTR " + slot + "; punpcklqdq " + name + ", " + name;
        else
            init += "; vmovddup " + name + ", QWORD PTR " + slot;
    }
    return init;
}

// A general register neither the instance nor its roles touch, or -1.
int spare_register(const Instance& instance, const FormRoles& roles) {
    for (int number : width_register_pool(false).gpr) {
        const Place place = {Location::gpr, static_cast<unsigned char>(number), NATURAL_BITS};
        if (instance_register(instance, place)) continue;
        const FoundRole* role = find_role(roles, place);
        if (role && (role->read || role->written)) continue;
        return number;
    }
    return -1;
}

}  // namespace

std::string place_breaker(const Place& place, const Form& form, const FormRoles& roles,
                          const VectorExtensions& f) {
    std::vector<Place> written;
    for (const FoundRole& role : roles.roles)
        if (role.written) written.push_back(role.place);
    return breaker(place, form, f, flags_breaker_register(written));
}

namespace {

// The other places a latency copy breaks: read and written, not the pair's
// input, not an address register.
// With `large`, a division's dividend gets the largest values that keep the
// quotient in range instead (the high half 7, below every divisor, the low
// half all ones but the sign): the slow value class of a divider whose time
// grows with the quotient's size.
std::string breakers_for(const Form& form, const Instance& instance, const FormRoles& roles,
                         const Place& input, const VectorExtensions& f, bool large = false,
                         bool bytes = false) {
    std::string text;
    for (const FoundRole& role : roles.roles) {
        if (!role.read || !role.written || !measurable(role.place)) continue;
        if (same_place_any_width(role.place, input) ||
            is_address_register(form, instance, role.place))
            continue;
        if (large && bytes && role.place.location == Location::gpr && gpr_number(role.place) == 0)
            text += "mov eax, 0x7FF; ";
        else if (large && role.place.location == Location::gpr && gpr_number(role.place) == 0)
            text += WIDE ? "mov rax, 0x7FFFFFFFFFFFFFFF; " : "mov eax, 0x7FFFFFFF; ";
        else if (large && role.place.location == Location::gpr && gpr_number(role.place) == 2)
            text += "mov edx, " + std::string(HIGH_HALF_MASK) + "; ";
        else if (const std::string reset = place_breaker(role.place, form, roles, f);
                 !reset.empty())
            text += reset + "; ";
    }
    return text;
}

// A division's divisor and the high half of its dividend: a chain into them
// keeps them legal (the divisor above 15, the high half below 8), so that the
// quotient stays in range whatever the output carried.
struct Bounds {
    std::vector<Place> divisors, high_halves;
    bool bytes;  // a byte division: AX divided, the quotient in AL
};

Bounds division_bounds(const Form& form, const Instance& instance) {
    Bounds bounds = {};
    if (form.mnemonic != "div" && form.mnemonic != "idiv") return bounds;
    for (const InstanceRegister& reg : instance.registers)
        if (reg.operand == 0 && reg.use == RegisterUse::operand) {
            bounds.divisors.push_back(reg.place);
            bounds.bytes = bounds.bytes || reg.place.bits == 8;
        }
    bounds.bytes = bounds.bytes || instance.memory_bits == 8;
    // A byte division's high half is AH: the whole accumulator is kept small.
    bounds.high_halves.push_back(
        Place{Location::gpr, static_cast<unsigned char>(bounds.bytes ? 0 : 2), NATURAL_BITS});
    return bounds;
}

bool among(const std::vector<Place>& places, const Place& place) {
    return std::any_of(places.begin(), places.end(),
                       [&](const Place& p) { return same_place_any_width(p, place); });
}

// What keeps a chain's value legal where it goes into a division's divisor
// or the high half of its dividend.
ValueFix value_fix(const Endpoint& in, const Bounds& bounds) {
    if (in.place.location != Location::gpr) return ValueFix::none;
    if (among(bounds.divisors, in.place)) return ValueFix::divisor;
    if (among(bounds.high_halves, in.place)) return ValueFix::high_half;
    return ValueFix::none;
}

// The chain with the value fix its input needs.
Chain bounded(Chain chain, const Endpoint& in, const Bounds& bounds) {
    if (chain.path != PairPath::chain) return chain;
    const ValueFix fix = value_fix(in, bounds);
    chain.text = with_fix(chain.text, fix,
                          in.high8 ? register_name(in.place) : register_name_at(in.place, 32));
    chain.key = with_fix(chain.key, fix, "r32");
    return chain;
}

void add_pair(LatencyPairs* plan, const Form& form, const Instance& instance,
              const FormRoles& roles, const Endpoint& in, const Endpoint& out,
              const std::string& variant, const VectorExtensions& f, const Bounds& bounds) {
    for (const LatencyPlan& existing : plan->latencies)
        if (existing.variant == variant && same_place_any_width(existing.from.place, in.place) &&
            same_place_any_width(existing.to.place, out.place))
            return;
    const std::string condition = flags_condition(roles.flags_written);
    Chain back = bounded(carry(out.place, in.place, form, f, condition), in, bounds);
    // The flags into the flags: through a register the form does not touch,
    // so that the figure does not hang on whether the instruction can run
    // before its flags are ready.
    if (back.path == PairPath::direct) {
        const int spare = spare_register(instance, roles);
        if (spare >= 0 && !condition.empty()) {
            const std::string reg =
                register_name(Place{Location::gpr, static_cast<unsigned char>(spare), 32});
            back = Chain{PairPath::chain,
                         "cmov" + condition + " " + reg + ", " + reg + "; test " + reg + ", " + reg,
                         "flags round trip cmov" + condition, false};
        }
    }
    if (out.place.location == Location::flags && condition.empty()) {
        plan->notes.push_back(in.name + " -> flags not measured: no CMOVcc reads only flags " +
                              "the form writes");
        return;
    }
    if (back.path == PairPath::round_trip && back.text.empty()) {
        plan->notes.push_back(in.name + " -> " + out.name + " not measured: no instruction here " +
                              "carries " + register_name(out.place) + " into " +
                              register_name(in.place));
        return;
    }
    LatencyPlan pair;
    pair.from = in;
    pair.to = out;
    pair.variant = variant;
    pair.path = back.path;
    pair.chain = back.key;
    pair.code = instance.code + (back.text.empty() ? "" : "; " + back.text);
    // A general register that is the pair's input and its output carries the
    // chain by itself. A chain instruction in between would add more than its
    // own cost where it reads the result later than the instance does (MOVSXD
    // after MUL on a Zen 5: 0.2 cycles a copy): it serves the self-check
    // alone. A division's chain keeps its chain, which holds the values legal.
    if (back.path == PairPath::chain && back.extends && in.place.location == Location::gpr &&
        in.place.index < 16 && same_place_any_width(in.place, out.place) &&
        bounds.divisors.empty()) {
        pair.path = PairPath::direct;
        pair.chain.clear();
        pair.code = instance.code;
        pair.doubled = pair.code + "; " + back.text;
        pair.doubled_chain = back.key;
    }
    if (pair.path == PairPath::chain) {
        // The second chain instruction reads what the first wrote: a CMOVBE
        // again, which then waits for its register (its flags are ready),
        // or the input's own class chain.
        Chain again = back;
        if (out.place.location == Location::flags) {
            again.key = with_fix(
                "cmov" + condition + (WIDE && in.place.bits == 64 ? " r64, r64" : " r32, r32"),
                value_fix(in, bounds), "r32");
        } else if (back.extends) {
            again = bounded(carry(in.place, in.place, form, f, condition), in, bounds);
        }
        if (back.extends && again.extends && !again.text.empty()) {
            pair.doubled = pair.code + "; " + again.text;
            pair.doubled_chain = again.key;
        }
    }
    const std::string broken = breakers_for(form, instance, roles, in.place, f);
    if (!broken.empty()) pair.broken = broken + pair.code;
    if (!bounds.divisors.empty() && !broken.empty() && !pair.doubled.empty())
        pair.doubled_broken = broken + pair.doubled;
    if (!bounds.divisors.empty() && !broken.empty()) {
        pair.large_values =
            breakers_for(form, instance, roles, in.place, f, true, bounds.bytes) + pair.code;
        pair.value_classes = "small..large dividend";
    }
    // A floating-point division or square root: the vector registers at a
    // normal value, where the init leaves them zero (and the results NaN).
    if (form.floating_point && (form.mnemonic.find("div") != std::string::npos ||
                                form.mnemonic.find("sqrt") != std::string::npos)) {
        pair.large_values = pair.code;
        pair.large_init = normal_vector_init(form, instance, f);
        pair.value_classes = "zero..normal operands";
    }
    // An input the values never showed reaching this output (a destination
    // only written, one that goes to another output, as XCHG's, or the
    // register two operands share): the same copy with that input broken
    // first tells a dependency from none. The other read-write places are
    // broken in it as well, as in the copy the figure may come from: a copy
    // held back by another place's own chain would read the same either way.
    const FoundRole* in_role = find_role(roles, in.place);
    const bool reaches =
        in_role && std::any_of(in_role->outputs_depending.begin(), in_role->outputs_depending.end(),
                               [&](const Place& p) { return same_place_any_width(p, out.place); });
    if (back.path == PairPath::chain && measurable(in.place) &&
        in.place.location != Location::flags && (variant == "same register" || !reaches)) {
        pair.input_broken = broken + place_breaker(in.place, form, roles, f) + "; " + pair.code;
        pair.input_read = in_role && in_role->read;
    }
    plan->latencies.push_back(pair);
}

// The two operands that the same-register variant joins: the sources of a
// three-operand form, else the first two, where both are registers of one
// class and width that the form leaves to fill in.
bool same_register_operands(const Form& form, int* first, int* second) {
    std::vector<int> open;
    for (std::size_t i = 0; i < form.operands.size(); ++i) {
        const FormOperand& operand = form.operands[i];
        if (operand.kind != OperandKind::immediate && operand.kind != OperandKind::memory &&
            operand.reg.fixed < 0 && !operand.reg.high8)
            open.push_back(static_cast<int>(i));
    }
    for (std::size_t a = open.size() >= 3 ? 1 : 0; a < open.size(); ++a)
        for (std::size_t b = a + 1; b < open.size(); ++b) {
            const RegisterSlot& x = form.operands[open[a]].reg;
            const RegisterSlot& y = form.operands[open[b]].reg;
            if (x.location == y.location && x.bits == y.bits) {
                *first = open[a];
                *second = open[b];
                return true;
            }
        }
    return false;
}

void plan_same_register(LatencyPairs* plan, const Form& form, const Instance& instance,
                        const FormRoles& roles, const VectorExtensions& f) {
    int first, second;
    if (!same_register_operands(form, &first, &second)) return;
    Form joined = form;
    const InstanceRegister* kept = nullptr;
    for (const InstanceRegister& reg : instance.registers)
        if (reg.operand == first && reg.use == RegisterUse::operand) kept = &reg;
    if (!kept) return;
    joined.operands[second].reg.fixed = kept->place.index;
    // The other operands keep their registers.
    for (const InstanceRegister& reg : instance.registers)
        if (reg.operand != second && reg.use == RegisterUse::operand)
            joined.operands[reg.operand].reg.fixed = reg.place.index;
    RegisterPool pool = width_register_pool(true);
    Instance same;
    if (!instantiate(joined, &pool, {}, instance.memory_offset, &same)) return;
    Endpoint in = endpoint(instance, kept->place);
    in.name = std::to_string(first + 1) + "=" + std::to_string(second + 1);
    for (const FoundRole& role : roles.roles) {
        if (!role.written || !measurable(role.place)) continue;
        Place out_place = role.place;
        const InstanceRegister* reg = instance_register(instance, role.place);
        if (reg && reg->operand == second && reg->use == RegisterUse::operand)
            out_place = kept->place;
        Endpoint out = endpoint(instance, out_place);
        if (same_place_any_width(out_place, kept->place)) out.name = in.name;
        add_pair(plan, form, same, roles, in, out, "same register", f, division_bounds(form, same));
    }
}

// A move between a register and the memory operand, in either direction:
// what carries a value through memory.
std::string memory_move(const Endpoint& reg, const Instance& instance, const Form& form,
                        const VectorExtensions& f, bool store) {
    const unsigned bits = instance.memory_bits;
    std::string op, name;
    if (reg.place.location == Location::gpr) {
        op = "mov";
        name = bits >= 8 && bits <= 64 && (WIDE || bits <= 32) ? register_name_at(reg.place, bits)
                                                               : register_name(reg.place);
    } else if (reg.place.location == Location::vector) {
        const std::string v = f.avx && !form.legacy_vector ? "v" : "";
        if (bits == 32 || bits == 64) {
            op = v + (bits == 32 ? "movd" : "movq");
            name = register_name_at(reg.place, 128);
        } else {
            op = bits >= 512 ? "vmovdqu64" : v + "movdqu";
            name = register_name_at(reg.place, bits ? bits : 128);
        }
    } else {
        return "";
    }
    return store ? op + " " + sized_address(instance) + ", " + name
                 : op + " " + name + ", " + sized_address(instance);
}

// The memory operand's pairs: its address registers into every general
// register written (through AND with zero and ADD, which keep the address),
// its value into every register written and every register read into it
// (through a store or a load: round trips, upper bounds), and itself into
// itself where it is read and written.
void plan_memory_pairs(LatencyPairs* plan, const Form& form, const Instance& instance,
                       const FormRoles& roles, const VectorExtensions& f) {
    const FoundRole* memory = nullptr;
    for (const FoundRole& role : roles.roles)
        if (role.place.location == Location::memory && (role.read || role.written)) memory = &role;
    const Endpoint value = {Place{Location::memory, 0, 0}, false, "memory"};
    std::vector<Endpoint> addresses;
    for (const InstanceRegister& reg : instance.registers)
        if (reg.use == RegisterUse::base || reg.use == RegisterUse::index)
            addresses.push_back(endpoint(instance, reg.place));
    if (addresses.empty()) {
        Endpoint pointer = {Place{Location::gpr, SCRATCH_POINTER, NATURAL_BITS}, false, "base"};
        addresses.push_back(pointer);
    }
    // A store into a division's divisor: the divisor then raised to 16 and
    // up, the high half of the dividend cut below it, as a round trip's
    // bound may include.
    const Bounds bounds = division_bounds(form, instance);
    const std::string legal = bounds.high_halves.empty()
                                  ? ""
                                  : "; or " + sized_address(instance) + ", " + DIVISOR_FLOOR +
                                        "; and " + register_name_at(bounds.high_halves[0], 32) +
                                        ", " + HIGH_HALF_MASK;
    const auto push = [&](const Endpoint& in, const Endpoint& out, PairPath path, std::string chain,
                          std::string text) {
        if (path == PairPath::round_trip && in.place.location == Location::memory &&
            !text.empty()) {
            chain += legal;
            text += legal;
        }
        LatencyPlan pair = {};
        pair.from = in;
        pair.to = out;
        pair.path = path;
        pair.chain = chain;
        pair.code = instance.code + (text.empty() ? "" : "; " + text);
        plan->latencies.push_back(pair);
    };
    // A general register the form leaves alone carries the flags and the
    // other classes' outputs to the address.
    const int spare_number = spare_register(instance, roles);
    const Place spare_place = {Location::gpr, static_cast<unsigned char>(spare_number),
                               NATURAL_BITS};
    const Endpoint spare = {spare_place, false, register_name(spare_place)};
    const std::string condition = flags_condition(roles.flags_written);
    const auto into_address = [&](const std::string& carried, const Endpoint& address) {
        return "and " + carried + ", 0; add " + register_name_at(address.place, NATURAL_BITS) +
               ", " + carried;
    };
    for (const FoundRole& role : roles.roles) {
        if (!role.written || role.place.location == Location::memory) continue;
        const Endpoint out = endpoint(instance, role.place);
        if (role.place.location == Location::gpr) {
            for (const Endpoint& address : addresses)
                push(address, out, PairPath::chain, "and r, 0; add r, r",
                     into_address(register_name_at(out.place, NATURAL_BITS), address));
        } else if (spare_number >= 0) {
            // Through the spare register: from the flags a CMOVcc that reads
            // only flags the form writes, a chain whose cost is measured;
            // from another class a round trip.
            const Chain back = carry(out.place, spare.place, form, f, condition);
            const bool flags = role.place.location == Location::flags;
            if (flags && back.text.empty()) continue;
            if (!back.text.empty())
                for (const Endpoint& address : addresses) {
                    const std::string text = back.text + "; " + into_address(spare.name, address);
                    push(address, out, back.path, flags ? back.key + "; and r, 0; add r, r" : text,
                         text);
                }
            if (flags) {
                // The value through the register's store, where it covers the
                // operand (an address shape takes the register's size).
                const std::string store =
                    back.text + "; " + memory_move(spare, instance, form, f, true);
                if (memory && memory->read && instance.memory_bits <= NATURAL_BITS)
                    push(value, out, PairPath::round_trip, store, store);
                continue;
            }
        }
        const std::string store = memory_move(out, instance, form, f, true);
        if (memory && memory->read && !store.empty())
            push(value, out, PairPath::round_trip, store, store);
    }
    if (!memory || !memory->written) return;
    for (const FoundRole& role : roles.roles) {
        if (!role.read || !instance_register(instance, role.place) ||
            is_address_register(form, instance, role.place))
            continue;
        const Endpoint in = endpoint(instance, role.place);
        const std::string load = memory_move(in, instance, form, f, false);
        if (!load.empty()) push(in, value, PairPath::round_trip, load, load);
    }
    if (memory->read)
        push(value, value, PairPath::round_trip, "the store and the next copy's load", "");
}

// A read-only general register operand at 0, 1 and 2, in the first pair of
// another input into a general register: multiplications by 0 or 1 and shifts
// by 0 may take another path. A division's divisor is left alone.
void plan_value_variants(LatencyPairs* plan, const Instance& instance, const FormRoles& roles) {
    const std::size_t pairs = plan->latencies.size();
    for (const InstanceRegister& reg : instance.registers) {
        if (reg.use != RegisterUse::operand || reg.place.location != Location::gpr ||
            reg.place.index >= 16)
            continue;
        const FoundRole* role = find_role(roles, reg.place);
        if (!role || !role->read || role->written) continue;
        for (std::size_t i = 0; i < pairs; ++i) {
            // A copy: the variants pushed below may move the list.
            const LatencyPlan base = plan->latencies[i];
            // Not a pair whose input the values never showed reaching its
            // output: what it reads is the copies' overlap, which another
            // input's value does not change into a latency.
            if (!base.variant.empty() || base.path == PairPath::round_trip ||
                same_place_any_width(base.from.place, reg.place) ||
                base.to.place.location != Location::gpr ||
                base.from.place.location != Location::gpr || !base.input_broken.empty())
                continue;
            for (int value = 0; value <= 2; ++value) {
                LatencyPlan variant = base;
                variant.variant = std::to_string(reg.operand + 1) + "=" + std::to_string(value);
                variant.extra_init =
                    "mov " + register_name_at(reg.place, 32) + ", " + std::to_string(value);
                variant.doubled.clear();
                variant.input_broken.clear();
                variant.large_values.clear();
                variant.large_init.clear();
                variant.varies = static_cast<int>(i);
                plan->latencies.push_back(variant);
            }
            break;
        }
    }
}

}  // namespace

Endpoint endpoint(const Instance& instance, const Place& place) {
    Endpoint point = {place, false, ""};
    if (const InstanceRegister* reg = instance_register(instance, place)) {
        point.place = reg->place;
        point.high8 = reg->high8;
        switch (reg->use) {
            case RegisterUse::operand: point.name = std::to_string(reg->operand + 1); break;
            case RegisterUse::base: point.name = "base"; break;
            case RegisterUse::index: point.name = "index"; break;
            case RegisterUse::write_mask: point.name = "mask"; break;
        }
        return point;
    }
    if (place.location == Location::gpr) {
        point.place.bits = place.bits ? place.bits : NATURAL_BITS;
        point.name = register_name(point.place);
    } else {
        point.name = register_name(place);
    }
    return point;
}

bool is_address_register(const Form& form, const Instance& instance, const Place& place) {
    const InstanceRegister* reg = instance_register(instance, place);
    if (reg) return reg->use == RegisterUse::base || reg->use == RegisterUse::index;
    return form.memory && place.location == Location::gpr && place.index == SCRATCH_POINTER;
}

bool measurable(const Place& place) {
    return place.location != Location::memory &&
           !(place.location == Location::gpr && place.index == STACK_POINTER);
}

LatencyPairs plan_latency_pairs(const Form& form, const Instance& instance, const FormRoles& roles,
                                const VectorExtensions& f) {
    LatencyPairs plan;
    const Bounds bounds = division_bounds(form, instance);
    // Every pair: inputs are the places read and every register written (a
    // dependency that values cannot show, such as on a destination the
    // result does not depend on); outputs the places written.
    for (const FoundRole& out_role : roles.roles) {
        if (!out_role.written || !measurable(out_role.place)) continue;
        const Endpoint out = endpoint(instance, out_role.place);
        for (const FoundRole& in_role : roles.roles) {
            if (!measurable(in_role.place)) continue;
            if (form.memory && is_address_register(form, instance, in_role.place)) continue;
            const bool depends = std::any_of(
                in_role.outputs_depending.begin(), in_role.outputs_depending.end(),
                [&](const Place& p) { return same_place_any_width(p, out_role.place); });
            const bool written_register =
                in_role.written && in_role.place.location != Location::flags;
            if (!depends && !written_register) continue;
            add_pair(&plan, form, instance, roles, endpoint(instance, in_role.place), out, "", f,
                     bounds);
        }
    }
    plan_same_register(&plan, form, instance, roles, f);
    if (form.memory) plan_memory_pairs(&plan, form, instance, roles, f);
    if (bounds.divisors.empty()) plan_value_variants(&plan, instance, roles);
    return plan;
}
