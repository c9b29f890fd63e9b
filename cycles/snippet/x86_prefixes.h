// The x86 legacy prefixes, which the snippet engine skips to find an
// instruction's opcode and the assembler's listing counts with the
// instruction they belong to.
#pragma once

// Operand and address size, LOCK, REP/REPNE, and the six segment overrides.
inline bool is_legacy_prefix(unsigned byte) {
    switch (byte) {
        case 0x26:
        case 0x2E:
        case 0x36:
        case 0x3E:
        case 0x64:
        case 0x65:
        case 0x66:
        case 0x67:
        case 0xF0:
        case 0xF2:
        case 0xF3: return true;
        default: return false;
    }
}
