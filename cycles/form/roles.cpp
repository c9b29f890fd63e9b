// Operand roles found by running: the instance runs from a few full machine
// states, and again from each of them with one place changed; what changes
// after it tells which places it reads, which it writes, and which outputs
// each input reaches.
#include "cycles/form/roles.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Four value patterns, because one pattern can hide a dependency behind a
// lucky value: random-looking values (the general case); all ones (an OR
// with ones, a NaN in every float lane, a saturated sum); all zeros (an AND
// or a multiplication with zero, a bit scan of zero that leaves its
// destination alone); small numbers 1 to 15 (shift and rotate counts that are
// not a multiple of the operand width, permutation and shuffle indexes in
// range, bit indexes inside the operand). From each pattern every place
// takes two other values: a random-looking one (small in the small pattern)
// and the bitwise complement of its pattern value, which changes every bit
// at once. The flags are changed one at a time and all together instead,
// since a condition of two flags (BE, LE) may not change when both do.
constexpr int PATTERNS = 4;
constexpr int VARIATIONS = 2;
enum Pattern { random_values, all_ones, all_zeros, small_values };

// Address registers move by whole lines of 64 bytes, which keeps an aligned
// operand aligned and, with an index scaled by 8, stays within a few
// kilobytes of where base_state points; bounded registers change in their
// lowest three bits only. Each pattern has its own offset, and each
// variation a further one.
constexpr int ADDRESS_PATTERN_LINES[PATTERNS] = {0, 5, -3, 2};
constexpr int ADDRESS_VARIATION_LINES[VARIATIONS] = {1, -7};
constexpr unsigned BOUNDED_PATTERN_BITS[PATTERNS] = {0, 5, 2, 7};
constexpr unsigned BOUNDED_VARIATION_BITS[VARIATIONS] = {1, 6};

constexpr std::uint64_t FLAG_BITS[] = {0x1, 0x4, 0x10, 0x40, 0x80, 0x800};  // CF PF AF ZF SF OF
constexpr std::uint64_t ARITHMETIC_FLAGS = 0x8D5;
constexpr std::uint64_t COMPARED_FLAGS = ARITHMETIC_FLAGS | 0x400;  // and DF
constexpr int FLAG_VARIATIONS = 7;                                  // each flag, then all six

constexpr unsigned STACK_POINTER = 4;
constexpr unsigned HIGH_BYTE_BASE = 16;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// One 64-bit word of a pattern's value for a place: `variant` 0 is the
// pattern's own value, 1 the random-looking other value.
std::uint64_t pattern_word(int pattern, int variant, unsigned place_key, unsigned word) {
    const std::uint64_t seed = mix((static_cast<std::uint64_t>(pattern) << 56) ^
                                   (static_cast<std::uint64_t>(place_key) << 24) ^ word);
    if (pattern == all_ones && variant == 0) return ~0ull;
    if (pattern == all_zeros && variant == 0) return 0;
    if (pattern != small_values) return variant == 0 ? seed : mix(seed ^ 0x5EED);
    // A small number in each 32-bit half, so that a count or an index read
    // from the low 8, 32 or 64 bits is small; the other value differs from
    // the pattern's in both halves.
    std::uint64_t value = 0;
    for (unsigned half = 0; half < 2; ++half) {
        const std::uint64_t bits = seed >> (16 * half);
        std::uint64_t own = 1 + bits % 15;
        if (variant != 0) own = (own + (bits >> 8) % 14) % 15 + 1;
        value |= own << (32 * half);
    }
    return value;
}

// The register a place is part of: AH to BH are parts of the first four.
unsigned register_of(const Place& place) {
    return place.location == Location::gpr && place.index >= HIGH_BYTE_BASE
               ? place.index - HIGH_BYTE_BASE
               : place.index;
}

struct Shape {
    ProbeRegisters registers;
    std::uint64_t gpr_mask;
    std::uint64_t mask_mask;
};

// A register or memory area the experiments vary and compare, with the width
// compared: the width the form names for an explicit operand, the whole
// register otherwise.
struct Slot {
    Place place;
    bool explicit_operand;
    int operand_index;
    bool address;
    bool bounded;
    unsigned register_number() const { return register_of(place); }
};

unsigned place_key(const Slot& slot) {
    return static_cast<unsigned>(slot.place.location) << 6 | slot.register_number();
}

bool same_register(const Place& a, const Place& b) {
    return a.location == b.location && register_of(a) == register_of(b);
}

std::uint64_t bit_mask(unsigned bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

// Both areas, one after the other.
using Areas = std::vector<unsigned char>;

// What one run left: every register, and the bytes of the areas it changed
// (positions ascending), which are few beside the areas' size.
struct Observation {
    MachineState state;
    std::vector<std::uint32_t> changed;
    std::vector<unsigned char> values;
};

// Whether a register differs between two states; the areas are compared
// apart (compare_memory).
bool differs(const Slot& slot, const Shape& shape, const MachineState& a, const MachineState& b) {
    const Place& place = slot.place;
    const unsigned r = slot.register_number();
    switch (place.location) {
        case Location::gpr: {
            std::uint64_t mask = shape.gpr_mask;
            if (slot.explicit_operand && place.bits) mask &= bit_mask(place.bits);
            if (place.index >= HIGH_BYTE_BASE) mask = 0xFF00;
            return ((a.gpr[r] ^ b.gpr[r]) & mask) != 0;
        }
        case Location::flags: return ((a.flags ^ b.flags) & COMPARED_FLAGS) != 0;
        case Location::vector: {
            unsigned bytes = shape.registers.vector_bits / 8;
            if (slot.explicit_operand && place.bits && place.bits / 8u < bytes)
                bytes = place.bits / 8u;
            return std::memcmp(a.vector[r], b.vector[r], bytes) != 0;
        }
        case Location::mask: return ((a.mask[r] ^ b.mask[r]) & shape.mask_mask) != 0;
        case Location::mmx: return a.mmx[r] != b.mmx[r];
        case Location::memory: return false;
    }
    return false;
}

// The places of this width and processor, those the form names first.
std::vector<Slot> collect_slots(const FormInstance& instance, const Shape& shape) {
    std::vector<Slot> slots;
    int memory_operand = -1;
    const auto add = [&](const Place& place, bool explicit_operand, int operand_index) {
        for (const Slot& slot : slots)
            if (same_register(slot.place, place)) return;
        slots.push_back(Slot{place, explicit_operand, operand_index, false, false});
    };
    for (std::size_t i = 0; i < instance.operand_places.size(); ++i) {
        const Place& place = instance.operand_places[i];
        if (place.location == Location::memory && memory_operand < 0)
            memory_operand = static_cast<int>(i);
        add(place, true, static_cast<int>(i));
    }
    // Base and index registers are named in the instruction too, as parts of
    // its memory operand.
    for (const Place& place : instance.address_registers) add(place, true, memory_operand);
    const ProbeRegisters& r = shape.registers;
    for (unsigned i = 0; i < r.gprs; ++i)
        if (i != STACK_POINTER)
            add(Place{Location::gpr, static_cast<unsigned char>(i),
                      static_cast<std::uint16_t>(r.gpr_bits)},
                false, -1);
    add(Place{Location::flags, 0, 0}, false, -1);
    for (unsigned i = 0; i < r.vectors; ++i)
        add(Place{Location::vector, static_cast<unsigned char>(i),
                  static_cast<std::uint16_t>(r.vector_bits)},
            false, -1);
    for (unsigned i = 0; i < r.masks; ++i)
        add(Place{Location::mask, static_cast<unsigned char>(i),
                  static_cast<std::uint16_t>(r.mask_bits)},
            false, -1);
    for (unsigned i = 0; i < r.mmx; ++i)
        add(Place{Location::mmx, static_cast<unsigned char>(i), 64}, false, -1);
    for (unsigned char area = 0; area < 2; ++area) add(Place{Location::memory, area, 0}, false, -1);
    for (Slot& slot : slots) {
        for (const Place& place : instance.address_registers)
            if (same_register(slot.place, place)) slot.address = true;
        for (const Place& place : instance.bounded_registers)
            if (same_register(slot.place, place)) slot.bounded = true;
    }
    return slots;
}

// The memory images of one pattern: its own, and the other value.
struct Images {
    Areas own;
    Areas other;
};

// A memory divisor's elements held at 16 to 23, so that every pattern and
// variation divides legally wherever the address registers move it.
void bound_divisors(Areas* image, unsigned bits) {
    const std::size_t size = bits / 8;
    for (std::size_t at = 0; at + size <= image->size(); at += size) {
        unsigned char* element = image->data() + at;
        element[0] = static_cast<unsigned char>(16 | (element[0] & 7));
        std::memset(element + 1, 0, size - 1);
    }
}

Images pattern_images(int pattern, std::uint32_t area_size, unsigned divisor_bits) {
    Images images;
    images.own.resize(2 * static_cast<std::size_t>(area_size));
    images.other.resize(images.own.size());
    for (int variant = 0; variant < 2; ++variant) {
        Areas& image = variant ? images.other : images.own;
        for (std::size_t word = 0; word < image.size() / 8; ++word) {
            const unsigned area = word * 8 < area_size ? 0 : 1;
            const std::uint64_t value =
                pattern_word(pattern, variant, 0x1000 + area, static_cast<unsigned>(word));
            std::memcpy(image.data() + word * 8, &value, 8);
        }
        if (divisor_bits) bound_divisors(&image, divisor_bits);
    }
    return images;
}

// Sets the slot's register to the pattern's value (variation -1) or to one
// of its two others.
void set_value(const Slot& slot, const FormInstance& instance, int pattern, int variation,
               MachineState* state) {
    const unsigned r = slot.register_number();
    const unsigned key = place_key(slot);
    const auto word = [&](unsigned w) {
        const std::uint64_t own = pattern_word(pattern, 0, key, w);
        if (variation < 0) return own;
        return variation == 0 ? pattern_word(pattern, 1, key, w) : ~own;
    };
    switch (slot.place.location) {
        case Location::gpr:
            if (slot.address) {
                const int lines = ADDRESS_PATTERN_LINES[pattern] +
                                  (variation < 0 ? 0 : ADDRESS_VARIATION_LINES[variation]);
                state->gpr[r] = instance.base_state.gpr[r] + static_cast<std::uint64_t>(lines * 64);
            } else if (slot.bounded) {
                // A high byte varies in its own bits.
                const unsigned shift = slot.place.index >= HIGH_BYTE_BASE ? 8 : 0;
                state->gpr[r] = instance.base_state.gpr[r] ^
                                std::uint64_t{BOUNDED_PATTERN_BITS[pattern]} << shift ^
                                std::uint64_t{variation < 0 ? 0 : BOUNDED_VARIATION_BITS[variation]}
                                    << shift;
            } else {
                state->gpr[r] = word(0);
            }
            break;
        case Location::flags: break;
        case Location::vector:
            for (unsigned w = 0; w < 8; ++w) {
                const std::uint64_t value = word(w);
                std::memcpy(state->vector[r] + 8 * w, &value, 8);
            }
            break;
        case Location::mask: state->mask[r] = word(0); break;
        case Location::mmx: state->mmx[r] = word(0); break;
        case Location::memory: break;
    }
}

std::uint64_t pattern_flags(int pattern) {
    switch (pattern) {
        case all_ones: return ARITHMETIC_FLAGS;
        case all_zeros: return 0;
        default: return mix(0xF1A65 + static_cast<unsigned>(pattern)) & ARITHMETIC_FLAGS;
    }
}

struct Discovery {
    const FormInstance& instance;
    Shape shape;
    std::vector<Slot> slots;
    ProbeMemory memory;
    std::vector<bool> written;
    std::vector<bool> varies;                // differed between two runs from one state
    std::vector<std::vector<bool>> reaches;  // [input slot][output slot]
    ProbeRun failed;
    bool ok = true;
    std::uint64_t flags_written = 0;
};

// One run from `before` with the areas holding `image`; false where it did
// not run to its end.
bool observe(Discovery& d, const MachineState& before, const Areas& image, Observation* after) {
    const std::uint32_t size = d.memory.size;
    std::memcpy(d.memory.area[0], image.data(), size);
    std::memcpy(d.memory.area[1], image.data() + size, size);
    const ProbeRun run =
        run_probe(d.instance.bytes.data(), static_cast<std::uint32_t>(d.instance.bytes.size()),
                  before, &after->state);
    if (run.outcome != ProbeOutcome::ran) {
        d.failed = run;
        d.ok = false;
        return false;
    }
    d.flags_written |= (before.flags ^ after->state.flags) & ARITHMETIC_FLAGS;
    after->changed.clear();
    after->values.clear();
    for (unsigned area = 0; area < 2; ++area) {
        const unsigned char* now = d.memory.area[area];
        const unsigned char* was = image.data() + area * size;
        if (std::memcmp(now, was, size) == 0) continue;
        for (std::uint32_t i = 0; i < size; ++i)
            if (now[i] != was[i]) {
                after->changed.push_back(area * size + i);
                after->values.push_back(now[i]);
            }
    }
    for (std::size_t s = 0; s < d.slots.size(); ++s) {
        const Slot& slot = d.slots[s];
        if (slot.place.location == Location::memory) {
            for (std::uint32_t position : after->changed)
                if (position / size == slot.place.index) d.written[s] = true;
        } else if (differs(slot, d.shape, before, after->state)) {
            d.written[s] = true;
        }
    }
    return true;
}

// The other value of an area: its pattern's other image, or the complement.
unsigned char other_byte(const Images& images, int variation, std::size_t position) {
    return variation == 0 ? images.other[position]
                          : static_cast<unsigned char>(~images.own[position]);
}

// A byte of the areas after a run: what the run wrote there, or else what
// the area held before it.
unsigned char byte_after(const Observation& after, std::uint32_t position, unsigned char before) {
    const auto at = std::lower_bound(after.changed.begin(), after.changed.end(), position);
    return at != after.changed.end() && *at == position ? after.values[at - after.changed.begin()]
                                                        : before;
}

// Which outputs differ between the pattern's own run and a run with one
// place changed. An area is an output in the bytes a run wrote, and only
// there: the bytes neither run writes keep what they held, which differs
// between the two where the area itself was changed. A byte written with the
// value it held is not seen as written; in the other run it then holds that
// value too, or differs, which is a dependency either way.
void compare_with_base(Discovery& d, std::size_t input, int variation, const Images& images,
                       const Observation& base, const Observation& varied) {
    for (std::size_t s = 0; s < d.slots.size(); ++s)
        if (differs(d.slots[s], d.shape, base.state, varied.state)) d.reaches[input][s] = true;

    const std::uint32_t size = d.memory.size;
    const Slot& changed = d.slots[input];
    std::vector<std::uint32_t> positions;
    std::set_union(base.changed.begin(), base.changed.end(), varied.changed.begin(),
                   varied.changed.end(), std::back_inserter(positions));
    for (std::uint32_t position : positions) {
        const unsigned area = position / size;
        const unsigned char own = images.own[position];
        const bool varied_here =
            changed.place.location == Location::memory && area == changed.place.index;
        const unsigned char before = varied_here ? other_byte(images, variation, position) : own;
        if (byte_after(base, position, own) == byte_after(varied, position, before)) continue;
        for (std::size_t s = 0; s < d.slots.size(); ++s)
            if (d.slots[s].place.location == Location::memory && d.slots[s].place.index == area)
                d.reaches[input][s] = true;
    }
}

// The outputs that differ between two runs from the same state (a counter, a
// random number): a change there after a varied input says nothing of it.
// The state runs again right after its first run and after its variations.
void note_varying(Discovery& d, const Observation& base, const Observation& again) {
    const bool areas_differ = base.changed != again.changed || base.values != again.values;
    for (std::size_t s = 0; s < d.slots.size(); ++s) {
        const Slot& slot = d.slots[s];
        if (slot.place.location == Location::memory
                ? areas_differ
                : differs(slot, d.shape, base.state, again.state))
            d.varies[s] = true;
    }
}

void run_pattern(Discovery& d, int pattern) {
    const Images images = pattern_images(pattern, d.memory.size, d.instance.divisor_bits);
    MachineState start = d.instance.base_state;
    for (const Slot& slot : d.slots) set_value(slot, d.instance, pattern, -1, &start);
    start.flags = pattern_flags(pattern);

    Observation base, varied;
    if (!observe(d, start, images.own, &base)) return;
    if (!observe(d, start, images.own, &varied)) return;
    note_varying(d, base, varied);
    Areas varied_image;
    for (std::size_t s = 0; s < d.slots.size(); ++s) {
        const Slot& slot = d.slots[s];
        if (slot.place.location == Location::gpr && slot.register_number() == STACK_POINTER)
            continue;
        const bool flags = slot.place.location == Location::flags;
        for (int v = 0; v < (flags ? FLAG_VARIATIONS : VARIATIONS); ++v) {
            MachineState before = start;
            const Areas* image = &images.own;
            if (flags) {
                before.flags ^= v < 6 ? FLAG_BITS[v] : ARITHMETIC_FLAGS;
            } else if (slot.place.location == Location::memory) {
                // Only this area changes.
                varied_image = images.own;
                const std::size_t size = d.memory.size;
                for (std::size_t i = slot.place.index * size; i < (slot.place.index + 1u) * size;
                     ++i)
                    varied_image[i] = other_byte(images, v, i);
                image = &varied_image;
            } else {
                set_value(slot, d.instance, pattern, v, &before);
            }
            if (!observe(d, before, *image, &varied)) return;
            compare_with_base(d, s, v, images, base, varied);
        }
    }
    // Once more after the variations: a counter whose high half ticked while
    // they ran (RDTSC's EDX) differs from the first run only now.
    if (!observe(d, start, images.own, &varied)) return;
    note_varying(d, base, varied);
}

}  // namespace

FormRoles discover_roles(const FormInstance& instance) {
    Discovery d{instance, {}, {}, probe_memory(), {}, {}, {}, {}, true};
    d.shape.registers = probe_registers();
    d.shape.gpr_mask = bit_mask(d.shape.registers.gpr_bits);
    d.shape.mask_mask = bit_mask(d.shape.registers.masks ? d.shape.registers.mask_bits : 0);
    d.slots = collect_slots(instance, d.shape);
    d.written.assign(d.slots.size(), false);
    d.varies.assign(d.slots.size(), false);
    d.reaches.assign(d.slots.size(), std::vector<bool>(d.slots.size(), false));

    FormRoles roles = {};
    for (int pattern = 0; pattern < PATTERNS && d.ok; ++pattern) run_pattern(d, pattern);
    reset_probe_memory();
    if (!d.ok) {
        roles.run = d.failed;
        return roles;
    }
    roles.ran = true;
    roles.run = ProbeRun{ProbeOutcome::ran, nullptr};
    roles.flags_written = d.flags_written;
    for (std::size_t s = 0; s < d.slots.size(); ++s) {
        const Slot& slot = d.slots[s];
        FoundRole role = {};
        role.place = slot.place;
        role.written = d.written[s];
        role.explicit_operand = slot.explicit_operand;
        role.operand_index = slot.operand_index;
        role.varies = d.varies[s];
        // Only a written place is an output: a place left alone differs
        // after the run just as it did before it. One that varies by itself
        // shows no input.
        for (std::size_t out = 0; out < d.slots.size(); ++out)
            if (d.written[out] && d.reaches[s][out] && !d.varies[out])
                role.outputs_depending.push_back(d.slots[out].place);
        role.read = !role.outputs_depending.empty();
        if (role.read || role.written || role.explicit_operand) roles.roles.push_back(role);
    }
    return roles;
}

const FoundRole* find_role(const FormRoles& roles, const Place& place) {
    for (const FoundRole& role : roles.roles)
        if (same_place_any_width(role.place, place)) return &role;
    return nullptr;
}
