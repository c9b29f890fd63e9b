// Turning time-stamp ticks into core cycles. The time-stamp counter runs at one
// fixed rate while the core clock moves with load, boost and the host, so a
// kernel's ticks mean nothing on their own. A reference of known cost, a
// dependent chain of ADD r32, r32 at one core cycle per ADD, is timed right
// beside every kernel; the kernel's ticks divided by the reference's ticks per
// ADD are the kernel's core cycles.
//
// A chain of one-cycle ADDs does not notice a second hardware thread on the
// same core: it needs one ALU a cycle. The kernels that need more slow down.
// A second reference, independent ADDs that keep every ALU busy, does notice:
// where it runs slower than its best, the core was shared.
//
// This unit holds the arithmetic and the rules for measuring again; it runs no
// kernel itself, so that it can be checked on fixed readings.
#pragma once

// What a cell of the report holds.
enum class CellStatus : unsigned char {
    measured,       // a calibrated figure
    unstable,       // a figure, but no bracket taken was steady
    fault,          // the kernel raised a processor exception
    not_available,  // the "na" cell of a processor without SSE2
    gated,          // the section is left out on this processor
};

// The word that stands for the status in the tab-separated output.
const char* status_name(CellStatus status);

// One bracket: the kernel's trials and the reference trials around and between
// them. Every reading is the best (lowest) trial of its group, in time-stamp
// ticks per counted instruction; for the reference that is ticks per ADD.
struct BracketReadings {
    bool faulted;            // a kernel trial faulted: no kernel figure
    float kernel;            // the kernel's best trial
    float reference_before;  // the reference right before the kernel's trials
    float reference_after;   // the reference right after them
    float reference_best;    // the best reference trial of the whole bracket,
                             // those between the kernel's trials included
    float throughput_reference;  // the best trial of the independent ADDs
                                 // between the kernel's trials, ticks per ADD
};

// Two reference readings further apart than this, relative to the lower one,
// mean that the clock moved while the kernel was measured.
constexpr double DRIFT_LIMIT = 0.02;

// A bracket whose independent ADDs, in core cycles per ADD, ran slower than
// the best seen by more than this shared its core with another thread.
constexpr double SHARING_LIMIT = 0.05;

// The independent ADDs' best figure so far, in core cycles per ADD: what the
// core gives this thread alone. Zero before the first bracket.
struct SharingBaseline {
    double unshared;
};

// The bracket's independent ADDs in core cycles per ADD.
double throughput_cycles(const BracketReadings& readings);

// Lowers the baseline to this figure where it is lower.
void note_throughput(SharingBaseline& baseline, double cycles_per_add);

// Whether another thread shared the core during the bracket. Notes the
// bracket's figure in the baseline first.
bool core_shared(SharingBaseline& baseline, const BracketReadings& readings);

// Brackets taken for one kernel at most.
constexpr int MAX_BRACKETS = 4;

// Two brackets whose figures lie closer than this, relative to the lower one,
// agree: the kernel's figure repeats.
constexpr double AGREEMENT_LIMIT = 0.02;

// How far apart two readings or figures are, relative to the lower one.
double relative_difference(double a, double b);

// Whether the clock moved between the two readings.
bool clock_moved(float reference_before, float reference_after);

// Core cycles per counted instruction: ticks per counted instruction divided by
// ticks per ADD.
double calibrated_cycles(float kernel_ticks, float reference_ticks_per_add);

// The outcome of calibrating one kernel.
struct CalibratedCell {
    CellStatus status;  // measured, unstable or fault
    int brackets;       // how many brackets were taken
    int shared_brackets;  // how many of them did not count for a shared core
    BracketReadings readings;  // the bracket whose figure stands in the cell;
                               // for a fault, the faulting one
    double cycles;      // measured and unstable only: readings.kernel divided by
                        // readings.reference_best
};

// Takes brackets with `measure` until two steady ones agree, MAX_BRACKETS at
// most, and gives the lower of those two figures. A bracket is steady when the
// clock held still (its readings before and after within DRIFT_LIMIT) and no
// other thread shared the core (its independent ADDs within SHARING_LIMIT of
// `baseline`). One bracket is not enough: a moment in which another program
// takes the processor slows the kernel's trials or the reference's, and the
// clock can step within the kernel's trials unseen by the readings at both
// ends; a figure that comes out twice does not owe itself to either.
// Where no two agree, the median of the steady brackets stands; where none is
// steady, the one with the steadiest clock stands and the cell is unstable. A
// fault ends it at once: a kernel that faults faults again.
// A bracket's figure divides the kernel's best trial by the best reference
// trial of the bracket: both stand for the fastest clock the bracket saw.
CalibratedCell calibrate(BracketReadings (*measure)(void* context), void* context,
                         SharingBaseline& baseline);
