// The snippet engine on the real processor: figures of snippets whose cost
// every x86 core here agrees on, the state a trial starts from, and every way
// a snippet can fail, each followed by a snippet that measures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/processor.h"
#include "cycles/bracket.h"
#include "cycles/run_record.h"
#include "cycles/snippet/engine.h"
#include "cycles/snippet/timed_sequence.h"
#include "platform/platform.h"
#include "tests/unit/test_support.h"

extern "C" {
#define TEST_SNIPPET(name) extern const unsigned char name##_begin[], name##_end[];
TEST_SNIPPET(record_state)
TEST_SNIPPET(record_ymm)
TEST_SNIPPET(dirty_state)
TEST_SNIPPET(record_area_ends)
TEST_SNIPPET(self_pointer)
TEST_SNIPPET(load_chain)
TEST_SNIPPET(long_init)
#undef TEST_SNIPPET
}

namespace {

struct Bytes {
    std::vector<unsigned char> code;
    std::vector<unsigned char> init;
};

Bytes assembled(const unsigned char* begin, const unsigned char* end) {
    return Bytes{std::vector<unsigned char>(begin, end), {}};
}

#define SNIPPET_BYTES(name) assembled(name##_begin, name##_end)

SnippetResult run(const Bytes& bytes) {
    SnippetCode code = {};
    code.bytes = bytes.code.data();
    code.size = static_cast<std::uint32_t>(bytes.code.size());
    code.init_bytes = bytes.init.empty() ? nullptr : bytes.init.data();
    code.init_size = static_cast<std::uint32_t>(bytes.init.size());
    return measure_snippet(code);
}

const Bytes ADD_EAX_EAX = {{0x01, 0xC0}, {}};
const Bytes IMUL_EAX_EAX = {{0x0F, 0xAF, 0xC0}, {}};

class Snippet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        detect_processor_features();
        ensure_code_buffer();
        claim_processor();
        // As the program starts: the sharing baseline that every round is
        // held to comes from the settling run, and without it the first
        // rounds would set it whatever shared their core.
        settle_clock(200, 200, sharing_baseline, nullptr);
    }
};

// The middle of three measurements' figures, counting only those the
// calibration did not mark unstable (of two, the lower): one pair of rounds
// that a busy host skewed within the calibration's 1% does not decide a test,
// and a marked figure stands for nothing. False where fewer than two were
// measured.
bool middle_figure(const Bytes& bytes, double* figure) {
    std::vector<double> figures;
    for (int i = 0; i < 3; ++i) {
        const SnippetResult result = run(bytes);
        EXPECT_TRUE(has_figure(result));
        if (result.outcome == SnippetOutcome::measured) figures.push_back(result.cycles_per_copy);
    }
    if (figures.size() < 2) return false;
    std::sort(figures.begin(), figures.end());
    *figure = figures[(figures.size() - 1) / 2];
    return true;
}

// Up to three rounds of middle_figure: the figure of the first that lies
// within `tolerance` of `expected`, or of the last that gave one. A host that
// keeps the processor busy for a while moves a whole round; a fault of the
// measurement moves every one. False where no round gave a figure.
bool figure_near(const Bytes& bytes, double expected, double tolerance, double* figure) {
    bool measured = false;
    for (int round = 0; round < 3; ++round) {
        double middle;
        if (!middle_figure(bytes, &middle)) continue;
        measured = true;
        *figure = middle;
        if (std::fabs(middle - expected) <= tolerance) break;
    }
    return measured;
}

// Declares `figure`, the figure of `bytes` near `expected`; where the host
// kept the processor so busy that every round was marked unstable, the test
// has nothing to hold the relation to and is skipped.
#define MEASURE_NEAR(figure, bytes, expected, tolerance)                            \
    double figure = 0.0;                                                            \
    if (!figure_near(bytes, expected, tolerance, &figure))                          \
        GTEST_SKIP() << #figure ": every round unstable, the processor was shared"; \
    EXPECT_NEAR(figure, expected, tolerance)

// The dependent chains set the figure: one cycle per ADD, three per IMUL on
// every x86 core in use, and the sum of both when one copy holds both. The
// bounds are far tighter than the 1.0x that an uncancelled loop would read.
TEST_F(Snippet, DependentChainsReadTheirLatency) {
    MEASURE_NEAR(add, ADD_EAX_EAX, 1.00, 0.02);
    MEASURE_NEAR(imul, IMUL_EAX_EAX, 3.00, 0.1);
    const double sum = add + imul;
    MEASURE_NEAR(both, (Bytes{{0x01, 0xC0, 0x0F, 0xAF, 0xC0}, {}}), sum, 0.05 * sum);
}

#ifdef __x86_64__
// The same chains through the 64-bit registers and the high ones: REX.W forms
// and R8 to R15, XMM15, which 32-bit code cannot name.
TEST_F(Snippet, SixtyFourBitRegistersMeasure) {
    MEASURE_NEAR(add_r8, (Bytes{{0x4D, 0x01, 0xC0}, {}}), 1.00, 0.02);
    MEASURE_NEAR(imul_rax, (Bytes{{0x48, 0x0F, 0xAF, 0xC0}, {}}), 3.00, 0.1);
    MEASURE_NEAR(imul_r15, (Bytes{{0x4D, 0x0F, 0xAF, 0xFF}, {}}), 3.00, 0.1);
    // paddd xmm15, xmm15: a one-instruction vector chain, one cycle or a
    // few on any core, never less than one.
    MEASURE_NEAR(paddd, (Bytes{{0x66, 0x45, 0x0F, 0xFE, 0xFF}, {}}), 2.475, 1.525);
}

// The 64-bit forms of the faults and the stack breakage: a 64-bit division by
// RCX (zero), and RSP loaded with zero by its REX.W form.
TEST_F(Snippet, SixtyFourBitFaultsAreCaught) {
    const SnippetResult divide = run({{0x90, 0x48, 0xF7, 0xF1}, {}});  // nop; div rcx
    EXPECT_EQ(divide.outcome, SnippetOutcome::fault);
    ASSERT_NE(divide.fault_name, nullptr);
    EXPECT_STREQ(divide.fault_name, "division by zero");
    EXPECT_TRUE(divide.fault_offset_known);
    EXPECT_EQ(divide.fault_offset, 1u);
    ASSERT_TRUE(has_figure(run(ADD_EAX_EAX)));

    const SnippetResult stack =
        run({{0x48, 0xC7, 0xC4, 0x00, 0x00, 0x00, 0x00}, {}});  // mov rsp, 0
    EXPECT_EQ(stack.outcome, SnippetOutcome::stack_broken);
    ASSERT_TRUE(has_figure(run(ADD_EAX_EAX)));
}
#endif

// A chain of loads through a pointer to itself takes the load-to-use
// latency, several cycles on every core; an init that costs 2000 IMULs per
// trial changes nothing in it.
TEST_F(Snippet, InitRunsBeforeTheCopiesAndIsNotInTheFigure) {
    Bytes chain = SNIPPET_BYTES(load_chain);
    chain.init = SNIPPET_BYTES(self_pointer).code;
    MEASURE_NEAR(short_init, chain, 5.25, 2.75);  // 2.5 to 8

    chain.init = SNIPPET_BYTES(long_init).code;
    MEASURE_NEAR(long_init, chain, short_init, 0.05 * short_init);
}

// Where record_state and record_area_ends (snippet_code.S and its 64-bit
// twin) leave what they saw, from the middle of the destination area: the
// general registers, pointer-sized, RSI/ESI and RDI/EDI the sixth and
// seventh; then 32-bit words at these indices; the area ends and the YMM
// registers at these byte offsets.
struct StateRecord {
    int registers;
    const char* const* names;
    int flags, mxcsr, x87_control, x87_status, x87_tags;  // word indices
    int xmm_first_word, xmm_registers;
    int area_ends;                              // byte offset
    int ymm_at, ymm_registers;                  // byte offset, count
    std::vector<unsigned char> dirty_high_ymm;  // leaves ones where the record's YMM lie
};

#ifdef __x86_64__
const char* const REGISTER_NAMES[] = {"rax", "rbx", "rcx", "rdx", "rbp", "rsi", "rdi", "r8",
                                      "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
const StateRecord RECORD = {15, REGISTER_NAMES,          30, 32, 36, 37, 38, 64, 16, 132, 512,
                            16, {0xC5, 0x7D, 0x76, 0xFF}};  // vpcmpeqd ymm15, ymm0, ymm7
#else
const char* const REGISTER_NAMES[] = {"eax", "ebx", "ecx", "edx", "ebp", "esi", "edi"};
const StateRecord RECORD = {7, REGISTER_NAMES, 7, 8, 12, 13, 14, 32, 8, 36, 256, 8, {}};
#endif

TEST_F(Snippet, EveryTrialStartsFromTheSameState) {
    // What one snippet leaves behind must not reach the next.
    ASSERT_TRUE(has_figure(run(SNIPPET_BYTES(dirty_state))));
    const SnippetResult recorded = run(SNIPPET_BYTES(record_state));
    ASSERT_TRUE(has_figure(recorded));

    const unsigned char* middle = snippet_destination_area + SNIPPET_AREA_SIZE / 2;
    for (int i = 0; i < RECORD.registers; ++i) {
        std::uintptr_t value;
        std::memcpy(&value, middle + i * sizeof value, sizeof value);
        std::uintptr_t expected = 0;
        if (i == 5)
            expected =
                reinterpret_cast<std::uintptr_t>(snippet_source_area + SNIPPET_AREA_SIZE / 2);
        if (i == 6) expected = reinterpret_cast<std::uintptr_t>(middle);
        EXPECT_EQ(value, expected) << RECORD.names[i];
    }
    std::uint32_t seen[256];
    std::memcpy(seen, middle, sizeof seen);
    EXPECT_EQ(seen[RECORD.flags] & 0x400u, 0u) << "direction flag";
    EXPECT_EQ(seen[RECORD.mxcsr], 0x1F80u) << "mxcsr";
    EXPECT_EQ(seen[RECORD.x87_control] & 0xFFFFu, 0x037Fu) << "x87 control word";
    EXPECT_EQ(seen[RECORD.x87_status] & 0x3800u, 0u) << "x87 stack top";
    EXPECT_EQ(seen[RECORD.x87_tags] & 0xFFFFu, 0xFFFFu) << "x87 tags: all empty";
    for (int word = RECORD.xmm_first_word; word < RECORD.xmm_first_word + 4 * RECORD.xmm_registers;
         ++word)
        EXPECT_EQ(seen[word], 0u) << "xmm" << (word - RECORD.xmm_first_word) / 4;

    // Both areas were zeroed again before this snippet, at both ends.
    ASSERT_TRUE(has_figure(run(SNIPPET_BYTES(dirty_state))));
    ASSERT_TRUE(has_figure(run(SNIPPET_BYTES(record_area_ends))));
    std::uint32_t ends;
    std::memcpy(&ends, middle + RECORD.area_ends, sizeof ends);
    EXPECT_EQ(ends, 0u);

    if (detect_vector_extensions().avx) {
        if (!RECORD.dirty_high_ymm.empty()) {
            ASSERT_TRUE(has_figure(run(Bytes{RECORD.dirty_high_ymm, {}})));
        }
        ASSERT_TRUE(has_figure(run(SNIPPET_BYTES(record_ymm))));
        for (int i = 0; i < 8 * RECORD.ymm_registers; ++i) {
            std::uint32_t word;
            std::memcpy(&word, middle + RECORD.ymm_at + 4 * i, sizeof word);
            EXPECT_EQ(word, 0u) << "ymm" << i / 8;
        }
    }
}

struct FaultCase {
    const char* what;
    Bytes bytes;
    SnippetOutcome outcome;
    const char* name;
    bool in_init;
    std::uint32_t offset;
};

// Each failure is reported where it happened, and the snippet after it
// measures as if nothing had been.
TEST_F(Snippet, FaultsNameTheExceptionAndTheOffset) {
    const FaultCase cases[] = {
        {"nop; nop; ud2",
         {{0x90, 0x90, 0x0F, 0x0B}, {}},
         SnippetOutcome::fault,
         "invalid opcode",
         false,
         2},
        {"xor eax, eax; mov eax, [eax]",
         {{0x31, 0xC0, 0x8B, 0x00}, {}},
         SnippetOutcome::fault,
         "access violation",
         false,
         2},
        {"nop; div ecx",
         {{0x90, 0xF7, 0xF1}, {}},
         SnippetOutcome::fault,
         "division by zero",
         false,
         1},
        {"nop; int3", {{0x90, 0xCC}, {}}, SnippetOutcome::fault, "breakpoint", false, 1},
        {"init nop; ud2",
         {{0x01, 0xC0}, {0x90, 0x0F, 0x0B}},
         SnippetOutcome::fault,
         "invalid opcode",
         true,
         1},
        // Faults only after many copies: the offset is still within one copy.
        {"add esi, 4096; mov eax, [esi]",
         {{0x81, 0xC6, 0x00, 0x10, 0x00, 0x00, 0x8B, 0x06}, {}},
         SnippetOutcome::fault,
         "access violation",
         false,
         6},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        const SnippetResult result = run(c.bytes);
        EXPECT_EQ(result.outcome, c.outcome);
        ASSERT_NE(result.fault_name, nullptr);
        EXPECT_STREQ(result.fault_name, c.name);
        EXPECT_TRUE(result.fault_offset_known);
        EXPECT_EQ(result.fault_in_init, c.in_init);
        EXPECT_EQ(result.fault_offset, c.offset);

        // The next snippet measures; how well is DependentChainsReadTheirLatency's.
        const SnippetResult next = run(ADD_EAX_EAX);
        ASSERT_TRUE(has_figure(next));
        if (next.outcome == SnippetOutcome::measured) {
            EXPECT_NEAR(next.cycles_per_copy, 1.0, 0.25);
        }
    }
}

// A stack pointer that is not the one the snippet got: loaded with zero,
// left lower (a push) or higher (a pop), in the copies or in the init; and a
// RET out of the snippet or the init, through a word it never wrote or one
// it pushed. The init ends in a jump, not a RET.
TEST_F(Snippet, ABrokenStackPointerIsCaught) {
    const SnippetOutcome broken = SnippetOutcome::stack_broken;
    const SnippetOutcome misuse = SnippetOutcome::stack_misuse;
    const struct {
        const char* what;
        Bytes bytes;
        bool in_init;
        SnippetOutcome outcome;
    } cases[] = {
        {"mov esp, 0", {{0xBC, 0x00, 0x00, 0x00, 0x00}, {}}, false, broken},
        {"push eax", {{0x50}, {}}, false, broken},
        {"pop eax", {{0x58}, {}}, false, broken},
        {"sub esp, 4", {{0x83, 0xEC, 0x04}, {}}, false, broken},
        {"init push eax", {{0x01, 0xC0}, {0x50}}, true, broken},
        {"init ret", {{0x01, 0xC0}, {0xC3}}, true, misuse},
        {"init mov esp, 0", {{0x01, 0xC0}, {0xBC, 0x00, 0x00, 0x00, 0x00}}, true, broken},
        {"ret", {{0xC3}, {}}, false, misuse},
        {"push eax; ret", {{0x50, 0xC3}, {}}, false, misuse},
        {"init pop eax; ret", {{0x01, 0xC0}, {0x58, 0xC3}}, true, misuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SnippetResult result = run(c.bytes);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.fault_name, nullptr);
        EXPECT_EQ(result.fault_in_init, c.in_init);
        ASSERT_TRUE(has_figure(run(ADD_EAX_EAX)));
    }
    // Pushes and pops that balance are no fault.
    EXPECT_TRUE(has_figure(run({{0x50, 0x58}, {}})));
}

// The program's own segment registers come back after a snippet that loaded
// them with zero (MOV FS, AX and MOV GS, AX): thread-local storage lies behind
// one of them, and the next snippet would otherwise crash the program.
TEST_F(Snippet, SegmentRegistersComeBack) {
    EXPECT_TRUE(has_figure(run({{0x8E, 0xE0}, {}})));
    EXPECT_TRUE(has_figure(run({{0x8E, 0xE8}, {}})));
    EXPECT_TRUE(has_figure(run(ADD_EAX_EAX)));
}

// A snippet that ended the test process that tried it (on Windows) is not
// run again: UD2 would read "invalid opcode". Its row is a fault with the
// verdict's text, and the snippet beside it measures.
TEST_F(Snippet, ASnippetThatEndedATestProcessIsNotRun) {
    const char* const verdict = "ended a test process";
    const unsigned char ud2[] = {0x0F, 0x0B};
    SnippetCode codes[2] = {};
    codes[0] = {ud2, sizeof ud2, nullptr, 0, verdict};
    codes[1] = {ADD_EAX_EAX.code.data(), static_cast<std::uint32_t>(ADD_EAX_EAX.code.size()),
                nullptr, 0};
    SnippetResult results[2];
    measure_snippets_in_rounds(codes, 2, results, nullptr);
    EXPECT_EQ(results[0].outcome, SnippetOutcome::fault);
    EXPECT_EQ(results[0].fault_name, verdict);
    EXPECT_FALSE(results[0].fault_offset_known);
    EXPECT_TRUE(has_figure(results[1]));
}

TEST_F(Snippet, ASnippetThatNeverReturnsIsStopped) {
    const SnippetResult result = run({{0x90, 0xEB, 0xFE}, {}});  // nop; jmp $
    EXPECT_EQ(result.outcome, SnippetOutcome::timed_out);
    EXPECT_TRUE(result.fault_offset_known);
    EXPECT_EQ(result.fault_offset, 1u);
    ASSERT_TRUE(has_figure(run(ADD_EAX_EAX)));
}

// Linux names in /proc/cpuinfo only the extensions whose register state it
// has enabled: the same answer as CPUID and XGETBV, from another source.
TEST(VectorExtensions, AgreeWithTheSystemsOwnList) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 5, "flags") != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string flag; words >> flag;) flags.insert(flag);
        break;
    }
    ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
    const VectorExtensions found = detect_vector_extensions();
    EXPECT_EQ(found.avx, flags.count("avx") == 1);
    EXPECT_EQ(found.avx2, flags.count("avx2") == 1);
    EXPECT_EQ(found.avx512f, flags.count("avx512f") == 1);
    // The list calls SSE3 "pni".
    const std::pair<bool, const char*> named[] = {
        {found.mmx, "mmx"},           {found.sse, "sse"},           {found.sse2, "sse2"},
        {found.sse3, "pni"},          {found.avx512dq, "avx512dq"}, {found.avx512bw, "avx512bw"},
        {found.avx512vl, "avx512vl"},
    };
    for (const auto& n : named) EXPECT_EQ(n.first, flags.count(n.second) == 1) << n.second;
}

TEST_F(Snippet, FitsTakesTheInitAndTwoCopiesIntoAccount) {
    const unsigned char byte = 0x90;
    SnippetCode code = {&byte, 1, nullptr, 0};
    EXPECT_TRUE(snippet_fits(code));
    code.size = CODE_BUFFER_SIZE / 2;
    EXPECT_FALSE(snippet_fits(code));
    code.size = CODE_BUFFER_SIZE / 4;
    EXPECT_TRUE(snippet_fits(code));
    code.init_size = CODE_BUFFER_SIZE / 2;
    EXPECT_FALSE(snippet_fits(code));
    code.size = 0xFFFFFFFFu;
    code.init_size = 0;
    EXPECT_FALSE(snippet_fits(code));
}

// A signal that another process sends (here the process itself, through
// raise) is no fault of the guarded code: it ends the process as it would
// without the guard, instead of being reported as a fault.
int signal_to_send;

void send_signal_to_self() { std::raise(signal_to_send); }

bool run_time_limited(void (*body)()) {
    GuardedFault fault;
    const GuardedTimeLimit limit = {1000, nullptr, 0};
    return platform_run_guarded_detailed(body, &fault, &limit);
}

TEST(GuardedRegionDeathTest, ASentSignalTakesItsDefaultAction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sent : {SIGFPE, SIGSEGV, SIGILL, SIGTRAP, SIGBUS}) {
        SCOPED_TRACE(sent);
        signal_to_send = sent;
        EXPECT_EXIT(platform_run_guarded(send_signal_to_self), ::testing::KilledBySignal(sent), "");
    }
    // The time limit's signal too, while a time-limited body runs.
    signal_to_send = SIGALRM;
    EXPECT_EXIT(run_time_limited(send_signal_to_self), ::testing::KilledBySignal(SIGALRM), "");
}

}  // namespace
