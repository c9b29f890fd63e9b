// How a fault in generated code is named and told apart from a missing
// extension: the words every snippet row and form row prints for it.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// What the processor raised, in a few words ("invalid opcode", "access
// violation", "division by zero", "time limit", ...).
const char* fault_name(GuardedStop stop);

// Whether an invalid opcode at `offset` within `bytes` is a VEX or EVEX
// instruction where the processor or the system lacks the extension it
// belongs to: "not available" rather than a fault.
bool missing_extension(const unsigned char* bytes, std::uint32_t size, std::uint32_t offset);
