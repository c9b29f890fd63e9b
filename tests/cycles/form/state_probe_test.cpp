// The state probe on the real processor: a run that changes nothing gives the
// state it started from back in every register, known instructions from known
// states give known states, and every way a run can fail is told apart and
// leaves the probe working.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/processor.h"
#include "cycles/form/state_probe.h"
#include "cycles/snippet/timed_sequence.h"
#include "tests/cycles/form/form_test_support.h"

namespace {

// These are EFLAGS bits: carry is bit 0, zero bit 6, sign bit 7, direction bit 10 and overflow bit
// 11. DF lies outside the 0x8D5 mask that expect_same_state applies, so the direction flag needs a
// test of its own.
constexpr std::uint64_t CF = 0x1, ZF = 0x40, SF = 0x80, OF = 0x800, DF = 0x400;

// Compares every register the probe loads, at the width it loads it.
void expect_same_state(const MachineState& expected, const MachineState& seen) {
    const ProbeRegisters r = probe_registers();
    // Only the expected side is masked here. The seen value is compared whole, so on a 32-bit
    // build a register that comes back with anything in its upper half fails.
    const std::uint64_t gpr_mask = r.gpr_bits == 64 ? ~0ull : 0xFFFFFFFFull;
    for (unsigned i = 0; i < r.gprs; ++i)
        if (i != 4) {
            // Number 4 is the stack pointer in x86 register numbering. It is left out of the
            // comparison, so a caller learns about it only through the stack_broken outcome.
            EXPECT_EQ(expected.gpr[i] & gpr_mask, seen.gpr[i]) << "register " << i;
        }
    // 0x8D5 keeps carry, parity, adjust, zero, sign and overflow. Since seen.flags is not masked,
    // a state with DF or a reserved bit set would fail here.
    EXPECT_EQ(expected.flags & 0x8D5, seen.flags) << "flags";
    for (unsigned i = 0; i < r.vectors; ++i)
        EXPECT_EQ(0, std::memcmp(expected.vector[i], seen.vector[i], r.vector_bits / 8))
            << "vector " << i;
    // Without 64-bit mask registers only the low 16 bits are expected back, and the bits above
    // them must read zero.
    const std::uint64_t mask_mask = r.mask_bits == 64 ? ~0ull : 0xFFFF;
    for (unsigned i = 0; i < r.masks; ++i)
        EXPECT_EQ(expected.mask[i] & mask_mask, seen.mask[i]) << "mask " << i;
    for (unsigned i = 0; i < r.mmx; ++i) EXPECT_EQ(expected.mmx[i], seen.mmx[i]) << "mm " << i;
}

TEST(StateProbe, NothingChangedComesBackInEveryRegister) {
    const MachineState in = random_state(1);
    MachineState out;
    const std::vector<unsigned char> nop = assemble("nop");
    // The outcome is asserted before the state is compared, because a run that ended early has no
    // final state worth checking.
    ASSERT_EQ(ProbeOutcome::ran, run_probe(nop.data(), nop.size(), in, &out).outcome);
    expect_same_state(in, out);
    // Nothing above the enabled width comes back: the probe never sees it.
    const ProbeRegisters r = probe_registers();
    for (unsigned i = r.vectors; i < 32; ++i)
        for (unsigned b = 0; b < 64; ++b) ASSERT_EQ(0, out.vector[i][b]);
    // With 256-bit vectors this starts at byte 32 of register 0. The r.vectors test skips it where
    // there are no vector registers, since the loop above has then already covered register 0.
    for (unsigned b = r.vector_bits / 8; r.vectors && b < 64; ++b) ASSERT_EQ(0, out.vector[0][b]);
}

TEST(StateProbe, AnAdditionGivesItsSumAndFlags) {
    MachineState in = random_state(2);
    // 0xFFFFFFFF + 1 wraps to 0, which sets carry and zero. Read as signed numbers it is -1 + 1,
    // so neither sign nor overflow is set.
    in.gpr[0] = 0xFFFFFFFF;  // eax
    in.gpr[3] = 1;           // ebx
    in.flags = 0;
    MachineState out;
    const std::vector<unsigned char> add = assemble("add eax, ebx");
    ASSERT_EQ(ProbeOutcome::ran, run_probe(add.data(), add.size(), in, &out).outcome);
    EXPECT_EQ(0u, out.gpr[0]);
    EXPECT_EQ(CF | ZF, out.flags & (CF | ZF | SF | OF));
    MachineState expected = in;
    expected.gpr[0] = 0;
    // The addition also changes parity and adjust, which this test does not predict. Copying the
    // flags leaves the comparison to prove that no other register moved and that no bit outside
    // 0x8D5 came back.
    expected.flags = out.flags;
    expect_same_state(expected, out);

    // The flags go in too: ADC adds the carry.
    in.gpr[0] = 5;
    in.gpr[3] = 7;
    // 5 + 7 + 1 gives 13, where a lost carry would give 12. The sum does not overflow, so CF must
    // be clear afterwards, which shows the flags are read back and not just echoed.
    in.flags = CF;
    const std::vector<unsigned char> adc = assemble("adc eax, ebx");
    ASSERT_EQ(ProbeOutcome::ran, run_probe(adc.data(), adc.size(), in, &out).outcome);
    EXPECT_EQ(13u, out.gpr[0]);
    EXPECT_EQ(0u, out.flags & CF);
}

TEST(StateProbe, TheDirectionFlagComesOutAndNeverGoesIn) {
    MachineState in = random_state(3);
    // CF goes in beside DF as a control: it must come back from both runs, so a missing DF cannot
    // be put down to flags that were never loaded.
    in.flags = DF | CF;
    MachineState out;
    const std::vector<unsigned char> std_ = assemble("std");
    ASSERT_EQ(ProbeOutcome::ran, run_probe(std_.data(), std_.size(), in, &out).outcome);
    EXPECT_EQ(DF | CF, out.flags & (DF | CF));
    const std::vector<unsigned char> nop = assemble("nop");
    // The input still asks for DF and the run before ended with it set, yet NOP must return CF
    // alone. Neither the request nor the earlier run may leak through.
    ASSERT_EQ(ProbeOutcome::ran, run_probe(nop.data(), nop.size(), in, &out).outcome);
    EXPECT_EQ(CF, out.flags & (DF | CF));
}

TEST(StateProbe, StoresAndLoadsReachTheAreas) {
    reset_probe_memory();
    const ProbeMemory memory = probe_memory();
    ASSERT_EQ(SNIPPET_AREA_SIZE, memory.size);
    MachineState in = random_state(4);
    // In 64-bit code [esi + 8] forms a 32-bit address, so this test relies on the areas lying
    // below 4 GiB.
    in.gpr[6] = address_in(memory.area[0], 64);   // esi
    in.gpr[7] = address_in(memory.area[1], 128);  // edi
    in.gpr[1] = 0x11223344;                       // ecx
    memory.area[1][128] = 0x5A;
    MachineState out;
    const std::vector<unsigned char> code =
        assemble("mov [esi + 8], ecx; movzx edx, byte ptr [edi]");
    ASSERT_EQ(ProbeOutcome::ran, run_probe(code.data(), code.size(), in, &out).outcome);
    // The store lands at 64 + 8 = 72. In little-endian order 0x11223344 puts 0x44 at byte 72 and
    // 0x11 at byte 75.
    EXPECT_EQ(0x44, memory.area[0][72]);
    EXPECT_EQ(0x11, memory.area[0][75]);
    // MOVZX clears the rest of the register, so the whole of edx is compared and not just its low
    // byte.
    EXPECT_EQ(0x5Au, out.gpr[2]);
    reset_probe_memory();
    EXPECT_EQ(0, memory.area[0][72]);
    EXPECT_EQ(0, memory.area[1][128]);
}

// One instruction per register kind, each where the processor has it.
struct KindCase {
    const char* name;
    const char* code;
    // A case whose function returns false is skipped without a failure. These are plain function
    // pointers, so lambdas in the table must not capture anything.
    bool (*available)();
    void (*check)(const MachineState& in, const MachineState& out);
};

bool has_mmx_registers() { return probe_registers().mmx != 0; }
// Bit 26 of EDX in CPUID leaf 1 reports SSE2. Having xmm registers is not enough, because PADDD on
// them came with SSE2 and not with SSE.
bool has_sse2_registers() { return (processor_cpuid(1).edx >> 26) & 1; }
bool has_avx2_registers() { return detect_vector_extensions().avx2; }
bool has_avx512_registers() { return probe_registers().masks != 0; }

// Reads 32-bit lane i, so lane 3 is bytes 12 to 15. The copy avoids reading the byte array through
// a pointer of another type.
std::uint32_t lane(const MachineState& s, unsigned reg, unsigned i) {
    std::uint32_t value;
    std::memcpy(&value, s.vector[reg] + 4 * i, 4);
    return value;
}

const KindCase KIND_CASES[] = {
    {"paddb mm", "paddb mm2, mm5", has_mmx_registers,
     [](const MachineState& in, const MachineState& out) {
         for (unsigned b = 0; b < 8; ++b)
             EXPECT_EQ(static_cast<unsigned char>((in.mmx[2] >> 8 * b) + (in.mmx[5] >> 8 * b)),
                       static_cast<unsigned char>(out.mmx[2] >> 8 * b));
         EXPECT_EQ(in.mmx[5], out.mmx[5]);
     }},
    {"paddd xmm", "paddd xmm1, xmm7", has_sse2_registers,
     [](const MachineState& in, const MachineState& out) {
         for (unsigned i = 0; i < 4; ++i)
             EXPECT_EQ(lane(in, 1, i) + lane(in, 7, i), lane(out, 1, i));
         // Legacy SSE keeps the bits above 127.
         for (unsigned i = 4; i < probe_registers().vector_bits / 32; ++i)
             EXPECT_EQ(lane(in, 1, i), lane(out, 1, i));
     }},
    {"vpaddd ymm", "vpaddd ymm0, ymm6, ymm3", has_avx2_registers,
     [](const MachineState& in, const MachineState& out) {
         for (unsigned i = 0; i < 8; ++i)
             EXPECT_EQ(lane(in, 6, i) + lane(in, 3, i), lane(out, 0, i));
         // VEX clears the bits above 255.
         for (unsigned i = 8; i < probe_registers().vector_bits / 32; ++i)
             EXPECT_EQ(0u, lane(out, 0, i));
     }},
    {"vpaddd zmm{k}", "vpaddd zmm4{k3}, zmm5, zmm6", has_avx512_registers,
     [](const MachineState& in, const MachineState& out) {
         // Merge masking: a lane whose bit in k3 is clear keeps the old value of zmm4, so the
         // destination's input matters as well.
         for (unsigned i = 0; i < 16; ++i)
             EXPECT_EQ((in.mask[3] >> i) & 1 ? lane(in, 5, i) + lane(in, 6, i) : lane(in, 4, i),
                       lane(out, 4, i));
     }},
    {"kandw k", "kandw k1, k2, k7", has_avx512_registers,
     [](const MachineState& in, const MachineState& out) {
         // KANDW works on 16 bits and clears the rest, so the full output mask is compared even
         // where masks are 64 bits wide.
         EXPECT_EQ(in.mask[2] & in.mask[7] & 0xFFFF, out.mask[1]);
     }},
#ifdef __x86_64__
    {"add r15, r8", "add r15, r8", [] { return true; },
     [](const MachineState& in, const MachineState& out) {
         EXPECT_EQ(in.gpr[15] + in.gpr[8], out.gpr[15]);
     }},
    {"vpaddd zmm31", "vpaddd zmm31, zmm30, zmm17", has_avx512_registers,
     [](const MachineState& in, const MachineState& out) {
         // Registers 16 to 31 can be named only by EVEX encodings, so this case checks that the
         // upper half of the register file is loaded and saved.
         for (unsigned i = 0; i < 16; ++i)
             EXPECT_EQ(lane(in, 30, i) + lane(in, 17, i), lane(out, 31, i));
     }},
    {"vpaddd xmm15", "vpaddd xmm15, xmm14, xmm8", has_avx2_registers,
     [](const MachineState& in, const MachineState& out) {
         for (unsigned i = 0; i < 4; ++i)
             EXPECT_EQ(lane(in, 14, i) + lane(in, 8, i), lane(out, 15, i));
     }},
#endif
};

TEST(StateProbe, EachRegisterKindGoesInAndComesOut) {
    for (const KindCase& kind : KIND_CASES) {
        SCOPED_TRACE(kind.name);
        if (!kind.available()) continue;
        const MachineState in = random_state(5);
        MachineState out;
        const std::vector<unsigned char> code = assemble(kind.code);
        ASSERT_EQ(ProbeOutcome::ran, run_probe(code.data(), code.size(), in, &out).outcome);
        kind.check(in, out);
    }
}

// Every way a run ends early, each followed by a run that must still work.
struct FailureCase {
    const char* code;
    ProbeOutcome outcome;
    // Null means the run must report no name. A time-out is not a fault but still carries one.
    const char* fault_name;
};

// The last three entries leave the stack pointer one slot too low, one slot too high, and zero.
const FailureCase FAILURE_CASES[] = {
    {"ud2", ProbeOutcome::fault, "invalid opcode"},
    {"mov eax, dword ptr [0]", ProbeOutcome::fault, "access violation"},
    {"xor ecx, ecx; div ecx", ProbeOutcome::fault, "division by zero"},
    {"int3", ProbeOutcome::fault, "breakpoint"},
    {"jmp .", ProbeOutcome::timed_out, "time limit"},
    {"push eax", ProbeOutcome::stack_broken, nullptr},
    {"pop eax", ProbeOutcome::stack_broken, nullptr},
    {"xor esp, esp", ProbeOutcome::stack_broken, nullptr},
};

TEST(StateProbe, FailuresAreToldApartAndTheProbeGoesOn) {
    const MachineState in = random_state(6);
    const std::vector<unsigned char> nop = assemble("nop");
    for (const FailureCase& failure : FAILURE_CASES) {
        SCOPED_TRACE(failure.code);
#ifdef __x86_64__
        // 64-bit code pushes and pops quadwords.
        std::string text = failure.code;
        // The replacement matches the exact text, so a table entry that is respelled must be
        // changed here too.
        if (text == "push eax") text = "push rax";
        if (text == "pop eax") text = "pop rax";
        if (text == "xor esp, esp") text = "xor rsp, rsp";
        const std::vector<unsigned char> code = assemble(text);
#else
        const std::vector<unsigned char> code = assemble(failure.code);
#endif
        MachineState out;
        const ProbeRun run = run_probe(code.data(), code.size(), in, &out);
        EXPECT_EQ(failure.outcome, run.outcome);
        if (failure.fault_name)
            EXPECT_STREQ(failure.fault_name, run.fault_name);
        else
            EXPECT_EQ(nullptr, run.fault_name);
        // The same input must survive a NOP after each failure. The assertion ends the test at the
        // first broken probe, as later cases would then prove nothing.
        ASSERT_EQ(ProbeOutcome::ran, run_probe(nop.data(), nop.size(), in, &out).outcome);
        expect_same_state(in, out);
    }
}

// An EVEX instruction runs where AVX-512 is enabled and is not available
// elsewhere; VEX likewise with AVX2.
TEST(StateProbe, AMissingExtensionIsNotAvailable) {
    const MachineState in = random_state(7);
    MachineState out;
    const std::vector<unsigned char> evex = assemble("vpaddd zmm1, zmm2, zmm3");
    // The expected outcome follows the processor. A missing extension must be reported as
    // not_available, not as the invalid opcode fault that UD2 gives.
    EXPECT_EQ(has_avx512_registers() ? ProbeOutcome::ran : ProbeOutcome::not_available,
              run_probe(evex.data(), evex.size(), in, &out).outcome);
    const std::vector<unsigned char> vex = assemble("vpaddd ymm1, ymm2, ymm3");
    // VEX is judged apart from EVEX: with AVX2 but no AVX-512, the first run is not_available and
    // this one must run.
    EXPECT_EQ(has_avx2_registers() ? ProbeOutcome::ran : ProbeOutcome::not_available,
              run_probe(vex.data(), vex.size(), in, &out).outcome);
}

}  // namespace
