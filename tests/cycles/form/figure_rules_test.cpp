// The figure rules on fixed rounds: which copy a latency's figure comes
// from, the chain cost taken off it and whether that cost is trusted, when a
// pair has no dependency, the self-checks that mark a figure, the value
// variants shown, the chain costs beside a group against those of the start,
// and where the throughput sweep stops and what bound it gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cycles/form/figure_rules.h"

namespace {

// An experiment whose rounds agreed on this many cycles per copy.
Experiment ran(double cycles, SnippetOutcome outcome = SnippetOutcome::measured) {
    // The assembled flag set below is what tells these rounds from `none`, which leaves it unset;
    // the helpers for unstable and faulting rounds build on this one and so carry it too.
    Experiment e = {};
    e.code = "copy";
    e.assembled = true;
    e.result.outcome = outcome;
    e.result.cycles_per_copy = cycles;
    e.result.calibration.rounds = 2;
    return e;
}

// Rounds that never agreed: a figure, marked.
Experiment unsure(double cycles) { return ran(cycles, SnippetOutcome::unstable); }

// The 0.0 cycles are no figure: the rules have to go by the outcome, or a fault would win every
// choice of the lower reading. The fault's name is what the tests expect back as the detail.
Experiment faulted() {
    Experiment e = ran(0.0, SnippetOutcome::fault);
    e.result.fault_name = "division by zero";
    return e;
}

// No such experiment: not planned, or refused by the assembler.
const Experiment none = {};

// Builds one row of a chain cost table. Tests of the latencies give `cycles` as already settled;
// tests of take_chain_costs pass -1.0 and let it work the cost out from the rounds.
ChainCostFigure cost(const char* key, const Experiment& rounds, double cycles,
                     const char* derived_from = "") {
    ChainCostFigure figure = {};
    figure.code.key = key;
    // Rounds that were never assembled leave the code empty. Such a row stands for an assumed
    // cost, which is trusted at 1 cycle although nothing was measured for it.
    figure.code.code = rounds.assembled ? "chain" : "";
    figure.code.derived_from = derived_from;
    figure.experiment = rounds;
    figure.cycles = cycles;
    return figure;
}

// The costs beside a group, as the latencies get them.
const std::vector<ChainCostFigure> group_costs = {
    cost("one", ran(1.0), 1.0),      cost("three", ran(3.0), 3.0),
    cost("shaky", unsure(1.0), 1.0), cost("on shaky", ran(4.0), 3.0, "shaky"),
    cost("assumed", none, 1.0),
};

// `chain` is the key under which the cost is looked up in the table, empty for a form that is its
// own chain. `input_read` says that the form also reads the input for another output, which makes
// a reading as slow as a dependent copy ambiguous.
LatencyPlan pair(PairPath path, const char* chain, bool doubled = false, bool input_read = false) {
    LatencyPlan plan;
    plan.path = path;
    plan.chain = chain;
    if (doubled) {
        // The doubled chain is the same key again, so the doubled copy should read slower than the
        // single one by that chain's cost.
        plan.doubled = "copy; chain";
        plan.doubled_chain = chain;
    }
    plan.input_read = input_read;
    return plan;
}

LatencyPlan chain(const char* key) { return pair(PairPath::chain, key); }
LatencyPlan doubled(const char* key) { return pair(PairPath::chain, key, true); }

// The cases fill these by position, so the order of the members is part of every table row. A slot
// left as `none` means that this copy does not exist for the pair.
struct Rounds {
    Experiment single, with_breakers, input_broken, large_values, doubled, doubled_broken;
};

// The defaults let a row stop after the bound when nothing else is expected: a dependent pair, no
// breakers kept, and -1.0 for no separate figure with slow values.
struct Figure {
    const char* status;  // the word the rows print; "unstable" and "check failed" are marked
    double value;
    const char* bound;
    bool independent = false;
    bool broken = false;
    double large = -1.0;
    const char* detail = "";  // where the status has no figure
};

// Puts the raw rounds where take_latencies looks for them. Status, value, bound and the other
// results stay at their zero state, to be filled in by the rules under test.
LatencyFigure latency(const LatencyPlan& plan, const Rounds& rounds) {
    LatencyFigure figure = {};
    figure.plan = plan;
    // Negative means that no slow figure is shown; rows without one expect this value to come back
    // unchanged.
    figure.large = -1.0;
    figure.single = rounds.single;
    figure.with_breakers = rounds.with_breakers;
    figure.input_broken = rounds.input_broken;
    figure.large_values = rounds.large_values;
    figure.doubled = rounds.doubled;
    figure.doubled_broken = rounds.doubled_broken;
    return figure;
}

// Each row is one pair judged alone against the same cost table, so a row can be added or moved
// without touching the others.
TEST(LatencyFigures, EachPairTakesItsFigureBoundAndMarkFromItsRounds) {
    struct Case {
        const char* what;
        LatencyPlan plan;
        Rounds rounds;  // single, with breakers, input broken, large values, doubled, both
        Figure figure;
    };
    // The arithmetic is reading less chain cost: 4.0 less 1.0 gives 3.0, and 5.0 less the 3.0 of
    // "on shaky" gives 2.0. The doubled copy should add the cost once more, so after 4.0 a reading
    // of 5.1 holds and 4.5 does not. Where the input is also read elsewhere, the line is the
    // chain's cost and a cycle, here 2.0: a reading of 2.0 is marked and 1.5 is not. A pair
    // without a dependency shows 0.0, not the difference.
    const Case cases[] = {
        {"the chain's cost comes off the copy",
         chain("one"),
         {ran(4.0), none, none, none, none, none},
         {"measured", 3.0, "="}},
        {"a round trip is a bound with nothing taken off, and never independent",
         pair(PairPath::round_trip, "one"),
         {ran(6.0), none, ran(6.0), none, none, none},
         {"measured", 6.0, "<="}},
        {"a chain without a cost is marked, and nothing comes off",
         chain("missing"),
         {ran(4.0), none, none, none, none, none},
         {"check failed", 4.0, "="}},
        // A figure is no surer than the cost taken off it.
        {"a cost whose rounds disagreed marks the figure",
         chain("shaky"),
         {ran(4.0), none, none, none, none, none},
         {"unstable", 3.0, "="}},
        {"so does a cost derived from one that disagreed",
         chain("on shaky"),
         {ran(5.0), none, none, none, none, none},
         {"unstable", 2.0, "="}},
        {"an assumed cost is trusted",
         chain("assumed"),
         {ran(3.0), none, none, none, none, none},
         {"measured", 2.0, "="}},
        {"the copy with breakers where it reads lower, with its own mark",
         chain("one"),
         {ran(5.0), unsure(4.0), none, none, none, none},
         {"unstable", 3.0, "=", false, true}},
        {"not where it reads higher",
         chain("one"),
         {ran(4.0), ran(5.0), none, none, none, none},
         {"measured", 3.0, "="}},
        {"the copy with breakers where the copy without them faulted",
         chain("one"),
         {faulted(), ran(4.0), none, none, none, none},
         {"measured", 3.0, "=", false, true}},
        {"a fault with nothing else keeps its name",
         chain("one"),
         {faulted(), none, none, none, none, none},
         {"fault", 0.0, "=", false, false, -1.0, "division by zero"}},
        {"the slow value class where it reads slower, less the cost",
         chain("one"),
         {ran(4.0), none, none, ran(20.0), none, none},
         {"measured", 3.0, "=", false, false, 19.0}},
        {"not within the check's margin",
         chain("one"),
         {ran(4.0), none, none, ran(4.4), none, none},
         {"measured", 3.0, "="}},
        // Far below the chain's cost every round says the same: no dependency.
        {"well below the chain's cost: no dependency, unmarked though unsure",
         chain("three"),
         {unsure(1.0), none, none, none, none, none},
         {"measured", 0.0, "=", true}},
        {"below the cost but near the line keeps its mark",
         chain("three"),
         {unsure(2.1), none, none, none, none, none},
         {"unstable", 0.0, "=", true}},
        {"no slower than with the input broken: no dependency, the doubled chain not asked",
         doubled("one"),
         {ran(3.0), none, ran(2.9), none, faulted(), none},
         {"measured", 0.0, "=", true}},
        {"as fast as with the input broken: no dependency, whatever its chain cost",
         chain("shaky"),
         {ran(1.0), none, ran(1.0), none, none, none},
         {"measured", 0.0, "=", true}},
        {"not where the copy with the input broken disagreed as well",
         chain("shaky"),
         {ran(1.0), none, unsure(1.0), none, none, none},
         {"unstable", 0.0, "=", true}},
        // A form that is its own chain would take a cycle a copy where it
        // waited for its input.
        {"its own chain, unsure, well below a cycle and as fast with the input broken",
         pair(PairPath::direct, "", false, true),
         {unsure(0.3), none, ran(0.3), none, none, none},
         {"measured", 0.0, "=", true}},
        {"its own chain near a cycle keeps its mark",
         pair(PairPath::direct, ""),
         {unsure(0.8), none, ran(0.8), none, none, none},
         {"unstable", 0.0, "=", true}},
        // An input read for another output: its own throughput may hide the
        // dependency once the copies take the chain's cost and a cycle.
        {"an input read elsewhere, as slow as a dependent copy, is marked",
         pair(PairPath::chain, "one", false, true),
         {ran(2.0), none, ran(2.0), none, none, none},
         {"check failed", 0.0, "=", true}},
        {"faster than that it has no dependency",
         pair(PairPath::chain, "one", false, true),
         {ran(1.5), none, ran(1.5), none, none, none},
         {"measured", 0.0, "=", true}},
        {"its own chain at a cycle, read elsewhere, is marked",
         pair(PairPath::direct, "", false, true),
         {ran(0.95), none, ran(0.95), none, none, none},
         {"check failed", 0.0, "=", true}},
        {"the chain doubled adds its cost: the figure holds",
         doubled("one"),
         {ran(4.0), none, none, none, ran(5.1), none},
         {"measured", 3.0, "="}},
        {"the chain doubled adds too little: marked",
         doubled("one"),
         {ran(4.0), none, none, none, ran(4.5), none},
         {"check failed", 3.0, "="}},
        {"the chain doubled faulted: marked",
         doubled("one"),
         {ran(4.0), none, none, none, faulted(), none},
         {"check failed", 3.0, "="}},
        {"with breakers kept, the check is the doubled copy with breakers",
         doubled("one"),
         {ran(6.0), ran(4.0), none, none, faulted(), ran(5.0)},
         {"measured", 3.0, "=", false, true}},
        {"with breakers kept but no doubled one with them, the plain doubled copy",
         doubled("one"),
         {ran(5.0), ran(4.0), none, none, ran(6.0), none},
         {"measured", 3.0, "=", false, true}},
        {"a marked figure is not checked again",
         doubled("shaky"),
         {ran(4.0), none, none, none, faulted(), none},
         {"unstable", 3.0, "="}},
    };
    for (const Case& c : cases) {
        // A fresh vector for each row, because take_latencies writes its results into the figures
        // it is given.
        std::vector<LatencyFigure> figures = {latency(c.plan, c.rounds)};
        take_latencies(figures, group_costs);
        const LatencyFigure& got = figures[0];
        // The status is compared as the printed word, so the rows also pin the wording of
        // outcome_name.
        EXPECT_STREQ(c.figure.status, outcome_name(got.status)) << c.what;
        // The values come from subtractions, so they are compared within a few units in the last
        // place and not bit for bit.
        EXPECT_DOUBLE_EQ(c.figure.value, got.value) << c.what;
        EXPECT_EQ(c.figure.bound, got.bound) << c.what;
        EXPECT_EQ(c.figure.independent, got.independent) << c.what;
        EXPECT_EQ(c.figure.broken, got.broken) << c.what;
        EXPECT_DOUBLE_EQ(c.figure.large, got.large) << c.what;
        // An empty detail in a row means it is not looked at, not that it has to be empty.
        if (*c.figure.detail) {
            EXPECT_EQ(c.figure.detail, got.detail) << c.what;
        }
    }
}

// Both pairs lose the same 1 cycle for the chain, and the margin around 3 is 0.15 + 0.3 = 0.45. A
// variant at 4.4 gives 3.4, only 0.4 away, and is hidden; 4.5 gives 3.5 and is shown, as is 3.5,
// which gives 2.5 on the lower side. Rounds that disagreed or faulted are hidden however far off
// they read.
TEST(LatencyFigures, AValueVariantShowsOnlyWhereItReadsDifferently) {
    struct Case {
        Experiment variant;
        bool hidden;
    };
    // The pair it varies reads 3 cycles; the margin is 0.15 and a tenth of it.
    const Case cases[] = {
        {ran(4.4), true},    {ran(4.5), false}, {ran(3.5), false},
        {unsure(6.0), true}, {faulted(), true},
    };
    for (const Case& c : cases) {
        LatencyPlan varied = chain("one");
        // The index of the pair it varies within the same vector, so the plain pair has to stay
        // first below.
        varied.varies = 0;
        std::vector<LatencyFigure> figures = {
            latency(chain("one"), {ran(4.0), none, none, none, none, none}),
            latency(varied, {c.variant, none, none, none, none, none}),
        };
        take_latencies(figures, group_costs);
        // The pair that is varied stays visible whatever its variant reads.
        EXPECT_FALSE(figures[0].hidden);
        EXPECT_EQ(c.hidden, figures[1].hidden) << c.variant.result.cycles_per_copy;
    }
}

// The rows cover a measured base, a cost derived from it, a difference that would be negative, an
// assumed cost, a fault, and a cost derived from the fault. The -1.0 given to each must be
// replaced wherever a cost can be found.
TEST(ChainCosts, ADerivedCostIsItsFigureLessTheOneItIsDerivedFrom) {
    std::vector<ChainCostFigure> costs = {
        cost("base", ran(1.25), -1.0),
        cost("derived", ran(3.5), -1.0, "base"),
        cost("below its base", ran(1.0), -1.0, "base"),
        cost("assumed", none, -1.0),
        cost("faulted", faulted(), -1.0),
        cost("on faulted", ran(3.0), -1.0, "faulted"),
    };
    // No table from the start is given, so nothing can stand in for a row whose own rounds failed.
    take_chain_costs(costs, nullptr);
    // In the order of the rows: 1.25 as read; 3.5 - 1.25 = 2.25; 1.0 - 1.25 held at 0.0; an
    // assumed 1.0; and -1.0, no cost, both for the fault and for what is derived from it, even
    // though that row's own rounds agreed.
    const double expected[] = {1.25, 2.25, 0.0, 1.0, -1.0, -1.0};
    for (std::size_t i = 0; i < costs.size(); ++i)
        EXPECT_DOUBLE_EQ(expected[i], costs[i].cycles) << costs[i].code.key;
    EXPECT_TRUE(chain_cost_trusted(costs, "derived"));
    EXPECT_TRUE(chain_cost_trusted(costs, "assumed"));
    EXPECT_FALSE(chain_cost_trusted(costs, "on faulted"));
    // A key without a row is not trusted, which is why a latency whose chain has no cost ends up
    // marked.
    EXPECT_FALSE(chain_cost_trusted(costs, "not in the table"));
}

TEST(ChainCosts, ACostBesideTheGroupGivesWayToTheStartsWhereItsRoundsDisagreed) {
    struct Case {
        const char* what;
        Experiment beside, start;
        double cycles;
        // A cost taken over from the start brings its own standing along. In the last row the
        // start's 1.0 is used, but its rounds disagreed, so it is not trusted.
        bool trusted;  // the cost kept, with the experiment it came from
    };
    const Case cases[] = {
        {"rounds that agreed beside the group stand", ran(1.1), ran(1.0), 1.1, true},
        {"rounds that disagreed give way to the start's", unsure(1.3), ran(1.0), 1.0, true},
        {"not where the start's disagreed as well", unsure(1.3), unsure(1.0), 1.3, false},
        {"no figure beside the group takes the start's", faulted(), unsure(1.0), 1.0, false},
    };
    for (const Case& c : cases) {
        // The start's table is given as already settled, with its cycles set to what its rounds
        // read; only the table beside the group is worked out here.
        const std::vector<ChainCostFigure> start = {
            cost("key", c.start, c.start.result.cycles_per_copy)};
        std::vector<ChainCostFigure> beside = {cost("key", c.beside, -1.0),
                                               cost("only beside", unsure(2.0), -1.0)};
        take_chain_costs(beside, &start);
        EXPECT_DOUBLE_EQ(c.cycles, chain_cost(beside, "key")) << c.what;
        EXPECT_EQ(c.trusted, chain_cost_trusted(beside, "key")) << c.what;
        // A cost the start did not have keeps its own figure.
        EXPECT_DOUBLE_EQ(2.0, chain_cost(beside, "only beside")) << c.what;
    }
}

// `rounds` is the copy as planned, with breakers where the plan has them. Both readings are cycles
// for all `n` instances together, so the figure an instance is the reading divided by `n`.
struct Point {
    int n;
    Experiment rounds;
    Experiment unbroken = {};  // without breakers, where the plan has them
};

// One form's sweep as its group takes it: a point a pass until it is over;
// with `breakers_rate` (negative: none), the plan has breakers and they cost
// that much an instance by themselves.
ThroughputFigure sweep(const std::vector<Point>& points, int most, const char* limit,
                       double breakers_rate = -1.0) {
    FormPlan plan = {};
    plan.most_instances = most;
    plan.limit = limit;
    std::vector<ChainCostFigure> costs;
    // The breakers' own rate reaches the rules as one more row in the cost table. The breaker code
    // is set before the key is asked for, because the key is made from the plan.
    if (breakers_rate >= 0) {
        plan.breakers = true;
        plan.breaker_code = "test rsi, rsi";
        costs.push_back(cost(breakers_cost_key(plan).c_str(), ran(breakers_rate), breakers_rate));
    }
    ThroughputFigure figure = {};
    // The rounds of every point are laid down in advance, also for points the sweep should never
    // reach. The -1.0 is the figure per instance, not yet worked out.
    for (const Point& point : points)
        figure.sweep.push_back({point.n, -1.0, point.rounds, point.unbroken, false, false});
    // The order is fixed: start, then take each point that is handed out until there is none, then
    // finish. Which point comes next can depend on those already taken, so they cannot be taken in
    // a plain loop over the vector. The costs are needed only at the end.
    Sweep steps = start_sweep(figure, plan);
    while (SweepPoint* point = next_sweep_point(steps)) take_sweep_point(steps, *point);
    finish_sweep(steps, costs);
    return figure;
}

TEST(ThroughputSweep, StopsWhereDoublingGainsTooLittleAndKeepsTheLeastPerInstance) {
    // Unlike `none`, this experiment carries the assembler's message. It has two lines because
    // only the first should reach the figure's detail.
    Experiment refused = none;
    refused.problem = "no such instruction\nsecond line";
    struct Case {
        const char* what;
        std::vector<Point> points;
        // The highest count the plan allows. Reaching it while the figure still falls makes the
        // result a lower bound, ">=", not an exact one.
        int most;
        const char* limit;
        const char* status;
        double value;
        int n;
        const char* bound;
        const char* reason;
        // Points past the stop have to be gone from the figure, while the point that ended the
        // sweep, be it a fault or a refusal, stays in it.
        std::size_t run;  // the points left in the figure
    };
    // In the first row four instances read 4.0 / 4 = 1.0 and eight read 7.9 / 8 = 0.9875, a gain
    // of 1.25%, so the point at 12 never runs; the least figure is still the one at 8. In the
    // second row 2 and 4 instances both read 1.0 and the smaller count is kept. In the third the
    // figure still halves from 2.0 to 1.0 at the last count, so saturation was not seen.
    const Case cases[] = {
        {"doubling gains less than 3%: the sweep stops there",
         {{1, ran(4.0)}, {2, ran(4.0)}, {4, ran(4.0)}, {8, ran(7.9)}, {12, ran(9.0)}},
         16,
         "",
         "measured",
         7.9 / 8,
         8,
         "=",
         "",
         4},
        {"saturated at the last count is exact",
         {{1, ran(2.0)}, {2, ran(2.0)}, {4, ran(4.0)}},
         4,
         "",
         "measured",
         1.0,
         2,
         "=",
         "",
         3},
        {"the registers ran out first: at least, where the sweep ends",
         {{1, ran(4.0)}, {2, ran(4.0)}, {4, ran(4.0)}},
         4,
         "",
         "measured",
         1.0,
         4,
         ">=",
         "the sweep ends at 4 instances",
         3},
        {"with the plan's reason where it gives one",
         {{1, ran(4.0)}, {2, ran(4.0)}},
         2,
         "the form writes every register",
         "measured",
         2.0,
         2,
         ">=",
         "the form writes every register",
         2},
        {"the least point's mark goes with it",
         {{1, ran(4.0)}, {2, unsure(6.0)}},
         4,
         "",
         "unstable",
         3.0,
         2,
         "=",
         "",
         2},
        {"a point that faults after a figure ends the sweep and keeps the figure",
         {{1, ran(4.0)}, {2, faulted()}, {4, ran(4.0)}},
         4,
         "",
         "measured",
         4.0,
         1,
         "=",
         "",
         2},
        {"a point the assembler refuses after a figure ends the sweep and keeps the figure",
         {{1, ran(4.0)}, {2, refused}, {4, ran(4.0)}},
         4,
         "",
         "measured",
         4.0,
         1,
         "=",
         "",
         2},
        {"the first point faulting is the throughput's status",
         {{1, faulted()}, {2, ran(4.0)}},
         4,
         "",
         "fault",
         -1.0,
         0,
         "=",
         "",
         1},
        {"the first point refused by the assembler",
         {{1, refused}, {2, ran(4.0)}},
         4,
         "",
         "not assembled",
         -1.0,
         0,
         "=",
         "",
         1},
    };
    for (const Case& c : cases) {
        const ThroughputFigure tp = sweep(c.points, c.most, c.limit);
        EXPECT_STREQ(c.status, outcome_name(tp.status)) << c.what;
        EXPECT_DOUBLE_EQ(c.value, tp.value) << c.what;
        // Without a figure the count means nothing, so the 0 in those rows is not compared.
        if (c.value >= 0) {
            EXPECT_EQ(c.n, tp.n) << c.what;
        }
        EXPECT_EQ(c.bound, tp.bound) << c.what;
        EXPECT_EQ(c.reason, tp.reason) << c.what;
        EXPECT_EQ(c.run, tp.sweep.size()) << c.what;
    }
    EXPECT_EQ("division by zero", sweep({{1, faulted()}}, 4, "").detail);
    // Only the first line of the assembler's message is kept.
    EXPECT_EQ("no such instruction", sweep({{1, refused}}, 4, "").detail);
}

// A form whose plan has breakers: each point with and without the flags'
// breaker, the lower kept, and a figure with breakers held against their own
// rate (0.17 an instance here).
TEST(ThroughputSweep, KeepsTheLowerOfWithAndWithoutBreakersAndNeverReadsBelowTheirRate) {
    struct Case {
        const char* what;
        // Each point gives its count, the copy with breakers, then the copy without.
        std::vector<Point> points;
        const char* status;
        double value;
        bool broken;
        const char* bound;
        const char* reason;
    };
    // The reason quotes the rate to two places, so this text has to agree with the 0.17 passed to
    // the sweep below.
    const char* at_rate = "at the breakers' own rate of 0.17 cycles: they are the limit";
    // Read per instance. In the first row 0.5 / 2 = 0.25 without the breaker beats 0.68 / 2 = 0.34
    // with it. In the second 1.6 / 4 = 0.4 with breakers beats 1.0 without. A figure with breakers
    // of 0.34 / 2 = 0.17 equals their own rate and is only a bound, and 0.15 lies below it and is
    // marked. The last row keeps 0.1, under the rate but unmarked, because no breakers ran in that
    // copy.
    const Case cases[] = {
        {"no dependency through the flags: the copy without the breaker is lower",
         {{1, ran(0.34), ran(0.25)}, {2, ran(0.68), ran(0.5)}},
         "measured",
         0.25,
         false,
         "=",
         ""},
        {"a real dependency: the copy with breakers is lower",
         {{1, ran(0.5), ran(1.0)}, {2, ran(0.8), ran(2.0)}, {4, ran(1.6), ran(4.0)}},
         "measured",
         0.4,
         true,
         "=",
         ""},
        {"with breakers at their own rate: no more than a bound",
         {{1, ran(0.34), ran(1.0)}, {2, ran(0.34), ran(2.0)}},
         "measured",
         0.17,
         true,
         ">=",
         at_rate},
        {"with breakers below their own rate: the figure is wrong",
         {{1, ran(0.15), ran(1.0)}, {2, ran(0.3), ran(2.0)}},
         "check failed",
         0.15,
         true,
         "=",
         ""},
        {"the copy without the breaker faults: the one with it stands",
         {{1, ran(0.5), faulted()}, {2, ran(0.5), faulted()}},
         "measured",
         0.25,
         true,
         "=",
         ""},
        {"below the rate without breakers says nothing of them",
         {{1, ran(0.5), ran(0.1)}, {2, ran(1.0), ran(0.2)}},
         "measured",
         0.1,
         false,
         "=",
         ""},
    };
    for (const Case& c : cases) {
        // The limit of 16 lies well above the counts in the rows, so a ">=" here comes from the
        // breakers' rate and not from running out of instances.
        const ThroughputFigure tp = sweep(c.points, 16, "", 0.17);
        EXPECT_STREQ(c.status, outcome_name(tp.status)) << c.what;
        EXPECT_DOUBLE_EQ(c.value, tp.value) << c.what;
        EXPECT_EQ(c.broken, tp.broken) << c.what;
        EXPECT_EQ(c.bound, tp.bound) << c.what;
        EXPECT_EQ(c.reason, tp.reason) << c.what;
    }
    EXPECT_EQ("below the breakers' own rate",
              sweep({{1, ran(0.15), ran(1.0)}, {2, ran(0.3), ran(2.0)}}, 16, "", 0.17).doubt);
    // A first point that waits for the flags without the breaker: the later
    // points run with breakers alone, and where both are close, with both.
    const ThroughputFigure waits =
        sweep({{1, ran(0.5), ran(1.0)}, {2, ran(0.8), ran(0.1)}}, 16, "", 0.17);
    // The second point's copy without the breaker would read 0.1 / 2 = 0.05 and win. It has to be
    // dropped, since the first point read 1.0 without and 0.5 with; the figure is then 0.8 / 2 =
    // 0.4.
    EXPECT_FALSE(waits.sweep[1].unbroken.assembled);
    EXPECT_DOUBLE_EQ(0.4, waits.value);
    // One that runs faster without it: the later points without breakers
    // alone, their figure taken as such.
    const ThroughputFigure free =
        sweep({{1, ran(0.34), ran(0.17)}, {2, ran(0.6), ran(0.3)}}, 16, "", 0.17);
    // Here the plain copy takes the point over: its own slot is empty and `plain` says what the
    // point holds. The figure is 0.3 / 2 = 0.15, not the 0.6 / 2 of the copy with breakers, and
    // being plain it is not held against their rate.
    EXPECT_FALSE(free.sweep[1].unbroken.assembled);
    EXPECT_TRUE(free.sweep[1].plain);
    EXPECT_DOUBLE_EQ(0.15, free.value);
    EXPECT_FALSE(free.broken);
    const ThroughputFigure close =
        sweep({{1, ran(0.5), ran(0.52)}, {2, ran(0.8), ran(0.7)}}, 16, "", 0.17);
    // At the first point 0.5 and 0.52 are too close to settle the choice, so the second runs both
    // ways and the lower, 0.7 / 2 = 0.35 against 0.4, is the plain one.
    EXPECT_DOUBLE_EQ(0.35, close.value);
    EXPECT_FALSE(close.broken);
}

// Twice the instances never run slower each: a least figure that the next
// doubling cannot reach again read low, and is marked.
TEST(ThroughputSweep, TwiceTheInstancesNeverReadSlowerEach) {
    struct Case {
        const char* what;
        std::vector<Point> points;
        const char* status;
        const char* doubt;
    };
    // One copy at 0.20 against 0.50 / 2 = 0.25 is marked, while 0.505 / 2 = 0.2525 is only 1%
    // above 0.25 and passes. In the third row the least is 1.0 / 4 = 0.25 and its doubling reads
    // 2.4 / 8 = 0.30, so the check applies to whichever point is least and not just to the first.
    const Case cases[] = {
        {"one copy read below what two reach: marked",
         {{1, ran(0.20)}, {2, ran(0.50)}},
         "check failed",
         "more instances read slower"},
        {"within 2%: the noise of two measurements",
         {{1, ran(0.25)}, {2, ran(0.505)}},
         "measured",
         ""},
        {"the least point's own doubling slower, past the first: marked",
         {{1, ran(1.0)}, {2, ran(1.0)}, {4, ran(1.0)}, {8, ran(2.4)}},
         "check failed",
         "more instances read slower"},
        {"saturated at the same figure: unmarked",
         {{1, ran(1.0)}, {2, ran(1.0)}, {4, ran(1.0)}, {8, ran(2.0)}},
         "measured",
         ""},
    };
    for (const Case& c : cases) {
        const ThroughputFigure tp = sweep(c.points, 16, "");
        EXPECT_STREQ(c.status, outcome_name(tp.status)) << c.what;
        EXPECT_EQ(c.doubt, tp.doubt) << c.what;
    }
}

Form parsed(const char* text) {
    Form form;
    std::string problem;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void. A text that does not parse fails the test but still hands back a form.
    EXPECT_TRUE(parse_form(text, &form, &problem)) << text << ": " << problem;
    return form;
}

// The run counts its ALUs from independent TESTs, and no integer ALU form
// reads below one over them.
TEST(AluFloor, NoIntegerAluFormReadsBelowOneOverTheAlus) {
    // The count is one over the rate, rounded to the nearest whole number: 1 / 0.1667 is just
    // under 6 and 1 / 0.26 is about 3.85, so cutting off the fraction would lose an ALU. A
    // negative rate, meaning none was measured, counts as 0.
    EXPECT_EQ(6, alu_count(0.1667));
    EXPECT_EQ(4, alu_count(0.26));
    EXPECT_EQ(0, alu_count(-1.0));
    struct Case {
        const char* form;
        bool alu;
        double value;
        const char* status;
    };
    // With 6 ALUs the floor is 1 / 6, about 0.167 cycles. A reading of 0.164 is under it by less
    // than 2% and passes as noise, while 0.15 is marked. The rows that are not ALU forms read far
    // below the floor and have to stay unmarked.
    const Case cases[] = {
        {"add r32, r32", true, 0.15, "check failed"},
        {"add r32, r32", true, 0.164, "measured"},
        {"shl r32, cl", true, 0.12, "check failed"},
        {"add r8h, r8", true, 0.2, "measured"},
        {"sub r32, imm8", true, 0.1, "check failed"},
        // Moves may be renamed away, LEA taken by the address units, and
        // neither a memory operand nor a vector form is the ALUs' alone.
        {"mov r32, r32", false, 0.05, "measured"},
        {"movzx r32, r8", false, 0.1, "measured"},
        {"xchg r32, r32", false, 0.1, "measured"},
        {"lea r32, [r32+8]", false, 0.1, "measured"},
        {"add r32, m32", false, 0.1, "measured"},
        {"paddd xmm, xmm", false, 0.1, "measured"},
        {"cmc", false, 0.1, "measured"},
    };
    for (const Case& c : cases) {
        FormEntry entry = {};
        entry.form = parsed(c.form);
        EXPECT_EQ(c.alu, integer_alu_form(entry.form)) << c.form;
        entry.throughput.value = c.value;
        // The floor is applied to a figure that already counts as measured, so a mark seen
        // afterwards can only come from the call below.
        entry.throughput.status = FigureStatus::measured;
        hold_alu_floor(entry, 6);
        EXPECT_STREQ(c.status, outcome_name(entry.throughput.status)) << c.form << " " << c.value;
        if (entry.throughput.status == FigureStatus::check_failed) {
            EXPECT_EQ("below one over the ALUs", entry.throughput.doubt) << c.form;
        }
    }
}

// The pairs are looked at before the sweep: with pairs, the first one alone decides, and the first
// sweep point decides only for a form without them. That is why the third row stays measured
// although its sweep point is lacking too.
TEST(FormStatus, AFormTheProcessorLacksShowsItInItsFirstExperiment) {
    Experiment lacking = ran(0.0, SnippetOutcome::not_available);
    // The fault's name has to come back as the form's own detail.
    lacking.result.fault_name = "invalid opcode";
    struct Case {
        const char* what;
        std::vector<Experiment> latencies, sweep;
        const char* status;
    };
    const Case cases[] = {
        {"its first pair", {lacking, ran(1.0)}, {ran(1.0)}, "not available"},
        {"its first sweep point, without pairs", {}, {lacking}, "not available"},
        {"a later pair is that pair's", {ran(1.0), lacking}, {lacking}, "measured"},
        {"nothing measured at all", {}, {}, "measured"},
    };
    for (const Case& c : cases) {
        FormEntry entry = {};
        // Set by hand, so that a form that is not marked shows the status it came with; a form
        // with no experiments at all keeps it as well.
        entry.status = FigureStatus::measured;
        for (const Experiment& e : c.latencies)
            entry.latencies.push_back(latency({}, {e, none, none, none, none, none}));
        for (const Experiment& e : c.sweep) {
            SweepPoint point = {};
            point.n = 1;
            // Negative for no figure yet; the status is judged from the experiment's outcome.
            point.per_instance = -1.0;
            point.experiment = e;
            entry.throughput.sweep.push_back(point);
        }
        mark_not_available(entry);
        EXPECT_STREQ(c.status, outcome_name(entry.status)) << c.what;
        if (entry.status == FigureStatus::not_available) {
            EXPECT_EQ("invalid opcode", entry.detail) << c.what;
        }
    }
}

}  // namespace
