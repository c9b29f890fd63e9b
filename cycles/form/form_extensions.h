// The extension of the instruction set an encoded form belongs to, read from
// its bytes as CPUID divides the instruction set, and whether this processor
// has it.
#pragma once

#include <string>
#include <vector>

// The extensions' names, as --forms takes them and the results file gives
// them ("base" for the instructions every x86 processor of the width has).
const std::vector<std::string>& extension_names();

// The extension of one instruction's machine code, read from its prefixes,
// its opcode map and its opcode (the VEX, EVEX and XOP fields, the mandatory
// prefix, the ModRM reg field where it selects the instruction).
std::string encoding_extension(const std::vector<unsigned char>& bytes);

// Whether CPUID (and for the vector extensions the system's XCR0) says the
// processor runs the extension. True for one CPUID has no bit for here: the
// run then finds out.
bool extension_available(const std::string& name);
