// The instruction forms this build's assembler knows, found rather than
// listed: every mnemonic of a kept table tried with the form language's
// operand kinds, arity by arity, in batches through the assembler. What
// assembles is a form; candidates with the same machine code (the same
// opcode, prefixes and operand classes, whatever the mnemonic or the
// immediate's size) are one form, the first found.
#pragma once

#include <string>
#include <vector>

struct EnumeratedForm {
    std::string text;  // a form of the form language ("add r64, m64"), or a
                       // mnemonic alone for a form left out
    std::string mnemonic;
    std::vector<unsigned char> bytes;  // its instance's machine code; left out: none
    std::string extension;
    std::string left_out;  // why it is not measured, or empty
};

// The mnemonics --forms all starts from, in the table's order.
std::vector<std::string> table_mnemonics();

// Finds the forms of `mnemonics` with `assembler`, and a row for each
// mnemonic whose forms the program does not measure (control transfers,
// privileged and system instructions, x87 stack registers, string
// instructions). False, with the assembler's message in *problem, where no
// code could have assembled.
bool enumerate_forms(const std::vector<std::string>& mnemonics, const std::string& assembler,
                     std::vector<EnumeratedForm>* forms, std::string* problem);

// The candidates one assembler run takes at most.
constexpr std::size_t ENUMERATION_BATCH = 300;
