// The platform services on Linux.
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

void platform_read_arguments(int*, char***) {
    // main's arguments are the bytes the user gave.
}

void* platform_allocate_executable(std::size_t size) {
    void* region =
        mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return region == MAP_FAILED ? nullptr : region;
}

void platform_release_executable(void* region, std::size_t size) { munmap(region, size); }

void* platform_reserve_inaccessible(std::size_t size) {
    // No access and no commitment: the reserve costs address space only.
    void* region =
        mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return region == MAP_FAILED ? nullptr : region;
}

bool platform_open_region(void* begin, std::size_t size) {
    return mprotect(begin, size, PROT_READ | PROT_WRITE) == 0;
}

void platform_flush_instruction_cache(void* region, std::size_t size) {
    // x86 keeps the instruction cache coherent with stores; this states the
    // intent and compiles to nothing.
    char* begin = static_cast<char*>(region);
    __builtin___clear_cache(begin, begin + size);
}

namespace {

// The processors the process was allowed when it first asked (taskset, a
// cgroup's cpuset, the parent's own binding), before any binding of its own
// narrowed them: the set a processor is checked against, as Windows checks it
// against the process's affinity. Null where the system would not say.
const cpu_set_t* allowed_processors() {
    static cpu_set_t set;
    static int known = -1;
    if (known < 0) {
        CPU_ZERO(&set);
        known = sched_getaffinity(0, sizeof set, &set) == 0 ? 1 : 0;
    }
    return known ? &set : nullptr;
}

}  // namespace

int platform_first_allowed_processor() {
    const cpu_set_t* allowed = allowed_processors();
    if (!allowed) return -1;
    for (int processor = 0; processor < CPU_SETSIZE; ++processor)
        if (CPU_ISSET(processor, allowed)) return processor;
    return -1;
}

bool platform_bind_to_processor(int processor) {
    if (processor < 0 || processor >= CPU_SETSIZE) return false;
    // sched_setaffinity would take any processor of the cpuset, also one that
    // the process's own affinity leaves out.
    const cpu_set_t* allowed = allowed_processors();
    if (allowed && !CPU_ISSET(processor, allowed)) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

namespace {

#ifdef __x86_64__
// In 64-bit code the timed sequence keeps a kernel's vector state in memory
// between trials, so the library's getrusage may use the XMM registers.
bool read_thread_context_switches(std::uint64_t* count) {
    rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return false;
    *count =
        static_cast<std::uint64_t>(usage.ru_nvcsw) + static_cast<std::uint64_t>(usage.ru_nivcsw);
    return true;
}
#else
// getrusage(RUSAGE_THREAD) as the system call itself: the library's wrapper
// converts the record through code that may use the XMM registers, which carry
// a kernel's state from one trial to the next. The 32-bit record: two timevals
// of two 32-bit fields, then fourteen 32-bit counters, the voluntary and the
// involuntary context switches last.
bool read_thread_context_switches(std::uint64_t* count) {
    struct {
        std::int32_t times[4];
        std::uint32_t counters[14];
    } usage;
    int result;
    asm volatile("int $0x80"
                 : "=a"(result)
                 : "0"(SYS_getrusage), "b"(RUSAGE_THREAD), "c"(&usage)
                 : "memory");
    if (result != 0) return false;
    *count = static_cast<std::uint64_t>(usage.counters[12]) + usage.counters[13];
    return true;
}
#endif

}  // namespace

ProcessorLossCheck platform_processor_loss_check() {
    static const ProcessorLossCheck check = [] {
        std::uint64_t count;
        return read_thread_context_switches(&count) ? ProcessorLossCheck::context_switches
                                                    : ProcessorLossCheck::none;
    }();
    return check;
}

const char* platform_processor_loss_check_text() {
    if (platform_processor_loss_check() == ProcessorLossCheck::none) return nullptr;
    return "the thread's voluntary and involuntary context switches (getrusage RUSAGE_THREAD)";
}

std::uint64_t platform_thread_run_reading() {
    std::uint64_t count = 0;
    read_thread_context_switches(&count);
    return count;
}

void platform_raise_priority() {
    // The top of the normal class is nice -20. It needs privilege and is simply
    // not granted otherwise. A real-time policy would starve processor 0.
    setpriority(PRIO_PROCESS, 0, -20);
}

void platform_sleep_one_millisecond() {
    timespec delay = {0, 1000000};
    while (nanosleep(&delay, &delay) != 0) {
    }
}

std::uint64_t platform_monotonic_nanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// ---------------------------------------------------------------------------
// Guarded regions

namespace {

sigjmp_buf guard_resume;
volatile sig_atomic_t guard_active = 0;
bool guard_handlers_installed = false;
// What the handlers found; read by the guarding function after the jump.
GuardedFault guard_fault;
// The watched region of a time-limited body while it runs, else null.
const GuardedTimeLimit* volatile guard_limit = nullptr;
timer_t guard_timer;
bool guard_timer_tried = false;
bool guard_timer_ready = false;

const int fault_signals[] = {SIGILL, SIGSEGV, SIGBUS, SIGFPE, SIGTRAP};

// The signals that end a process on request (held while temporary files
// exist), and the rest whose default action ends it, the fault signals
// aside: with the fault signals, every signal that ends a process but
// SIGKILL.
const int request_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,   SIGALRM,
                               SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
const int other_ending_signals[] = {SIGABRT, SIGSYS, SIGIO, SIGPWR, SIGSTKFLT};

// Restores the terminal that key input changed, before the process ends.
void restore_terminal_at_exit();

// The temporary files of outputs not yet in their target's place, which every
// way out removes: a signal handler reads them, so they lie in fixed storage.
constexpr int MOST_PENDING_OUTPUTS = 4;
char pending_outputs[MOST_PENDING_OUTPUTS][PATH_MAX];
volatile sig_atomic_t pending_output_used[MOST_PENDING_OUTPUTS];

void remove_pending_outputs() {
    for (int slot = 0; slot < MOST_PENDING_OUTPUTS; ++slot)
        if (pending_output_used[slot]) {
            unlink(pending_outputs[slot]);
            pending_output_used[slot] = 0;
        }
}
constexpr int TIME_LIMIT_SIGNAL = SIGALRM;

// The handlers run here, not on the body's stack: a body that loaded ESP with
// garbage would otherwise take the process down with its fault.
alignas(16) unsigned char handler_stack[64 * 1024];

// kill, sigqueue, tgkill and the like give a code of zero or below; the
// kernel's own signals for a fault (and SI_KERNEL, which INT3 and protection
// faults give) are above zero.
bool sent_by_a_process(const siginfo_t* info) { return info->si_code <= 0; }

// Which of the guard's signals the process inherited as ignored: a signal
// sent from outside stays ignored then, as it would without the guard.
sigset_t inherited_ignored;

// Whether the signal is ignored as the process stands (before any handler of
// ours: as the parent left it).
bool ignored(int signal_number) {
    struct sigaction current;
    return sigaction(signal_number, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == SIG_IGN;
}

void note_inherited_disposition(int signal_number) {
    if (ignored(signal_number)) sigaddset(&inherited_ignored, signal_number);
}

// What the signal would have done without our handler (for these signals: end
// the process), with the handler back in place should the process go on.
void take_default_action(int signal_number) {
    restore_terminal_at_exit();
    remove_pending_outputs();
    struct sigaction ours;
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, &ours);
    // Blocked while its handler runs: pending until unblocked just below.
    raise(signal_number);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    sigaction(signal_number, &ours, nullptr);
}

GuardedStop stop_of(int signal_number, const siginfo_t* info) {
    switch (signal_number) {
        case SIGILL: return GuardedStop::invalid_opcode;
        case SIGSEGV:
        case SIGBUS: return GuardedStop::access_violation;
        case SIGFPE:
            return info->si_code == FPE_INTDIV || info->si_code == FPE_INTOVF
                       ? GuardedStop::division_by_zero
                       : GuardedStop::floating_point;
        case SIGTRAP: return GuardedStop::breakpoint;
    }
    return GuardedStop::other_fault;
}

#ifdef __x86_64__
constexpr int INSTRUCTION_POINTER = REG_RIP;
constexpr int STACK_POINTER = REG_RSP;
#else
constexpr int INSTRUCTION_POINTER = REG_EIP;
constexpr int STACK_POINTER = REG_UESP;
#endif

std::uintptr_t interrupted_instruction(const void* context) {
    return static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[INSTRUCTION_POINTER];
}

std::uintptr_t interrupted_stack_pointer(const void* context) {
    return static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[STACK_POINTER];
}

[[noreturn]] void leave_guarded_region() {
    guard_active = 0;
    // The kernel hands the handler a fresh FPU state, and the jump keeps it:
    // afterwards the x87, MMX and XMM registers are empty.
    siglongjmp(guard_resume, 1);
}

// A handler starts with the flags of the code it stopped, less the trap and
// direction flags; code that set the alignment-check flag would make the
// handler's own unaligned stores fault, and after the jump back the program's.
// A handler that returns gets the stopped code's flags back.
void clear_alignment_check() {
#ifdef __x86_64__
    asm volatile("pushfq; andl $~0x40000, (%%rsp); popfq" ::: "memory", "cc");
#else
    asm volatile("pushfl; andl $~0x40000, (%%esp); popfl" ::: "memory", "cc");
#endif
}

void on_processor_fault(int signal_number, siginfo_t* info, void* context) {
    clear_alignment_check();
    // Only the processor's own faults inside a guarded region are caught. A
    // signal sent from outside is not the body's fault, and a fault anywhere
    // else is a bug of the program: both take their default course.
    if (sent_by_a_process(info) && sigismember(&inherited_ignored, signal_number)) return;
    if (sent_by_a_process(info) || !guard_active) {
        take_default_action(signal_number);
        return;
    }
    guard_fault.stop = stop_of(signal_number, info);
    guard_fault.instruction = interrupted_instruction(context);
    guard_fault.stack_pointer = interrupted_stack_pointer(context);
    // A page fault names the address; a protection fault (SI_KERNEL: a
    // non-canonical address, a segment limit) does not.
    if ((signal_number == SIGSEGV || signal_number == SIGBUS) && info->si_code > 0 &&
        info->si_code != SI_KERNEL) {
        guard_fault.access_address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        guard_fault.access_address_known = true;
    }
    if (signal_number == SIGTRAP && info->si_code == SI_KERNEL) {
        // INT3 traps with EIP past itself; INT 3 (CD 03) two bytes past. Both
        // bytes were just executed, so they can be read.
        const unsigned char* after =
            reinterpret_cast<const unsigned char*>(guard_fault.instruction);
        guard_fault.instruction -= after[-1] == 0x03 && after[-2] == 0xCD ? 2 : 1;
    }
    leave_guarded_region();
}

void on_time_limit(int signal_number, siginfo_t* info, void* context) {
    clear_alignment_check();
    if (info->si_code != SI_TIMER) {
        if (!sigismember(&inherited_ignored, signal_number)) take_default_action(signal_number);
        return;
    }
    // An expiry that arrives late, or while the body is outside the watched
    // code (where abandoning it could leave a library call half done), stops
    // nothing; the timer repeats until the body is back in the watched code.
    const GuardedTimeLimit* limit = guard_limit;
    if (!guard_active || limit == nullptr) return;
    const std::uintptr_t instruction = interrupted_instruction(context);
    if (instruction - reinterpret_cast<std::uintptr_t>(limit->watch_begin) >= limit->watch_size)
        return;
    guard_fault.stop = GuardedStop::time_limit;
    guard_fault.instruction = instruction;
    guard_fault.stack_pointer = interrupted_stack_pointer(context);
    leave_guarded_region();
}

// A handler of the guard's: on the handler stack, and no handler of the
// guard's interrupts another.
struct sigaction guard_action(void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction action = {};
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal_number : fault_signals) sigaddset(&action.sa_mask, signal_number);
    sigaddset(&action.sa_mask, TIME_LIMIT_SIGNAL);
    action.sa_sigaction = handler;
    return action;
}

void install_guard_handlers() {
    stack_t alternate = {};
    alternate.ss_sp = handler_stack;
    alternate.ss_size = sizeof handler_stack;
    sigaltstack(&alternate, nullptr);

    const struct sigaction action = guard_action(on_processor_fault);
    sigemptyset(&inherited_ignored);
    for (int signal_number : fault_signals) {
        note_inherited_disposition(signal_number);
        sigaction(signal_number, &action, nullptr);
    }
    guard_handlers_installed = true;
}

// Installed with the first time limit only: a program that never limits a
// body keeps SIGALRM as it was.
bool install_time_limit_handler() {
    const struct sigaction action = guard_action(on_time_limit);
    note_inherited_disposition(TIME_LIMIT_SIGNAL);
    if (sigaction(TIME_LIMIT_SIGNAL, &action, nullptr) != 0) return false;
    sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = TIME_LIMIT_SIGNAL;
    return timer_create(CLOCK_MONOTONIC, &event, &guard_timer) == 0;
}

// After the first expiry the timer fires every 10 ms until disarmed, so that
// a body caught outside the watched code is stopped once it is back in it.
void arm_time_limit(unsigned milliseconds) {
    if (!guard_timer_tried) {
        guard_timer_tried = true;
        guard_timer_ready = install_time_limit_handler();
    }
    if (!guard_timer_ready) return;
    itimerspec span = {};
    span.it_value.tv_sec = milliseconds / 1000;
    span.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    span.it_interval.tv_nsec = 10000000;
    timer_settime(guard_timer, 0, &span, nullptr);
}

void disarm_time_limit() {
    guard_limit = nullptr;
    if (!guard_timer_ready) return;
    itimerspec off = {};
    timer_settime(guard_timer, 0, &off, nullptr);
}

}  // namespace

bool platform_run_guarded_detailed(void (*body)(), GuardedFault* fault,
                                   const GuardedTimeLimit* limit) {
    if (!guard_handlers_installed) install_guard_handlers();
    const bool timed = limit != nullptr && limit->milliseconds > 0;
    guard_fault = GuardedFault{};
    if (sigsetjmp(guard_resume, 1) != 0) {
        if (timed) disarm_time_limit();
        if (fault) *fault = guard_fault;
        return false;
    }
    if (timed) {
        guard_limit = limit;
        arm_time_limit(limit->milliseconds);
    }
    guard_active = 1;
    body();
    guard_active = 0;
    if (timed) disarm_time_limit();
    if (fault) *fault = GuardedFault{};
    return true;
}

bool platform_run_guarded(void (*body)()) {
    return platform_run_guarded_detailed(body, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Console

void platform_prepare_output() {
    // stdio would line-buffer a terminal and a row could not grow cell by cell.
    if (isatty(STDOUT_FILENO)) setvbuf(stdout, nullptr, _IONBF, 0);
}

bool platform_error_is_console() { return isatty(STDERR_FILENO); }

namespace {

termios saved_terminal;
volatile sig_atomic_t terminal_changed = 0;

void restore_terminal() {
    if (terminal_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        terminal_changed = 0;
    }
}

// The way out for good: the terminal as it was, and nothing left in its input
// for the shell. The rest of a key that sends several bytes (an arrow key's
// ESC [ A) would otherwise arrive there as typed text. While the program runs
// nothing is discarded: a key typed during a pass is the one read at its end.
void restore_terminal_at_exit() {
    if (terminal_changed) tcflush(STDIN_FILENO, TCIFLUSH);
    restore_terminal();
}

termios key_mode;

void on_terminating_signal(int signal_number) {
    restore_terminal_at_exit();
    remove_pending_outputs();
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Ctrl-Z: hand the terminal back as it was while stopped, take it again on resume.
void on_stop_signal(int signal_number) {
    restore_terminal();
    std::signal(signal_number, SIG_DFL);
    sigset_t stop_only;
    sigemptyset(&stop_only);
    sigaddset(&stop_only, signal_number);
    sigprocmask(SIG_UNBLOCK, &stop_only, nullptr);
    raise(signal_number);  // stopped here until continued
    std::signal(signal_number, on_stop_signal);
    terminal_changed = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &key_mode) != 0) terminal_changed = 0;
}

// Installs `handler` for the signal unless the process inherited it ignored.
void handle_unless_ignored(int signal_number, void (*handler)(int)) {
    if (ignored(signal_number)) return;
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

// on_terminating_signal for every signal whose default action ends the
// process, the fault signals and `except` aside.
void handle_ending_signals(int except) {
    for (int signal_number : request_signals)
        if (signal_number != except) handle_unless_ignored(signal_number, on_terminating_signal);
    for (int signal_number : other_ending_signals)
        handle_unless_ignored(signal_number, on_terminating_signal);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        handle_unless_ignored(signal_number, on_terminating_signal);
}

}  // namespace

void platform_prepare_key_input() {
    if (terminal_changed || !isatty(STDIN_FILENO)) return;
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;

    // Installed before the change, so that no signal can leave the terminal
    // changed: every one whose default action ends the process, and the stop
    // from the keyboard. The guard's handlers take the fault signals, a fault
    // sent by another process included, and restore the terminal before
    // their default action. A signal the parent set to be ignored stays
    // ignored.
    if (!guard_handlers_installed) install_guard_handlers();
    handle_ending_signals(0);
    handle_unless_ignored(SIGTSTP, on_stop_signal);
    std::atexit(restore_terminal_at_exit);

    // Non-canonical without echo from now on: a key typed while a report pass
    // runs is kept for the read at its end and never echoed into the report.
    // Ctrl-C still interrupts (ISIG stays on).
    key_mode = saved_terminal;
    key_mode.c_lflag &= ~(ICANON | ECHO);
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;
    terminal_changed = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &key_mode) != 0) terminal_changed = 0;
}

int platform_read_key() {
    unsigned char key;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, &key, 1);
        if (got == 1) return key;
        if (got < 0 && errno == EINTR) continue;
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Child programs and temporary files

namespace {

int hold_depth = 0;
sigset_t mask_before_hold;

sigset_t request_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : request_signals) sigaddset(&set, signal_number);
    return set;
}

// Whether one of the held signals is pending and would take effect: an
// ignored one would be dropped when the hold ends.
bool held_signal_pending() {
    if (hold_depth == 0) return false;
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (int signal_number : request_signals)
        if (sigismember(&pending, signal_number) && !ignored(signal_number)) return true;
    return false;
}

// The time left until `deadline` in milliseconds for poll, at most `slice`
// (-1 when there is no deadline and no slice).
int milliseconds_until(std::uint64_t deadline, int slice) {
    if (deadline == 0) return slice;
    const std::uint64_t now = platform_monotonic_nanoseconds();
    if (now >= deadline) return 0;
    const std::uint64_t left = (deadline - now) / 1000000 + 1;
    return slice >= 0 && left > static_cast<std::uint64_t>(slice) ? slice : static_cast<int>(left);
}

// Whether the child has ended; it is left a zombie, which keeps its number
// (and so its process group's) from being reused until it is reaped.
bool child_ended(pid_t child) {
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child;
}

// Lowers a limit to `bytes`; one that the process has lower already stays
// (no limit reads as the largest value).
void set_limit(int resource, std::uint64_t bytes) {
    rlimit limit;
    if (bytes == 0 || getrlimit(resource, &limit) != 0) return;
    const rlim_t wanted = static_cast<rlim_t>(bytes);
    if (limit.rlim_cur > wanted) limit.rlim_cur = wanted;
    if (limit.rlim_max > wanted) limit.rlim_max = wanted;
    setrlimit(resource, &limit);
}

// In the child between fork and exec: only system calls. Its own process
// group, so that it and whatever it starts are ended as one; killed when
// this process dies; the limits; the signal mask as it was before the hold;
// the pipe as its output. An exec that fails writes its error number to
// `report` and ends the child.
[[noreturn]] void become_program(char* const* argv, char* const* environment, int output,
                                 int report, pid_t parent, const ProgramLimits& limits,
                                 const sigset_t& mask) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    set_limit(RLIMIT_AS, limits.memory_bytes);
    set_limit(RLIMIT_FSIZE, limits.file_bytes);
    const int input = open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
        dup2(output, STDERR_FILENO) < 0) {
        const int error = errno;
        if (write(report, &error, sizeof error)) _exit(127);
        _exit(127);
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // Looks a name without a slash up on PATH, as a shell would.
    execvpe(argv[0], argv, environment);
    const int error = errno;
    if (write(report, &error, sizeof error)) _exit(127);
    _exit(127);
}

}  // namespace

void platform_hold_interrupts() {
    if (hold_depth++ > 0) return;
    const sigset_t held = request_signal_set();
    sigprocmask(SIG_BLOCK, &held, &mask_before_hold);
}

void platform_release_interrupts() {
    if (hold_depth == 0 || --hold_depth > 0) return;
    // A signal held meanwhile takes its course here.
    sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

ProgramRun platform_run_program(const std::vector<std::string>& arguments,
                                const ProgramLimits* given_limits) {
    ProgramRun run = {ProgramOutcome::failed, -1, std::string(), std::string()};
    if (arguments.empty()) {
        run.outcome = ProgramOutcome::not_found;
        run.reason = "no program named";
        return run;
    }
    const ProgramLimits limits = given_limits ? *given_limits : ProgramLimits{};
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // This process's environment in the C locale, built before the fork,
    // after which only system calls are made.
    static char c_locale[] = "LC_ALL=C";
    std::vector<char*> environment;
    for (char** variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, "LC_ALL=", 7) != 0) environment.push_back(*variable);
    environment.push_back(c_locale);
    environment.push_back(nullptr);

    // The output pipe, and one that tells whether the exec worked: its write
    // end closes on exec, so the parent reads nothing from it then. Neither
    // read end reaches the child.
    int output[2], report[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        run.reason = std::strerror(errno);
        return run;
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        run.reason = std::strerror(errno);
        close(output[0]);
        close(output[1]);
        return run;
    }
    sigset_t child_mask;
    sigprocmask(SIG_SETMASK, nullptr, &child_mask);
    if (hold_depth > 0) child_mask = mask_before_hold;
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0)
        become_program(argv.data(), environment.data(), output[1], report[1], parent, limits,
                       child_mask);
    const int fork_error = errno;
    close(output[1]);
    close(report[1]);
    if (child < 0) {
        close(output[0]);
        close(report[0]);
        run.reason = std::strerror(fork_error);
        return run;
    }
    // Set here too: the group must exist before the parent may signal it.
    setpgid(child, child);
    int exec_error = 0;
    ssize_t got;
    while ((got = read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    close(report[0]);

    const std::uint64_t deadline =
        limits.seconds ? platform_monotonic_nanoseconds() + limits.seconds * 1000000000ull : 0;
    // The child is watched in slices: its end, the time limit and a held
    // signal are each seen within one.
    constexpr int SLICE_MILLISECONDS = 50;
    // Once the child has ended, what is still in the pipe is read for a
    // moment longer; a process that left the group and holds the pipe open
    // does not keep the caller waiting.
    constexpr int DRAIN_MILLISECONDS = 200;
    bool ended = got > 0;
    bool pipe_open = true;
    std::uint64_t drain_until = 0;
    char chunk[4096];
    for (;;) {
        if (!ended && child_ended(child)) {
            ended = true;
            // Whatever the child started and left running goes with it.
            kill(-child, SIGKILL);
            drain_until = platform_monotonic_nanoseconds() + DRAIN_MILLISECONDS * 1000000ull;
        }
        if (ended && (!pipe_open || platform_monotonic_nanoseconds() >= drain_until)) break;
        if (!ended) {
            const bool interrupted = held_signal_pending();
            if (interrupted || (deadline && platform_monotonic_nanoseconds() >= deadline)) {
                run.outcome = interrupted ? ProgramOutcome::interrupted : ProgramOutcome::timed_out;
                kill(-child, SIGKILL);
                // What it wrote before it was stopped is still read, within
                // the same moment as after an end of its own.
                ended = true;
                drain_until = platform_monotonic_nanoseconds() + DRAIN_MILLISECONDS * 1000000ull;
                continue;
            }
        }
        const int wait = ended ? milliseconds_until(drain_until, -1)
                               : milliseconds_until(deadline, SLICE_MILLISECONDS);
        if (!pipe_open) {
            poll(nullptr, 0, wait);
            continue;
        }
        pollfd watched = {output[0], POLLIN, 0};
        const int ready = poll(&watched, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        const ssize_t count = ready > 0 ? read(output[0], chunk, sizeof chunk) : -1;
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            pipe_open = false;
            continue;
        }
        const std::size_t kept = run.output.size();
        std::size_t take = static_cast<std::size_t>(count);
        if (limits.output_bytes != 0)
            take = kept >= limits.output_bytes         ? 0
                   : limits.output_bytes - kept < take ? limits.output_bytes - kept
                                                       : take;
        run.output.append(chunk, take);
    }
    close(output[0]);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            run.reason = std::strerror(errno);
            return run;
        }
    }
    if (exec_error != 0) {
        run.outcome = exec_error == ENOENT || exec_error == ENOTDIR ? ProgramOutcome::not_found
                                                                    : ProgramOutcome::failed;
        run.reason = std::strerror(exec_error);
        return run;
    }
    if (run.outcome == ProgramOutcome::timed_out || run.outcome == ProgramOutcome::interrupted)
        return run;
    if (WIFEXITED(status)) {
        run.outcome = ProgramOutcome::exited;
        run.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.outcome = ProgramOutcome::signalled;
        run.reason = std::string("ended by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                     strsignal(WTERMSIG(status)) + ")";
    }
    return run;
}

namespace {

const char DIRECTORY_PREFIX[] = "insnbench-";

// A directory of ours that a process killed outright left behind: named
// after a process that is gone, owned by this user, private, and unchanged
// for a minute (another system sharing the place could reuse the number).
bool left_behind(int base, const char* name) {
    char* after = nullptr;
    const long process = std::strtol(name + sizeof DIRECTORY_PREFIX - 1, &after, 10);
    if (after == name + sizeof DIRECTORY_PREFIX - 1 || *after != '-' || process <= 0) return false;
    if (kill(static_cast<pid_t>(process), 0) == 0 || errno != ESRCH) return false;
    struct stat status;
    if (fstatat(base, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 077) != 0)
        return false;
    return status.st_mtime + 60 < time(nullptr);
}

// Removes the files in such a directory, then the directory. Nothing is
// followed: a name inside is removed as the entry it is, and a directory
// inside keeps the directory (whoever made it is not us).
void remove_left_behind(int base, const char* name) {
    const int directory = openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) return;
    if (DIR* entries = fdopendir(directory)) {
        while (const dirent* entry = readdir(entries))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                unlinkat(directory, entry->d_name, 0);
        closedir(entries);
    } else {
        close(directory);
    }
    unlinkat(base, name, AT_REMOVEDIR);
}

void remove_directories_left_behind(const char* base_path) {
    const int base = open(base_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return;
    DIR* entries = fdopendir(base);
    if (!entries) {
        close(base);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(entries))
        if (std::strncmp(entry->d_name, DIRECTORY_PREFIX, sizeof DIRECTORY_PREFIX - 1) == 0 &&
            left_behind(base, entry->d_name))
            names.push_back(entry->d_name);
    for (const std::string& name : names) remove_left_behind(base, name.c_str());
    closedir(entries);
}

}  // namespace

std::string platform_create_private_directory(std::string* reason) {
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0') base = "/tmp";
    remove_directories_left_behind(base);
    // mkdtemp picks an unpredictable name, creates the directory only where
    // none exists, and gives it mode 0700.
    std::string path =
        platform_path_in(base, (DIRECTORY_PREFIX + std::to_string(getpid()) + "-XXXXXX").c_str());
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        if (reason) *reason = path + ": " + std::strerror(errno);
        return std::string();
    }
    return std::string(name.data());
}

std::string platform_path_in(const std::string& directory, const char* name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

std::FILE* platform_open_file(const std::string& path, const char* mode) {
    if (mode[0] != 'r' || std::strchr(mode, '+')) return std::fopen(path.c_str(), mode);
    // A pipe with no writer would hold the open until one came: opened
    // without waiting, it reads as empty then; reading waits as usual.
    const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) return nullptr;
    fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
    std::FILE* stream = fdopen(file, mode);
    if (!stream) close(file);
    return stream;
}

void platform_remove_file(const std::string& path) { unlink(path.c_str()); }

void platform_remove_directory(const std::string& path) { rmdir(path.c_str()); }

// ---------------------------------------------------------------------------
// Output files written whole

struct PlatformOutput {
    int file;
    std::string target;
    int slot;  // in pending_outputs; -1 for a target written in place
};

namespace {

// Every signal that would end the process with an output half written
// removes its temporary file first. The time limit's signal stays the
// guard's, which removes them too when it takes its default course.
void remove_outputs_on_the_way_out() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    handle_ending_signals(TIME_LIMIT_SIGNAL);
    std::atexit(remove_pending_outputs);
}

bool fail_output(std::string* reason, int error) {
    if (reason) *reason = std::strerror(error);
    return false;
}

// A new file beside `target` that only the rest of the run will write, with
// the mode the target has, or that a new file would get; its slot, or -1.
int create_beside(const std::string& target, const struct stat* existing, int* file) {
    int slot = 0;
    while (slot < MOST_PENDING_OUTPUTS && pending_output_used[slot]) ++slot;
    const std::string pattern = target + ".XXXXXX";
    if (slot == MOST_PENDING_OUTPUTS || pattern.size() >= PATH_MAX) {
        errno = slot == MOST_PENDING_OUTPUTS ? EMFILE : ENAMETOOLONG;
        return -1;
    }
    // Held, so that no signal comes between the file's creation and the
    // note that removes it.
    platform_hold_interrupts();
    std::memcpy(pending_outputs[slot], pattern.c_str(), pattern.size() + 1);
    *file = mkostemp(pending_outputs[slot], O_CLOEXEC);
    if (*file >= 0) pending_output_used[slot] = 1;
    const int error = errno;
    platform_release_interrupts();
    if (*file < 0) {
        errno = error;
        return -1;
    }
    mode_t mode = 0;
    if (existing) {
        mode = existing->st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(*file, mode);
    return slot;
}

void forget_pending(int slot, bool remove) {
    if (slot < 0) return;
    platform_hold_interrupts();
    if (remove) unlink(pending_outputs[slot]);
    pending_output_used[slot] = 0;
    platform_release_interrupts();
}

}  // namespace

PlatformOutput* platform_create_output(const std::string& path, std::string* reason) {
    if (path.empty()) {
        fail_output(reason, ENOENT);
        return nullptr;
    }
    remove_outputs_on_the_way_out();
    struct stat existing;
    const bool exists = stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        // A pipe with no reader fails here at once (ENXIO) instead of
        // waiting for one; the writes that follow may block as they would.
        const int file = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (file < 0) {
            fail_output(reason, errno);
            return nullptr;
        }
        fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
        return new PlatformOutput{file, path, -1};
    }
    // A link to a file is followed: the file it names is replaced, the
    // link stays.
    std::string target = path;
    if (exists) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved)) target = resolved;
    }
    int file = -1;
    const int slot = create_beside(target, exists ? &existing : nullptr, &file);
    if (slot < 0) {
        fail_output(reason, errno);
        return nullptr;
    }
    return new PlatformOutput{file, target, slot};
}

bool platform_write_output(PlatformOutput* output, const char* data, std::size_t size,
                           std::string* reason) {
    while (size > 0) {
        const ssize_t written = write(output->file, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return fail_output(reason, written < 0 ? errno : ENOSPC);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool platform_finish_output(PlatformOutput* output, std::string* reason) {
    const int slot = output->slot;
    // Some file systems report a full disk only when the data is flushed.
    int error = slot >= 0 && fsync(output->file) != 0 ? errno : 0;
    if (close(output->file) != 0 && error == 0) error = errno;
    if (error == 0 && slot >= 0 && rename(pending_outputs[slot], output->target.c_str()) != 0)
        error = errno;
    forget_pending(slot, error != 0);
    delete output;
    return error == 0 || fail_output(reason, error);
}

void platform_discard_output(PlatformOutput* output) {
    close(output->file);
    forget_pending(output->slot, true);
    delete output;
}

namespace {

// The file's device and number, or where no file is there yet its
// directory's, with the name it would take there.
bool file_identity(const std::string& path, dev_t* device, ino_t* number, std::string* name) {
    struct stat status;
    name->clear();
    if (stat(path.c_str(), &status) != 0) {
        const std::size_t slash = path.rfind('/');
        const std::string directory = slash == std::string::npos ? "."
                                      : slash == 0               ? "/"
                                                                 : path.substr(0, slash);
        *name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (stat(directory.c_str(), &status) != 0) return false;
    }
    *device = status.st_dev;
    *number = status.st_ino;
    return true;
}

}  // namespace

bool platform_same_file(const std::string& first, const std::string& second) {
    if (first == second) return true;
    dev_t devices[2];
    ino_t numbers[2];
    std::string names[2];
    return file_identity(first, &devices[0], &numbers[0], &names[0]) &&
           file_identity(second, &devices[1], &numbers[1], &names[1]) && devices[0] == devices[1] &&
           numbers[0] == numbers[1] && names[0] == names[1];
}

// ---------------------------------------------------------------------------
// Screening

bool platform_guarded_faults_can_end_process() {
    // Every handler runs on the alternate signal stack, whatever the body
    // left in the stack pointer.
    return false;
}

volatile ScreeningProgress* platform_screening_progress() { return nullptr; }

ScreeningRun platform_run_screening_child(int, unsigned) {
    ScreeningRun run = {};
    run.reason = "not needed on this system";
    return run;
}
