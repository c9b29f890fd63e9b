// Every operating-system and console service the benchmark uses. This header is
// the only place that knows an operating system exists; each system has its own
// implementation behind it (platform/linux, platform/windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Replaces main's arguments with the ones the user gave, in UTF-8, so that a
// switch is recognised by its exact characters. Windows hands main its
// arguments through the ANSI code page, which turns look-alikes (a fullwidth
// s, an accented s, a fullwidth hyphen) into plain ASCII letters; there they
// are read from the UTF-16 command line instead. Linux gives main the user's
// own bytes, which stay.
void platform_read_arguments(int* argc, char*** argv);

// A region that is readable, writable and executable at once, starting on a page
// boundary; null when the system refuses it.
void* platform_allocate_executable(std::size_t size);
void platform_release_executable(void* region, std::size_t size);

// Address space that nothing may read, write or execute: a reserve of `size`
// bytes on a page boundary (null when the system refuses it), of which
// platform_open_region then makes parts readable and writable. An access to
// the rest is a fault. Kept for the life of the process.
void* platform_reserve_inaccessible(std::size_t size);
// False when the system refuses; `begin` and `size` lie on page boundaries.
bool platform_open_region(void* begin, std::size_t size);

// After this returns, the next call into code written since executes the new bytes.
void platform_flush_instruction_cache(void* region, std::size_t size);

// The lowest-numbered processor this process may run on (processor 0 on an
// unrestricted machine; another one under a cpuset or an affinity the parent
// set), or -1 when the system does not say.
int platform_first_allowed_processor();

// Binds the calling thread to one processor, so that both readings of the
// time-stamp counter in a trial come from the same processor. False when the
// system refuses it: no such processor, or not one this process may use.
bool platform_bind_to_processor(int processor);

// How the system tells whether the calling thread lost its processor while a
// trial ran: another thread that ran in between inflates the trial's ticks.
enum class ProcessorLossCheck : unsigned char {
    none,              // the system does not say
    context_switches,  // the readings count the thread's context switches
    thread_cycles,     // the readings are the time-stamp ticks charged to the
                       // thread: fewer than elapsed means it lost the processor
};

// Which check this system gives; asked once, as a system may lack the service.
ProcessorLossCheck platform_processor_loss_check();

// What the check reads, in a few words for the provenance; null under none.
const char* platform_processor_loss_check_text();

// The calling thread's reading for that check (0 under none). Touches no XMM
// or MMX register, so that it may run between the trials of one kernel.
std::uint64_t platform_thread_run_reading();

// Raise the calling thread to the highest priority of the normal scheduling class.
void platform_raise_priority();

// Give up the processor for at least one millisecond.
void platform_sleep_one_millisecond();

// The system's monotonic clock in nanoseconds from an arbitrary start: never set
// back, not adjusted in steps. What the time-stamp counter's rate is measured
// against.
std::uint64_t platform_monotonic_nanoseconds();

// Runs `body` inside a guarded region: any processor exception raised while it
// runs (an invalid opcode above all) abandons it, its registers and its stack,
// and this returns false with the caller's frame intact. Returns true when `body`
// returned normally. A fault outside a guarded region is not caught.
// `body` must not touch the XMM registers, and neither does this function.
//
// What a caught fault leaves in the floating-point unit differs by system.
// Linux: the kernel hands the handler a fresh state and the jump out keeps
// it, so the x87 unit is empty with control word 0x37F, MMX is out of use,
// MXCSR is 0x1F80 and the XMM registers (and the upper halves of wider ones)
// are zero. Windows: execution resumes with the state the body had at the
// fault, x87 control word, MXCSR and vector registers included; only the MMX
// state is emptied (EMMS, where the processor has MMX), and in 64-bit code
// XMM6 to XMM15 come back as the caller had them. A caller that needs its own
// control word or MXCSR after a fault puts them back itself.
bool platform_run_guarded(void (*body)());

// What ended a guarded body early. Only exceptions that the processor raised
// in the body count; a signal or exception that another process sent takes
// its default course.
enum class GuardedStop : unsigned char {
    none,  // the body returned
    invalid_opcode,
    access_violation,  // page fault, protection fault, misaligned operand
    division_by_zero,  // the divide error: a zero divisor or a quotient too large
    breakpoint,
    floating_point,  // an unmasked x87 or SSE exception
    other_fault,
    time_limit,  // still running in the watched region at the time limit
};

struct GuardedFault {
    GuardedStop stop;
    // The faulting instruction: its first byte, for a breakpoint too. For the
    // time limit, the instruction the body was stopped at.
    std::uintptr_t instruction;
    std::uintptr_t stack_pointer;  // ESP at the fault
    // access_violation: the address the instruction read or wrote, where the
    // system tells it (a page fault; not a protection fault).
    std::uintptr_t access_address;
    bool access_address_known;
};

// How long a guarded body may run, and where it may be stopped: only while it
// executes within [watch_begin, watch_begin + watch_size) (generated code, which
// owns no lock and no library state) is it abandoned.
struct GuardedTimeLimit {
    unsigned milliseconds;  // 0: no limit
    const void* watch_begin;
    std::size_t watch_size;
};

// platform_run_guarded, telling what stopped the body and where (`fault` is
// filled on every return; `limit` may be null). Handlers run on a stack of
// their own, so a body that broke its stack pointer is caught too.
bool platform_run_guarded_detailed(void (*body)(), GuardedFault* fault,
                                   const GuardedTimeLimit* limit);

// Makes every print to standard output reach a console before the print returns;
// redirected output stays buffered until the process ends.
void platform_prepare_output();

// Whether standard error is a console, where a progress line may be redrawn.
bool platform_error_is_console();

// Readies console input for key reads: no echo, no wait for Enter. Keys typed
// from now on are neither echoed nor lost; the console is restored on every way
// out of the process, every signal that ends it included (one the parent set to
// be ignored stays ignored), and what is still unread is dropped then, so that
// the rest of a key of several bytes does not reach the shell.
void platform_prepare_key_input();

// One key press as its character code, or -1 when no console input can be read.
int platform_read_key();

// ---------------------------------------------------------------------------
// Child programs and temporary files

// How a child program ended.
enum class ProgramOutcome : unsigned char {
    exited,       // it ran and ended; its exit status is in `exit_status`
    not_found,    // no such program (not on the search path, or no such file)
    failed,       // it exists but could not be started
    signalled,    // it ran and a signal ended it (a fault, a limit, another process)
    timed_out,    // still running at the time limit: ended, with what it started
    interrupted,  // a held signal arrived while it ran: ended, with what it started
};

struct ProgramRun {
    ProgramOutcome outcome;
    int exit_status;     // exited only
    std::string output;  // its standard output and error, interleaved
    std::string reason;  // not_found, failed and signalled: the system's explanation
};

// What a child program may take. Every limit of 0 is none. Memory and file
// size hold where the system can set them (not the file size on Windows).
struct ProgramLimits {
    unsigned seconds;            // wall-clock time until it is ended
    std::uint64_t memory_bytes;  // address space (Windows: committed memory)
    std::uint64_t file_bytes;    // the largest file it may write
    std::size_t output_bytes;    // what is kept of its output; the rest is read and dropped
};

// Runs `arguments[0]` with `arguments` as its argument vector: no shell, so no
// character in an argument means anything but itself. A name without a
// directory is looked up on the search path. The child reads nothing (its
// standard input is empty); what it writes to standard output and error is
// captured. It runs in the C locale (LC_ALL=C), so that what it says is in
// the words the program expects. The child and every process it starts are
// ended together: at the time limit, when a held signal arrives (see
// platform_hold_interrupts), when this process dies, and once the child
// itself has ended, so that nothing it left running keeps the output open.
// Returns when it has ended; with no arguments, not_found.
ProgramRun platform_run_program(const std::vector<std::string>& arguments,
                                const ProgramLimits* limits = nullptr);

// Between these two calls (which nest), the signals that end a process on
// request (interrupt, hang-up, terminate, quit and the like) are held
// pending instead of taking effect, so that what the process made for the
// moment, temporary files above all, is removed before one does: a program
// run meanwhile is ended at once, and the signal takes its course when the
// outermost hold is released. A signal the process ignores stays ignored.
void platform_hold_interrupts();
void platform_release_interrupts();

// Creates a new, empty directory that only this user may enter, under the
// system's place for temporary files, with a name no other process can
// predict or take first. Returns its path, or an empty string (and the
// system's explanation in *reason) when the system refuses. The name carries
// the process's number: a directory that a process killed outright left
// behind is removed by the next call, in any process of the same user, once
// that process is gone and the directory has not changed for a minute.
std::string platform_create_private_directory(std::string* reason);

// The path of `name` inside `directory`.
std::string platform_path_in(const std::string& directory, const char* name);

// Opens a file as std::fopen does, by a path in UTF-8, the encoding the
// program's arguments and the paths above are in on every system.
std::FILE* platform_open_file(const std::string& path, const char* mode);

// A file the program writes from start to end (a results file, a trace),
// made so that its path never shows it half-written: the bytes go to a new
// file beside the target, under a name of its own, which takes the target's
// place only once all of it is written and flushed. Until then an older file
// at the path stays as it was; a run that fails, or that a signal ends, removes
// what it had written (one killed outright leaves the file beside the target).
// A target that exists and is no regular file (a device, a pipe, a terminal)
// is written in place; a pipe without a reader is refused, not waited for.
struct PlatformOutput;

// The output for `path`, or null with the system's explanation in *reason.
PlatformOutput* platform_create_output(const std::string& path, std::string* reason);

// Appends `size` bytes; false with the explanation in *reason.
bool platform_write_output(PlatformOutput* output, const char* data, std::size_t size,
                           std::string* reason);

// Flushes what was written and puts the file in the target's place; false
// with the explanation in *reason, the target then as it was. Either way the
// output is gone.
bool platform_finish_output(PlatformOutput* output, std::string* reason);

// Removes what was written, the target as it was; the output is gone.
void platform_discard_output(PlatformOutput* output);

// Whether two paths name the same file, or the same name in the same
// directory where no file is there yet.
bool platform_same_file(const std::string& first, const std::string& second);

// Removes a file, or an empty directory; quietly nothing when it is not there.
void platform_remove_file(const std::string& path);
void platform_remove_directory(const std::string& path);

// ---------------------------------------------------------------------------
// Screening: the program run again as a child, to try what may end a process

// Whether a processor exception in a guarded body can end the whole process
// without reaching the handler. Windows delivers an exception on the stack
// of the thread that raised it, so a fault with the stack pointer outside
// writable memory ends the process there; Linux handles it on a stack of its
// own, and this is false.
bool platform_guarded_faults_can_end_process();

#ifdef _WIN32
// Appends one argument to a Windows command line as the C runtime's parser
// reads it back: quoted where it holds a blank or a quote, with the
// backslashes in front of a quote (and in front of the closing quote)
// doubled. The caller puts the blank between arguments.
void platform_append_argument(std::string& command_line, const std::string& argument);
#endif

// What a screening child and the run that started it share: the child tries
// its items from `first` on, in order, and sets `running` to an item before
// trying it and `done` to it after; `finished` once it tried the last.
// Written only by the child, but for `first`.
struct ScreeningProgress {
    std::int32_t first;
    std::int32_t running;  // -1 before the first
    std::int32_t done;     // -1 before the first came back
    std::int32_t finished;
};

// In a screening child, the progress it shares with its parent; null in any
// other process.
volatile ScreeningProgress* platform_screening_progress();

struct ScreeningRun {
    bool ended;           // it started and ended within the time limit
    bool ended_by_fault;  // the system ended it for an exception it raised
    std::uint32_t exit_code;
    ScreeningProgress progress;  // as it left it
    std::string reason;          // not ended: why
};

// Runs this program again, with its own command line, as a screening child
// that starts at item `first`: its standard input and output are empty, its
// standard error is this process's. It is ended at the time limit and when
// this process ends, and inherits no handle but the ones it needs. Returns
// once it has ended. Only where platform_guarded_faults_can_end_process().
ScreeningRun platform_run_screening_child(int first, unsigned seconds);
