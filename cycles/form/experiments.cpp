// Turning a form's roles into the code of its experiments.
#include "cycles/form/experiments.h"

#include <algorithm>

#include "core/processor.h"

namespace {

constexpr bool WIDE = sizeof(void*) == 8;
constexpr std::uint16_t NATURAL_BITS = WIDE ? 64 : 32;
constexpr int MOST_INSTANCES = 16;
// Each instance's memory operand has bytes of its own, a cache line apart.
constexpr int INSTANCE_MEMORY_STRIDE = 64;
constexpr int STACK_POINTER = 4;
// What a chain into a division's divisor ORs in, and into the high half of
// its dividend ANDs with: every divisor then exceeds every high half.
const char* const DIVISOR_FLOOR = "16";
const char* const HIGH_HALF_MASK = "7";

bool same_register(const Place& a, const Place& b) {
    return a.location == b.location && (a.location == Location::flags || a.index == b.index);
}

std::string name_at(const Place& place, unsigned bits) {
    Place sized = place;
    sized.bits = static_cast<std::uint16_t>(bits);
    return register_name(sized);
}

std::string gpr32(const Place& place) { return name_at(place, 32); }

// Whether the form is legacy SSE code, whose vector chains stay legacy too:
// a VEX instruction between legacy ones costs a state transition on some
// processors.
bool legacy_vector_form(const Form& form) {
    return form.mnemonic.empty() || form.mnemonic[0] != 'v';
}

// Whether the form computes on floating-point values: its mnemonic, without
// the VEX v, ends in a packed or scalar single or double type and is no
// integer (P) instruction. A chain in the integer domain would add the bypass
// between the integer and floating-point units to every such figure.
bool floating_point_form(const Form& form) {
    std::string name = form.mnemonic;
    if (!name.empty() && name[0] == 'v') name.erase(0, 1);
    if (name.size() < 3 || name[0] == 'p') return false;
    const std::string type = name.substr(name.size() - 2);
    return type == "ps" || type == "pd" || type == "ss" || type == "sd";
}

struct Chain {
    PairPath path;
    std::string text;
    std::string key;
    bool extends;  // the same instruction again lengthens the chain
};

Chain chain(PairPath path, const std::string& text, const std::string& key, bool extends = true) {
    return Chain{path, text, key, extends};
}

// The conditions a flags chain may read through, each with the flags it
// reads (RFLAGS bits), in the order they are preferred.
struct FlagsCondition {
    const char* condition;
    std::uint64_t reads;
};
constexpr std::uint64_t CF = 0x1, PF = 0x4, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr FlagsCondition FLAGS_CONDITIONS[] = {
    {"be", CF | ZF}, {"le", ZF | SF | OF},
    {"l", SF | OF},  {"b", CF},
    {"o", OF},       {"e", ZF},
    {"s", SF},       {"p", PF},
};

// The instruction that carries `out`'s value into `in`: the input of the next
// copy then waits for this copy's output. `condition` is the CMOVcc condition
// that reads the flags the form writes (flags_condition).
Chain carry(const Endpoint& out, const Endpoint& in, const Form& form, const ChainFeatures& f,
            const std::string& condition) {
    const Location from = out.place.location, to = in.place.location;
    const std::string out_name = register_name(out.place);
    if (from == Location::gpr && to == Location::gpr) {
        const std::string target = gpr32(in.place);
        if (out.place.index >= 16)
            return chain(PairPath::chain, "movsx " + target + ", " + out_name, "movsx r32, r8h");
        if (out.place.bits == 8)
            return chain(PairPath::chain, "movsx " + target + ", " + out_name, "movsx r32, r8");
        if (WIDE && out.place.bits >= 32)
            return chain(PairPath::chain,
                         "movsxd " + name_at(in.place, 64) + ", " + gpr32(out.place),
                         "movsxd r64, r32");
        return chain(PairPath::chain, "movsx " + target + ", " + name_at(out.place, 16),
                     "movsx r32, r16");
    }
    if (from == Location::vector && to == Location::vector) {
        const unsigned bits = in.place.bits ? in.place.bits : 128;
        const std::string width = bits >= 512 ? "zmm" : bits >= 256 ? "ymm" : "xmm";
        const std::string target = name_at(in.place, bits), source = name_at(out.place, bits);
        const bool floating = floating_point_form(form);
        if (bits >= 512 && floating && f.avx512dq)
            return chain(PairPath::chain, "vandps " + target + ", " + source + ", " + source,
                         "vandps zmm");
        if (bits >= 512 || in.place.index >= 16 || out.place.index >= 16)
            return chain(PairPath::chain, "vpandd " + target + ", " + source + ", " + source,
                         "vpandd " + width);
        if (legacy_vector_form(form) || !f.avx) {
            const char* op = f.sse2 && !floating ? "pand" : "andps";
            return chain(PairPath::chain, std::string(op) + " " + target + ", " + source,
                         std::string(op) + " xmm");
        }
        const char* op = (bits >= 256 && !f.avx2) || floating ? "vandps" : "vpand";
        return chain(PairPath::chain,
                     std::string(op) + " " + target + ", " + source + ", " + source,
                     std::string(op) + " " + width);
    }
    if (from == Location::mask && to == Location::mask) {
        const char* op = f.avx512bw ? "kmovq" : "kmovw";
        return chain(
            PairPath::chain,
            std::string(op) + " " + register_name(in.place) + ", " + register_name(out.place),
            std::string(op) + " k, k");
    }
    if (from == Location::mmx && to == Location::mmx)
        return chain(PairPath::chain,
                     "pand " + register_name(in.place) + ", " + register_name(out.place),
                     "pand mm");
    if (from == Location::flags && to == Location::gpr) {
        // A CMOVcc waits only for the flags its condition reads: one of the
        // flags the form writes, or it would wait for an older writer and
        // leave the form out of the chain.
        if (condition.empty()) return chain(PairPath::round_trip, "", "", false);
        const unsigned bits = WIDE && in.place.bits == 64 ? 64 : 32;
        const std::string target = name_at(in.place, bits);
        return chain(PairPath::chain, "cmov" + condition + " " + target + ", " + target,
                     "cmov" + condition + " from flags");
    }
    if (from == Location::gpr && to == Location::flags)
        return chain(PairPath::chain, "test " + out_name + ", " + out_name, "test r, r", false);
    // The flags into the flags: add_pair goes through a spare register.
    if (from == Location::flags && to == Location::flags)
        return chain(PairPath::direct, "", "", false);

    // Round trips through another register class.
    std::string text;
    if (from == Location::vector && to == Location::gpr) {
        const bool quad = WIDE && in.place.bits == 64;
        text = std::string(f.avx && !legacy_vector_form(form) ? "v" : "") +
               (quad ? "movq " : "movd ") + name_at(in.place, quad ? 64 : 32) + ", " +
               name_at(out.place, 128);
    } else if (from == Location::gpr && to == Location::vector) {
        const bool quad = WIDE && out.place.bits == 64;
        text = std::string(f.avx && !legacy_vector_form(form) ? "v" : "") +
               (quad ? "movq " : "movd ") + name_at(in.place, 128) + ", " +
               name_at(out.place, quad ? 64 : 32);
    } else if (from == Location::mask && to == Location::gpr) {
        const bool quad = WIDE && f.avx512bw;
        text = std::string(quad ? "kmovq " : "kmovw ") + name_at(in.place, quad ? 64 : 32) + ", " +
               register_name(out.place);
    } else if (from == Location::gpr && to == Location::mask) {
        const bool quad = WIDE && f.avx512bw;
        text = std::string(quad ? "kmovq " : "kmovw ") + register_name(in.place) + ", " +
               name_at(out.place, quad ? 64 : 32);
    } else if (from == Location::vector && to == Location::mask) {
        const std::string source = register_name(out.place);
        text = "vptestmd " + register_name(in.place) + ", " + source + ", " + source;
    } else if (from == Location::mask && to == Location::vector && f.avx512dq) {
        text = "vpmovm2d " + name_at(in.place, in.place.bits ? in.place.bits : 512) + ", " +
               register_name(out.place);
    } else if (from == Location::mmx && to == Location::gpr) {
        text = "movd " + gpr32(in.place) + ", " + register_name(out.place);
    } else if (from == Location::gpr && to == Location::mmx) {
        text = "movd " + register_name(in.place) + ", " + gpr32(out.place);
    } else if (from == Location::mmx && to == Location::vector) {
        text = "movq2dq " + name_at(in.place, 128) + ", " + register_name(out.place);
    } else if (from == Location::vector && to == Location::mmx) {
        text = "movdq2q " + register_name(in.place) + ", " + name_at(out.place, 128);
    }
    if (text.empty()) return chain(PairPath::round_trip, "", "", false);
    return chain(PairPath::round_trip, text, text, false);
}

// What makes a place independent of its last value, and leaves it legal: a
// general register gets its starting value back (MOV writes no flags, which
// may be the chain), a vector or mask register a zero idiom, the flags a TEST
// of the stack pointer, which nothing writes.
std::string breaker(const Place& place, const Form& form, const ChainFeatures& f) {
    switch (place.location) {
        case Location::gpr:
            return "mov " + gpr32(place) + ", " +
                   std::to_string(base_register_value(gpr_number(place)));
        case Location::vector: {
            const std::string reg = name_at(place, 128);
            if (place.index >= 16) return "vpxord " + reg + ", " + reg + ", " + reg;
            if (legacy_vector_form(form) || !f.avx) return "xorps " + reg + ", " + reg;
            return "vpxor " + reg + ", " + reg + ", " + reg;
        }
        case Location::mask: {
            const std::string reg = register_name(place);
            return "kxorw " + reg + ", " + reg + ", " + reg;
        }
        case Location::mmx: {
            const std::string reg = register_name(place);
            return "pxor " + reg + ", " + reg;
        }
        case Location::flags: return WIDE ? "test rsp, rsp" : "test esp, esp";
        case Location::memory: break;
    }
    return "";
}

const InstanceRegister* explicit_register(const Instance& instance, const Place& place) {
    for (const InstanceRegister& reg : instance.registers)
        if (same_register(reg.place, place)) return &reg;
    return nullptr;
}

Endpoint endpoint(const Instance& instance, const Place& place) {
    Endpoint point = {place, false, ""};
    if (const InstanceRegister* reg = explicit_register(instance, place)) {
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

// A base or index register, or the scratch pointer that memory operands
// without a shape address.
bool is_address_register(const Form& form, const Instance& instance, const Place& place) {
    const InstanceRegister* reg = explicit_register(instance, place);
    if (reg) return reg->use == RegisterUse::base || reg->use == RegisterUse::index;
    return accesses_memory(form) && place.location == Location::gpr &&
           place.index == SCRATCH_POINTER;
}

bool measurable(const Place& place) {
    return place.location != Location::memory &&
           !(place.location == Location::gpr && place.index == STACK_POINTER);
}

const FoundRole* role_of(const FormRoles& roles, const Place& place) {
    for (const FoundRole& role : roles.roles)
        if (same_register(role.place, place)) return &role;
    return nullptr;
}

// Every vector register of the instance at 1.0000001 in every element of the
// form's type, from a scratch-area quadword a page in, with the form's own
// encoding (legacy SSE or VEX) so that no transition is timed. A quotient or
// root of such values stays near one, far from the denormals a chain of
// other values would drift into.
std::string normal_vector_init(const Form& form, const Instance& instance, const ChainFeatures& f) {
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
        else if (legacy_vector_form(form) || !f.avx)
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
        if (explicit_register(instance, place)) continue;
        const FoundRole* role = role_of(roles, place);
        if (role && (role->read || role->written)) continue;
        return number;
    }
    return -1;
}

// The other places a latency copy breaks: read and written, not the pair's
// input, not an address register.
// With `large`, a division's dividend gets the largest values that keep the
// quotient in range instead (the high half 7, below every divisor, the low
// half all ones but the sign): the slow value class of a divider whose time
// grows with the quotient's size.
std::string breakers_for(const Form& form, const Instance& instance, const FormRoles& roles,
                         const Place& input, const ChainFeatures& f, bool large = false) {
    std::string text;
    for (const FoundRole& role : roles.roles) {
        if (!role.read || !role.written || !measurable(role.place)) continue;
        if (same_register(role.place, input) || is_address_register(form, instance, role.place))
            continue;
        if (large && role.place.location == Location::gpr && gpr_number(role.place) == 0)
            text += WIDE ? "mov rax, 0x7FFFFFFFFFFFFFFF; " : "mov eax, 0x7FFFFFFF; ";
        else if (large && role.place.location == Location::gpr && gpr_number(role.place) == 2)
            text += "mov edx, " + std::string(HIGH_HALF_MASK) + "; ";
        else
            text += breaker(role.place, form, f) + "; ";
    }
    return text;
}

// A division's divisor and the high half of its dividend: a chain into them
// keeps them legal (the divisor above 15, the high half below 8), so that the
// quotient stays in range whatever the output carried.
struct Bounds {
    std::vector<Place> divisors, high_halves;
};

Bounds division_bounds(const Form& form, const Instance& instance) {
    Bounds bounds;
    if (form.mnemonic != "div" && form.mnemonic != "idiv") return bounds;
    for (const InstanceRegister& reg : instance.registers)
        if (reg.operand == 0 && reg.use == RegisterUse::operand)
            bounds.divisors.push_back(reg.place);
    bounds.high_halves.push_back(Place{Location::gpr, 2, NATURAL_BITS});
    return bounds;
}

bool among(const std::vector<Place>& places, const Place& place) {
    return std::any_of(places.begin(), places.end(),
                       [&](const Place& p) { return same_register(p, place); });
}

// What keeps a chain's value legal where it goes into a division's divisor
// or the high half of its dividend, and its text for `target`.
enum class ValueFix { none, divisor, high_half };

ValueFix value_fix(const Endpoint& in, const Bounds& bounds) {
    if (in.place.location != Location::gpr) return ValueFix::none;
    if (among(bounds.divisors, in.place)) return ValueFix::divisor;
    if (among(bounds.high_halves, in.place)) return ValueFix::high_half;
    return ValueFix::none;
}

std::string fix_text(ValueFix fix, const std::string& target) {
    switch (fix) {
        case ValueFix::divisor: return "or " + target + ", " + DIVISOR_FLOOR;
        case ValueFix::high_half: return "and " + target + ", " + HIGH_HALF_MASK;
        case ValueFix::none: break;
    }
    return "";
}

// A chain cost's key, or a chain's text, with the fix after it.
std::string with_fix(const std::string& text, ValueFix fix, const std::string& target) {
    return fix == ValueFix::none ? text : text + "; " + fix_text(fix, target);
}

// The chain with the value fix its input needs.
Chain bounded(Chain chain, const Endpoint& in, const Bounds& bounds) {
    if (chain.path != PairPath::chain) return chain;
    const ValueFix fix = value_fix(in, bounds);
    chain.text = with_fix(chain.text, fix, gpr32(in.place));
    chain.key = with_fix(chain.key, fix, "r32");
    return chain;
}

void add_pair(FormPlan* plan, const Form& form, const Instance& instance, const FormRoles& roles,
              const Endpoint& in, const Endpoint& out, const std::string& variant,
              const ChainFeatures& f, const Bounds& bounds) {
    for (const LatencyPlan& existing : plan->latencies)
        if (existing.variant == variant && same_register(existing.from.place, in.place) &&
            same_register(existing.to.place, out.place))
            return;
    const std::string condition = flags_condition(roles.flags_written);
    Chain back = bounded(carry(out, in, form, f, condition), in, bounds);
    // The flags into the flags: through a register the form does not touch,
    // so that the figure does not hang on whether the instruction can run
    // before its flags are ready.
    if (back.path == PairPath::direct) {
        const int spare = spare_register(instance, roles);
        if (spare >= 0 && !condition.empty()) {
            const std::string reg =
                register_name(Place{Location::gpr, static_cast<unsigned char>(spare), 32});
            back = chain(PairPath::chain,
                         "cmov" + condition + " " + reg + ", " + reg + "; test " + reg + ", " + reg,
                         "flags round trip cmov" + condition, false);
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
    pair.code = instance.text + (back.text.empty() ? "" : "; " + back.text);
    // A general register that is the pair's input and its output carries the
    // chain by itself. A chain instruction in between would add more than its
    // own cost where it reads the result later than the instance does (MOVSXD
    // after MUL on a Zen 5: 0.2 cycles a copy): it serves the self-check
    // alone. A division's chain keeps its chain, which holds the values legal.
    if (back.path == PairPath::chain && back.extends && in.place.location == Location::gpr &&
        in.place.index < 16 && same_register(in.place, out.place) && bounds.divisors.empty()) {
        pair.path = PairPath::direct;
        pair.chain.clear();
        pair.code = instance.text;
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
            again = bounded(carry(in, in, form, f, condition), in, bounds);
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
        pair.large_values = breakers_for(form, instance, roles, in.place, f, true) + pair.code;
        pair.value_classes = "small..large dividend";
    }
    // A floating-point division or square root: the vector registers at a
    // normal value, where the init leaves them zero (and the results NaN).
    if (floating_point_form(form) && (form.mnemonic.find("div") != std::string::npos ||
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
    const FoundRole* in_role = role_of(roles, in.place);
    const bool reaches =
        in_role && std::any_of(in_role->outputs_depending.begin(), in_role->outputs_depending.end(),
                               [&](const Place& p) { return same_register(p, out.place); });
    if (back.path == PairPath::chain && measurable(in.place) &&
        in.place.location != Location::flags && (variant == "same register" || !reaches)) {
        pair.input_broken = broken + breaker(in.place, form, f) + "; " + pair.code;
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

void plan_same_register(FormPlan* plan, const Form& form, const Instance& instance,
                        const FormRoles& roles, const ChainFeatures& f) {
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
        const InstanceRegister* reg = explicit_register(instance, role.place);
        if (reg && reg->operand == second && reg->use == RegisterUse::operand)
            out_place = kept->place;
        Endpoint out = endpoint(instance, out_place);
        if (same_register(out_place, kept->place)) out.name = in.name;
        add_pair(plan, form, same, roles, in, out, "same register", f, division_bounds(form, same));
    }
}

// The memory operand's size as the assembler writes it, or nothing.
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

// A move between a register and the memory operand, in either direction:
// what carries a value through memory.
std::string memory_move(const Endpoint& reg, const Instance& instance, const Form& form,
                        const ChainFeatures& f, bool store) {
    const unsigned bits = instance.memory_bits;
    std::string op, name;
    if (reg.place.location == Location::gpr) {
        op = "mov";
        name = bits >= 8 && bits <= 64 && (WIDE || bits <= 32) ? name_at(reg.place, bits)
                                                               : register_name(reg.place);
    } else if (reg.place.location == Location::vector) {
        const std::string v = f.avx && !legacy_vector_form(form) ? "v" : "";
        if (bits == 32 || bits == 64) {
            op = v + (bits == 32 ? "movd" : "movq");
            name = name_at(reg.place, 128);
        } else {
            op = bits >= 512 ? "vmovdqu64" : v + "movdqu";
            name = name_at(reg.place, bits ? bits : 128);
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
void plan_memory_pairs(FormPlan* plan, const Form& form, const Instance& instance,
                       const FormRoles& roles, const ChainFeatures& f) {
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
    const auto push = [&](const Endpoint& in, const Endpoint& out, PairPath path,
                          const std::string& chain, const std::string& text) {
        LatencyPlan pair = {};
        pair.from = in;
        pair.to = out;
        pair.path = path;
        pair.chain = chain;
        pair.code = instance.text + (text.empty() ? "" : "; " + text);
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
        return "and " + carried + ", 0; add " + name_at(address.place, NATURAL_BITS) + ", " +
               carried;
    };
    for (const FoundRole& role : roles.roles) {
        if (!role.written || role.place.location == Location::memory) continue;
        const Endpoint out = endpoint(instance, role.place);
        if (role.place.location == Location::gpr) {
            for (const Endpoint& address : addresses)
                push(address, out, PairPath::chain, "and r, 0; add r, r",
                     into_address(name_at(out.place, NATURAL_BITS), address));
        } else if (spare_number >= 0) {
            // Through the spare register: from the flags a CMOVcc that reads
            // only flags the form writes, a chain whose cost is measured;
            // from another class a round trip.
            const Chain back = carry(out, spare, form, f, condition);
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
        if (!role.read || !explicit_register(instance, role.place) ||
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
void plan_value_variants(FormPlan* plan, const Instance& instance, const FormRoles& roles) {
    const std::size_t pairs = plan->latencies.size();
    for (const InstanceRegister& reg : instance.registers) {
        if (reg.use != RegisterUse::operand || reg.place.location != Location::gpr ||
            reg.place.index >= 16)
            continue;
        const FoundRole* role = role_of(roles, reg.place);
        if (!role || !role->read || role->written) continue;
        for (std::size_t i = 0; i < pairs; ++i) {
            const LatencyPlan& base = plan->latencies[i];
            // Not a pair whose input the values never showed reaching its
            // output: what it reads is the copies' overlap, which another
            // input's value does not change into a latency.
            if (!base.variant.empty() || base.path == PairPath::round_trip ||
                same_register(base.from.place, reg.place) ||
                base.to.place.location != Location::gpr ||
                base.from.place.location != Location::gpr || !base.input_broken.empty())
                continue;
            for (int value = 0; value <= 2; ++value) {
                LatencyPlan variant = base;
                variant.variant = std::to_string(reg.operand + 1) + "=" + std::to_string(value);
                variant.extra_init = "mov " + gpr32(reg.place) + ", " + std::to_string(value);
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

std::string flags_condition(std::uint64_t written) {
    for (const FlagsCondition& c : FLAGS_CONDITIONS)
        if ((c.reads & ~written) == 0) return c.condition;
    return "";
}

ChainFeatures detect_chain_features() {
    ChainFeatures f = {};
    const VectorExtensions vector = detect_vector_extensions();
    f.sse = has_sse != 0;
    f.sse2 = has_sse2 != 0;
    f.avx = vector.avx;
    f.avx2 = vector.avx2;
    f.avx512f = vector.avx512f;
    if (f.avx512f) {
        const CpuidRegisters leaf7 = processor_cpuid(7);
        f.avx512dq = (leaf7.ebx >> 17) & 1;
        f.avx512bw = (leaf7.ebx >> 30) & 1;
        f.avx512vl = (leaf7.ebx >> 31) & 1;
    }
    return f;
}

std::vector<ChainCostCode> chain_cost_codes(const ChainFeatures& f) {
    std::vector<ChainCostCode> codes;
    if (WIDE) codes.push_back({"movsxd r64, r32", "movsxd rbx, ebx", ""});
    codes.push_back({"movsx r32, r16", "movsx ebx, bx", ""});
    // The chains into a division's operands, with their value fixes.
    const std::string carry_code = WIDE ? "movsxd rbx, ebx" : "movsx ebx, bx";
    const std::string carry_key = WIDE ? "movsxd r64, r32" : "movsx r32, r16";
    for (const ValueFix fix : {ValueFix::divisor, ValueFix::high_half})
        codes.push_back({with_fix(carry_key, fix, "r32"), with_fix(carry_code, fix, "ebx"), ""});
    codes.push_back({"movsx r32, r8", "movsx ebx, bl", ""});
    codes.push_back({"movsx r32, r8h", "movsx ebx, bh", ""});
    // TEST is taken as one cycle, as the calibration takes ADD: neither half
    // of the flags round trip can be timed alone, since TEST writes only the
    // flags and a CMOVcc whose flags are ready waits only for its register.
    codes.push_back({"test r, r", "", ""});
    // Into an address register: AND with zero and ADD keep the address.
    const std::string into_address = WIDE ? "and rbx, 0; add rbx, rbp" : "and ebx, 0; add ebx, ebp";
    for (const FlagsCondition& c : FLAGS_CONDITIONS) {
        const std::string cmov = std::string("cmov") + c.condition;
        // Each with a division's value fixes after it too, for the chains
        // from the flags into its divisor and into the high half.
        for (const ValueFix fix : {ValueFix::none, ValueFix::divisor, ValueFix::high_half}) {
            // From a register to itself, its flags ready: what a second one
            // adds to a chain.
            if (WIDE)
                codes.push_back({with_fix(cmov + " r64, r64", fix, "r32"),
                                 with_fix(cmov + " rbx, rbx", fix, "ebx"), ""});
            codes.push_back({with_fix(cmov + " r32, r32", fix, "r32"),
                             with_fix(cmov + " ebx, ebx", fix, "ebx"), ""});
            // From the flags: the rest of the round trip.
            codes.push_back({with_fix(cmov + " from flags", fix, "r32"),
                             with_fix("test ebx, ebx; " + cmov + " ebx, ebx", fix, "ebx"),
                             "test r, r"});
        }
        codes.push_back({"flags round trip " + cmov, "test ebx, ebx; " + cmov + " ebx, ebx", ""});
        // From the flags into an address register.
        const std::string rbx = WIDE ? "rbx" : "ebx";
        codes.push_back({cmov + " from flags; and r, 0; add r, r",
                         "test " + rbx + ", " + rbx + "; " + cmov + " " + rbx + ", " + rbx + "; " +
                             into_address,
                         "test r, r"});
    }
    codes.push_back({"and r, 0; add r, r", into_address, ""});
    codes.push_back({"pand mm", "pand mm0, mm0", ""});
    if (f.sse2) codes.push_back({"pand xmm", "pand xmm0, xmm0", ""});
    if (f.sse) codes.push_back({"andps xmm", "andps xmm0, xmm0", ""});
    if (f.avx) {
        codes.push_back({"vpand xmm", "vpand xmm0, xmm0, xmm0", ""});
        codes.push_back({"vandps xmm", "vandps xmm0, xmm0, xmm0", ""});
        codes.push_back({"vandps ymm", "vandps ymm0, ymm0, ymm0", ""});
    }
    if (f.avx2) codes.push_back({"vpand ymm", "vpand ymm0, ymm0, ymm0", ""});
    if (f.avx512f) {
        codes.push_back({"vpandd zmm", "vpandd zmm0, zmm0, zmm0", ""});
        if (f.avx512dq) codes.push_back({"vandps zmm", "vandps zmm0, zmm0, zmm0", ""});
        codes.push_back({"kmovw k, k", "kmovw k1, k1", ""});
        if (f.avx512bw) codes.push_back({"kmovq k, k", "kmovq k1, k1", ""});
        if (f.avx512vl && WIDE) {
            codes.push_back({"vpandd xmm", "vpandd xmm16, xmm16, xmm16", ""});
            codes.push_back({"vpandd ymm", "vpandd ymm16, ymm16, ymm16", ""});
        }
    }
    return codes;
}

std::string store_reload_code() {
    return WIDE ? "mov [rsi], rbx; mov rbx, [rsi]" : "mov [esi], ebx; mov ebx, [esi]";
}

std::uint64_t base_register_value(int number) {
    // The data register zero: the high half of a division's dividend, which
    // stays below every divisor (16 and up) even where its lowest three bits
    // vary.
    return number == 2 ? 0 : static_cast<std::uint64_t>(number) + 16;
}

std::string register_init(const Form& form, const std::vector<Instance>& instances,
                          const ChainFeatures& f) {
    std::string init;
    bool masks = false;
    for (const FormOperand& operand : form.operands)
        masks = masks || operand.write_mask || operand.kind == OperandKind::mask;
    if (f.avx512f && masks)
        for (int k = 1; k < 8; ++k) {
            const std::string reg = "k" + std::to_string(k);
            init += std::string(f.avx512bw ? "kxnorq " : "kxnorw ") + reg + ", " + reg + ", " +
                    reg + "; ";
        }
    for (int number = 0; number < (WIDE ? 16 : 8); ++number) {
        if (number == STACK_POINTER || number == SCRATCH_POINTER) continue;
        init += "mov " + gpr32(Place{Location::gpr, static_cast<unsigned char>(number), 32}) +
                ", " + std::to_string(base_register_value(number)) + "; ";
    }
    // Address registers: each instance's base at its own bytes of the
    // scratch area, its index zero. LEA computes an address it never uses:
    // its registers keep their values.
    if (accesses_memory(form))
        for (const Instance& instance : instances)
            for (const InstanceRegister& reg : instance.registers) {
                const std::string name = register_name(reg.place);
                if (reg.use == RegisterUse::base)
                    init += "lea " + name + ", [" +
                            register_name(Place{Location::gpr, SCRATCH_POINTER, NATURAL_BITS}) +
                            "+" + std::to_string(instance.memory_offset) + "]; ";
                else if (reg.use == RegisterUse::index)
                    init += "mov " + gpr32(reg.place) + ", 0; ";
            }
    if (init.size() >= 2) init.resize(init.size() - 2);
    return init;
}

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
                   const ChainFeatures& f) {
    FormPlan plan = {};
    const bool memory = accesses_memory(form);

    // Implicit places, as the notes name them.
    for (const FoundRole& role : roles.roles) {
        if (explicit_register(instance, role.place) || role.place.location == Location::memory ||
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

    const Bounds bounds = division_bounds(form, instance);
    // Every pair: inputs are the places read and every register written (a
    // dependency that values cannot show, such as on a destination the
    // result does not depend on); outputs the places written.
    for (const FoundRole& out_role : roles.roles) {
        if (!out_role.written || !measurable(out_role.place)) continue;
        const Endpoint out = endpoint(instance, out_role.place);
        for (const FoundRole& in_role : roles.roles) {
            if (!measurable(in_role.place)) continue;
            if (memory && is_address_register(form, instance, in_role.place)) continue;
            const bool depends =
                std::any_of(in_role.outputs_depending.begin(), in_role.outputs_depending.end(),
                            [&](const Place& p) { return same_register(p, out_role.place); });
            const bool written_register =
                in_role.written && in_role.place.location != Location::flags;
            if (!depends && !written_register) continue;
            add_pair(&plan, form, instance, roles, endpoint(instance, in_role.place), out, "", f,
                     bounds);
        }
    }
    plan_same_register(&plan, form, instance, roles, f);
    if (memory) plan_memory_pairs(&plan, form, instance, roles, f);
    if (bounds.divisors.empty()) plan_value_variants(&plan, instance, roles);

    // Throughput: read-only operands shared by every instance, written ones
    // and the memory operand each instance's own; the implicit places are
    // nobody's, and those read and written get a breaker before each instance.
    // Registers 16 to 31 only for forms that are EVEX-encoded in any case.
    bool evex = false;
    for (const FormOperand& operand : form.operands)
        evex = evex || operand.write_mask || operand.kind == OperandKind::mask ||
               (operand.kind == OperandKind::vector && operand.reg.bits == 512);
    RegisterPool pool = width_register_pool(f.avx512f && WIDE && evex);
    std::string breakers;
    bool fixed_written = false;
    for (const FoundRole& role : roles.roles) {
        const InstanceRegister* reg = explicit_register(instance, role.place);
        if (!reg && role.place.location != Location::memory) {
            std::vector<int>* candidates = role.place.location == Location::gpr      ? &pool.gpr
                                           : role.place.location == Location::vector ? &pool.vector
                                           : role.place.location == Location::mask   ? &pool.mask
                                           : role.place.location == Location::mmx    ? &pool.mmx
                                                                                     : nullptr;
            if (candidates)
                candidates->erase(
                    std::remove(candidates->begin(), candidates->end(),
                                role.place.location == Location::gpr ? gpr_number(role.place)
                                                                     : role.place.index),
                    candidates->end());
            if (role.read && role.written && measurable(role.place))
                breakers += breaker(role.place, form, f) + "; ";
        }
        if (reg && role.written && reg->use == RegisterUse::operand &&
            form.operands[reg->operand].reg.fixed >= 0)
            fixed_written = true;
    }
    plan.breakers = !breakers.empty();
    std::vector<InstanceRegister> shared;
    std::vector<Instance> instances;
    for (int k = 0; k < MOST_INSTANCES; ++k) {
        Instance copy;
        if (!instantiate(form, &pool, shared, memory ? k * INSTANCE_MEMORY_STRIDE : 0, &copy)) {
            plan.limit = "registers for " + std::to_string(k) + " instances at most";
            break;
        }
        if (k == 0)
            for (const InstanceRegister& reg : copy.registers) {
                const FoundRole* role = role_of(roles, reg.place);
                const bool read_only = role ? role->read && !role->written : true;
                // Each instance's memory operand at its own address: a base
                // of its own, the index (zero) shared.
                if (read_only && !(reg.use == RegisterUse::base && memory)) shared.push_back(reg);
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
        ThroughputPlan step = {n, ""};
        for (int k = 0; k < n; ++k) step.code += (k ? "; " : "") + breakers + instances[k].text;
        plan.sweep.push_back(step);
    }
    return plan;
}
