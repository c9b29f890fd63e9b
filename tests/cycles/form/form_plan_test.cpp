// The form language and the experiments planned from roles written by hand:
// the instance text each kind becomes, the forms refused and why, every
// standard form assembled by the system's assembler, and the copies a
// latency pair and a throughput step run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cycles/form/form_language.h"
#include "cycles/form/form_mode.h"
#include "cycles/form/measure.h"
#include "cycles/form/plan.h"
#include "cycles/form/standard_forms.h"
#include "cycles/snippet/assembler.h"

namespace {

constexpr bool WIDE = sizeof(void*) == 8;

Instance first_instance(const std::string& text) {
    Form form;
    std::string problem;
    EXPECT_TRUE(parse_form(text, &form, &problem)) << text << ": " << problem;
    RegisterPool pool = width_register_pool(false);
    Instance instance;
    EXPECT_TRUE(instantiate(form, &pool, {}, 0, &instance)) << text;
    return instance;
}

struct InstanceCase {
    const char* form;
    const char* wide;    // the 64-bit build's instance
    const char* narrow;  // the 32-bit build's; null where the form needs 64-bit code
};

TEST(FormLanguage, EveryKindBecomesRegistersTheAssemblerTakes) {
    const InstanceCase cases[] = {
        {"add r64, r64", "add rbx, rbp", nullptr},
        {"add r32, r32", "add ebx, ebp", "add ebx, ebp"},
        {"ADD  R32 ,R32", "add ebx, ebp", "add ebx, ebp"},
        {"add r16, r16", "add bx, bp", "add bx, bp"},
        // A high byte keeps every operand free of REX: the low byte from AL to BL.
        {"add r8h, r8", "add bh, al", "add bh, al"},
        {"add r8, r8", "add bl, bpl", "add bl, al"},
        {"shl r32, cl", "shl ebx, cl", "shl ebx, cl"},
        {"imul r32, r32, imm8", "imul ebx, ebp, 3", "imul ebx, ebp, 3"},
        {"add r32, imm32", "add ebx, 0x12345", "add ebx, 0x12345"},
        {"ror r32, 5", "ror ebx, 5", "ror ebx, 5"},
        {"add r32, m32", "add ebx, DWORD PTR [rsi]", "add ebx, DWORD PTR [esi]"},
        {"vmovdqu32 m512{k}, zmm", "vmovdqu32 ZMMWORD PTR [rsi]{k1}, zmm0",
         "vmovdqu32 ZMMWORD PTR [esi]{k1}, zmm0"},
        {"lea r32, [r32+r32*8+8]", "lea ebx, [ebp+r8d*8+8]", "lea ebx, [ebp+edi*8+8]"},
        {"lea r64, [r64-16]", "lea rbx, [rbp-16]", nullptr},
        {"vpcompressd zmm{k}{z}, zmm", "vpcompressd zmm0{k1}{z}, zmm1",
         "vpcompressd zmm0{k1}{z}, zmm1"},
        {"vpermd ymm, ymm, ymm", "vpermd ymm0, ymm1, ymm2", "vpermd ymm0, ymm1, ymm2"},
        {"kandw k, k, k", "kandw k1, k2, k3", "kandw k1, k2, k3"},
        {"paddw mm, mm", "paddw mm0, mm1", "paddw mm0, mm1"},
        // Named registers stay, and nobody else takes them.
        {"vpermd ymm0, ymm, ymm2", "vpermd ymm0, ymm1, ymm2", "vpermd ymm0, ymm1, ymm2"},
        {"add ebx, r32", "add ebx, ebp", "add ebx, ebp"},
        {"vpaddd zmm{k3}, zmm, zmm", "vpaddd zmm0{k3}, zmm1, zmm2", "vpaddd zmm0{k3}, zmm1, zmm2"},
    };
    for (const InstanceCase& c : cases) {
        const char* expected = WIDE ? c.wide : c.narrow;
        if (!expected) continue;
        EXPECT_EQ(first_instance(c.form).text, expected) << c.form;
    }
}

// What the plans take from the form itself: LEA touches no memory, a mask or
// a 512-bit vector is EVEX whatever the registers, a P instruction computes
// on integers even where its name ends in a float type (VPCOMPRESSD).
TEST(FormLanguage, AFormReadKnowsItsMemoryEncodingAndValues) {
    struct FactsCase {
        const char* form;
        bool memory, masks, evex, high8, legacy_vector, floating_point;
    };
    const FactsCase cases[] = {
        {"add r32, m32", true, false, false, false, true, false},
        {"lea r32, [r32+r32*8+8]", false, false, false, false, true, false},
        {"add r8h, r8", false, false, false, true, true, false},
        {"vmovdqu32 m512{k}, zmm", true, true, true, false, false, false},
        {"kandw k, k, k", false, true, true, false, true, false},
        {"vpaddd zmm, zmm, zmm", false, false, true, false, false, false},
        {"vpaddd ymm, ymm, ymm", false, false, false, false, false, false},
        {"divps xmm, xmm", false, false, false, false, true, true},
        {"vsqrtsd xmm, xmm, xmm", false, false, false, false, false, true},
        {"vpcompressd zmm{k}, zmm", false, true, true, false, false, false},
        {"rdtsc", false, false, false, false, true, false},
    };
    for (const FactsCase& c : cases) {
        Form form;
        std::string problem;
        ASSERT_TRUE(parse_form(c.form, &form, &problem)) << c.form << ": " << problem;
        EXPECT_EQ(form.memory, c.memory) << c.form;
        EXPECT_EQ(form.masks, c.masks) << c.form;
        EXPECT_EQ(form.evex, c.evex) << c.form;
        EXPECT_EQ(form.high8, c.high8) << c.form;
        EXPECT_EQ(form.legacy_vector, c.legacy_vector) << c.form;
        EXPECT_EQ(form.floating_point, c.floating_point) << c.form;
    }
}

TEST(FormLanguage, TextThatIsNoFormIsRefusedWithTheReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "the form is empty"},
        {"add r65, r32", "'r65' is no operand kind"},
        {"add r32,", "an operand is empty"},
        {"vpaddd zmm{z}, zmm, zmm", "{z} zeroes what a write mask leaves, so it needs {k}"},
        {"vpaddd zmm{q}, zmm, zmm", "'{q}' in 'zmm{q}' is no write mask"},
        {"vpaddd zmm{k0}, zmm, zmm", "is no write mask"},
        {"add r32{k}, r32", "only a vector, mask or memory operand takes {k}"},
        {"lea r32, [r32*3]", "the scale in '[r32*3]' must be 1, 2, 4 or 8"},
        {"lea r32, [r32+r32+r32]", "has more than a base and an index"},
        {"lea r32, [xmm]", "is not an address register"},
        {"add.x r32, r32", "'add.x' is no mnemonic"},
        {"rep movsb", "'rep' is a prefix, and the form language has none: --code 'rep movsb'"},
        {"lock add m32, r32", "'lock' is a prefix"},
        {"movsb", "'movsb' reaches memory through RSI and RDI"},
        {"stosd", "'stosd' reaches memory through RSI and RDI"},
        {"xlatb", "--code measures it, with both pointing into the scratch areas"},
    };
    for (const auto& c : cases) {
        Form form;
        std::string problem;
        EXPECT_FALSE(parse_form(c.first, &form, &problem)) << c.first;
        EXPECT_NE(problem.find(c.second), std::string::npos) << c.first << ": " << problem;
    }
    if (!WIDE) {
        Form form;
        std::string problem;
        EXPECT_FALSE(parse_form("add r64, r64", &form, &problem));
        EXPECT_EQ(problem, "'r64' needs the 64-bit build: 32-bit code has no 64-bit registers");
        EXPECT_FALSE(parse_form("add r8d, eax", &form, &problem));
        EXPECT_EQ(problem, "'r8d' is not a register of 32-bit code");
    }
}

// The standard set is valid input for the assembler in this width, whether
// or not this processor runs every form.
TEST(FormLanguage, EveryStandardFormAssembles) {
    const std::vector<std::string> forms = standard_forms();
    EXPECT_GE(forms.size(), 45u);
    for (const std::string& text : forms) {
        const Instance instance = first_instance(text);
        const AssembledSnippet code =
            assemble_snippet(instance.text, "as", text, PROGRAM_CODE_WIDTH);
        EXPECT_EQ(code.outcome, AssembledSnippet::assembled) << text << ": " << code.message;
        EXPECT_EQ(code.instruction_count, 1) << text;
    }
}

// The experiments of a form in one run of the assembler: each gets the bytes
// it gets alone, and one the assembler refuses gets its own message while
// the others keep theirs.
TEST(FormExperiments, OneAssemblerRunGivesEachTheBytesItGetsAlone) {
    const auto make = [](const std::string& code) {
        Experiment e = {};
        e.what = "latency";
        e.code = code;
        e.init = "mov ebx, 19; mov ebp, 21";
        return e;
    };
    const std::string instance = "add ebx, ebp";
    Experiment alone = make(instance);
    ASSERT_TRUE(assemble_experiment(&alone, DEFAULT_ASSEMBLER));
    const std::vector<std::string> codes = {instance + "; movsx ebx, bx", instance,
                                            "frob ebx; " + instance, "vpxor xmm1, xmm1, xmm1"};
    std::vector<Experiment> batch, single;
    for (const std::string& code : codes) {
        batch.push_back(make(code));
        single.push_back(make(code));
        assemble_experiment(&single.back(), DEFAULT_ASSEMBLER);
    }
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "with one refused" : "all assembled");
        std::vector<Experiment*> list;
        for (std::size_t k = 0; k < codes.size(); ++k)
            if (refused || k != 2) list.push_back(&batch[k]);
        assemble_experiments(list, DEFAULT_ASSEMBLER, instance, alone.bytes);
        for (const Experiment* e : list) {
            const Experiment& expected = single[e - batch.data()];
            EXPECT_EQ(e->assembled, expected.assembled) << e->code;
            EXPECT_EQ(e->bytes, expected.bytes) << e->code;
            EXPECT_EQ(e->init_bytes, expected.init_bytes) << e->code;
            EXPECT_EQ(e->problem, expected.problem) << e->code;
        }
    }
    EXPECT_FALSE(batch[2].assembled);
    EXPECT_NE(batch[2].problem.find("frob"), std::string::npos) << batch[2].problem;
}

// ---------------------------------------------------------------------------
// Plans from roles written by hand

constexpr unsigned char RAX = 0, RDX = 2, RBX = 3, RBP = 5;
constexpr std::uint16_t GPR_BITS = WIDE ? 64 : 32;
const Place FLAGS = {Location::flags, 0, 0};

Place gpr(unsigned char index) { return Place{Location::gpr, index, GPR_BITS}; }

FoundRole role(Place place, bool read, bool written, int operand, std::vector<Place> outputs) {
    return FoundRole{place, read, written, operand >= 0, operand, outputs, false};
}

VectorExtensions no_vector_features() {
    VectorExtensions f = {};
    f.sse = f.sse2 = true;
    return f;
}

const LatencyPlan* find_pair(const FormPlan& plan, const std::string& from, const std::string& to,
                             const std::string& variant = "") {
    for (const LatencyPlan& pair : plan.latencies)
        if (pair.from.name == from && pair.to.name == to && pair.variant == variant) return &pair;
    return nullptr;
}

struct Planned {
    Form form;
    Instance instance;
    FormPlan plan;
};

constexpr std::uint64_t ALL_FLAGS = 0x8D5;

Planned plan_of(const std::string& text, const std::vector<FoundRole>& found,
                std::uint64_t flags_written = ALL_FLAGS) {
    Planned p;
    std::string problem;
    EXPECT_TRUE(parse_form(text, &p.form, &problem)) << problem;
    RegisterPool pool = width_register_pool(false);
    EXPECT_TRUE(instantiate(p.form, &pool, {}, 0, &p.instance));
    FormRoles roles = {};
    roles.ran = true;
    roles.roles = found;
    roles.flags_written = flags_written;
    p.plan = plan_form(p.form, p.instance, roles, no_vector_features());
    // Every chain a pair and its self-check run has a cost that is measured:
    // one without would leave the pair's figure with nothing taken off.
    const std::vector<ChainCostCode> costs = chain_cost_codes(no_vector_features());
    for (const LatencyPlan& pair : p.plan.latencies)
        for (const std::string* key : {&pair.chain, &pair.doubled_chain})
            if (pair.path != PairPath::round_trip && !key->empty()) {
                EXPECT_TRUE(std::any_of(costs.begin(), costs.end(),
                                        [&](const ChainCostCode& c) { return c.key == *key; }))
                    << text << ": " << pair.from.name << " -> " << pair.to.name << ": " << *key;
            }
    return p;
}

const std::string GPR_CHAIN = WIDE ? "movsxd r64, r32" : "movsx r32, r16";
std::string carry(const char* to, const char* from) {
    // movsxd rbx, ebx / movsx ebx, bx: the output into the input
    const std::string to64 = std::string(WIDE ? "r" : "e") + to;
    return WIDE ? "movsxd " + to64 + ", e" + from : "movsx " + to64 + ", " + from;
}

TEST(FormPlan, AddPairsChainTheOutputBackIntoEachInput) {
    const std::string form = WIDE ? "add r64, r64" : "add r32, r32";
    const std::string add = WIDE ? "add rbx, rbp" : "add ebx, ebp";
    const Planned p = plan_of(form, {role(gpr(RBX), true, true, 0, {gpr(RBX), FLAGS}),
                                     role(gpr(RBP), true, false, 1, {gpr(RBX), FLAGS}),
                                     role(FLAGS, false, true, -1, {})});

    // The destination into itself: the instance is its own chain, nothing is
    // taken off, and the chain instruction once is the self-check.
    const LatencyPlan* self = find_pair(p.plan, "1", "1");
    ASSERT_TRUE(self);
    EXPECT_EQ(self->path, PairPath::direct);
    EXPECT_EQ(self->chain, "");
    EXPECT_EQ(self->code, add);
    EXPECT_EQ(self->doubled, add + "; " + carry("bx", "bx"));
    EXPECT_EQ(self->doubled_chain, GPR_CHAIN);
    EXPECT_EQ(self->broken, "");  // no other place is read and written

    // The destination, read and written, is broken with its starting value
    // where the source is the pair's input.
    const LatencyPlan* source = find_pair(p.plan, "2", "1");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->code, add + "; " + carry("bp", "bx"));
    EXPECT_EQ(source->broken, "mov ebx, 19; " + source->code);

    // Into the flags: CMOVBE carries them back, and a second one waits for
    // its own register.
    const LatencyPlan* flags = find_pair(p.plan, "1", "flags");
    ASSERT_TRUE(flags);
    const std::string cmov = WIDE ? "cmovbe rbx, rbx" : "cmovbe ebx, ebx";
    EXPECT_EQ(flags->code, add + "; " + cmov);
    EXPECT_EQ(flags->chain, "cmovbe from flags");
    EXPECT_EQ(flags->doubled, flags->code + "; " + cmov);
    EXPECT_EQ(flags->doubled_chain, WIDE ? "cmovbe r64, r64" : "cmovbe r32, r32");

    // The same register for both operands.
    const LatencyPlan* same = find_pair(p.plan, "1=2", "1=2", "same register");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->path, PairPath::direct);
    EXPECT_EQ(same->code, WIDE ? "add rbx, rbx" : "add ebx, ebx");
    // The source, read only, held at 0, 1 and 2 by the init in the
    // destination's own pair.
    for (int value = 0; value <= 2; ++value) {
        const std::string variant = "2=" + std::to_string(value);
        const LatencyPlan* held = find_pair(p.plan, "1", "1", variant);
        ASSERT_TRUE(held) << variant;
        EXPECT_EQ(held->code, self->code);
        EXPECT_EQ(held->extra_init, "mov ebp, " + std::to_string(value));
        EXPECT_EQ(held->varies, 0);
    }
    // 1, 2 and 1=2 into 1 and into the flags, and the three values.
    EXPECT_EQ(p.plan.latencies.size(), 9u);

    // Throughput: the source shared, a destination each.
    EXPECT_EQ(p.plan.most_instances, WIDE ? 13 : 5);
    EXPECT_FALSE(p.plan.breakers);
    ASSERT_GE(p.plan.sweep.size(), 2u);
    EXPECT_EQ(p.plan.sweep[1].n, 2);
    EXPECT_EQ(p.plan.sweep[1].code,
              WIDE ? "add rbx, rbp; add r8, rbp" : "add ebx, ebp; add edi, ebp");
    EXPECT_EQ(p.plan.limit,
              std::string("registers for ") + (WIDE ? "13" : "5") + " instances at most");
}

TEST(FormPlan, ImplicitReadWriteRegistersGetBreakersAndNoInstanceTakesThem) {
    const std::string form = WIDE ? "mul r64" : "mul r32";
    const Planned p =
        plan_of(form, {role(gpr(RBX), true, false, 0, {gpr(RAX), gpr(RDX)}),
                       role(gpr(RAX), true, true, -1, {gpr(RAX), gpr(RDX)}),
                       role(gpr(RDX), false, true, -1, {}), role(FLAGS, false, true, -1, {})});
    const std::string mul = WIDE ? "mul rbx" : "mul ebx";
    const LatencyPlan* high = find_pair(p.plan, WIDE ? "rax" : "eax", WIDE ? "rdx" : "edx");
    ASSERT_TRUE(high);
    EXPECT_EQ(high->code, mul + "; " + carry("ax", "dx"));
    // The multiplier, read only, reaches the product too.
    EXPECT_TRUE(find_pair(p.plan, "1", WIDE ? "rdx" : "edx"));
    // RDX is written only: tried as an input all the same.
    EXPECT_TRUE(find_pair(p.plan, WIDE ? "rdx" : "edx", WIDE ? "rax" : "eax"));
    EXPECT_TRUE(p.plan.breakers);
    ASSERT_GE(p.plan.sweep.size(), 2u);
    EXPECT_EQ(p.plan.sweep[1].code, "mov eax, 16; " + mul + "; mov eax, 16; " + mul);
    // No flags read: nothing to leave out, so no second copy. Where the
    // flags are read too, the second copy leaves out their breaker alone.
    EXPECT_EQ(p.plan.sweep[1].unbroken, "");
    const Planned flagged =
        plan_of(form, {role(gpr(RBX), true, false, 0, {gpr(RAX), gpr(RDX)}),
                       role(gpr(RAX), true, true, -1, {gpr(RAX), gpr(RDX)}),
                       role(gpr(RDX), false, true, -1, {}), role(FLAGS, true, true, -1, {FLAGS})});
    const std::string test = WIDE ? "test rsi, rsi; " : "test esi, esi; ";
    ASSERT_FALSE(flagged.plan.sweep.empty());
    EXPECT_EQ(flagged.plan.sweep[0].code, "mov eax, 16; " + test + mul);
    EXPECT_EQ(flagged.plan.sweep[0].unbroken, "mov eax, 16; " + mul);
    const std::vector<std::string> notes = {
        std::string("implicit ") + (WIDE ? "rax" : "eax") + " read and written",
        std::string("implicit ") + (WIDE ? "rdx" : "edx") + " written", "implicit flags written"};
    EXPECT_EQ(p.plan.notes, notes);
}

TEST(FormPlan, ASystemCallRunsWithItsCallNumberHeldInEveryCopy) {
    // Roles as a pattern could show them (the accumulator read and written,
    // and so broken before each instance): the hold still comes right before
    // every copy of the instance, after any breaker, in every experiment.
    constexpr unsigned char RCX = 1;
    for (const char* form : {"syscall", "sysenter", "int 0x80", "int 0x2e"}) {
        const Planned p = plan_of(
            form, {role(gpr(RAX), true, true, -1, {gpr(RAX), gpr(RCX)}),
                   role(gpr(RCX), false, true, -1, {}), role(FLAGS, true, false, -1, {gpr(RCX)})});
        EXPECT_TRUE(p.form.system_call) << form;
        EXPECT_EQ(p.instance.text, form);
        EXPECT_EQ(p.instance.code, std::string("mov eax, 0xfff; ") + form);
        std::vector<std::string> codes;
        for (const LatencyPlan& pair : p.plan.latencies)
            codes.insert(codes.end(), {pair.code, pair.doubled, pair.broken, pair.doubled_broken,
                                       pair.large_values, pair.input_broken});
        for (const ThroughputPlan& step : p.plan.sweep) codes.push_back(step.code);
        ASSERT_FALSE(p.plan.latencies.empty()) << form;
        ASSERT_FALSE(p.plan.sweep.empty()) << form;
        for (const std::string& code : codes)
            for (std::size_t at = code.find(form); at != std::string::npos;
                 at = code.find(form, at + 1))
                EXPECT_EQ(code.substr(0, at).rfind("mov eax, 0xfff; "), at - 16) << code;
    }
    Form add;
    std::string problem;
    ASSERT_TRUE(parse_form("add r32, r32", &add, &problem));
    EXPECT_FALSE(add.system_call);
}

TEST(FormPlan, AnotherRegisterClassIsARoundTripAndTheFlagsGoThroughASpareRegister) {
    const Place xmm0 = {Location::vector, 0, 128};
    const Planned moved = plan_of(
        "movd xmm, r32", {role(xmm0, false, true, 0, {}), role(gpr(RBX), true, false, 1, {xmm0})});
    const LatencyPlan* back = find_pair(moved.plan, "2", "1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->path, PairPath::round_trip);
    EXPECT_EQ(back->chain, "movd ebx, xmm0");
    EXPECT_EQ(back->code, "movd xmm0, ebx; movd ebx, xmm0");
    EXPECT_EQ(back->doubled, "");
    // The destination, written only, into itself: its class's own chain.
    const LatencyPlan* self = find_pair(moved.plan, "1", "1");
    ASSERT_TRUE(self);
    EXPECT_EQ(self->code, "movd xmm0, ebx; pand xmm0, xmm0");

    const Planned carried = plan_of("cmc", {role(FLAGS, true, true, -1, {FLAGS})});
    const LatencyPlan* flags = find_pair(carried.plan, "flags", "flags");
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->path, PairPath::chain);
    EXPECT_EQ(flags->chain, "flags round trip cmovbe");
    EXPECT_EQ(flags->code, "cmc; cmovbe ebx, ebx; test ebx, ebx");
    // The flags' breaker tests the scratch pointer, which nothing writes: an
    // ALU instruction that reads the stack pointer runs one or four a cycle
    // on current AMD cores. And the same step without it, which reads lower
    // where the flags' dependency is not real.
    EXPECT_EQ(carried.plan.sweep[0].code, WIDE ? "test rsi, rsi; cmc" : "test esi, esi; cmc");
    EXPECT_EQ(carried.plan.sweep[0].unbroken, "cmc");
    EXPECT_EQ(carried.plan.breaker_code, WIDE ? "test rsi, rsi" : "test esi, esi");
}

TEST(FormPlan, AChainFromTheFlagsReadsFlagsTheFormWrites) {
    constexpr std::uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
    const std::pair<std::uint64_t, const char*> conditions[] = {
        {ALL_FLAGS, "be"},   {CF | ZF, "be"}, {ALL_FLAGS & ~CF, "le"},
        {SF | PF | OF, "l"}, {CF, "b"},       {CF | OF, "b"},
        {OF, "o"},           {ZF | PF, "e"},  {SF, "s"},
        {PF | AF, "p"},      {AF, ""},        {0, ""},
    };
    for (const auto& c : conditions) EXPECT_EQ(flags_condition(c.first), c.second) << c.first;

    // ADOX writes the overflow flag alone: CMOVO carries it, in the pair, in
    // its doubled chain and in the flags' own round trip.
    const std::vector<FoundRole> adox = {
        role(gpr(RBX), true, true, 0, {gpr(RBX), FLAGS}),
        role(gpr(RBP), true, false, 1, {gpr(RBX), FLAGS}),
        role(FLAGS, true, true, -1, {gpr(RBX), FLAGS}),
    };
    const Planned p = plan_of("adox r32, r32", adox, OF);
    const LatencyPlan* out = find_pair(p.plan, "1", "flags");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code, "adox ebx, ebp; cmovo ebx, ebx");
    EXPECT_EQ(out->chain, "cmovo from flags");
    EXPECT_EQ(out->doubled_chain, "cmovo r32, r32");
    const LatencyPlan* self = find_pair(p.plan, "flags", "flags");
    ASSERT_TRUE(self);
    EXPECT_EQ(self->chain, "flags round trip cmovo");
    EXPECT_EQ(self->code.rfind("adox ebx, ebp; cmovo ", 0), 0u) << self->code;
    // Into the flags TEST writes every flag a form may read.
    const LatencyPlan* in = find_pair(p.plan, "flags", "1");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->code, "adox ebx, ebp; test ebx, ebx");

    // Flags that no condition reads alone leave the pairs into them out, and
    // the notes say so.
    const Planned adjust = plan_of("adox r32, r32", adox, AF);
    EXPECT_FALSE(find_pair(adjust.plan, "1", "flags"));
    EXPECT_FALSE(find_pair(adjust.plan, "flags", "flags"));
    EXPECT_TRUE(find_pair(adjust.plan, "flags", "1"));
    EXPECT_NE(std::find(adjust.plan.notes.begin(), adjust.plan.notes.end(),
                        "1 -> flags not measured: no CMOVcc reads only flags the form writes"),
              adjust.plan.notes.end());
}

// A chain into a divisor keeps it above every value the high half of the
// dividend may hold, and one into the high half keeps that below them.
TEST(FormPlan, DivisionChainsKeepTheQuotientInRange) {
    const std::string form = WIDE ? "div r64" : "div r32";
    const Planned p = plan_of(form, {role(gpr(RBX), true, false, 0, {gpr(RAX), gpr(RDX)}),
                                     role(gpr(RAX), true, true, -1, {gpr(RAX), gpr(RDX)}),
                                     role(gpr(RDX), true, true, -1, {gpr(RAX), gpr(RDX)}),
                                     role(FLAGS, false, true, -1, {})});
    const std::string div = WIDE ? "div rbx" : "div ebx";
    const LatencyPlan* divisor = find_pair(p.plan, "1", WIDE ? "rax" : "eax");
    ASSERT_TRUE(divisor);
    EXPECT_EQ(divisor->code, div + "; " + carry("bx", "ax") + "; or ebx, 16");
    EXPECT_EQ(divisor->chain, GPR_CHAIN + "; or r32, 16");
    const LatencyPlan* high = find_pair(p.plan, WIDE ? "rax" : "eax", WIDE ? "rdx" : "edx");
    ASSERT_TRUE(high);
    EXPECT_EQ(high->code, div + "; " + carry("ax", "dx"));
    // The remainder into the high half; the quotient's register broken.
    const LatencyPlan* remainder = find_pair(p.plan, WIDE ? "rdx" : "edx", WIDE ? "rdx" : "edx");
    ASSERT_TRUE(remainder);
    EXPECT_EQ(remainder->code, div + "; " + carry("dx", "dx") + "; and edx, 7");
    EXPECT_EQ(remainder->broken, "mov eax, 16; " + remainder->code);
    // Its self-check runs after the same breakers: without them the doubled
    // chain's quotient runs out of range and faults.
    ASSERT_FALSE(remainder->doubled.empty());
    EXPECT_EQ(remainder->doubled_broken, "mov eax, 16; " + remainder->doubled);
    // From the flags into the high half: the fix after the CMOVcc, and in
    // the cost of the chain and of its second copy.
    const LatencyPlan* flags = find_pair(p.plan, WIDE ? "rdx" : "edx", "flags");
    ASSERT_TRUE(flags);
    const std::string cmov = WIDE ? "cmovbe rdx, rdx" : "cmovbe edx, edx";
    EXPECT_EQ(flags->code, div + "; " + cmov + "; and edx, 7");
    EXPECT_EQ(flags->chain, "cmovbe from flags; and r32, 7");
    EXPECT_EQ(flags->doubled, flags->code + "; " + cmov + "; and edx, 7");
    EXPECT_EQ(flags->doubled_chain,
              std::string(WIDE ? "cmovbe r64, r64" : "cmovbe r32, r32") + "; and r32, 7");
}

TEST(FormPlan, MemoryFormsKeepTheirAddressRegistersOutOfEveryChain) {
    const std::string form = WIDE ? "add r64, [r64+8]" : "add r32, [r32+8]";
    const Place memory = {Location::memory, 0, 0};
    const Planned p = plan_of(
        form, {role(gpr(RBX), true, true, 0, {gpr(RBX), FLAGS}),
               role(gpr(RBP), true, false, 1, {gpr(RBX), FLAGS}),
               role(memory, true, false, -1, {gpr(RBX), FLAGS}), role(FLAGS, false, true, -1, {})});
    const std::string add = WIDE ? "add rbx, [rbp+8]" : "add ebx, [ebp+8]";
    // The base into the result: AND with zero and ADD keep the address.
    const LatencyPlan* base = find_pair(p.plan, "base", "1");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->code,
              add + (WIDE ? "; and rbx, 0; add rbp, rbx" : "; and ebx, 0; add ebp, ebx"));
    EXPECT_EQ(base->chain, "and r, 0; add r, r");
    // The value into the result: a store, a round trip and an upper bound.
    const LatencyPlan* value = find_pair(p.plan, "memory", "1");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->path, PairPath::round_trip);
    EXPECT_EQ(value->code, add + (WIDE ? "; mov [rbp+8], rbx" : "; mov [ebp+8], ebx"));
    // The base into the flags: a CMOVcc into a register the form leaves
    // alone, then into the address; the value through that register's store.
    const LatencyPlan* flags = find_pair(p.plan, "base", "flags");
    ASSERT_TRUE(flags);
    const std::string spare = WIDE ? "r8" : "edi";
    const std::string base_name = WIDE ? "rbp" : "ebp";
    EXPECT_EQ(flags->code, add + "; cmovbe " + spare + ", " + spare + "; and " + spare +
                               ", 0; add " + base_name + ", " + spare);
    EXPECT_EQ(flags->chain, "cmovbe from flags; and r, 0; add r, r");
    const LatencyPlan* flags_value = find_pair(p.plan, "memory", "flags");
    ASSERT_TRUE(flags_value);
    EXPECT_EQ(flags_value->path, PairPath::round_trip);
    EXPECT_EQ(flags_value->code,
              add + "; cmovbe " + spare + ", " + spare + "; mov [" + base_name + "+8], " + spare);
    // No ordinary chain runs into an address register.
    for (const LatencyPlan& pair : p.plan.latencies) {
        if (pair.from.name == "base") {
            EXPECT_EQ(pair.chain.substr(pair.chain.find("and r, 0")), "and r, 0; add r, r");
        }
    }
    // Each instance its own base, a cache line further into the scratch area.
    ASSERT_GE(p.plan.sweep.size(), 2u);
    EXPECT_EQ(p.plan.sweep[1].code,
              WIDE ? "add rbx, [rbp+8]; add r8, [r9+8]" : "add ebx, [ebp+8]; add edi, [eax+8]");
    const std::string pointer = WIDE ? "rsi" : "esi";
    EXPECT_NE(p.plan.init.find(std::string(WIDE ? "lea rbp, [" : "lea ebp, [") + pointer + "+0]"),
              std::string::npos)
        << p.plan.init;
    EXPECT_NE(p.plan.init.find(std::string(WIDE ? "lea r9, [" : "lea eax, [") + pointer + "+64]"),
              std::string::npos)
        << p.plan.init;
}

// A destination only written has no pair to hold the source at 0, 1 and 2
// in: its own pair reads the copies' overlap, whatever the source holds.
TEST(FormPlan, NoValueVariantsOfAPairWithoutADependency) {
    const std::string form = WIDE ? "imul r64, r64, 3" : "imul r32, r32, 3";
    const Planned p = plan_of(form, {role(gpr(RBX), false, true, 0, {}),
                                     role(gpr(RBP), true, false, 1, {gpr(RBX), FLAGS}),
                                     role(FLAGS, false, true, -1, {})});
    const LatencyPlan* own = find_pair(p.plan, "1", "1");
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->input_broken.empty());
    for (const LatencyPlan& pair : p.plan.latencies) EXPECT_EQ(pair.extra_init, "") << pair.variant;
}

// XCHG's operands each go to the other: each into itself is tried with that
// input broken too, which tells the copies' overlap from a dependency.
TEST(FormPlan, AnInputThatReachesOnlyAnotherOutputIsAlsoTimedBroken) {
    const std::string form = WIDE ? "xchg r64, r64" : "xchg r32, r32";
    const Planned p = plan_of(form, {role(gpr(RBX), true, true, 0, {gpr(RBP)}),
                                     role(gpr(RBP), true, true, 1, {gpr(RBX)})});
    const LatencyPlan* own = find_pair(p.plan, "1", "1");
    ASSERT_TRUE(own);
    // The other operand broken too, as in the copy with breakers.
    EXPECT_EQ(own->broken, "mov ebp, 21; " + own->code);
    EXPECT_EQ(own->input_broken, "mov ebp, 21; mov ebx, 19; " + own->code);
    // It is read, for the other output: a copy as slow as a dependent one
    // cannot show that there is none.
    EXPECT_TRUE(own->input_read);
    const LatencyPlan* other = find_pair(p.plan, "2", "1");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->input_broken, "");
}

// A vector result goes back to the address through a general register: a
// round trip, whose figure is an upper bound.
TEST(FormPlan, AVectorResultReachesTheAddressThroughAGeneralRegister) {
    const Place memory = {Location::memory, 0, 0};
    const Place xmm0 = {Location::vector, 0, 128};
    const Planned p = plan_of("addps xmm, m128", {role(xmm0, true, true, 0, {xmm0}),
                                                  role(memory, true, false, 1, {xmm0})});
    const LatencyPlan* base = find_pair(p.plan, "base", "1");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->path, PairPath::round_trip);
    EXPECT_EQ(base->code,
              WIDE ? "addps xmm0, XMMWORD PTR [rsi]; movq rbx, xmm0; and rbx, 0; add rsi, rbx"
                   : "addps xmm0, XMMWORD PTR [esi]; movd ebx, xmm0; and ebx, 0; add esi, ebx");
}

TEST(FormPlan, TheSweepDoublesUpToWhatTheRegistersAllow) {
    const std::pair<int, std::vector<int>> cases[] = {
        {1, {1}},
        {5, {1, 2, 4, 5}},
        {13, {1, 2, 4, 8, 12, 13}},
        {16, {1, 2, 4, 8, 12, 16}},
    };
    for (const auto& c : cases) EXPECT_EQ(sweep_counts(c.first), c.second) << c.first;
}

TEST(FormReport, LatenciesWithinFiveHundredthsOfAnIntegerPrintAsIt) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1"}, {1.04, "1"}, {0.96, "1"}, {1.06, "1.06"}, {0.03, "0"}, {2.5, "2.50"},
    };
    for (const auto& c : cases) EXPECT_EQ(latency_text(c.first), c.second) << c.first;
}

}  // namespace
