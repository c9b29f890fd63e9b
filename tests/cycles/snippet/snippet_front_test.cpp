// Snippet mode's front end: statements split where GNU as splits them, hex
// bytes, and snippets of both widths assembled by the system's own assemblers
// (GNU as for ELF32 and ELF64, MinGW's as for pe-i386 and pe-x86-64 COFF) into
// the bytes and instruction counts that the assembler itself says they have;
// and the child-program and temporary-directory services under them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cycles/snippet/assembler.h"
#include "cycles/snippet/options.h"
#include "cycles/snippet/report.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Strips spaces at both ends, but neither tabs nor newlines. For "  nop " the first is 2 and the
// last 4, so 4 - 2 + 1 = 3 characters are kept. Text of nothing but spaces returns early, because
// substr from npos would throw.
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A source and the statements it must split into, each with the line it begins on, counted from 1.
struct SplitCase {
    const char* source;
    std::vector<SnippetStatement> statements;  // text trimmed
};

TEST(SnippetStatements, SplitAtNewlinesAndSemicolonsOutsideCommentsStringsAndCharacters) {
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
        // Trimmed here, so that the cases fix the text of a statement but not the spaces left
        // around it.
        for (SnippetStatement& statement : got) statement.text = trimmed(statement.text);
        // An assertion, not an expectation: the loop below indexes both lists by the same i and
        // would run past the shorter one if the counts differed.
        ASSERT_EQ(got.size(), c.statements.size()) << c.source;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.statements[i].text) << c.source;
            EXPECT_EQ(got[i].line, c.statements[i].line) << c.source;
        }
    }
}

// Upper and lower case mix freely and blanks may stand between pairs, but not inside one. Empty
// text is accepted as no bytes, so callers that need a byte must check for that themselves.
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
    // Positions count characters from 1, blanks included, so the comma of "01,c0" is at character
    // 3. A digit without a partner is reported where it stands: 3 in "01c", but 1 in "0 1", as the
    // blank ends the pair before its second digit.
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
        // Looks for a fragment, so the wording around it may change without breaking the test.
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.text << ": " << problem;
    }
}

// The four object formats the program reads, each from its own assembler.
// Both builds read both widths, so that each build's tests cover them all.
struct ObjectFormat {
    // Becomes the suffix of the test's name, where GoogleTest takes only letters, digits and
    // underscores; hence PeX86_64Coff with no hyphen.
    const char* name;
    // The program to run, handed to assemble_snippet as it stands: "as" for the ELF formats, and
    // for COFF a macro that the build must define.
    const char* assembler;
    CodeWidth width;
};

// GoogleTest finds this by argument type and uses it when it prints a parameter; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const ObjectFormat& format, std::ostream* out) { *out << format.name; }

// Runs each TEST_P below once for each object format, so that a case's expected bytes and messages
// must hold for ELF and COFF alike.
class Assembler : public ::testing::TestWithParam<ObjectFormat> {
protected:
    // Here name is the label that opens the messages about the snippet, such as "--code 7", and
    // not a file name.
    AssembledSnippet assemble(const char* source, const char* name) {
        return assemble_snippet(source, GetParam().assembler, name, GetParam().width);
    }
    // Picks the cases by the width of the code being assembled, not by the width of the test
    // program, since both builds assemble both.
    bool wide() const { return GetParam().width == CodeWidth::bits64; }
};

INSTANTIATE_TEST_SUITE_P(ObjectFormats, Assembler,
                         ::testing::Values(ObjectFormat{"Elf32", "as", CodeWidth::bits32},
                                           ObjectFormat{"PeI386Coff", MINGW_AS, CodeWidth::bits32},
                                           ObjectFormat{"Elf64", "as", CodeWidth::bits64},
                                           ObjectFormat{"PeX86_64Coff", MINGW64_AS,
                                                        CodeWidth::bits64}),
                         [](const ::testing::TestParamInfo<ObjectFormat>& info) {
                             return std::string(info.param.name);
                         });

// The expected count is of instructions, not of statements or bytes: "rep; movsb" is two
// statements and one instruction, while ".rept 3; add edx, edx; .endr" gives three.
struct AssembledCase {
    const char* source;
    Bytes bytes;
    int instructions;
};

// The same forms in either width, and what only 64-bit code has.
const AssembledCase assembled_32[] = {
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
    // INC, not a prefix, in 32-bit code.
    {"inc eax; inc eax", {0x40, 0x40}, 2},
};
// The displacements count from the end of the instruction that holds them. DEC RCX takes 3 bytes
// and JNZ 2, so the jump back is -5, or FB; the 7-byte LEA that refers to its own start holds -7,
// or F9 FF FF FF. The MOV's label follows it directly, so its displacement is 0.
const AssembledCase assembled_64[] = {
    {"add r8, r8", {0x4D, 0x01, 0xC0}, 1},
    {"add rax, rax; imul rax, rax", {0x48, 0x01, 0xC0, 0x48, 0x0F, 0xAF, 0xC0}, 2},
    {"rep; movsb", {0xF3, 0xA4}, 1},
    {"lock\nadd [rsi], r15", {0xF0, 0x4C, 0x01, 0x3E}, 1},
    {"rex.w; add eax, eax", {0x48, 0x01, 0xC0}, 1},
    {".rept 2; paddd xmm15, xmm15; .endr",
     {0x66, 0x45, 0x0F, 0xFE, 0xFF, 0x66, 0x45, 0x0F, 0xFE, 0xFF},
     2},
    {"1: dec rcx; jnz 1b", {0x48, 0xFF, 0xC9, 0x75, 0xFB}, 2},
    // RIP-relative references to labels inside the snippet: the assembler
    // resolves them, and they hold wherever the copy runs.
    {"mov rax, [rip + 1f]; 1: nop", {0x48, 0x8B, 0x05, 0x00, 0x00, 0x00, 0x00, 0x90}, 2},
    {"1: lea rdx, [rip + 1b]", {0x48, 0x8D, 0x15, 0xF9, 0xFF, 0xFF, 0xFF}, 1},
};

TEST_P(Assembler, BytesAndInstructionCounts) {
    // The two tables are arrays of different lengths and so of different types, which the
    // conditional operator cannot join; copying either into a vector gives both branches one type.
    // The loop keeps that temporary vector alive until it ends.
    for (const AssembledCase& c :
         wide() ? std::vector<AssembledCase>(std::begin(assembled_64), std::end(assembled_64))
                : std::vector<AssembledCase>(std::begin(assembled_32), std::end(assembled_32))) {
        const AssembledSnippet got = assemble(c.source, "--code 1");
        // Stops at the first source that does not assemble and shows the assembler's message,
        // rather than comparing the bytes of a failed result.
        ASSERT_EQ(got.outcome, AssembledSnippet::assembled) << c.source << ": " << got.message;
        EXPECT_EQ(got.bytes, c.bytes) << c.source;
        EXPECT_EQ(got.instruction_count, c.instructions) << c.source;
        EXPECT_EQ(got.warnings, "") << c.source;
    }
}

// Compares messages whole, label, line number and final newline included. Some refusals come from
// the assembler's own errors, others from checks on the source or on the finished object, and
// those on the object carry no line number.
TEST_P(Assembler, RefusalsNameTheProblem) {
    // The relocation names a symbol that the snippet does not define. A 32-bit CALL and a
    // RIP-relative load in 64-bit code must both end in this same text.
    const std::string outside =
        "--code 7: needs a relocation against 'elsewhere', a symbol outside the snippet: the code "
        "must not refer to anything but itself\n";
    // An absolute reference to a label inside the snippet still needs a relocation, unlike a
    // relative jump to it: the distance stays the same in a copy, the address does not.
    const std::string own_address =
        "--code 7: needs a relocation: it uses its own address (an absolute reference to a "
        "label), and the code runs wherever it is copied\n";
    struct Case {
        const char* source;
        std::string message;  // the whole message
    };
    std::vector<Case> cases = {
        {"nop\n\nfoo eax", "--code 7, line 3: Error: no such instruction: `foo eax'\n"},
        {"# nothing but a comment", "--code 7: the snippet is empty: it holds no instruction\n"},
        {".set x, 1", "--code 7: the snippet is empty: it assembles to no bytes\n"},
        {"call elsewhere", outside},
        {"mov eax, offset 1f; 1: nop", own_address},
        {".data; .long 1; .text; nop",
         "--code 7, line 1: .data changes the section: only the code in .text, in the order "
         "written, is run\n"},
        // Space in .bss without a section directive: the object shows it.
        {".lcomm x, 4; nop", "--code 7: puts data in .bss, outside .text: only .text is run\n"},
    };
    if (wide()) {
        // RIP-relative to a symbol outside, and the snippet's own address in
        // a 64-bit immediate.
        cases.push_back({"mov rax, [rip + elsewhere]", outside});
        // MOVABS takes a full 64-bit immediate, so the label's address fits and the assembler
        // accepts it; the refusal has to come from the relocation left in the object.
        cases.push_back({"movabs rax, offset 1f; 1: nop", own_address});
    } else {
        // R8 is no register in 32-bit code: a symbol of that name.
        cases.push_back(
            {"add r8, r8", "--code 7, line 1: Error: operand size mismatch for `add'\n"});
    }
    for (const Case& c : cases) {
        const AssembledSnippet got = assemble(c.source, "--code 7");
        EXPECT_EQ(got.outcome, AssembledSnippet::refused) << c.source;
        EXPECT_EQ(got.message, c.message) << c.source;
    }
}

// The object of one line of code from `as` in the width given.
Bytes object_of(const char* width_option) {
    // Goes the way of a real assembly by hand: private directory, source file, assembler, object
    // read back, clean-up. It gives the tests raw object bytes without passing through
    // assemble_snippet.
    std::string reason;
    const std::string directory = platform_create_private_directory(&reason);
    // An expectation, as GoogleTest's fatal assertions work only in functions that return void.
    EXPECT_NE(directory, "") << reason;
    const std::string source = platform_path_in(directory, "code.s");
    const std::string object = platform_path_in(directory, "code.o");
    std::FILE* file = std::fopen(source.c_str(), "w");
    std::fputs("nop\n", file);
    // Closing writes out the buffered line; the assembler started next could otherwise read an
    // empty file.
    std::fclose(file);
    const ProgramRun run = platform_run_program({"as", width_option, "-o", object, source});
    EXPECT_EQ(run.outcome, ProgramOutcome::exited) << run.reason;
    std::ifstream in(object, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The object is already in memory here. The files go before the directory that holds them.
    platform_remove_file(source);
    platform_remove_file(object);
    platform_remove_directory(directory);
    return bytes;
}

// Each object must be readable in its own width and refused in the other, with a message that
// names what was found and what the reader accepts. The width is an argument, so one build can
// check both directions.
TEST(SnippetObjects, AnObjectOfTheOtherWidthIsRefused) {
    // The assembler is told the width outright, so the result does not depend on the default of
    // the machine's own `as`.
    const Bytes elf32 = object_of("--32"), elf64 = object_of("--64");
    EXPECT_TRUE(read_object_code(elf32, "end", CodeWidth::bits32).ok);
    EXPECT_TRUE(read_object_code(elf64, "end", CodeWidth::bits64).ok);
    EXPECT_EQ(read_object_code(elf32, "end", CodeWidth::bits64).problem,
              "the assembler wrote an ELF32 i386 object, 32-bit code: this 64-bit insnbench-cycles "
              "runs 64-bit code only (ELF64 x86-64 or pe-x86-64 COFF)");
    EXPECT_EQ(
        read_object_code(elf64, "end", CodeWidth::bits32).problem,
        "the assembler wrote an ELF64 x86-64 object, 64-bit code: this 32-bit insnbench-cycles "
        "runs 32-bit code only (ELF32 i386 or pe-i386 COFF)");
    // A pe-x86-64 COFF header: the machine opens it.
    Bytes coff64(20, 0);
    // The machine number 0x8664 is stored low byte first. The 20 bytes are the size of a COFF file
    // header with nothing behind it, so the refusal has to come from the machine field and not
    // from a section.
    coff64[0] = 0x64;
    coff64[1] = 0x86;
    EXPECT_EQ(read_object_code(coff64, "end", CodeWidth::bits32).problem,
              "the assembler wrote a pe-x86-64 COFF object, 64-bit code: this 32-bit "
              "insnbench-cycles runs 32-bit code only (ELF32 i386 or pe-i386 COFF)");
    // Zeros hold neither the ELF magic nor the x86-64 machine number, so this reaches the message
    // for an unknown format.
    EXPECT_EQ(read_object_code(Bytes(64, 0), "end", CodeWidth::bits64).problem,
              "the assembler wrote an object that is neither ELF64 x86-64 nor pe-x86-64 COFF");
}

// Points TMPDIR at an empty directory, assembles with each kind of ending, and expects the
// directory to be empty again.
TEST(SnippetAssembler, LeavesNoFilesBehind) {
    namespace fs = std::filesystem;
    std::string reason;
    const std::string scratch = platform_create_private_directory(&reason);
    ASSERT_NE(scratch, "") << reason;
    const char* saved = std::getenv("TMPDIR");
    // Copied before setenv, which may overwrite or free the string that getenv pointed to. From
    // then on the pointer serves only to tell whether the variable was set at all.
    const std::string saved_value = saved ? saved : "";
    setenv("TMPDIR", scratch.c_str(), 1);
    // One source that assembles, one that the assembler rejects, and one that it accepts but whose
    // object is refused: a clean-up skipped on any of these paths would show.
    for (const char* source : {"add eax, eax", "foo", "call elsewhere"})
        assemble_snippet(source, "as", "--code 1", PROGRAM_CODE_WIDTH);
    // The fourth ending: the assembler cannot even be started.
    assemble_snippet("nop", "/nonexistent/as", "--code 1", PROGRAM_CODE_WIDTH);
    // Put back before the check, so that a failure does not leave later tests with the scratch
    // directory. A variable that was unset is removed again rather than set to an empty string,
    // which is a different state.
    if (saved)
        setenv("TMPDIR", saved_value.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(scratch));
    platform_remove_directory(scratch);
}

// A missing assembler has an outcome of its own, apart from a refused snippet. The message must
// give the path that was tried and name the option that needs no assembler.
TEST(SnippetAssembler, NoAssemblerPointsToBytes) {
    const AssembledSnippet got =
        assemble_snippet("nop", "/nonexistent/as", "--code 1", PROGRAM_CODE_WIDTH);
    EXPECT_EQ(got.outcome, AssembledSnippet::no_assembler);
    EXPECT_NE(got.message.find("'/nonexistent/as' was not found"), std::string::npos)
        << got.message;
    EXPECT_NE(got.message.find("--bytes HEX"), std::string::npos) << got.message;
}

// The printf program repeats its format for each argument, so the bar after every one shows where
// it ended: five arguments give five bars. The two at the end come from the quotes argument and
// the empty one, which must be passed on and not dropped.
TEST(PlatformRunProgram, ArgumentsReachTheProgramAsTheyAre) {
    // printf from PATH: no shell sees the arguments, so nothing in them is
    // expanded, split or run.
    const ProgramRun run =
        platform_run_program({"printf", "%s|", "a b", "$(echo x)", "; false", "'\"*", ""});
    ASSERT_EQ(run.outcome, ProgramOutcome::exited) << run.reason;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.output, "a b|$(echo x)|; false|'\"*||");
}

// A program that ran and returned 3 still counts as exited; the status is for the caller to judge.
// What it wrote to standard error arrives in the same output string.
TEST(PlatformRunProgram, ExitStatusErrorOutputAndMissingPrograms) {
    ProgramRun run = platform_run_program({"sh", "-c", "echo to error >&2; exit 3"});
    ASSERT_EQ(run.outcome, ProgramOutcome::exited) << run.reason;
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_EQ(run.output, "to error\n");

    // A bare name is looked up in PATH and a name with a slash is not; both must end in not_found,
    // the outcome that lets a caller tell a missing program from one that would not start.
    run = platform_run_program({"insnbench-no-such-program"});
    EXPECT_EQ(run.outcome, ProgramOutcome::not_found);
    run = platform_run_program({"/nonexistent/program"});
    EXPECT_EQ(run.outcome, ProgramOutcome::not_found);
    // A directory exists but cannot be run.
    run = platform_run_program({"/"});
    // Kept apart from not_found, with the cause given in reason.
    EXPECT_EQ(run.outcome, ProgramOutcome::failed);
    EXPECT_NE(run.reason, "");
}

// Both directories exist at the same time, so the second call cannot pass by handing out the first
// one's name again.
TEST(PlatformPrivateDirectory, NewOwnerOnlyAndRemovable) {
    namespace fs = std::filesystem;
    std::string reason;
    const std::string first = platform_create_private_directory(&reason);
    const std::string second = platform_create_private_directory(&reason);
    ASSERT_NE(first, "") << reason;
    ASSERT_NE(second, "") << reason;
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::is_directory(first));
    // The mask leaves the nine permission bits, which must be exactly 0700. A set-group-ID bit,
    // which a new directory can inherit from its parent, is thereby ignored.
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
    platform_remove_directory(first);
    platform_remove_directory(second);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
}

}  // namespace

namespace {

// Builds a result that carries a figure. Cycles and ticks are set independently, so the tables are
// tested on printing what they are given: 6.01 cycles stand beside 4.5 ticks at a reference of
// 0.75, which would make 6.
SnippetResult figure_result(SnippetOutcome outcome, double cycles, float ticks) {
    SnippetResult result = {};
    result.outcome = outcome;
    result.cycles_per_copy = cycles;
    // The calibration's own status and doubt are kept in step with the outcome; the doubt set here
    // is what the tab-separated table prints as "rounds disagree".
    result.calibration.status =
        outcome == SnippetOutcome::unstable ? CellStatus::unstable : CellStatus::measured;
    if (outcome == SnippetOutcome::unstable) result.calibration.doubt = Doubt::disagree;
    result.calibration.rounds = 2;
    result.calibration.refused_trials = 1;
    FigureReadings& readings = result.calibration.readings;
    readings.kernel = ticks;
    // The before and after readings differ, so that a table that swapped their columns would fail.
    readings.reference_before = 0.75f;
    readings.reference_after = 0.7525f;
    readings.reference = 0.75f;
    readings.probe = 0.25f;
    readings.passes = 400;
    return result;
}

// Builds a result without a figure: the calibration keeps its defaults, and the tab-separated rows
// show 0 rounds and refused trials and blank readings. A null name is for outcomes that have none
// to give, and the offset is shown only when offset_known is true.
SnippetResult fault_result(SnippetOutcome outcome, const char* name, bool in_init,
                           bool offset_known, unsigned offset) {
    SnippetResult result = {};
    result.outcome = outcome;
    result.fault_name = name;
    result.fault_in_init = in_init;
    result.fault_offset_known = offset_known;
    result.fault_offset = offset;
    return result;
}

// Takes a copy and returns it changed, so that it can wrap fault_result inside the initializer
// list below.
SnippetResult outside_scratch_areas(SnippetResult result) {
    result.outside_scratch_areas = true;
    return result;
}

// One snippet of each outcome, as the engine would hand them back.
class SnippetTable : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture for each test, so a test may cut or change the entries
    // without disturbing the others.
    void SetUp() override {
        // An entry names its init by its index in this list: 0 is this one and -1 means none,
        // which prints as blank.
        snippets.inits = {{SnippetSource::code, "lea eax, [esi]\nmov [eax], eax", 1, true, {}}};
        // The number after the text counts the snippets of each source separately: "01 C0" is the
        // first given as bytes and stands between the second and third given as code. An
        // instruction count of -1 means unknown, as for raw bytes. The two timeouts differ on
        // purpose: the first knows its offset, the last has a name but no offset, and neither
        // table shows that name.
        snippets.entries = {
            {SnippetSource::code,
             "add eax, eax",
             1,
             -1,
             {},
             1,
             figure_result(SnippetOutcome::measured, 1.0, 0.75f)},
            {SnippetSource::code,
             "imul eax, eax\nimul eax, eax",
             2,
             -1,
             {},
             2,
             figure_result(SnippetOutcome::unstable, 6.01, 4.5f)},
            {SnippetSource::bytes,
             "01 C0",
             1,
             -1,
             {},
             -1,
             figure_result(SnippetOutcome::measured, 1.0, 0.75f)},
            {SnippetSource::code,
             "mov eax, [eax]",
             3,
             0,
             {},
             1,
             figure_result(SnippetOutcome::measured, 4.0, 3.0f)},
            {SnippetSource::code,
             "nop; ud2",
             4,
             -1,
             {},
             2,
             fault_result(SnippetOutcome::fault, "invalid opcode", false, true, 1)},
            {SnippetSource::code,
             "div ecx",
             5,
             0,
             {},
             1,
             fault_result(SnippetOutcome::fault, "division by zero", true, true, 3)},
            {SnippetSource::code,
             "vpaddd ymm0, ymm0, ymm0",
             6,
             -1,
             {},
             1,
             fault_result(SnippetOutcome::not_available, "invalid opcode", false, true, 0)},
            {SnippetSource::code,
             "nop; jmp $",
             7,
             -1,
             {},
             2,
             fault_result(SnippetOutcome::timed_out, nullptr, false, true, 1)},
            {SnippetSource::code,
             "mov esp, 0",
             8,
             -1,
             {},
             1,
             fault_result(SnippetOutcome::stack_broken, nullptr, false, false, 0)},
            {SnippetSource::code,
             "ret",
             9,
             -1,
             {},
             1,
             fault_result(SnippetOutcome::stack_misuse, nullptr, false, false, 0)},
            {SnippetSource::code,
             "mov [edi+65536], eax",
             10,
             -1,
             {},
             1,
             outside_scratch_areas(
                 fault_result(SnippetOutcome::fault, "access violation", false, true, 0))},
            {SnippetSource::code,
             "rep stosb",
             11,
             -1,
             {},
             1,
             fault_result(SnippetOutcome::tail_overwritten, nullptr, false, false, 0)},
            {SnippetSource::code,
             "1: dec ecx; jnz 1b",
             12,
             -1,
             {},
             2,
             fault_result(SnippetOutcome::timed_out, "time limit", false, false, 0)},
        };
    }
    // Filled by SetUp and read by both print_snippets and snippet_exit_status, which find the
    // results inside the entries.
    SnippetOptions snippets;
};

// The first two columns are as wide as their longest text plus two spaces: the init takes 30 + 2
// and the code 28 + 2. A newline in a snippet prints as "; " to keep it on one row. The question
// mark belongs to an unstable figure, and an unknown instruction count leaves a dash for itself
// and for the cycles per instruction.
TEST_F(SnippetTable, OneRowPerSnippetWithItsOutcome) {
    ::testing::internal::CaptureStdout();
    print_snippets(snippets, false);
    // Fetching the captured text also ends the capture, so it has to happen before anything else
    // is meant to reach standard output.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Init                            Code                          Instructions  "
              "Cycles/copy  Cycles/instr  Status\n"
              "                                add eax, eax                             1         "
              "1.00          1.00  measured\n"
              "                                imul eax, eax; imul eax, eax             2        "
              "6.01?         3.00?  unstable\n"
              "                                01 C0                                    -         "
              "1.00             -  measured\n"
              "lea eax, [esi]; mov [eax], eax  mov eax, [eax]                           1         "
              "4.00          4.00  measured\n"
              "                                nop; ud2                                 2          "
              "  -             -  invalid opcode at byte 1\n"
              "lea eax, [esi]; mov [eax], eax  div ecx                                  1          "
              "  -             -  division by zero in the init at byte 3\n"
              "                                vpaddd ymm0, ymm0, ymm0                  1          "
              "  -             -  not available (invalid opcode at byte 0)\n"
              "                                nop; jmp $                               2          "
              "  -             -  timed out (stopped at byte 1)\n"
              "                                mov esp, 0                               1          "
              "  -             -  stack broken\n"
              "                                ret                                      1          "
              "  -             -  stack misuse (RET out of the snippet)\n"
              "                                mov [edi+65536], eax                     1          "
              "  -             -  access violation outside the scratch areas at byte 0\n"
              "                                rep stosb                                1          "
              "  -             -  loop tail overwritten\n"
              "                                1: dec ecx; jnz 1b                       2          "
              "  -             -  timed out\n");
    // The table mixes measured snippets with failed ones, and a single failure is enough for 1.
    EXPECT_EQ(snippet_exit_status(snippets), 1);
}

// Every row has all 16 columns, so a missing value is an empty field and never a dash. A row
// without a figure has seven empty fields between the instruction count and the status, from ticks
// to sharing_probe. Status and detail are separate here: "fault" and "invalid opcode at byte 1"
// where the other table prints the detail alone. The unstable row shows 3.0050 cycles per
// instruction, which the other table rounds to 3.00.
TEST_F(SnippetTable, TabSeparatedWithTicksAndReadings) {
    ::testing::internal::CaptureStdout();
    print_snippets(snippets, true);
    const std::string tsv = ::testing::internal::GetCapturedStdout();
    const std::string expected =
        "code\tinit\tinstructions\tticks\tcycles\tcycles_per_instruction\treference_"
        "before\treference_after"
        "\treference\tsharing_probe\tstatus\tdetail\trounds\tpasses\trefused_trials\tdoubt\n"
        "add eax, "
        "eax\t\t1\t0.7500\t1.0000\t1.0000\t0.7500\t0.7525\t0.7500\t0."
        "2500\tmeasured\t\t2\t400\t1\t\n"
        "imul eax, eax; imul eax, "
        "eax\t\t2\t4.5000\t6.0100\t3.0050\t0.7500\t0.7525\t0.7500\t0."
        "2500\tunstable\t\t2\t400\t1\trounds disagree\n"
        "01 C0\t\t\t0.7500\t1.0000\t\t0.7500\t0.7525\t0.7500\t0.2500\tmeasured\t\t2\t400\t1\t\n"
        "mov eax, [eax]\tlea eax, [esi]; mov [eax], "
        "eax\t1\t3.0000\t4.0000\t4.0000\t0.7500\t0.7525\t0.7500\t0.2500"
        "\tmeasured\t\t2\t400\t1\t\n"
        "nop; ud2\t\t2\t\t\t\t\t\t\t\tfault\tinvalid opcode at byte 1\t0\t\t0\t\n"
        "div ecx\tlea eax, [esi]; mov [eax], eax\t1\t\t\t\t\t\t\t\tfault\tdivision by zero in the "
        "init at byte 3\t0\t\t0\t\n"
        "vpaddd ymm0, ymm0, ymm0\t\t1\t\t\t\t\t\t\t\tnot available\tinvalid opcode at byte "
        "0\t0\t\t0\t\n"
        "nop; jmp $\t\t2\t\t\t\t\t\t\t\ttimed out\tstopped at byte 1\t0\t\t0\t\n"
        "mov esp, 0\t\t1\t\t\t\t\t\t\t\tstack broken\t\t0\t\t0\t\n"
        "ret\t\t1\t\t\t\t\t\t\t\tstack misuse\tRET out of the snippet\t0\t\t0\t\n"
        "mov [edi+65536], eax\t\t1\t\t\t\t\t\t\t\tfault\taccess violation outside the "
        "scratch areas at byte 0\t0\t\t0\t\n"
        "rep stosb\t\t1\t\t\t\t\t\t\t\tloop tail overwritten\t\t0\t\t0\t\n"
        "1: dec ecx; jnz 1b\t\t2\t\t\t\t\t\t\t\ttimed out\t\t0\t\t0\t\n";
    EXPECT_EQ(tsv, expected);
}

// An unstable figure and an instruction that the processor lacks both leave the status at 0; the
// faults, timeouts and broken runs listed here give 1.
TEST_F(SnippetTable, ExitStatusOneOnlyForSnippetsThatDidNotMeasure) {
    const struct {
        SnippetOutcome outcome;
        int status;
    } cases[] = {
        {SnippetOutcome::measured, 0},      {SnippetOutcome::unstable, 0},
        {SnippetOutcome::not_available, 0}, {SnippetOutcome::fault, 1},
        {SnippetOutcome::timed_out, 1},     {SnippetOutcome::stack_broken, 1},
        {SnippetOutcome::stack_misuse, 1},  {SnippetOutcome::tail_overwritten, 1},
    };
    for (const auto& c : cases) {
        // Cut to one entry, since the failing ones from SetUp would otherwise hold the status at 1
        // for every case.
        snippets.entries.resize(1);
        // Overwrites the outcome alone and leaves the first entry's readings in place, so the
        // status must follow from the outcome.
        snippets.entries[0].result.outcome = c.outcome;
        // The cast lets a failure print the outcome as a number, as a scoped enumeration does not
        // convert to one by itself.
        EXPECT_EQ(snippet_exit_status(snippets), c.status) << static_cast<int>(c.outcome);
    }
}

}  // namespace
