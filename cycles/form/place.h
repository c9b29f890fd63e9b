// The places an instruction reads and writes, as form mode names them: a
// register of some class at the width the form names, the flags, or a memory
// area.
#pragma once

#include <cstdint>

enum class Location : unsigned char { gpr, flags, vector, mask, mmx, memory };
struct Place {
    Location location;
    unsigned char index;  // register number; memory: area 0/1; r8h: 16 + 0..3 (ah, ch, dh, bh)
    std::uint16_t bits;   // the width the form names: 8, 16, 32, 64, 128, 256, 512; flags: 0
};

// The general register a place lies in: AH to BH in RAX to RBX.
inline int gpr_number(const Place& place) {
    return place.index >= 16 ? place.index - 16 : place.index;
}

// Whether two places are one at any width: the same register (a high byte
// is a place apart from the low bytes of its register), the same memory
// area, or the flags.
inline bool same_place_any_width(const Place& a, const Place& b) {
    return a.location == b.location && (a.location == Location::flags || a.index == b.index);
}
