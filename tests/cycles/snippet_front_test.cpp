// Snippet mode's front end: statements split where GNU as splits them, hex
// bytes, and snippets assembled by the system's own assemblers (GNU as for
// ELF32, MinGW's as for pe-i386 COFF) into the bytes and instruction counts
// that the assembler itself says they have; and the child-program and
// temporary-directory services under them.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cycles/snippet_assembler.h"
#include "cycles/snippet_mode.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Strips spaces only, so a tab or newline that the splitter left at either end of a statement
// still makes the comparison fail.
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    // Empty or all-blank text has no first character to keep; without this return, `substr` would
    // get `npos` as its start and throw.
    if (first == std::string::npos) return std::string();
    // Both positions are inclusive, hence the + 1: for "  nop " they are 2 and 4, which gives a
    // length of 3.
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

struct SplitCase {
    const char* source;
    std::vector<SnippetStatement> statements;  // text trimmed
};

TEST(SnippetStatements, SplitAtNewlinesAndSemicolonsOutsideCommentsStringsAndCharacters) {
    // Two quoting rules are easy to miss here. In `mov al, ';; nop` the quote has no partner and
    // covers just the next character, so the first semicolon is the operand and the second ends
    // the statement. In the .ascii case the backslash keeps the inner quote from closing the
    // string, so the semicolon after it is still text.
    const SplitCase cases[] = {
        {"add eax, eax", {{"add eax, eax", 1}}},
        {"add eax, eax; imul eax, eax", {{"add eax, eax", 1}, {"imul eax, eax", 1}}},
        {"nop\n\nadd eax, eax ; nop\n", {{"nop", 1}, {"add eax, eax", 3}, {"nop", 3}}},
        // A # comment runs to the end of its line, a ; in it included.
        {"add eax, eax # one; two\nnop", {{"add eax, eax", 1}, {"nop", 2}}},
        {"mov al, ';'; mov bl, '#'", {{"mov al, ';'", 1}, {"mov bl, '#'", 1}}},
        {"mov al, ';; nop", {{"mov al, ';", 1}, {"nop", 1}}},
        {".ascii \"a;b#c\\\";\"; nop", {{".ascii \"a;b#c\\\";\"", 1}, {"nop", 1}}},
        // A block comment may span lines; the statement goes on after it.
        {"nop /* x;\n y */ ; nop", {{"nop", 1}, {"nop", 2}}},
        {"  ;  ; \n\t# nothing\n", {}},
    };
    for (const SplitCase& c : cases) {
        std::vector<SnippetStatement> got = split_statements(c.source);
        for (SnippetStatement& statement : got) statement.text = trimmed(statement.text);
        // Fatal, because the loop below indexes the expected list by the size of the actual one
        // and would read past its end if the splitter returned too many.
        ASSERT_EQ(got.size(), c.statements.size()) << c.source;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.statements[i].text) << c.source;
            EXPECT_EQ(got[i].line, c.statements[i].line) << c.source;
        }
    }
}

// Blanks may stand between pairs but not inside one: "0 1" is refused for the digit at character
// 1, though "01" would be a byte. Positions in the messages count from 1, blanks included. Empty
// text is valid and gives no bytes.
TEST(SnippetHex, PairsWithBlanksBetweenThem) {
    const struct {
        const char* text;
        Bytes bytes;
    } good[] = {
        {"01 C0", {0x01, 0xC0}},
        {"01c0", {0x01, 0xC0}},
        {" 0f\taf  c0 ", {0x0F, 0xAF, 0xC0}},
        {"", {}},
    };
    for (const auto& c : good) {
        Bytes bytes;
        std::string problem;
        EXPECT_TRUE(parse_hex_bytes(c.text, &bytes, &problem)) << c.text << ": " << problem;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
    // `problem` is a fragment to be found somewhere in the message, not the whole of it, so the
    // wording around it may change without breaking these cases.
    const struct {
        const char* text;
        const char* problem;
    } bad[] = {
        {"0G", "'G' at character 2 is not a hexadecimal digit"},
        {"zz", "'z' at character 1 is not a hexadecimal digit"},
        {"01,c0", "',' at character 3"},
        {"01c", "the digit at character 3 has no second digit"},
        {"0 1", "the digit at character 1 has no second digit"},
        {"0x90", "without 0x"},
    };
    for (const auto& c : bad) {
        Bytes bytes;
        std::string problem;
        EXPECT_FALSE(parse_hex_bytes(c.text, &bytes, &problem)) << c.text;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.text << ": " << problem;
    }
}

// Both object formats the program reads, each from its own assembler.
class Assembler : public ::testing::TestWithParam<const char*> {};

// The parameter is the assembler program to run. The suffix goes by position, since test names may
// hold only letters, digits and underscores and a program's path may not fit; reordering the
// values would swap the names.
INSTANTIATE_TEST_SUITE_P(ObjectFormats, Assembler, ::testing::Values("as", MINGW_AS),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return info.index == 0 ? std::string("Elf32") : std::string("PeI386Coff");
                         });

// The count is of instructions in the output, not of statements in the source: `.rept 3` around
// one ADD counts 3, while `rep; movsb` counts 1. In the label case the jump's last byte, 0xFD, is
// -3: from the end of the code at offset 3 back to the DEC at 0.
TEST_P(Assembler, BytesAndInstructionCounts) {
    const struct {
        const char* source;
        Bytes bytes;
        int instructions;
    } cases[] = {
        {"add eax, eax", {0x01, 0xC0}, 1},
        {"add eax, eax\nimul eax, eax", {0x01, 0xC0, 0x0F, 0xAF, 0xC0}, 2},
        {"add eax, eax; imul eax, eax", {0x01, 0xC0, 0x0F, 0xAF, 0xC0}, 2},
        // A prefix as a statement of its own is part of the next instruction.
        {"rep; movsb", {0xF3, 0xA4}, 1},
        {"lock\nadd [esi], eax", {0xF0, 0x01, 0x06}, 1},
        {".rept 3; add edx, edx; .endr", {0x01, 0xD2, 0x01, 0xD2, 0x01, 0xD2}, 3},
        // A label inside the snippet needs no relocation.
        {"1: dec ecx; jnz 1b", {0x49, 0x75, 0xFD}, 2},
        {"mov al, ';' # and a comment", {0xB0, 0x3B}, 1},
    };
    for (const auto& c : cases) {
        const AssembledSnippet got = assemble_snippet(c.source, GetParam(), "--code 1");
        ASSERT_EQ(got.outcome, AssembledSnippet::assembled) << c.source << ": " << got.message;
        EXPECT_EQ(got.bytes, c.bytes) << c.source;
        EXPECT_EQ(got.instruction_count, c.instructions) << c.source;
        EXPECT_EQ(got.warnings, "") << c.source;
    }
}

TEST_P(Assembler, RefusalsNameTheProblem) {
    const struct {
        const char* source;
        const char* message;  // the whole message
    } cases[] = {
        {"nop\n\nfoo eax", "--code 7, line 3: Error: no such instruction: `foo eax'\n"},
        {"# nothing but a comment", "--code 7: the snippet is empty: it holds no instruction\n"},
        {".set x, 1", "--code 7: the snippet is empty: it assembles to no bytes\n"},
        {"call elsewhere",
         "--code 7: needs a relocation against 'elsewhere', a symbol outside the snippet: the code must not "
         "refer to anything but itself\n"},
        {"mov eax, offset 1f; 1: nop",
         "--code 7: needs a relocation: it uses its own address (an absolute reference to a label), and the "
         "code runs wherever it is copied\n"},
        {".data; .long 1; .text; nop", "--code 7: puts bytes in .data, outside .text: only .text is run\n"},
    };
    for (const auto& c : cases) {
        const AssembledSnippet got = assemble_snippet(c.source, GetParam(), "--code 7");
        EXPECT_EQ(got.outcome, AssembledSnippet::refused) << c.source;
        EXPECT_EQ(got.message, c.message) << c.source;
    }
}

TEST(SnippetAssembler, LeavesNoFilesBehind) {
    namespace fs = std::filesystem;
    std::string reason;
    const std::string scratch = platform_create_private_directory(&reason);
    ASSERT_NE(scratch, "") << reason;
    const char* saved = std::getenv("TMPDIR");
    // Copied before `setenv`, which may invalidate the text that `getenv` returned.
    const std::string saved_value = saved ? saved : "";
    setenv("TMPDIR", scratch.c_str(), 1);
    // One source that assembles, one the assembler rejects and one refused for its relocation; the
    // call after the loop adds an assembler that cannot be started. Each leaves by a different
    // way, and each must clean up.
    for (const char* source : {"add eax, eax", "foo", "call elsewhere"}) assemble_snippet(source, "as", "--code 1");
    assemble_snippet("nop", "/nonexistent/as", "--code 1");
    // A variable that was unset is removed again rather than set to an empty string, so later
    // tests in this process see the environment they would have had.
    if (saved)
        setenv("TMPDIR", saved_value.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(scratch));
    platform_remove_directory(scratch);
}

TEST(SnippetAssembler, NoAssemblerPointsToBytes) {
    const AssembledSnippet got = assemble_snippet("nop", "/nonexistent/as", "--code 1");
    EXPECT_EQ(got.outcome, AssembledSnippet::no_assembler);
    EXPECT_NE(got.message.find("'/nonexistent/as' was not found"), std::string::npos) << got.message;
    EXPECT_NE(got.message.find("--bytes HEX"), std::string::npos) << got.message;
}

TEST(PlatformRunProgram, ArgumentsReachTheProgramAsTheyAre) {
    // printf from PATH: no shell sees the arguments, so nothing in them is
    // expanded, split or run.
    const ProgramRun run = platform_run_program({"printf", "%s|", "a b", "$(echo x)", "; false", "'\"*", ""});
    ASSERT_EQ(run.outcome, ProgramOutcome::exited) << run.reason;
    EXPECT_EQ(run.exit_status, 0);
    // printf repeats its format until the arguments run out, so a bar closes each argument; the
    // second of the two final bars stands for the empty last argument, which would be missing had
    // it been dropped.
    EXPECT_EQ(run.output, "a b|$(echo x)|; false|'\"*||");
}

TEST(PlatformRunProgram, ExitStatusErrorOutputAndMissingPrograms) {
    ProgramRun run = platform_run_program({"sh", "-c", "echo to error >&2; exit 3"});
    ASSERT_EQ(run.outcome, ProgramOutcome::exited) << run.reason;
    EXPECT_EQ(run.exit_status, 3);
    // The program wrote this to its error stream alone, so `output` holds that stream too.
    EXPECT_EQ(run.output, "to error\n");

    // A bare name is looked up on PATH, and the next one, with slashes, is taken as a path; both
    // must give the same outcome.
    run = platform_run_program({"insnbench-no-such-program"});
    EXPECT_EQ(run.outcome, ProgramOutcome::not_found);
    run = platform_run_program({"/nonexistent/program"});
    EXPECT_EQ(run.outcome, ProgramOutcome::not_found);
    // A directory exists but cannot be run.
    run = platform_run_program({"/"});
    EXPECT_EQ(run.outcome, ProgramOutcome::failed);
    EXPECT_NE(run.reason, "");
}

TEST(PlatformPrivateDirectory, NewOwnerOnlyAndRemovable) {
    namespace fs = std::filesystem;
    std::string reason;
    const std::string first = platform_create_private_directory(&reason);
    // Made while the first still exists, so the two names have to differ.
    const std::string second = platform_create_private_directory(&reason);
    ASSERT_NE(first, "") << reason;
    ASSERT_NE(second, "") << reason;
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::is_directory(first));
    // The mask also keeps the set-ID and sticky bits, so the mode must be exactly 0700.
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
    platform_remove_directory(first);
    platform_remove_directory(second);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
}

}  // namespace
