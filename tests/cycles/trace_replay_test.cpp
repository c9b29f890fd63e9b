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
    // 0.0 where the trace left the field empty.
    double cycles;
    int rounds;
};

struct Trace {
    std::vector<RecordedRound> rounds;  // in the order they ran
    std::map<std::string, RecordedOutcome> outcomes;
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
        // The check applies to the rounds started after this line, since start_round takes it; the
        // line must therefore come before the trials.
        if (line.rfind("# check: ", 0) == 0) {
            check = check_named(line.substr(9));
            continue;
        }
        std::vector<std::string> fields = split(line);
        if (line.rfind("# cell\t", 0) == 0) {
            EXPECT_EQ(fields.size(), 7u) << line;
            const std::string cell = fields[1] + "\t" + fields[2] + "\t" + fields[3];
            trace.outcomes[cell] = RecordedOutcome{
                fields[4], fields[5].empty() ? 0.0 : std::stod(fields[5]), std::stoi(fields[6])};
            continue;
        }
        if (line == TRACE_HEADER) continue;
        EXPECT_EQ(fields.size(), 13u) << line;
        // EXPECT does not stop the function, so a malformed line is skipped here before its
        // missing fields are read.
        if (fields.size() != 13) continue;
        const std::string cell = fields[0] + "\t" + fields[1] + "\t" + fields[2];
        const std::string round = cell + "\t" + fields[3];
        // A round is recognised by a change of cell or round number from the trial line before, so
        // the trials of one round must lie together in the file.
        if (round != current) {
            trace.rounds.push_back(RecordedRound{cell, {}, {}});
            start_round(trace.rounds.back().tally, check);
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
        // The columns pair each counter's before and after values: 8 and 9 belong to the first
        // counter, 10 and 11 to the second.
        reading.before = {std::stoull(fields[8]), std::stoull(fields[10])};
        reading.after = {std::stoull(fields[9]), std::stoull(fields[11])};
        // Of the recorded verdict only a fault goes into the reading; the others must come out of
        // the rules by themselves.
        reading.faulted = fields[12] == "fault";
        RecordedRound& recorded = trace.rounds.back();
        tally_round_trial(recorded.tally, reading);
        recorded.verdicts.push_back(fields[12]);
    }
    return trace;
}

// Hands the pass the recorded rounds of each cell in turn, and notes the order
// it asks for them.
struct Replay {
    // The pointers lead into Trace::rounds, which must neither grow nor go away while the replay
    // runs.
    std::map<std::string, std::vector<const RecordedRound*>> pending;
    std::vector<std::string>* cells;
    std::vector<std::string> asked;
};

RoundFigure replay_round(void* context, int index) {
    Replay& replay = *static_cast<Replay*>(context);
    const std::string& cell = (*replay.cells)[index];
    // Noted before the check for a remaining round, so a request too many also shows in the
    // comparison of the order.
    replay.asked.push_back(cell);
    std::vector<const RecordedRound*>& rounds = replay.pending[cell];
    if (rounds.empty()) {
        ADD_FAILURE() << "the pass asks for a round the run did not take: " << cell;
        // ADD_FAILURE only records the failure; the pass still needs a figure back, and gets a
        // faulted one.
        RoundFigure none = {};
        none.faulted = true;
        return none;
    }
    const RecordedRound* round = rounds.front();
    rounds.erase(rounds.begin());
    return round_figure(round->tally);
}

TEST(TraceReplay, ARecordedRunComesOutAsItPrintedIt) {
    Trace trace = read_trace(std::string(CYCLES_FIXTURES) + "/trace-two-snippets.tsv");
    // A file that could not be opened ends the test here, where empty loops would otherwise pass.
    ASSERT_FALSE(trace.rounds.empty());
    ASSERT_EQ(trace.cells.size(), trace.outcomes.size());

    // Every trial's verdict from its raw readings and its neighbours'.
    for (const RecordedRound& round : trace.rounds)
        for (int at = 0; at < round.tally.count; ++at)
            EXPECT_EQ(verdict_name(round.tally.trials[at].verdict), round.verdicts[at])
                << round.cell << " trial " << at;

    // The settling groups build the sharing baseline, then the pass runs.
    SharingBaseline baseline = {};
    Replay replay;
    replay.cells = &trace.cells;
    std::vector<std::string> order;
    for (const RecordedRound& round : trace.rounds) {
        // A settling round with an empty row feeds the baseline; one with a row name goes neither
        // there nor to the pass.
        if (round.cell.rfind("settling\t\t", 0) == 0) {
            note_settling_group(round.tally, baseline);
        } else if (round.cell.rfind("settling\t", 0) != 0) {
            replay.pending[round.cell].push_back(&round);
            order.push_back(round.cell);
        }
    }
    std::vector<CellRounds> cells(trace.cells.size());
    // Closes the baseline after the last settling group and before the pass reads it.
    finish_settling(baseline);
    calibrate_in_rounds(static_cast<int>(cells.size()), replay_round, &replay, baseline,
                        cells.data());
    // Compares length as well as order: a recorded round that the pass never asked for fails here.
    EXPECT_EQ(replay.asked, order);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const CalibratedCell cell = cell_outcome(cells[i]);
        const RecordedOutcome& recorded = trace.outcomes[trace.cells[i]];
        EXPECT_EQ(status_name(cell.status), recorded.status) << trace.cells[i];
        // The bound is relative, 3e-8 for a figure of 3 cycles, as the recorded value went through
        // decimal text. A recorded 0.0 must be met exactly.
        EXPECT_NEAR(cell.cycles, recorded.cycles, 1e-8 * recorded.cycles) << trace.cells[i];
        EXPECT_EQ(cell.rounds, recorded.rounds) << trace.cells[i];
    }
}

}  // namespace
