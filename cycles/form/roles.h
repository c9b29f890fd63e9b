// What running a form's instance found about its operands: which places it
// reads, which it writes, and which outputs each input changes.
#pragma once

#include <cstdint>
#include <vector>

#include "cycles/form/place.h"
#include "cycles/form/state_probe.h"

struct FoundRole {
    Place place;
    bool read;              // some output changed when only this place's value changed
    bool written;           // its value after differs from before in some run
    bool explicit_operand;  // named in the instruction (else implicit, e.g. rdx of MUL, flags)
    int operand_index;      // explicit: 0-based operand in the form; else -1
    std::vector<Place> outputs_depending;  // the written places whose value this one changed
    bool varies;  // written with another value in two runs from one state (RDTSC's, RDRAND's)
};

struct FormRoles {
    bool ran;  // false: the instance faulted or is not available (see run), from base_state
               // or from a state the experiments vary it to (a divisor not kept legal)
    ProbeRun run;
    std::vector<FoundRole> roles;
    // The arithmetic flags some run changed, as their RFLAGS bits (CF 0x1,
    // PF 0x4, AF 0x10, ZF 0x40, SF 0x80, OF 0x800): the flags the form writes,
    // where FoundRole names the flags as one place.
    std::uint64_t flags_written;
};

// The instance: its bytes, the registers its explicit operands use (by operand
// index), and the state constraints the experiments need (address registers
// pointing into the probe memory, a divisor kept non-zero and the quotient in
// range). Built by the form's instantiation. discover_roles moves address
// registers by whole 64-byte lines (a few hundred bytes either way, eight
// times that through an index scaled by 8) and bounded registers in their low
// bits from their base_state values; every other register, the flags and
// both areas take the experiments' own values.
struct FormInstance {
    std::vector<unsigned char> bytes;
    std::vector<Place> operand_places;     // per explicit operand; memory operands: memory
    std::vector<Place> address_registers;  // kept pointing into the probe areas
    MachineState base_state;               // legal values for every register (divisions too)
    // Registers varied in their lowest three bits only, where a value class
    // must hold: a divisor and the high half of a dividend keep a quotient in
    // range when base_state leaves them that much room.
    std::vector<Place> bounded_registers;
    // A division's memory divisor: its size in bits, whose every element in
    // both areas is kept at 16 to 23; 0 where the divisor is no memory.
    unsigned divisor_bits = 0;
};

FormRoles discover_roles(const FormInstance& instance);

// The role found for a place (at any width), or null.
const FoundRole* find_role(const FormRoles& roles, const Place& place);
