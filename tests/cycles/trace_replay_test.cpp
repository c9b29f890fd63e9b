// A recorded --trace run through the rules again: every trial's verdict, the
// order in which the pass asked for rounds, and every cell's outcome must come
// out as the run that wrote it printed them. The rules are all there is
// between a trial's readings and a figure, so the same readings must give the
// same figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cycles/calibration.h"
#include "cycles/trace.h"

namespace {

// Parses a recorded trace into rounds of trial readings and per-cell outcomes, then feeds both
// through the calibration rules. read_trace rebuilds each round's tally trial by trial and keeps
// the recorded verdicts beside it. The test compares the verdicts first, builds the sharing
// baseline from the settling rounds, and then lets calibrate_in_rounds draw the remaining rounds
// through replay_round. Replay is the state shared with that callback: it hands out a cell's
// rounds in recorded order and logs each request, so that the order can be compared too.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, '\t')) fields.push_back(field);
    // getline yields nothing after a final tab, so an empty last column would vanish and the field
    // count would come out one short.
    if (!line.empty() && line.back() == '\t') fields.push_back("");
    return fields;
}

ProcessorLossCheck check_named(const std::string& name) {
    if (name == "context switches") return ProcessorLossCheck::context_switches;
    if (name == "thread cycles") return ProcessorLossCheck::thread_cycles;
    return ProcessorLossCheck::none;
}

TrialKind kind_named(const std::string& name) {
    if (name == "probe") return TrialKind::probe;
    if (name == "chain") return TrialKind::chain;
    if (name == "kernel") return TrialKind::kernel;
    // Any other name counts as a reference trial; there is no error for an unknown kind.
    return TrialKind::reference;
}

struct RecordedRound {
    std::string cell;  // section, row and column
    RoundTally tally;
    // One entry per trial line, in step with the trials of the tally: the test compares the two by
    // index.
    std::vector<std::string> verdicts;
};

struct RecordedOutcome {
    std::string status;
    double cycles;
    int rounds;
    std::string doubt;
};

struct Trace {
    std::vector<RecordedRound> rounds;  // in the order they ran
    std::map<std::string, RecordedOutcome> outcomes;
    std::map<std::string, std::vector<std::string>> round_verdicts;  // by cell, in order
    // The position in this list is the index by which the pass asks for a cell.
    std::vector<std::string> cells;  // in the order of their first round
};

Trace read_trace(const std::string& path) {
    Trace trace;
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    std::string line;
    ProcessorLossCheck check = ProcessorLossCheck::none;
    std::string current;
    while (std::getline(file, line)) {
        if (line.rfind("# check: ", 0) == 0) {
            check = check_named(line.substr(9));
            continue;
        }
        std::vector<std::string> fields = split(line);
        if (line.rfind("# cell\t", 0) == 0) {
            // Runs before the rounds' verdicts were written have no doubt.
            EXPECT_TRUE(fields.size() == 7u || fields.size() == 8u) << line;
            const std::string cell = fields[1] + "\t" + fields[2] + "\t" + fields[3];
            trace.outcomes[cell] =
                RecordedOutcome{fields[4], fields[5].empty() ? 0.0 : std::stod(fields[5]),
                                std::stoi(fields[6]), fields.size() > 7 ? fields[7] : ""};
            continue;
        }
        if (line.rfind("# round\t", 0) == 0) {
            EXPECT_EQ(fields.size(), 7u) << line;
            trace.round_verdicts[fields[1] + "\t" + fields[2] + "\t" + fields[3]].push_back(
                fields[5]);
            continue;
        }
        if (line == TRACE_HEADER) continue;
        EXPECT_EQ(fields.size(), 13u) << line;
        if (fields.size() != 13) continue;
        const std::string cell = fields[0] + "\t" + fields[1] + "\t" + fields[2];
        const std::string round = cell + "\t" + fields[3];
        if (round != current) {
            trace.rounds.push_back(RecordedRound{cell, {}, {}});
            start_round(trace.rounds.back().tally, check);
            // The catalogue's rounds take the faster of two rates, as the
            // program's do; the settling run's groups and snippets do not.
            trace.rounds.back().tally.fastest_rate =
                fields[0] != "settling" && fields[0] != "snippet";
            current = round;
            if (fields[0] != "settling" && trace.outcomes.count(cell) == 0 &&
                std::find(trace.cells.begin(), trace.cells.end(), cell) == trace.cells.end())
                trace.cells.push_back(cell);
        }
        TrialReading reading = {};
        reading.kind = kind_named(fields[4]);
        reading.ticks = std::stoll(fields[5]);
        reading.passes = static_cast<std::uint32_t>(std::stoul(fields[6]));
        reading.units_per_pass = static_cast<std::uint32_t>(std::stoul(fields[7]));
        reading.before = {std::stoull(fields[8]), std::stoull(fields[10])};
        reading.after = {std::stoull(fields[9]), std::stoull(fields[11])};
        reading.faulted = fields[12] == "fault";
        RecordedRound& recorded = trace.rounds.back();
        tally_round_trial(recorded.tally, reading);
        recorded.verdicts.push_back(fields[12]);
    }
    return trace;
}

// Hands the pass the recorded rounds of each cell in turn, and notes the order
// it asks for them and the verdict the rules give each round. A run cut short
// of rounds (`exhaustible`) answers a round it did not take with one that has
// no figure; otherwise such a round is a failure.
struct Replay {
    std::map<std::string, std::vector<const RecordedRound*>> pending;
    std::vector<std::string>* cells;
    std::vector<std::string> asked;
    std::map<std::string, std::vector<std::string>> verdicts;
    bool exhaustible = false;
};

RoundFigure replay_round(void* context, int index) {
    Replay& replay = *static_cast<Replay*>(context);
    const std::string& cell = (*replay.cells)[index];
    replay.asked.push_back(cell);
    std::vector<const RecordedRound*>& rounds = replay.pending[cell];
    if (rounds.empty()) {
        if (!replay.exhaustible)
            ADD_FAILURE() << "the pass asks for a round the run did not take: " << cell;
        RoundFigure none = {};
        none.faulted = !replay.exhaustible;
        return none;
    }
    const RecordedRound* round = rounds.front();
    rounds.erase(rounds.begin());
    return round_figure(round->tally);
}

void note_verdict(void* context, int index, const CellRounds& rounds) {
    Replay& replay = *static_cast<Replay*>(context);
    replay.verdicts[(*replay.cells)[index]].push_back(round_verdict_name(rounds.last));
}

// The settling groups build the sharing baseline, then the pass runs over the
// recorded rounds of every cell; the cells' outcomes in the order of
// trace.cells.
std::vector<CalibratedCell> replay_pass(Trace& trace, Replay& replay, SharingBaseline& baseline) {
    replay.cells = &trace.cells;
    for (const RecordedRound& round : trace.rounds) {
        if (round.cell.rfind("settling\t\t", 0) == 0)
            note_settling_group(round.tally, baseline);
        else if (round.cell.rfind("settling\t", 0) != 0)
            replay.pending[round.cell].push_back(&round);
    }
    std::vector<CellRounds> cells(trace.cells.size());
    finish_settling(baseline);
    calibrate_in_rounds(static_cast<int>(cells.size()), replay_round, &replay, baseline,
                        cells.data(), 0, nullptr, note_verdict);
    std::vector<CalibratedCell> outcomes;
    for (const CellRounds& cell : cells) outcomes.push_back(cell_outcome(cell));
    return outcomes;
}

TEST(TraceReplay, ARecordedRunComesOutAsItPrintedIt) {
    Trace trace = read_trace(std::string(CYCLES_FIXTURES) + "/trace-two-snippets.tsv");
    ASSERT_FALSE(trace.rounds.empty());
    ASSERT_EQ(trace.cells.size(), trace.outcomes.size());

    // Every trial's verdict from its raw readings and its neighbours'.
    for (const RecordedRound& round : trace.rounds)
        for (int at = 0; at < round.tally.count; ++at)
            EXPECT_EQ(verdict_name(round.tally.trials[at].verdict), round.verdicts[at])
                << round.cell << " trial " << at;

    std::vector<std::string> order;
    for (const RecordedRound& round : trace.rounds)
        if (round.cell.rfind("settling", 0) != 0) order.push_back(round.cell);
    SharingBaseline baseline = {};
    Replay replay;
    const std::vector<CalibratedCell> cells = replay_pass(trace, replay, baseline);
    EXPECT_EQ(replay.asked, order);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const CalibratedCell& cell = cells[i];
        const std::string& name = trace.cells[i];
        const RecordedOutcome& recorded = trace.outcomes[name];
        EXPECT_EQ(status_name(cell.status), recorded.status) << name;
        EXPECT_NEAR(cell.cycles, recorded.cycles, 1e-8 * recorded.cycles) << name;
        EXPECT_EQ(cell.rounds, recorded.rounds) << name;
        EXPECT_EQ(doubt_name(cell.doubt), recorded.doubt) << name;
        // Each round's verdict, as the run wrote it.
        EXPECT_EQ(replay.verdicts[name], trace.round_verdicts[name]) << name;
    }
}

// Runs recorded on a Zen 3 guest whose cores' other hardware threads ran
// another guest's work at times (64-bit catalogue, after 10 s idle): the
// settling run and the rounds of a few cells each. What the run printed was
// marked; what the cells read in five back-to-back runs of the same hour
// (their median) is the truth they are held to.
struct Recorded {
    const char* cell;
    double truth;
};

void expect_right_or_marked(const char* fixture, const std::vector<Recorded>& truths,
                            int most_marked) {
    Trace trace = read_trace(std::string(CYCLES_FIXTURES) + "/" + fixture);
    ASSERT_EQ(trace.cells.size(), truths.size()) << fixture;
    SharingBaseline baseline = {};
    Replay replay;
    replay.exhaustible = true;
    const std::vector<CalibratedCell> cells = replay_pass(trace, replay, baseline);
    int marked = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::string& name = trace.cells[i];
        const auto truth = std::find_if(truths.begin(), truths.end(),
                                        [&](const Recorded& r) { return name == r.cell; });
        ASSERT_NE(truth, truths.end()) << name;
        // The run printed every one of these marked.
        EXPECT_EQ(trace.outcomes[name].status, "unstable") << name;
        if (cells[i].status == CellStatus::measured) {
            EXPECT_NEAR(cells[i].cycles, truth->truth, 0.01 * truth->truth) << name;
            EXPECT_EQ(cells[i].doubt, Doubt::none) << name;
        } else {
            // No mark without its reason.
            EXPECT_EQ(cells[i].status, CellStatus::unstable) << name;
            EXPECT_NE(cells[i].doubt, Doubt::none) << name;
            ++marked;
        }
    }
    EXPECT_LE(marked, most_marked) << fixture;
    // The sharing probe's best stays within reach of what the core gives.
    EXPECT_GE(baseline.unshared, baseline.typical * (1.0 - BASELINE_SPREAD)) << fixture;
}

TEST(TraceReplay, AProbeReadingBelowWhatTheCoreGivesMarksNoRightFigure) {
    // Two rounds whose ADD chain ran slow read the probe at 0.467 and 0.471
    // cycles a pair, where every settling group read 0.505; as the best they
    // made every later round look shared, and every cell of the run marked.
    expect_right_or_marked("trace-zen3-low-probe.tsv",
                           {{"xmm_i128_latency\tReg<-Reg\tPSHUFD", 1.0011},
                            {"xmm_i128_latency\tReg<-Reg\tPMULLW", 2.9987},
                            {"xmm_i128_throughput\tReg<-Reg\tPMADDWD", 0.7742},
                            {"xmm_i128_throughput\tMem<-Reg<-Mem\tPUNPCKLQDQ", 0.5012},
                            {"xmm_spfp_latency\tReg<-Reg\tMULPS", 2.9988},
                            {"xmm_spfp_throughput\tReg<-Reg\tDIVPS", 2.9988},
                            {"integer_throughput\tReg<-mem\tadd", 0.3453}},
                           0);
}

TEST(TraceReplay, ASiblingThreadAtTimesMarksOnlyWhatDisagrees) {
    // Rounds whose probe, or IMUL chain, read the other thread at work beside
    // rounds that did not: the figures agree to four digits all the same
    // (MOVUPS's store stream at 1.0017 in all six rounds). PHADDD's rounds
    // lie 2.2166 to 2.2980 apart, and DIVPS's 3.3403 to 3.3887: marked.
    expect_right_or_marked("trace-zen3-sibling.tsv",
                           {{"xmm_i128_throughput\tMem<-Reg<-Mem\tMOVDQA", 0.5005},
                            {"xmm_spfp_throughput\tReg<-Reg\tSHUFPS", 0.5007},
                            {"xmm_spfp_throughput\tReg<-Mem\tDIVPS", 3.384},
                            {"xmm_spfp_throughput\tMem<-Reg\tMOVUPS", 1.0016},
                            {"sse4_latency\tReg<-Reg\tphaddd", 2.2951},
                            {"integer_throughput\tReg<-Reg\tadd", 0.2526},
                            {"integer_throughput\tReg<-mem\taddc", 1.0002}},
                           2);
}

}  // namespace
