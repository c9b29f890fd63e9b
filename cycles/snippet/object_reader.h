// The machine code in an object file that an assembler wrote for a snippet:
// the bytes of its .text, refused where the code could not run as copied.
#pragma once

#include <string>
#include <vector>

// The width of a snippet's code: that of the program that runs it, since the
// copies run inside its own timed sequence.
enum class CodeWidth : unsigned char { bits32, bits64 };
constexpr CodeWidth PROGRAM_CODE_WIDTH = sizeof(void*) == 8 ? CodeWidth::bits64 : CodeWidth::bits32;

// The code of an object file: its .text up to `end_symbol` (where the symbol
// is there; a COFF section is padded to its alignment), or a refusal.
struct ObjectCode {
    bool ok;
    std::vector<unsigned char> bytes;
    std::string problem;  // when not ok: what is wrong with the snippet
};

// Reads an object of the width given: ELF32 i386 or ELF64 x86-64 (GNU as on
// Linux), pe-i386 or pe-x86-64 COFF (a MinGW as). Refuses an object of the
// other width, code that needs a relocation (a symbol or a label outside the
// snippet, or the snippet's own address; a RIP-relative reference to a label
// inside it needs none), and code that puts data in a section other than
// .text, where it would be lost.
ObjectCode read_object_code(const std::vector<unsigned char>& object, const char* end_symbol,
                            CodeWidth width);
