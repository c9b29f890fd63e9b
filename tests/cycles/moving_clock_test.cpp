// The calibration rules against a simulated core clock that moves as the
// clocks of real hosts do: recorded timelines of a dependent ADD chain, window
// by window, and generated ones (a ramp after idle, steps, spikes, noise from
// window to window). Kernels of known cycle counts are timed against that
// clock through the real rounds, the real round-robin over the cells and the
// real agreement rules: every figure must lie within 1% of the truth or be
// marked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cycles/calibration.h"

namespace {

// Time-stamp ticks per core cycle, one value per window of the timeline; the
// speed holds within a window and the timeline repeats when it runs out.
class SimulatedClock {
public:
    SimulatedClock(std::vector<double> ticks_per_cycle, double window_ticks)
        : speeds_(std::move(ticks_per_cycle)), window_ticks_(window_ticks) {}

    // Runs `cycles` core cycles from now and gives the ticks they took.
    double run(double cycles) {
        const double start = now_;
        while (cycles > 0.0) {
            const double speed = speeds_[window_ % speeds_.size()];
            const double window_end = static_cast<double>(window_ + 1) * window_ticks_;
            const double fitting = (window_end - now_) / speed;
            if (fitting >= cycles) {
                now_ += cycles * speed;
                cycles = 0.0;
            } else {
                cycles -= fitting;
                now_ = window_end;
                ++window_;
            }
        }
        return now_ - start;
    }
    void wait(double ticks) {
        now_ += ticks;
        while (now_ >= static_cast<double>(window_ + 1) * window_ticks_) ++window_;
    }
    double now() const { return now_; }

private:
    std::vector<double> speeds_;
    double window_ticks_;
    double now_ = 0.0;
    std::uint64_t window_ = 0;
};

constexpr double COUNTER_RATE = 2.5962e9;  // ticks per second
constexpr double WINDOW_70US = 70e-6 * COUNTER_RATE;
constexpr std::uint32_t UNITS_PER_PASS = 200;  // counted instructions (or ADDs) per pass
// The timed sequence's own ticks, and the rebuild and bookkeeping between two
// trials.
constexpr double TRIAL_OVERHEAD_TICKS = 60.0;
constexpr double BETWEEN_TRIALS_TICKS = 1500.0;

// A recorded timeline: milliseconds since its start and ticks per ADD, per
// window. Windows are back to back, so each lasts until the next begins.
std::vector<double> recorded(const char* name, double* window_ticks) {
    std::ifstream file(std::string(CYCLES_FIXTURES) + "/" + name);
    std::vector<double> starts, speeds;
    double ms, speed;
    while (file >> ms >> speed) {
        starts.push_back(ms);
        speeds.push_back(speed);
    }
    EXPECT_GT(speeds.size(), 1000u) << name;
    *window_ticks = (starts.back() - starts.front()) / (starts.size() - 1) * 1e-3 * COUNTER_RATE;
    return speeds;
}

// A cell of known cost.
struct SimulatedKernel {
    double cycles;  // per counted instruction
    std::uint32_t passes;
    std::uint32_t reference_passes;
};

// A second hardware thread that takes the core for stretches of time: busy
// for `busy_ticks`, then gone for `free_ticks`, over and over. While it runs,
// each instruction of a dependent chain loses 0.03 cycles on average (a lost
// issue slot now and then: the one-cycle ADD chain reads 3% slow, the
// three-cycle IMUL chain 1%), and what is bound by the units (the throughputs,
// the sharing probe) runs 10% slower. Measured on a cloud host: the IMUL chain
// against the ADD chain read 0.965 of its three cycles for three quarters of
// the time, in stretches of up to 10 s.
struct SharedCore {
    double busy_ticks;
    double free_ticks;
    bool busy_at(double now) const { return std::fmod(now, busy_ticks + free_ticks) < busy_ticks; }
};

double cycles_per_unit(double alone, bool throughput_bound, bool shared) {
    if (!shared) return alone;
    return throughput_bound ? alone * 1.10 : alone + 0.03;
}

// Runs the trials a round asks for against the clock.
struct SimulatedSource {
    SimulatedClock* clock;
    const SimulatedKernel* kernel;
    const SharedCore* sharing = nullptr;

    static TrialReading run(void* context, TrialKind kind, std::uint32_t passes) {
        SimulatedSource& source = *static_cast<SimulatedSource*>(context);
        const bool shared = source.sharing && source.sharing->busy_at(source.clock->now());
        const double per_unit =
            kind == TrialKind::kernel
                ? cycles_per_unit(source.kernel->cycles, source.kernel->cycles < 1.0, shared)
            : kind == TrialKind::probe ? cycles_per_unit(0.33, true, shared)
            : kind == TrialKind::chain ? cycles_per_unit(3.0, false, shared)
                                       : cycles_per_unit(1.0, false, shared);
        source.clock->wait(BETWEEN_TRIALS_TICKS);
        TrialReading trial = {};
        trial.kind = kind;
        trial.passes = passes;
        trial.units_per_pass = UNITS_PER_PASS;
        const double ticks = source.clock->run(per_unit * passes * UNITS_PER_PASS);
        trial.ticks = static_cast<std::int64_t>(ticks + TRIAL_OVERHEAD_TICKS);
        trial.before = {0, static_cast<std::uint64_t>(source.clock->now() - ticks)};
        trial.after = {0, static_cast<std::uint64_t>(source.clock->now())};
        return trial;
    }
};

// Passes for a trial of about 0.1 ms at a core clock of about 0.85 ticks per
// cycle, as the program chooses them from its probes.
SimulatedKernel kernel_of(double cycles) {
    const double trial_ticks = 1e-4 * COUNTER_RATE;
    const double pass_ticks = cycles * UNITS_PER_PASS * 0.85;
    double passes = std::floor(trial_ticks / pass_ticks);
    if (passes < 1) passes = 1;
    if (passes > 8000) passes = 8000;
    SimulatedKernel kernel = {cycles, static_cast<std::uint32_t>(passes), 0};
    kernel.reference_passes = matching_reference_passes(passes * pass_ticks, 0.85 * UNITS_PER_PASS);
    return kernel;
}

// What came of one simulated pass over the catalogue.
struct PassOutcome {
    int cells = 0;
    int marked = 0;
    int silently_off = 0;  // unmarked and more than 1% from the truth
    int far_off = 0;       // ... and more than 2%
    double waited_seconds = 0.0;
    std::string worst;
};

// The catalogue's range of costs: eliminated moves, throughputs, latencies,
// divisions.
const double TRUTHS[] = {0.17, 0.25, 0.33, 0.5, 1.0, 2.0, 3.0, 4.0, 4.12, 8.0, 10.5, 13.0};

// With `sharing`, a second thread takes the core by turns, and the settling
// run that the baseline comes from found the core alone; with `wait_seconds`,
// rounds wait for it that long in all.
PassOutcome simulate_passes(SimulatedClock& clock, int passes, const SharedCore* sharing = nullptr,
                            double wait_seconds = 0.0) {
    PassOutcome outcome;
    std::vector<SimulatedKernel> kernels;
    for (int copy = 0; copy < 4; ++copy)
        for (double truth : TRUTHS) kernels.push_back(kernel_of(truth));
    struct Pass {
        SimulatedClock* clock;
        std::vector<SimulatedKernel>* kernels;
        const SharedCore* sharing;
    } pass = {&clock, &kernels, sharing};
    std::vector<CellRounds> cells(kernels.size());
    const SimulatedKernel reference = kernel_of(1.0);
    SimulatedSource checks = {&clock, &reference, sharing};
    for (int run = 0; run < passes; ++run) {
        SharingBaseline baseline = {};
        if (sharing) {
            note_throughput(baseline, 0.33);
            note_throughput(baseline, 0.331);
            baseline.chain = 3.0;
        }
        SharingWait wait = {};
        wait.checks = {&checks, SimulatedSource::run};
        wait.check = ProcessorLossCheck::none;
        wait.reference_passes = 1000;
        wait.budget_ticks = wait_seconds * COUNTER_RATE;
        calibrate_in_rounds(
            static_cast<int>(kernels.size()),
            [](void* context, int cell) {
                Pass& pass = *static_cast<Pass*>(context);
                const SimulatedKernel& kernel = (*pass.kernels)[cell];
                SimulatedSource source = {pass.clock, &kernel, pass.sharing};
                const TrialSource trials = {&source, SimulatedSource::run};
                RoundTally tally;
                start_round(tally, ProcessorLossCheck::none);
                run_round(trials, RoundPlan{kernel.passes, kernel.reference_passes}, tally);
                return round_figure(tally);
            },
            &pass, baseline, cells.data(), 0, wait_seconds > 0.0 ? &wait : nullptr);
        outcome.waited_seconds += wait.waited_ticks / COUNTER_RATE;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const CalibratedCell cell = cell_outcome(cells[i]);
            const double truth = kernels[i].cycles;
            ++outcome.cells;
            if (cell.status != CellStatus::measured) {
                EXPECT_EQ(cell.status, CellStatus::unstable);
                ++outcome.marked;
                continue;
            }
            const double error = std::fabs(cell.cycles - truth) / truth;
            if (error > 0.02) ++outcome.far_off;
            if (error > 0.01) {
                ++outcome.silently_off;
                outcome.worst +=
                    " " + std::to_string(cell.cycles) + " for " + std::to_string(truth);
            }
        }
    }
    return outcome;
}

void expect_within_or_marked(const char* what, SimulatedClock clock, int passes) {
    const PassOutcome outcome = simulate_passes(clock, passes);
    EXPECT_EQ(outcome.silently_off, 0) << what << ":" << outcome.worst;
    EXPECT_EQ(outcome.far_off, 0) << what;
    // The rules must not buy that by marking everything.
    EXPECT_LE(outcome.marked * 10, outcome.cells)
        << what << ": " << outcome.marked << " of " << outcome.cells << " marked";
    std::printf("%s: %d cells, %d marked\n", what, outcome.cells, outcome.marked);
}

TEST(MovingClock, RecordedTimelinesGiveFiguresWithinOnePercentOrMarked) {
    double window_ticks = 0.0;
    const std::vector<double> after_idle = recorded("clock-after-idle-70us.tsv", &window_ticks);
    expect_within_or_marked("after idle, 70 us windows", SimulatedClock(after_idle, window_ticks),
                            4);
    const std::vector<double> fine = recorded("clock-after-idle-7us.tsv", &window_ticks);
    expect_within_or_marked("after idle, 7 us windows", SimulatedClock(fine, window_ticks), 4);
}

TEST(MovingClock, GeneratedTimelinesGiveFiguresWithinOnePercentOrMarked) {
    std::mt19937 random(16);
    const int windows = 20000;  // 1.4 s of 70 us windows

    // The median speed climbs 4% over the first 1.2 s after idle.
    std::vector<double> ramp(windows);
    for (int i = 0; i < windows; ++i) {
        const double climbed = i * 70e-6 < 1.2 ? i * 70e-6 / 1.2 : 1.0;
        ramp[i] = 0.90 / (1.0 + 0.04 * climbed);
    }
    expect_within_or_marked("ramp", SimulatedClock(ramp, WINDOW_70US), 3);

    // Steps between two speeds 10% apart, every 3.5 ms.
    std::vector<double> steps(windows);
    for (int i = 0; i < windows; ++i) steps[i] = (i / 50) % 2 ? 0.80 : 0.88;
    expect_within_or_marked("steps", SimulatedClock(steps, WINDOW_70US), 3);

    // One window in a hundred at 0.6 times the speed.
    std::vector<double> spikes(windows);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < windows; ++i) spikes[i] = unit(random) < 0.01 ? 0.86 / 0.6 : 0.86;
    expect_within_or_marked("spikes", SimulatedClock(spikes, WINDOW_70US), 3);

    // Each window up to 3% faster or slower than the one before, at random:
    // every window within 1.5% of a steady middle.
    std::vector<double> noise(windows);
    std::uniform_real_distribution<double> offset(-0.015, 0.015);
    for (int i = 0; i < windows; ++i) noise[i] = 0.86 * (1.0 + offset(random));
    expect_within_or_marked("noise", SimulatedClock(noise, WINDOW_70US), 3);

    // A clock that wanders further than any recorded one: every window up to
    // 3% away from the one before, drawn back only slowly. Few neighbours
    // agree here and most cells end marked; two rounds' medians can still
    // agree by chance on a figure just past 1%, but seldom, and never 2%.
    std::vector<double> wandering(windows);
    std::uniform_real_distribution<double> step(-0.03, 0.03);
    double speed = 0.86;
    for (int i = 0; i < windows; ++i) {
        speed *= 1.0 + step(random);
        speed += (0.86 - speed) * 0.1;
        wandering[i] = speed;
    }
    SimulatedClock wandering_clock(wandering, WINDOW_70US);
    const PassOutcome outcome = simulate_passes(wandering_clock, 3);
    EXPECT_LE(outcome.silently_off * 100, outcome.cells) << "wandering:" << outcome.worst;
    EXPECT_EQ(outcome.far_off, 0) << "wandering:" << outcome.worst;
    std::printf("wandering: %d cells, %d marked\n", outcome.cells, outcome.marked);
}

// A second hardware thread on the core for 1.5 s at a time, away for 0.5 s:
// the rounds that run while it is there do not count, and a run that takes
// its rounds whatever the core does ends with most cells marked. Waiting
// before each round for the core to be the thread's own measures nearly every
// cell, within 1%, in a few seconds of waiting.
TEST(MovingClock, RoundsWaitForTheCoreToBeTheThreadsOwn) {
    const std::vector<double> steady(100, 0.86);
    const SharedCore sharing = {1.5 * COUNTER_RATE, 0.5 * COUNTER_RATE};

    SimulatedClock without_clock(steady, WINDOW_70US);
    const PassOutcome without = simulate_passes(without_clock, 3, &sharing);
    EXPECT_EQ(without.far_off, 0) << "without waiting:" << without.worst;
    EXPECT_GE(without.marked * 2, without.cells) << "without waiting";

    SimulatedClock waiting_clock(steady, WINDOW_70US);
    const PassOutcome waiting = simulate_passes(waiting_clock, 3, &sharing, 8.0);
    EXPECT_EQ(waiting.silently_off, 0) << "waiting:" << waiting.worst;
    EXPECT_LE(waiting.marked * 20, waiting.cells)
        << "waiting: " << waiting.marked << " of " << waiting.cells << " marked";
    EXPECT_GT(waiting.waited_seconds, 0.0);
    EXPECT_LE(waiting.waited_seconds, 3 * 8.0);
    std::printf("shared core: %d of %d marked without waiting; %d marked after %.1f s of waiting\n",
                without.marked, without.cells, waiting.marked, waiting.waited_seconds);

    // Shared throughout: each run spends its budget once, a check past it at
    // most, and then takes its rounds at once; nothing comes out wrong.
    const SharedCore always = {1e6 * COUNTER_RATE, 1.0};
    SimulatedClock always_clock(steady, WINDOW_70US);
    const PassOutcome spent = simulate_passes(always_clock, 2, &always, 1.0);
    EXPECT_EQ(spent.far_off, 0) << "shared throughout:" << spent.worst;
    EXPECT_GE(spent.waited_seconds, 2 * 1.0);
    EXPECT_LT(spent.waited_seconds, 2 * 1.001);
}

}  // namespace
