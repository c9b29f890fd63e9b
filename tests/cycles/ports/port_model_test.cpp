// The port study on simulated processors: a known mapping gives the cycles
// of every mix the study asks for, and what the study infers is held against
// it: forms merged exactly where they are alike, every mix it did not learn
// predicted within 2%, the same groups of forms on each resource, and a
// mapping the mixes cannot pin down reported as such.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cycles/ports/port_model.h"

namespace {

constexpr PortSet port(int p) { return PortSet{1} << p; }

struct SimulatedForm {
    const char* name;
    std::vector<MicroOp> ops;
};

struct Processor {
    const char* name;
    std::vector<SimulatedForm> forms;
};

PortMapping mapping_of(const Processor& processor) {
    PortMapping mapping;
    for (const SimulatedForm& form : processor.forms) mapping.forms.push_back(form.ops);
    return mapping;
}

std::vector<double> singles(const PortMapping& mapping) {
    std::vector<double> cycles;
    for (std::size_t form = 0; form < mapping.forms.size(); ++form)
        cycles.push_back(mix_cycles(mapping, {{static_cast<int>(form), 1}}));
    return cycles;
}

// The processor's cycles for every mix, off by up to `noise` either way as a
// measurement is, except the mixes that `lost` refuses (no figure).
MixTimer timer(const PortMapping& truth, double noise, std::function<bool(const Mix&)> lost = {}) {
    auto random = std::make_shared<std::mt19937>(17);
    return [truth, noise, lost, random](std::vector<MeasuredMix>& mixes) {
        std::uniform_real_distribution<double> off(-noise, noise);
        for (MeasuredMix& mix : mixes) {
            mix.cycles =
                lost && lost(mix.mix) ? -1.0 : mix_cycles(truth, mix.mix) * (1 + off(*random));
            mix.mark = 0.01;
        }
    };
}

// Eight ports: four integer ALUs (0-3) with a multiplier on 1 and shifts on 0
// and 3, three vector pipes (4-6) with overlapping adders and multipliers,
// one load port (7); forms of one to three micro-operations, a divider that
// holds its port for six cycles, and several forms alike.
const Processor EIGHT_PORTS = {
    "eight ports",
    {
        {"add", {{0xF, 1}}},
        {"sub", {{0xF, 1}}},
        {"xor", {{0xF, 1}}},
        {"shl", {{port(0) | port(3), 1}}},
        {"rol", {{port(0) | port(3), 1}}},
        {"imul", {{port(1), 1}}},
        {"jcc", {{port(2) | port(3), 1}}},
        {"addps", {{port(4) | port(5), 1}}},
        {"mulps", {{port(5) | port(6), 1}}},
        {"fma", {{port(5) | port(6), 1}}},
        {"pshufb", {{port(6), 1}}},
        {"pand", {{0x70, 1}}},
        {"por", {{0x70, 1}}},
        {"load", {{port(7), 1}}},
        {"add m", {{port(7), 1}, {0xF, 1}}},
        {"mul", {{port(1), 2}, {0xF, 1}}},
        {"cvt", {{port(4) | port(5), 1}, {port(6), 1}}},
        {"div", {{port(1), 6}}},
        {"movd", {{0xF, 1}, {0x70, 1}}},
        {"pmovmskb", {{port(6), 1}, {port(2) | port(3), 1}}},
    },
};

// Two ports, every way of using them.
const Processor TWO_PORTS = {
    "two ports",
    {
        {"both", {{0x3, 1}}},
        {"first", {{port(0), 1}}},
        {"second", {{port(1), 1}}},
        {"one of each", {{port(0), 1}, {port(1), 1}}},
        {"two on both", {{0x3, 2}}},
        {"first twice", {{port(0), 2}}},
    },
};

// Five ports as in a core with a separate load pair: sets that nest and sets
// that cross.
const Processor FIVE_PORTS = {
    "five ports",
    {
        {"alu4", {{0xF, 1}}},
        {"alu3", {{0x7, 1}}},
        {"p01", {{0x3, 1}}},
        {"p02", {{port(0) | port(2), 1}}},
        {"p1", {{port(1), 1}}},
        {"p2", {{port(2), 1}}},
        {"p03", {{port(0) | port(3), 1}}},
        {"load", {{port(4), 0.5}}},
        {"load op", {{port(4), 0.5}, {0xF, 1}}},
        {"shuffle pair", {{port(2), 1}, {port(2), 1}}},
        {"p1 and alu3", {{port(1), 1}, {0x7, 1}}},
    },
};

class KnownMapping : public ::testing::TestWithParam<const Processor*> {};

TEST_P(KnownMapping, InfersItsClassesResourcesAndEveryHeldOutMix) {
    const Processor& processor = *GetParam();
    const PortMapping truth = mapping_of(processor);
    const std::vector<double> single = singles(truth);
    const PortStudy study = study_ports(single, timer(truth, 0.002), 200, 1);
    std::vector<std::string> names;
    for (const SimulatedForm& form : processor.forms) names.push_back(form.name);

    const int forms = static_cast<int>(processor.forms.size());
    for (int a = 0; a < forms; ++a)
        for (int b = a + 1; b < forms; ++b)
            EXPECT_EQ(truth.forms[a] == truth.forms[b], study.class_of[a] == study.class_of[b])
                << names[a] << " and " << names[b];

    ASSERT_GE(study.held_out.size(), 200u);
    for (const MeasuredMix& mix : study.held_out)
        EXPECT_NEAR(mix.predicted / mix.cycles, 1.0, 0.02) << mix_text(mix.mix, names);
    // Every group of forms that shares a resource is found; where two ways
    // of placing a form read every mix alike the fit may show a group more.
    const std::vector<std::vector<int>> found = resource_classes(study.forms);
    for (const std::vector<int>& group : resource_classes(truth))
        EXPECT_NE(std::find(found.begin(), found.end(), group), found.end());
    EXPECT_FALSE(study.fit.ambiguous) << mix_text(study.fit.telling, names);
}

INSTANTIATE_TEST_SUITE_P(Simulated, KnownMapping,
                         ::testing::Values(&EIGHT_PORTS, &TWO_PORTS, &FIVE_PORTS),
                         [](const ::testing::TestParamInfo<const Processor*>& info) {
                             std::string name = info.param->name;
                             for (char& c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

// Without a mix of the two single-port forms nothing says whether they
// share a port: each mixes with the two-port form alike either way. The study
// says it cannot tell, with a mix of both that would.
TEST(AmbiguousMapping, IsReportedWithAMixThatTellsThemApart) {
    const PortMapping truth = {{{{0x3, 1}}, {{port(0), 1}}, {{port(1), 1}}}};
    const auto first_and_second = [](const Mix& mix) {
        bool first = false, second = false;
        for (const MixPart& part : mix) {
            first = first || part.form == 1;
            second = second || part.form == 2;
        }
        return first && second;
    };
    const PortStudy study = study_ports(singles(truth), timer(truth, 0.0, first_and_second), 0, 1);
    ASSERT_TRUE(study.fit.ambiguous);
    bool first = false, second = false;
    for (const MixPart& part : study.fit.telling) {
        first = first || study.representative[part.form] == 1;
        second = second || study.representative[part.form] == 2;
    }
    EXPECT_TRUE(first && second);
}

TEST(MixCycles, IsTheBusiestGroupOfPorts) {
    // A micro-op on port 0 and one on ports 0 or 1: alone each reads its own
    // port; together the pair holds both ports, one cycle each; four of the
    // wide one with one narrow: five cycles of work over two ports.
    const PortMapping mapping = {{{{port(0), 1}}, {{0x3, 1}}, {{port(1), 3}, {port(0), 1}}}};
    EXPECT_DOUBLE_EQ(1.0, mix_cycles(mapping, {{0, 1}}));
    EXPECT_DOUBLE_EQ(0.5, mix_cycles(mapping, {{1, 1}}));
    EXPECT_DOUBLE_EQ(1.0, mix_cycles(mapping, {{0, 1}, {1, 1}}));
    EXPECT_DOUBLE_EQ(2.5, mix_cycles(mapping, {{0, 1}, {1, 4}}));
    EXPECT_DOUBLE_EQ(2.0, mix_cycles(mapping, {{0, 2}, {1, 1}}));
    EXPECT_DOUBLE_EQ(3.0, mix_cycles(mapping, {{2, 1}}));
    EXPECT_DOUBLE_EQ(3.0, mix_cycles(mapping, {{2, 1}, {1, 2}}));
    EXPECT_DOUBLE_EQ(4.0, mix_cycles(mapping, {{2, 1}, {1, 4}}));
}

TEST(BalancedCounts, MakesBothTimesAboutEqual) {
    int a, b;
    balanced_counts(0.25, 1.0, 16, &a, &b);
    EXPECT_EQ(4, a);
    EXPECT_EQ(1, b);
    balanced_counts(0.5, 0.75, 16, &a, &b);
    EXPECT_EQ(3, a);
    EXPECT_EQ(2, b);
    // Beyond the most of either, as close as the most allows.
    balanced_counts(0.1, 20.0, 16, &a, &b);
    EXPECT_EQ(16, a);
    EXPECT_EQ(1, b);
}

}  // namespace
