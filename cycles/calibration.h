// Turning time-stamp ticks into core cycles. The time-stamp counter runs at one
// fixed rate while the core clock moves with load, boost and the host, so a
// kernel's ticks mean nothing on their own. A reference of known cost, a
// dependent chain of ADD r32, r32 at one core cycle per ADD, is timed right
// beside every kernel; the kernel's ticks divided by the reference's ticks per
// ADD are the kernel's core cycles.
//
// A chain of one-cycle ADDs hardly notices a second hardware thread on the
// same core: it needs one ALU a cycle. The kernels that need more slow down.
// A sharing probe, compare-and-branch pairs bound by how many branches the
// core issues a cycle, does notice: where it runs slower than its best, the
// core was shared.
//
// A trial during which the thread lost its processor does not count: another
// program ran inside its timed span, and its ticks say nothing about the
// kernel. Trials are kept short, so that most of them run within one time
// slice even where another program shares the processor.
//
// This unit holds the arithmetic and the rules: which trial counts, what a
// round makes of its trials, when a cell is measured again and what it ends
// as. It runs no kernel itself, so that it can be checked on fixed readings.
#pragma once

#include <cstdint>

#include "core/measurement.h"
#include "platform/platform.h"

// What a cell of the report holds.
enum class CellStatus : unsigned char {
    measured,       // a calibrated figure
    unstable,       // a figure, but no two rounds agreed
    fault,          // the kernel raised a processor exception
    not_available,  // the "na" cell of a processor without SSE2
    gated,          // the section is left out on this processor
    timed_out,      // its rounds together took longer than the cell may: no figure
};

// The word that stands for the status in the tab-separated output.
const char* status_name(CellStatus status);

// Why a figure is marked: the check that a marked cell did not pass.
enum class Doubt : unsigned char {
    none,        // measured, or no figure to doubt (a fault, a gated cell)
    disagree,    // rounds that counted gave figures further apart than they may
    anchor_off,  // every round with a figure ran with the sharing probe or the
                 // IMUL chain off their figures: no round vouches for it
    no_round,    // no round had enough counted trials for a figure
    timed_out,   // the rounds together took longer than the cell may
    // A snippet whose smaller build ran less than half again the loop alone:
    // its copies may hide in the pass's own latencies, and the difference of
    // the builds read low.
    copies_hidden,
};

// The words for a doubt in the tab-separated output and the results file;
// empty for none.
const char* doubt_name(Doubt doubt);

// ---------------------------------------------------------------------------
// Trials

// What is read right before and right after a trial, outside its timed span.
struct TrialMark {
    std::uint64_t thread;  // the thread's reading for the system's check
    std::uint64_t ticks;   // the time-stamp counter
};

// Under the thread-cycles check, a trial counts where the ticks charged to the
// thread fall short of the ticks elapsed by no more than this part of them.
constexpr double LOST_TICKS_LIMIT = 0.01;

// Whether the thread kept its processor from `before` to `after`: no context
// switch in between, or (thread cycles) nearly every elapsed tick charged to
// the thread. Always true under none, which cannot tell.
bool kept_processor(ProcessorLossCheck check, const TrialMark& before, const TrialMark& after);

// A check that refuses more than this part of the trials of the quiet settling
// run does not follow the elapsed ticks on this system: a thread that kept its
// processor would be refused in nearly every trial, and no cell could count.
// Context switches are counts and need no such test; a thread's cycle time is
// a system's own bookkeeping.
constexpr double UNUSABLE_CHECK_SHARE = 0.9;

// Whether the check can be kept after `refused` of `run` settling trials did
// not count.
bool check_usable(ProcessorLossCheck check, long refused, long run);

// The longest a kernel's trial is meant to last: about as long as the clock
// of a host that moves it within a millisecond holds still (back to back, 13%
// of 70 us windows of the ADD chain differed by more than 2% on one), so that
// the references beside a trial see the clock it ran at.
constexpr double TRIAL_SECONDS_LIMIT = 0.0001;

// The passes of the short first trials that a kernel's pass count is chosen
// from, and how many of them are taken (the first one after a build is slow).
constexpr std::uint32_t PROBE_PASSES = 16;
constexpr int PROBE_TRIALS = 3;

// Passes per trial: as many as fit in `limit_ticks` at the rate of the probe
// (`probe_ticks` for `probe_passes`), at least 1 and at most `max_passes`.
std::uint32_t choose_pass_count(std::int64_t probe_ticks, std::uint32_t probe_passes,
                                double limit_ticks, std::uint32_t max_passes);

// A trial's figure: ticks per counted instruction (per ADD for the references).
double trial_figure(std::int64_t ticks, std::uint32_t passes, std::uint32_t units_per_pass);

// What a trial runs.
enum class TrialKind : unsigned char {
    reference,  // the dependent ADD chain
    probe,      // the sharing probe: compare-and-branch pairs
    chain,      // the reference's check: a dependent IMUL chain
    kernel,     // what is measured
};

// One trial as it was run. Integers only: the first trial after the register
// zeroing runs while the x87 unit is in MMX state, where no floating-point
// value may be moved.
struct TrialReading {
    TrialKind kind;
    bool faulted;
    std::int64_t ticks;
    std::uint32_t passes;
    std::uint32_t units_per_pass;  // counted instructions (or ADDs) per pass
    TrialMark before;
    TrialMark after;
};

// The readings a figure comes from, for the tab-separated output: the median
// trial of the round that stands in the cell, in time-stamp ticks per counted
// instruction (per ADD for the references, per pair for the sharing probe). A
// reading of 0 was never taken.
struct FigureReadings {
    bool faulted;            // the kernel raised a processor exception
    float kernel;            // the trial's ticks per counted instruction
    float reference_before;  // the reference right before the trial
    float reference_after;   // the reference right after it
    float reference;         // their mean: what the trial is divided by
    float probe;             // the sharing probe at the round's median ratio
    bool cut;                // too few trials counted: no figure
    std::uint32_t passes;    // the kernel's passes per trial
    int kernel_trials;       // kernel trials run, refused ones included
    int refused_trials;      // trials of every kind during which the thread
                             // lost its processor
};

// A round whose sharing probe, in core cycles per pair, ran slower than the
// best seen by more than this shared its core with another thread; one whose
// probe ran that much faster saw its ADD chain alone slowed, which a second
// thread on the core also does: there a one-cycle chain read 2% slow beside a
// three-cycle IMUL chain in rounds whose probe stayed within 5%.
constexpr double SHARING_LIMIT = 0.03;

// How many of the lowest probe figures the baseline keeps.
constexpr int BASELINE_FIGURES = 16;

// The best figure lies at most this far below the settling run's typical
// one. A round whose ADD chain alone ran slow reads its probe low, by as much
// as 8% (0.467 cycles a pair where the core gives 0.505 to every other group
// of the run, never-taken pairs that cannot run faster than two branches a
// cycle), and a pair of such readings confirmed each other as the best: every
// later round of the run then read shared, and every cell was marked.
constexpr double BASELINE_SPREAD = 0.01;
// A run of this many rounds in a row whose IMUL chain agrees and whose probe
// reads more than SHARING_LIMIT below the typical figure, all within
// BASELINE_AGREEMENT_LIMIT of each other, is the core's own figure after all
// (the settling run shared the core throughout): their median becomes the
// typical figure. Single low readings come one at a time.
constexpr int BASELINE_CORRECTION_RUN = 8;

// Two probe figures closer than this, relative to the lower one, confirm each
// other.
constexpr double BASELINE_AGREEMENT_LIMIT = 0.02;

// The sharing probe's best figure so far, in core cycles per pair: what the
// core gives this thread alone. Once two figures agree within
// BASELINE_AGREEMENT_LIMIT, the lower of the lowest such pair is the best: one
// round whose ADD chain alone was slowed reads its probe too low, and as the
// best it would make every later round of the run look shared. Until then the
// lowest figure is.
//
// A second thread on the core can also slow the ADD chain itself, and the
// probe's pairs with it, while a vector kernel runs on as before: its figure
// then reads low, and the probe sees nothing. A dependent IMUL chain, a few
// instructions in flight on the multiplier, holds its speed then, and against
// the ADD chain it reads low too. Its typical figure is the median of the
// settling run's; a round whose IMUL chain lies further than CHAIN_LIMIT from
// it does not count. Both widths once read IMUL latency 2.93 and 3.00 in
// runs whose probe saw no sharing.
constexpr int SETTLING_CHAIN_FIGURES = 256;
constexpr double CHAIN_LIMIT = 0.015;
// A settling median this close to a whole number of cycles is that number.
constexpr double CHAIN_WHOLE_LIMIT = 0.1;
struct SharingBaseline {
    double unshared;                  // the best figure; 0 before the first
    bool confirmed;                   // another figure confirms it
    int count;                        // figures kept in `lowest`
    double lowest[BASELINE_FIGURES];  // the lowest figures seen, ascending
    double chain;                     // the IMUL chain's typical cycles per IMUL;
                                      // 0 until the settling run set it
    int chain_count;                  // settling figures kept in `chain_figures`
    double chain_figures[SETTLING_CHAIN_FIGURES];
    // The settling groups' probe figures beside their IMUL chain's (0 where
    // the group had none): noted in the baseline once the chain's typical
    // figure is known, from the groups whose chain agrees with it only.
    double settling_probes[SETTLING_CHAIN_FIGURES];
    // The typical probe figure: the median of the settling groups' whose
    // chain agrees, or of a run of agreeing rounds since; 0 before. The best
    // stays within BASELINE_SPREAD of it.
    double typical;
    int low_run;  // rounds in a row that read well below the typical figure
    double low_figures[BASELINE_CORRECTION_RUN];
};

// Adds a figure to the baseline and finds the best anew.
void note_throughput(SharingBaseline& baseline, double cycles_per_pair);

// How far apart two readings or figures are, relative to the lower one.
double relative_difference(double a, double b);

// The outcome of calibrating one kernel.
struct CalibratedCell {
    CellStatus status;        // measured, unstable or fault
    int rounds;               // how many rounds were taken
    int shared_rounds;        // how many of them did not count for a shared core:
                              // their IMUL chain read off its figure
    int probe_rounds;         // how many counted while the sharing probe read
                              // the core shared
    int cut_rounds;           // how many did not count for too few trials
    int refused_trials;       // trials of all rounds during which the thread
                              // lost its processor
    FigureReadings readings;  // the median trial of the round that stands in
                              // the cell; for a fault, the faulting round's
    double cycles;            // measured and unstable only; 0 for an unstable
                              // cell where no round had a figure
    Doubt doubt;              // unstable and timed out: which check failed
};

// ---------------------------------------------------------------------------
// Rounds: every measured trial between two references of its own length
//
// On a host whose core clock moves within a millisecond, the best kernel trial
// and the best reference trial of a group can come from moments of different
// speed, and their ratio is off by as much as the clock moved. Here each
// measured trial is divided by the references right before and right after
// it, each about as long as the trial itself, and a trial whose two
// neighbours disagree by more than NEIGHBOUR_LIMIT saw the clock move and is
// not used.

// The two references around a measured trial must agree within this part of
// the lower one.
constexpr double NEIGHBOUR_LIMIT = 0.01;

// Measured trials in one round: the kernel's, and the checks', spread over the
// round from its start to its end: the sharing probe and the IMUL chain by
// turns.
constexpr int ROUND_KERNEL_TRIALS = 16;
constexpr int ROUND_PROBE_TRIALS = 5;
// A round with fewer accepted kernel trials than this gives no figure.
constexpr int ROUND_MIN_ACCEPTED = 6;
// Some code runs at two steady rates from trial to trial (on Zen 5 a PSHUFB
// or ADDSUBPS throughput kernel at 0.500 or 0.542 cycles, about half its
// trials each, as the scheduler settles into one of two issue patterns): the
// median then follows whichever rate most trials of a round took, and rounds
// disagree for no fault of the measurement; in the 32-bit build as few as two
// trials of sixteen take the faster rate. Where the fastest accepted trials
// form a rate of their own (at least RATE_MIN_TRIALS of them within RATE_WIDTH
// of each other, and more than RATE_GAP below the next trial), the round's
// figure is its median: the gap is wider than a clock that wanders within a
// trial reads it off (up to 2% in the simulated timelines), and the
// catalogue's faster rates are its units' own (two shuffles a cycle), while
// the slower is a state the kernel can fall into.
// A round with one trial that fast is no rate yet, but says that the cell's
// rounds may all have missed it: the cell takes a round more than MIN_ROUNDS.
// Only where the round's tally asks for the fastest rate.
constexpr int RATE_MIN_TRIALS = 2;
constexpr double RATE_WIDTH = 0.005;
constexpr double RATE_GAP = 0.03;
// Every trial of a round: a reference before and after each measured one.
constexpr int ROUND_TRIAL_CAPACITY = 2 * (ROUND_KERNEL_TRIALS + ROUND_PROBE_TRIALS) + 1;

// What became of one trial of a round.
enum class TrialVerdict : unsigned char {
    reference,       // a reference trial that counted
    accepted,        // a measured trial whose two neighbouring references agree
    clock_moved,     // its neighbouring references disagree
    neighbour_lost,  // a neighbouring reference did not count, or there was none
    lost_processor,  // the thread lost its processor during the trial
    faulted,         // the measured code raised a processor exception
    pending,         // a measured trial whose following reference has not run yet
};

// The word for a verdict in the trace.
const char* verdict_name(TrialVerdict verdict);

// The word for a kind of trial in the trace.
const char* trial_kind_name(TrialKind kind);

struct RoundTrial {
    TrialReading reading;
    TrialVerdict verdict;
};

// One round's trials in the order they ran, each with its verdict once known.
struct RoundTally {
    ProcessorLossCheck check;
    // The figure is the fastest rate where the trials ran at two (false after
    // start_round): the catalogue's kernels, whose faster rates are the
    // units' own. In form mode, trials of ADD r64, m64 at two instances read
    // a faster rate of 0.441 cycles an instance, below its own chain's one
    // cycle for two: there the median stands.
    bool fastest_rate;
    bool faulted;
    int count;
    RoundTrial trials[ROUND_TRIAL_CAPACITY];
};
void start_round(RoundTally& tally, ProcessorLossCheck check);
// Records a trial; a reference decides the measured trial right before it.
void tally_round_trial(RoundTally& tally, const TrialReading& trial);

// A round's figure: the median of the per-trial ratios of its accepted kernel
// trials, or of the fastest rate where they ran at two.
struct RoundFigure {
    bool faulted;
    bool has_figure;            // at least ROUND_MIN_ACCEPTED kernel trials accepted
    double cycles;              // the median ratio, core cycles per counted instruction
    double uncertainty;         // the median's standard error, relative to it
    double probe_cycles;        // the median accepted ratio of the sharing probe,
                                // cycles per pair; 0 where none was accepted
    double chain_cycles;        // the same of the IMUL chain, cycles per IMUL
    int kernel_trials;          // kernel trials run
    int accepted;               // of them accepted
    int refused_trials;         // trials of every kind during which the thread
                                // lost its processor
    int clock_moved;            // measured trials refused for their neighbours
    int slower_trials;          // accepted trials left out at a slower rate
    bool faster_trial;          // an accepted trial more than RATE_GAP below
                                // the figure, alone: a faster rate that this
                                // round did not show twice
    FigureReadings readings;    // the median trial: its ticks per counted
                                // instruction, its neighbours, their mean
    std::uint64_t nanoseconds;  // how long the round took, its choice of
                                // passes included; 0 where its source does
                                // not say
};
RoundFigure round_figure(const RoundTally& tally);

// Reference passes that take about as long as a measured trial of
// `trial_ticks`, at `reference_ticks_per_pass`: at least 1.
std::uint32_t matching_reference_passes(double trial_ticks, double reference_ticks_per_pass);

// Runs the trials of one round.
struct TrialSource {
    void* context;
    // One trial of `kind`: the measured code's for TrialKind::kernel, or the
    // reference or the sharing probe, for `passes` passes.
    TrialReading (*run)(void* context, TrialKind kind, std::uint32_t passes);
};
struct RoundPlan {
    std::uint32_t kernel_passes;
    std::uint32_t reference_passes;  // the sharing probe takes PROBE_PASS_FACTOR
                                     // times as many: each lasts about as long
};

// The sharing probe's pairs run about three times as fast as the ADD chain,
// the IMUL chain about three times as slow.
constexpr std::uint32_t PROBE_PASS_FACTOR = 3;
constexpr std::uint32_t CHAIN_PASS_DIVISOR = 3;
// ROUND_KERNEL_TRIALS trials of the kernel and ROUND_PROBE_TRIALS of the
// sharing probe spread among them, each between two references: the first
// trial and the last are references. Ends at a fault.
void run_round(const TrialSource& source, const RoundPlan& plan, RoundTally& tally);

// A group of checks alone: a reference, then `checks` trials of the sharing
// probe and the IMUL chain by turns (the probe first), each followed by a
// reference, each about as long as a reference of `reference_passes`. The
// settling run's groups and the checks a round waits on.
void run_check_group(const TrialSource& source, std::uint32_t reference_passes, int checks,
                     RoundTally& tally);

// ---------------------------------------------------------------------------
// A cell's rounds, spread over the whole pass

// Every cell is measured in at least MIN_ROUNDS rounds apart in time, and in
// more where they disagree, MAX_CELL_ROUNDS at most.
constexpr int MIN_ROUNDS = 2;
constexpr int MAX_CELL_ROUNDS = 6;
// Two rounds whose figures lie closer than this, relative to the lower one,
// agree.
constexpr double ROUND_AGREEMENT_LIMIT = 0.01;
// ... where the mean of the two figures is known to this part of it (one
// standard error), so that 1% lies more than three standard errors away: on a
// clock that wanders from window to window, two unsure rounds can agree by
// chance on a figure more than 1% off.
constexpr double UNCERTAINTY_LIMIT = 0.003;

// All the rounds of one cell (or snippet) together may last this long. A
// catalogue kernel's rounds take milliseconds, seconds on an emulated
// processor; one that takes longer was stopped or starved, and whatever its
// rounds read does not stand for the kernel.
constexpr unsigned CELL_SECONDS_LIMIT = 60;

// A cell's time limit as a test sets it in the environment: `text`, a whole
// number of seconds from 1 up to CELL_SECONDS_LIMIT, in place of that limit.
// Anything else, no text included, leaves the limit as it is: it can be
// shortened, not lifted.
unsigned cell_seconds_limit(const char* text);

// What became of a cell's round, for the trace.
enum class RoundVerdict : unsigned char {
    none,       // no round yet
    counted,    // its checks agree: it counts, and vouches for figures near its own
    probe_off,  // the sharing probe read the core shared (or the ADD chain slow)
    chain_off,  // the IMUL chain read off its whole number of cycles
    no_figure,  // too few accepted kernel trials
    no_check,   // no accepted trial of the IMUL chain: a suspect figure
    faulted,    // the kernel raised a processor exception
};

// The words for a verdict in the trace.
const char* round_verdict_name(RoundVerdict verdict);

struct CellRounds {
    bool settled;  // no further round: agreed, faulted, timed out, or
                   // MAX_CELL_ROUNDS
    int rounds;
    RoundVerdict last;                // the latest round's verdict
    std::uint64_t spent_nanoseconds;  // what its rounds' figures say they took
    std::uint64_t limit_nanoseconds;  // the most they may take; 0: no limit
    int figure_count;
    RoundFigure figures[MAX_CELL_ROUNDS];  // the rounds with a figure, in order
    bool steady[MAX_CELL_ROUNDS];          // its IMUL chain agreed: not suspect
    int steady_count;
    CalibratedCell outcome;  // once settled
};
void start_cell(CellRounds& cell);
// Takes one round's figure: a fault settles the cell; a round without a
// figure does not count. Rounds that agree (within ROUND_AGREEMENT_LIMIT, their
// mean known to UNCERTAINTY_LIMIT) settle it with their mean, once MIN_ROUNDS
// ran, where steady rounds vouch for them (two among them, or one beside them
// within ROUND_AGREEMENT_LIMIT) and none ran more than that faster: a round
// whose IMUL chain read off may give the kernel's figure all the same (a store
// stream at 1.0017 cycles in six rounds of six, four of them with the other
// thread's multiplies slowing the IMUL chain by 7%), but only a round whose
// anchor agrees says which figure is the core's own. A cell whose rounds so far
// took longer than its limit is settled timed out, whatever the last one made
// of it, unless it faulted.
void note_round(CellRounds& cell, const RoundFigure& figure, SharingBaseline& baseline);
// The cell's outcome so far: measured, fault, or (unsettled, or settled
// without agreement) unstable with the median of its steady rounds, or of
// its suspect ones where none was steady, and the doubt that marks it.
CalibratedCell cell_outcome(const CellRounds& cell);

// Whether another thread shared the core in a round whose sharing probe ran
// at `cycles_per_add`, as core_shared; notes the figure in the baseline first.
bool core_shared_at(SharingBaseline& baseline, double cycles_per_add);

// Whether `cycles_per_add` of a sharing probe means a shared core against the
// baseline as it stands, without noting it.
bool shared_against(const SharingBaseline& baseline, double cycles_per_add);

// Waiting for the core to be the thread's own. On a cloud host the other
// hardware thread of the core runs another guest's work for seconds at a time,
// and in between leaves the core alone for a quarter to two seconds (here: a
// quarter of the time, in stretches of 0.25 to 2.5 s). A round on a shared
// core does not count, and a run that takes its rounds whatever the core does
// ends with most cells marked. So before a round the sharing probe and the
// IMUL chain are checked, each between two references, and while either says
// the core is shared the checks go on, until it is free or the run's budget
// of waiting is spent; from then on rounds run at once, as without the wait.
struct SharingWait {
    TrialSource checks;              // runs the references, the probe, the chain
    ProcessorLossCheck check;        // whether a check trial kept its processor
    std::uint32_t reference_passes;  // of a check's references; the probe and the
                                     // chain take as many as in a round
    double budget_ticks;             // the whole run's waiting, at most
    double waited_ticks;             // spent so far
    long waits;                      // rounds that waited
    long checks_run;                 // check groups run
    // Called with every check group once it ran, where set: the trace.
    void (*trace)(long check, const RoundTally& checks);
};

// One check group: a reference, the sharing probe, a reference, the IMUL
// chain, a reference. Whether both checks were accepted and neither says the
// core is shared against `baseline`. The probe's figure is not noted in the
// baseline: a check has one probe trial where a round has several, and
// thousands of single trials would bring its lowest pair down to a fluke that
// makes every later round look shared (0.316 cycles a pair against the
// 0.337 the core gives, seen here).
bool core_alone(const RoundTally& checks, const SharingBaseline& baseline);

// A core is taken to be the thread's own once this many check groups in a
// row found it alone: one group's single probe and chain trial pass now and
// then on a shared core, by chance, and more often where the settling run
// itself was shared and the probe's best is a shared figure (0.428 cycles a
// pair, seen here): a run then waited before every round and still found
// every round shared.
constexpr int ALONE_CHECKS = 2;

// Runs check groups until ALONE_CHECKS in a row find the core alone, or the
// budget is spent; whether the core was found alone. Without a budget left,
// no check runs.
bool wait_for_own_core(SharingWait& wait, const SharingBaseline& baseline);

// Every cell's first round, then every cell's second, then one more of each
// cell not settled yet, until all are.
// `round(context, cell)` runs one round of the cell and gives its figure, with
// how long it took; `noted(context, cell, rounds)`, where given, is told each
// round's verdict once it is taken. A cell's rounds may take
// `limit_nanoseconds` together; 0 sets no limit. With `wait`, a round of a
// cell that has had rounds and none of them counted waits for the core to be
// the thread's own first, within the wait's budget: the waiting buys only a
// round whose checks agree, and a cell that has one needs no more of them.
void calibrate_in_rounds(int count, RoundFigure (*round)(void* context, int cell), void* context,
                         SharingBaseline& baseline, CellRounds* cells,
                         std::uint64_t limit_nanoseconds = 0, SharingWait* wait = nullptr,
                         void (*noted)(void* context, int cell,
                                       const CellRounds& rounds) = nullptr);

// The start-up wait: the reference's ticks per ADD over the last window
// against the window before. A core that still speeds up by more than
// CLIMB_LIMIT per window has not reached the clock it holds under load.
constexpr double CLIMB_LIMIT = 0.004;
constexpr unsigned CLIMB_WINDOW_MILLISECONDS = 100;
bool still_climbing(double earlier_ticks_per_add, double later_ticks_per_add);

// The median of `count` values, the lower middle one of an even number;
// sorts them.
double median_of(double* values, int count);

// The settling run's groups: a reference, then SETTLE_GROUP_PROBES trials of
// the sharing probe and the IMUL chain by turns, each followed by a
// reference (run_check_group).
constexpr int SETTLE_GROUP_PROBES = 8;
// Notes the group's median probe ratio in the baseline (accepted trials only:
// the baseline must not come out lower than the core gives), keeps its IMUL
// chain's, and returns its median ticks per ADD, 0 where no reference counted.
double note_settling_group(const RoundTally& group, SharingBaseline& baseline);

// After the settling run: the IMUL chain's typical figure, the median of the
// groups', or the whole number of cycles it lies within CHAIN_WHOLE_LIMIT of;
// then the probe figures of the groups whose chain lies within CHAIN_LIMIT of
// it go into the baseline (all of them where none does), and their median is
// the typical probe figure. A group whose ADD
// chain alone ran slow reads its probe low, as low as 3% here, and as the best
// it made every later round of the run look shared; its IMUL chain reads low
// with it.
void finish_settling(SharingBaseline& baseline);

// Whether a round's IMUL chain at `cycles_per_imul` says that its ADD chain ran
// at another speed than the kernel's units: further than CHAIN_LIMIT from the
// typical figure. Never where the settling run set none.
bool chain_off(const SharingBaseline& baseline, double cycles_per_imul);

// The median ticks per ADD of a round's reference trials that counted; 0
// where none did.
double median_reference(const RoundTally& tally);
