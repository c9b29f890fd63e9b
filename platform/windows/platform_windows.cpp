// The platform services on Windows, 32-bit and 64-bit.
#include "platform/platform.h"

#include <conio.h>
#include <io.h>
#include <windows.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <shellapi.h>

void platform_read_arguments(int* argc, char*** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return;
    // Allocated once at start-up and kept for the whole process, as main's are.
    HANDLE heap = GetProcessHeap();
    char** arguments = static_cast<char**>(HeapAlloc(heap, 0, (count + 1) * sizeof(char*)));
    if (arguments == nullptr) {
        LocalFree(wide);
        return;
    }
    for (int i = 0; i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        char* argument = size > 0 ? static_cast<char*>(HeapAlloc(heap, 0, size)) : nullptr;
        if (argument == nullptr || WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, argument, size,
                                                       nullptr, nullptr) != size) {
            LocalFree(wide);
            return;  // main's arguments stay
        }
        arguments[i] = argument;
    }
    arguments[count] = nullptr;
    LocalFree(wide);
    *argc = count;
    *argv = arguments;
}

void* platform_allocate_executable(std::size_t size) {
    return VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_EXECUTE_READWRITE);
}

void platform_release_executable(void* region, std::size_t size) {
    VirtualFree(region, size, MEM_DECOMMIT);
}

void* platform_reserve_inaccessible(std::size_t size) {
    // Reserved, not committed: an access is an access violation.
    return VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
}

bool platform_open_region(void* begin, std::size_t size) {
    return VirtualAlloc(begin, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

extern "C" {
void save_simd_state();
void restore_simd_state();
// Read by guarded_call's fault path: a processor without MMX has no MMX state
// to empty, and would fault on EMMS. Settled before main runs.
unsigned char guard_empties_mmx_state =
    IsProcessorFeaturePresent(PF_MMX_INSTRUCTIONS_AVAILABLE) != 0;
}

namespace {

// 32-bit Windows lets the code behind a system call use the XMM registers,
// which hold the zeros a kernel's first trial starts from and the state one
// trial hands to the next: the calls made in between keep them. FXSAVE needs
// FXSR, which every processor with SSE has; one without SSE has no XMM
// registers to keep. Both are settled before main runs.
const bool keeps_simd_state = IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE) != 0;

// Keeps the SIMD and x87 state across the system calls made in its lifetime.
struct SimdStateKept {
    SimdStateKept() {
        if (keeps_simd_state) save_simd_state();
    }
    ~SimdStateKept() {
        if (keeps_simd_state) restore_simd_state();
    }
};

}  // namespace

void platform_flush_instruction_cache(void*, std::size_t) {
    const SimdStateKept kept;
    // The whole process: no base address, size 0.
    FlushInstructionCache(GetCurrentProcess(), nullptr, 0);
}

namespace {

// The handle is asked for once and serves both the pinning and the priority.
HANDLE program_thread() {
    static HANDLE thread = GetCurrentThread();
    return thread;
}

}  // namespace

int platform_first_allowed_processor() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return -1;
    for (int processor = 0; processor < static_cast<int>(8 * sizeof process_mask); ++processor)
        if (process_mask & (static_cast<DWORD_PTR>(1) << processor)) return processor;
    return -1;
}

bool platform_bind_to_processor(int processor) {
    if (processor < 0 || processor >= static_cast<int>(8 * sizeof(DWORD_PTR))) return false;
    // Refused (0) where the processor lies outside the process's affinity.
    return SetThreadAffinityMask(program_thread(), static_cast<DWORD_PTR>(1) << processor) != 0;
}

namespace {

// Read between the trials, whose XMM registers carry a kernel's state from
// one trial to the next: the state is kept around the call.
bool thread_cycle_time(ULONG64* cycles) {
    const SimdStateKept kept;
    return QueryThreadCycleTime(program_thread(), cycles) != 0;
}

}  // namespace

ProcessorLossCheck platform_processor_loss_check() {
    // Not every system implements the thread's cycle time.
    static const ProcessorLossCheck check = [] {
        ULONG64 cycles = 0;
        return thread_cycle_time(&cycles) ? ProcessorLossCheck::thread_cycles
                                          : ProcessorLossCheck::none;
    }();
    return check;
}

const char* platform_processor_loss_check_text() {
    if (platform_processor_loss_check() == ProcessorLossCheck::none) return nullptr;
    return "the thread's cycle time (QueryThreadCycleTime) against the elapsed time-stamp ticks";
}

std::uint64_t platform_thread_run_reading() {
    ULONG64 cycles = 0;
    thread_cycle_time(&cycles);
    return cycles;
}

void platform_raise_priority() {
    SetThreadPriority(program_thread(), THREAD_PRIORITY_TIME_CRITICAL);
}

void platform_sleep_one_millisecond() {
    const SimdStateKept kept;
    Sleep(1);
}

std::uint64_t platform_monotonic_nanoseconds() {
    // The performance counter never goes back and runs at a rate fixed at
    // boot. Whole seconds and the remainder apart, so that nothing overflows.
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    const std::uint64_t ticks = counter.QuadPart;
    const std::uint64_t rate = frequency.QuadPart;
    return ticks / rate * 1000000000u + ticks % rate * 1000000000u / rate;
}

// ---------------------------------------------------------------------------
// Guarded regions
//
// MinGW's 32-bit GCC has no __try. guarded_call (guarded_call.S) records where
// a fault resumes, the vectored exception handler below sends a faulting
// context there, and the guarding function goes on with its own frame: the
// body's registers and stack are abandoned.

// Filled by guarded_call; the layout is shared with guarded_call.S.
struct GuardFrame {
    void* resume_stack;    // the stack pointer inside guarded_call, its saved registers on top
    void* resume_address;  // guarded_call's fault path, which returns 0
    volatile LONG active;  // 1 while the body runs
};

extern "C" int guarded_call(void (*body)(), GuardFrame* frame);

namespace {

GuardFrame guard_frame;
DWORD guard_thread;
bool guard_handler_installed = false;
// What the handler or the watchdog found; read after guarded_call returns 0.
GuardedFault guard_fault;

// Only what the processor raises for an instruction of the body counts. Any
// other exception (a debugger's, a C++ throw, one raised by a library) takes
// its usual course.
GuardedStop stop_of(DWORD code) {
    switch (code) {
        case EXCEPTION_ILLEGAL_INSTRUCTION: return GuardedStop::invalid_opcode;
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_PRIV_INSTRUCTION:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_STACK_OVERFLOW:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_IN_PAGE_ERROR: return GuardedStop::access_violation;
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW: return GuardedStop::division_by_zero;
        case EXCEPTION_BREAKPOINT:
        case EXCEPTION_SINGLE_STEP: return GuardedStop::breakpoint;
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_STACK_CHECK:
        case EXCEPTION_FLT_UNDERFLOW:
        case STATUS_FLOAT_MULTIPLE_FAULTS:
        case STATUS_FLOAT_MULTIPLE_TRAPS: return GuardedStop::floating_point;
    }
    return GuardedStop::none;
}

#ifdef _WIN64
std::uintptr_t& instruction_pointer(CONTEXT* context) { return context->Rip; }
std::uintptr_t& stack_pointer(CONTEXT* context) { return context->Rsp; }
#else
DWORD& instruction_pointer(CONTEXT* context) { return context->Eip; }
DWORD& stack_pointer(CONTEXT* context) { return context->Esp; }
#endif

// Sends the stopped thread to guarded_call's fault path: the body's registers
// and stack are dropped.
void resume_at_fault_path(CONTEXT* context) {
    guard_frame.active = 0;
    stack_pointer(context) = reinterpret_cast<std::uintptr_t>(guard_frame.resume_stack);
    instruction_pointer(context) = reinterpret_cast<std::uintptr_t>(guard_frame.resume_address);
    // The calling convention expects the direction flag clear; the fault
    // path runs untraced (TF) and without alignment checks (AC) whatever the
    // body set.
    context->EFlags &= ~(0x400u | 0x100u | 0x40000u);
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* exception) {
    // A fault outside a guarded region is a bug of the program: it goes on to
    // the system's handling and ends the process as usual. The handler serves
    // the whole process, so a fault of any other thread is outside too.
    if (!guard_frame.active || GetCurrentThreadId() != guard_thread)
        return EXCEPTION_CONTINUE_SEARCH;
    const GuardedStop stop = stop_of(exception->ExceptionRecord->ExceptionCode);
    if (stop == GuardedStop::none) return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT* context = exception->ContextRecord;
    guard_fault.stop = stop;
    // The faulting instruction; for a breakpoint, the INT3 itself.
    guard_fault.instruction =
        reinterpret_cast<std::uintptr_t>(exception->ExceptionRecord->ExceptionAddress);
    guard_fault.stack_pointer = stack_pointer(context);
    // An access violation's second parameter is the address it read or wrote.
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        guard_fault.access_address = record->ExceptionInformation[1];
        guard_fault.access_address_known = true;
    }
    // The XMM registers stay as the fault left them; the fault path empties
    // the MMX state.
    resume_at_fault_path(context);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// The time limit: a watchdog thread looks at the guarded thread every 100 ms.
// One time-limited body that has been running for the whole limit and is
// executing in the watched region is stopped there and sent to the fault
// path, as a fault would be.
HANDLE guarded_thread_handle;
volatile LONG watch_serial;                    // one more for every timed body
const GuardedTimeLimit* volatile watch_limit;  // while a timed body runs
bool watchdog_started = false;

constexpr DWORD WATCH_INTERVAL_MILLISECONDS = 100;

void stop_if_still_running(LONG serial) {
    if (SuspendThread(guarded_thread_handle) == static_cast<DWORD>(-1)) return;
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    const GuardedTimeLimit* limit = watch_limit;
    if (GetThreadContext(guarded_thread_handle, &context) && limit && guard_frame.active &&
        watch_serial == serial &&
        instruction_pointer(&context) - reinterpret_cast<std::uintptr_t>(limit->watch_begin) <
            limit->watch_size) {
        guard_fault.stop = GuardedStop::time_limit;
        guard_fault.instruction = instruction_pointer(&context);
        guard_fault.stack_pointer = stack_pointer(&context);
        resume_at_fault_path(&context);
        SetThreadContext(guarded_thread_handle, &context);
    }
    ResumeThread(guarded_thread_handle);
}

DWORD WINAPI watchdog(void*) {
    LONG seen_serial = 0;
    DWORD seen_since = 0;
    for (;;) {
        Sleep(WATCH_INTERVAL_MILLISECONDS);
        const GuardedTimeLimit* limit = watch_limit;
        const LONG serial = watch_serial;
        if (!limit || !guard_frame.active) continue;
        if (serial != seen_serial) {
            seen_serial = serial;
            seen_since = GetTickCount();
            continue;
        }
        if (GetTickCount() - seen_since >= limit->milliseconds) stop_if_still_running(serial);
    }
}

void start_watchdog() {
    watchdog_started = true;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                         &guarded_thread_handle, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return;
    HANDLE thread = CreateThread(nullptr, 64 * 1024, watchdog, nullptr, 0, nullptr);
    if (thread) CloseHandle(thread);
}

}  // namespace

bool platform_run_guarded_detailed(void (*body)(), GuardedFault* fault,
                                   const GuardedTimeLimit* limit) {
    if (!guard_handler_installed) {
        AddVectoredExceptionHandler(1, on_exception);
        guard_handler_installed = true;
    }
    guard_thread = GetCurrentThreadId();
    guard_fault = GuardedFault{};
    const bool timed = limit != nullptr && limit->milliseconds > 0;
    if (timed) {
        if (!watchdog_started) start_watchdog();
        InterlockedIncrement(&watch_serial);
        watch_limit = limit;
    }
    const bool returned = guarded_call(body, &guard_frame) != 0;
    if (timed) watch_limit = nullptr;
    if (fault) *fault = returned ? GuardedFault{} : guard_fault;
    return returned;
}

bool platform_run_guarded(void (*body)()) {
    return platform_run_guarded_detailed(body, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Console

void platform_prepare_output() {
    // On a console every print is out before it returns, so that a row grows
    // cell by cell: no buffer there. A file or a pipe keeps the C runtime's
    // full buffer, written out at the latest when the process ends. The stream
    // stays in text mode: every line ends in CR LF, on the console and in a
    // redirected file alike, as Windows programs write text.
    if (_isatty(_fileno(stdout))) std::setvbuf(stdout, nullptr, _IONBF, 0);
}

bool platform_error_is_console() { return _isatty(_fileno(stderr)); }

void platform_prepare_key_input() {
    // The console keeps typed keys in its input buffer until _getch takes them
    // and echoes nothing that no one reads: nothing to change, nothing to
    // restore.
}

int platform_read_key() {
    // Without echo and without Enter. An extended key gives its prefix code (0
    // or 0xE0); without a console there is no input, and the C runtime
    // returns -1.
    return _getch();
}

// ---------------------------------------------------------------------------
// Child programs and temporary files
//
// Paths and arguments are UTF-8 here, as the program's arguments are: the
// wide forms of the calls take them, so that any name the system allows
// passes through unchanged.

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(size > 0 ? size : 0, L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    return wide;
}

std::string narrow(const wchar_t* text, int length) {
    if (length <= 0) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string utf8(size > 0 ? size : 0, '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, &utf8[0], size, nullptr, nullptr);
    return utf8;
}

}  // namespace

void platform_append_argument(std::string& command_line, const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        command_line += argument;
        return;
    }
    command_line += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') backslashes = 2 * backslashes + 1;
        command_line.append(backslashes, '\\');
        backslashes = 0;
        command_line += c;
    }
    command_line.append(2 * backslashes, '\\');
    command_line += '"';
}

namespace {

std::string system_message(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message =
        length ? narrow(text, static_cast<int>(length)) : "error " + std::to_string(error);
    if (text) LocalFree(text);
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message;
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The program's file. A bare name is looked up on PATH alone: not in the
// current directory, where anyone who can write there could plant one.
std::wstring find_program(const std::string& name) {
    const std::wstring wide = widen(name);
    if (name.find_first_of("\\/:") != std::string::npos) {
        if (is_file(wide)) return wide;
        if (is_file(wide + L".exe")) return wide + L".exe";
        return std::wstring();
    }
    const DWORD path_size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (path_size == 0) return std::wstring();
    std::wstring search_path(path_size, L'\0');
    GetEnvironmentVariableW(L"PATH", &search_path[0], path_size);
    const DWORD size = SearchPathW(search_path.c_str(), wide.c_str(), L".exe", 0, nullptr, nullptr);
    if (size == 0) return std::wstring();
    std::wstring found(size, L'\0');
    const DWORD length =
        SearchPathW(search_path.c_str(), wide.c_str(), L".exe", size, &found[0], nullptr);
    if (length == 0 || length >= size) return std::wstring();
    found.resize(length);
    return found;
}

// A job whose processes end when its last handle closes, with at most
// `memory_bytes` of committed memory among them where that is not 0; null
// where the system gives none.
HANDLE job_ending_with_its_handle(std::uint64_t memory_bytes) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job_limits = {};
    job_limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (memory_bytes) {
        job_limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_JOB_MEMORY;
        job_limits.JobMemoryLimit = static_cast<SIZE_T>(memory_bytes);
    }
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &job_limits,
                                 sizeof job_limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

}  // namespace

ProgramRun platform_run_program(const std::vector<std::string>& arguments,
                                const ProgramLimits* given_limits) {
    ProgramRun run = {ProgramOutcome::failed, -1, std::string(), std::string()};
    const ProgramLimits limits = given_limits ? *given_limits : ProgramLimits{};
    if (arguments.empty()) {
        run.outcome = ProgramOutcome::not_found;
        run.reason = "no program named";
        return run;
    }
    const std::wstring program = find_program(arguments[0]);
    if (program.empty()) {
        run.outcome = ProgramOutcome::not_found;
        run.reason = system_message(ERROR_FILE_NOT_FOUND);
        return run;
    }
    std::string command_line;
    for (const std::string& argument : arguments) {
        if (!command_line.empty()) command_line += ' ';
        platform_append_argument(command_line, argument);
    }
    // The child inherits this process's environment, in the C locale.
    SetEnvironmentVariableW(L"LC_ALL", L"C");

    // Only the pipe's write end and the empty input are inherited.
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherited, 0)) {
        run.reason = system_message(GetLastError());
        return run;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE no_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherited, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = no_input;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION child = {};
    std::wstring writable = widen(command_line);
    writable.push_back(L'\0');
    // A job holds the child and whatever it starts: its memory limit covers
    // them all, and closing the job's last handle ends them all, on every way
    // out of this process too. The child starts suspended, so that it runs
    // nothing outside the job.
    HANDLE job = job_ending_with_its_handle(limits.memory_bytes);
    const BOOL started =
        CreateProcessW(program.c_str(), &writable[0], nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &child);
    const DWORD start_error = GetLastError();
    // Wine starts a Linux program outside its own processes and gives back no
    // process handle (and no usable thread handle): nothing could wait for its
    // end, read its exit status or hold it in the job, and waiting on the null
    // handle fails at once, so the loop below would run to its time limit and
    // report a time-out that never happened.
    const bool no_handle = started && !child.hProcess;
    if (started && !no_handle) {
        if (job) AssignProcessToJobObject(job, child.hProcess);
        ResumeThread(child.hThread);
    }
    CloseHandle(write_end);
    if (no_input != INVALID_HANDLE_VALUE) CloseHandle(no_input);
    if (!started || no_handle) {
        if (job) CloseHandle(job);
        CloseHandle(read_end);
        run.outcome = !no_handle && (start_error == ERROR_FILE_NOT_FOUND ||
                                     start_error == ERROR_PATH_NOT_FOUND)
                          ? ProgramOutcome::not_found
                          : ProgramOutcome::failed;
        run.reason = no_handle ? "the system gave back no handle to wait for it by (Wine gives "
                                 "none for a Linux program)"
                               : system_message(start_error);
        return run;
    }

    // The pipe is read as far as it holds something, the child watched in
    // slices: its end and the time limit are each seen within one. Once it
    // has ended, the rest of its job goes, and what is left in the pipe is
    // read for a moment longer.
    constexpr DWORD SLICE_MILLISECONDS = 50;
    constexpr ULONGLONG DRAIN_MILLISECONDS = 200;
    const ULONGLONG deadline = limits.seconds ? GetTickCount64() + limits.seconds * 1000ull : 0;
    ULONGLONG drain_until = 0;
    bool ended = false;
    char chunk[4096];
    for (;;) {
        if (!ended && WaitForSingleObject(child.hProcess, 0) == WAIT_OBJECT_0) {
            ended = true;
            if (job) TerminateJobObject(job, 1);
            drain_until = GetTickCount64() + DRAIN_MILLISECONDS;
        }
        if (!ended && deadline && GetTickCount64() >= deadline) {
            run.outcome = ProgramOutcome::timed_out;
            if (job) TerminateJobObject(job, 1);
            TerminateProcess(child.hProcess, 1);
            break;
        }
        if (ended && GetTickCount64() >= drain_until) break;
        DWORD available = 0;
        if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) {
            // Every writer has closed the pipe.
            if (ended) break;
            WaitForSingleObject(child.hProcess, SLICE_MILLISECONDS);
            continue;
        }
        if (available == 0) {
            if (ended)
                Sleep(10);
            else
                WaitForSingleObject(child.hProcess, SLICE_MILLISECONDS);
            continue;
        }
        DWORD got = 0;
        if (!ReadFile(read_end, chunk, available < sizeof chunk ? available : sizeof chunk, &got,
                      nullptr) ||
            got == 0)
            continue;
        const std::size_t kept = run.output.size();
        std::size_t take = got;
        if (limits.output_bytes != 0)
            take = kept >= limits.output_bytes         ? 0
                   : limits.output_bytes - kept < take ? limits.output_bytes - kept
                                                       : take;
        run.output.append(chunk, take);
    }
    CloseHandle(read_end);

    WaitForSingleObject(child.hProcess, INFINITE);
    if (job) CloseHandle(job);
    DWORD exit_code = 0;
    if (run.outcome == ProgramOutcome::timed_out) {
        // Said as it is: the exit code is the one this process gave it.
    } else if (GetExitCodeProcess(child.hProcess, &exit_code)) {
        run.outcome = ProgramOutcome::exited;
        run.exit_status = static_cast<int>(exit_code);
    } else {
        run.reason = system_message(GetLastError());
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return run;
}

void platform_hold_interrupts() {
    // A console control event ends the process outright, which closes the
    // child's job and so ends the child; its temporary directory is left for
    // the next run to remove, as after any process ended outright.
}

void platform_release_interrupts() {}

namespace {

// A directory of ours that a process ended outright left behind: named after
// a process that is gone, a directory and no link, and unchanged for a
// minute (a number may be reused).
bool left_behind(const WIN32_FIND_DATAW& found) {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    wchar_t* after = nullptr;
    const unsigned long process = std::wcstoul(found.cFileName + 10, &after, 10);
    if (after == found.cFileName + 10 || *after != L'-' || process == 0) return false;
    HANDLE running = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(process));
    if (running) {
        const bool ended = WaitForSingleObject(running, 0) == WAIT_OBJECT_0;
        CloseHandle(running);
        if (!ended) return false;
    } else if (GetLastError() != ERROR_INVALID_PARAMETER) {
        return false;  // there, but not ours to ask
    }
    FILETIME now_time;
    GetSystemTimeAsFileTime(&now_time);
    const auto ticks = [](const FILETIME& time) {
        return static_cast<unsigned long long>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    };
    // File times count 100 ns.
    return ticks(found.ftLastWriteTime) + 60ull * 10000000 < ticks(now_time);
}

// Removes the files in such a directory, then the directory; a directory
// inside keeps it.
void remove_left_behind(const std::wstring& directory) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileW((directory + L"\\" + found.cFileName).c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(directory.c_str());
}

void remove_directories_left_behind(const std::wstring& base) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((base + L"insnbench-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (left_behind(found)) names.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    for (const std::wstring& name : names) remove_left_behind(base + name);
}

}  // namespace

std::string platform_create_private_directory(std::string* reason) {
    wchar_t base[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH) {
        if (reason) *reason = "no directory for temporary files: " + system_message(GetLastError());
        return std::string();
    }
    // The user's own temporary directory, whose access rights the new one
    // inherits. A name that exists already is never used: CreateDirectory
    // fails on it and the next name is tried.
    const std::string base_path = narrow(base, static_cast<int>(length));
    remove_directories_left_behind(std::wstring(base, length));
    LARGE_INTEGER counter;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        QueryPerformanceCounter(&counter);
        char name[64];
        std::snprintf(name, sizeof name, "insnbench-%lu-%08lx%02x", GetCurrentProcessId(),
                      static_cast<unsigned long>(counter.LowPart), attempt);
        const std::string path = platform_path_in(base_path, name);
        if (CreateDirectoryW(widen(path).c_str(), nullptr)) return path;
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS) {
            if (reason) *reason = path + ": " + system_message(error);
            return std::string();
        }
    }
    if (reason) *reason = base_path + ": no unused name for a temporary directory";
    return std::string();
}

std::string platform_path_in(const std::string& directory, const char* name) {
    if (!directory.empty() && (directory.back() == '\\' || directory.back() == '/'))
        return directory + name;
    return directory + "\\" + name;
}

std::FILE* platform_open_file(const std::string& path, const char* mode) {
    return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

void platform_remove_file(const std::string& path) { DeleteFileW(widen(path).c_str()); }

void platform_remove_directory(const std::string& path) { RemoveDirectoryW(widen(path).c_str()); }

// ---------------------------------------------------------------------------
// Output files written whole

struct PlatformOutput {
    HANDLE file;
    std::wstring target;
    std::wstring temporary;  // empty for a target written in place
};

namespace {

// The temporary files of outputs not yet in their target's place, removed on
// every way out the process takes itself and on Ctrl-C or Ctrl-Break, whose
// handler runs on a thread of its own.
CRITICAL_SECTION pending_lock;
std::vector<std::wstring>* pending_outputs;

void remove_pending_outputs() {
    EnterCriticalSection(&pending_lock);
    for (const std::wstring& path : *pending_outputs) DeleteFileW(path.c_str());
    pending_outputs->clear();
    LeaveCriticalSection(&pending_lock);
}

BOOL WINAPI on_console_stop(DWORD) {
    remove_pending_outputs();
    return FALSE;  // the default: the process ends
}

void note_pending(const std::wstring& path, bool pending) {
    if (!pending_outputs) {
        InitializeCriticalSection(&pending_lock);
        pending_outputs = new std::vector<std::wstring>;
        SetConsoleCtrlHandler(on_console_stop, TRUE);
        std::atexit(remove_pending_outputs);
    }
    EnterCriticalSection(&pending_lock);
    if (pending) {
        pending_outputs->push_back(path);
    } else {
        for (std::size_t i = 0; i < pending_outputs->size(); ++i)
            if ((*pending_outputs)[i] == path) {
                pending_outputs->erase(pending_outputs->begin() + static_cast<long>(i));
                break;
            }
    }
    LeaveCriticalSection(&pending_lock);
}

// The reason in the words the C library gives Linux's errors, where one
// matches, so that a message reads the same on both systems.
bool fail_output(std::string* reason, DWORD error) {
    int number = 0;
    switch (error) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: number = ENOSPC; break;
        case ERROR_ACCESS_DENIED: number = EACCES; break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME: number = ENOENT; break;
    }
    if (reason) *reason = number ? std::strerror(number) : system_message(error);
    return false;
}

}  // namespace

PlatformOutput* platform_create_output(const std::string& path, std::string* reason) {
    if (path.empty()) {
        fail_output(reason, ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const std::wstring target = widen(path);
    // What is there already: a device or a pipe is written in place.
    HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        if (GetFileType(file) != FILE_TYPE_DISK) return new PlatformOutput{file, target, L""};
        CloseHandle(file);
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        fail_output(reason, GetLastError());
        return nullptr;
    }
    LARGE_INTEGER counter;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        QueryPerformanceCounter(&counter);
        wchar_t suffix[48];
        std::swprintf(suffix, sizeof suffix / sizeof suffix[0], L".%lu-%08lx%02x",
                      GetCurrentProcessId(), static_cast<unsigned long>(counter.LowPart), attempt);
        const std::wstring temporary = target + suffix;
        file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            note_pending(temporary, true);
            return new PlatformOutput{file, target, temporary};
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            fail_output(reason, error);
            return nullptr;
        }
    }
    fail_output(reason, ERROR_FILE_EXISTS);
    return nullptr;
}

bool platform_write_output(PlatformOutput* output, const char* data, std::size_t size,
                           std::string* reason) {
    while (size > 0) {
        const DWORD part = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(output->file, data, part, &written, nullptr))
            return fail_output(reason, GetLastError());
        if (written == 0) return fail_output(reason, ERROR_DISK_FULL);
        data += written;
        size -= written;
    }
    return true;
}

bool platform_finish_output(PlatformOutput* output, std::string* reason) {
    const bool replacing = !output->temporary.empty();
    DWORD error = replacing && !FlushFileBuffers(output->file) ? GetLastError() : 0;
    if (!CloseHandle(output->file) && error == 0) error = GetLastError();
    if (error == 0 && replacing &&
        !MoveFileExW(output->temporary.c_str(), output->target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = GetLastError();
    if (replacing) {
        if (error != 0) DeleteFileW(output->temporary.c_str());
        note_pending(output->temporary, false);
    }
    delete output;
    return error == 0 || fail_output(reason, error);
}

void platform_discard_output(PlatformOutput* output) {
    CloseHandle(output->file);
    if (!output->temporary.empty()) {
        DeleteFileW(output->temporary.c_str());
        note_pending(output->temporary, false);
    }
    delete output;
}

bool platform_same_file(const std::string& first, const std::string& second) {
    const auto full = [](const std::string& path) {
        wchar_t buffer[32768];
        const DWORD length = GetFullPathNameW(widen(path).c_str(), 32768, buffer, nullptr);
        return length > 0 && length < 32768 ? std::wstring(buffer, length) : widen(path);
    };
    // Names differ only in case on a Windows file system.
    return first == second || _wcsicmp(full(first).c_str(), full(second).c_str()) == 0;
}

// ---------------------------------------------------------------------------
// Screening
//
// The parent shares one page with the child: a section that only the child
// inherits, named to it by the handle's number in an environment variable.
// The page begins with a fixed tag, so that the variable set by anyone else
// (or left to a program the child starts) makes no process a screening
// child.

bool platform_guarded_faults_can_end_process() { return true; }

namespace {

const wchar_t SCREENING_VARIABLE[] = L"INSNBENCH_CYCLES_SCREENING";
constexpr std::uint64_t SCREENING_TAG = 0x6e65657263736269ull;

struct ScreeningPage {
    std::uint64_t tag;
    ScreeningProgress progress;
};

volatile ScreeningPage* map_screening_page() {
    wchar_t text[32];
    const DWORD length = GetEnvironmentVariableW(SCREENING_VARIABLE, text, 32);
    if (length == 0 || length >= 32) return nullptr;
    // Not passed on to what this process starts.
    SetEnvironmentVariableW(SCREENING_VARIABLE, nullptr);
    wchar_t* end = nullptr;
    const unsigned long long number = std::wcstoull(text, &end, 10);
    if (end == text || *end != L'\0' || number == 0) return nullptr;
    HANDLE section = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number));
    void* view =
        MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(ScreeningPage));
    if (view == nullptr) return nullptr;
    volatile ScreeningPage* page = static_cast<volatile ScreeningPage*>(view);
    if (page->tag != SCREENING_TAG) {
        UnmapViewOfFile(view);
        return nullptr;
    }
    // The view keeps the section; the handle would only be inherited further.
    CloseHandle(section);
    return page;
}

// An inheritable handle to the same object, or null.
HANDLE inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

// Holds what a screening child is started with, and closes it all.
struct ScreeningStart {
    HANDLE section = nullptr;
    volatile ScreeningPage* page = nullptr;
    HANDLE no_input = INVALID_HANDLE_VALUE;
    HANDLE no_output = INVALID_HANDLE_VALUE;
    HANDLE error = nullptr;
    HANDLE job = nullptr;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
    std::vector<unsigned char> attribute_storage;
    ~ScreeningStart() {
        if (attributes) DeleteProcThreadAttributeList(attributes);
        if (job) CloseHandle(job);  // ends the child, should it still run
        if (error) CloseHandle(error);
        if (no_output != INVALID_HANDLE_VALUE) CloseHandle(no_output);
        if (no_input != INVALID_HANDLE_VALUE) CloseHandle(no_input);
        if (page) UnmapViewOfFile(const_cast<ScreeningPage*>(page));
        if (section) CloseHandle(section);
    }
};

}  // namespace

volatile ScreeningProgress* platform_screening_progress() {
    static volatile ScreeningPage* const page = map_screening_page();
    return page ? &page->progress : nullptr;
}

ScreeningRun platform_run_screening_child(int first, unsigned seconds) {
    ScreeningRun run = {};
    ScreeningStart start;
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    start.section = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherited, PAGE_READWRITE, 0,
                                       sizeof(ScreeningPage), nullptr);
    if (start.section)
        start.page = static_cast<volatile ScreeningPage*>(
            MapViewOfFile(start.section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (!start.page) {
        run.reason = "no shared page: " + system_message(GetLastError());
        return run;
    }
    start.page->tag = SCREENING_TAG;
    start.page->progress.first = first;
    start.page->progress.running = -1;
    start.page->progress.done = -1;
    start.page->progress.finished = 0;

    start.no_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherited, OPEN_EXISTING, 0, nullptr);
    start.no_output = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherited, OPEN_EXISTING, 0, nullptr);
    start.error = inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));
    if (start.no_input == INVALID_HANDLE_VALUE || start.no_output == INVALID_HANDLE_VALUE) {
        run.reason = "cannot open NUL: " + system_message(GetLastError());
        return run;
    }
    HANDLE handles[4] = {start.section, start.no_input, start.no_output, start.error};
    const DWORD handle_count = start.error ? 4 : 3;

    // Only these handles are inherited, whatever else this process holds
    // that is inheritable.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    start.attribute_storage.resize(size);
    LPPROC_THREAD_ATTRIBUTE_LIST attributes =
        reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(start.attribute_storage.data());
    if (size == 0 || !InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        run.reason = "no attribute list: " + system_message(GetLastError());
        return run;
    }
    start.attributes = attributes;
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   handle_count * sizeof(HANDLE), nullptr, nullptr)) {
        run.reason = "no handle list: " + system_message(GetLastError());
        return run;
    }

    wchar_t program[MAX_PATH * 4];
    const DWORD program_length = GetModuleFileNameW(nullptr, program, MAX_PATH * 4);
    if (program_length == 0 || program_length >= MAX_PATH * 4) {
        run.reason = "no path of this program: " + system_message(GetLastError());
        return run;
    }
    std::wstring command_line = GetCommandLineW();
    command_line.push_back(L'\0');

    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = start.no_input;
    startup.StartupInfo.hStdOutput = start.no_output;
    startup.StartupInfo.hStdError = start.error ? start.error : start.no_output;
    startup.lpAttributeList = attributes;

    // As for the assembler: the child starts suspended and runs only inside
    // a job that ends it when this process ends.
    start.job = job_ending_with_its_handle(0);
    if (!start.job) {
        run.reason = "no job object: " + system_message(GetLastError());
        return run;
    }
    wchar_t marker[32];
    std::swprintf(marker, 32, L"%llu",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(start.section)));
    SetEnvironmentVariableW(SCREENING_VARIABLE, marker);
    PROCESS_INFORMATION child = {};
    const BOOL started =
        CreateProcessW(program, &command_line[0], nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                       nullptr, &startup.StartupInfo, &child);
    const DWORD start_error = GetLastError();
    SetEnvironmentVariableW(SCREENING_VARIABLE, nullptr);
    if (!started) {
        run.reason = "cannot start it: " + system_message(start_error);
        return run;
    }
    if (!AssignProcessToJobObject(start.job, child.hProcess)) {
        run.reason = "cannot put it in a job: " + system_message(GetLastError());
        TerminateProcess(child.hProcess, 1);
    } else {
        ResumeThread(child.hThread);
        const DWORD wait = seconds ? seconds * 1000u : INFINITE;
        if (WaitForSingleObject(child.hProcess, wait) == WAIT_OBJECT_0) {
            DWORD exit_code = 0;
            if (GetExitCodeProcess(child.hProcess, &exit_code)) {
                run.ended = true;
                run.exit_code = exit_code;
                // An NTSTATUS of the error class: an exception the system
                // raised and no handler took.
                run.ended_by_fault = (exit_code & 0xC0000000u) == 0xC0000000u;
            } else {
                run.reason = "no exit code: " + system_message(GetLastError());
            }
        } else {
            run.reason = "still running after " + std::to_string(seconds) + " s";
        }
        TerminateJobObject(start.job, 1);
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    run.progress.first = start.page->progress.first;
    run.progress.running = start.page->progress.running;
    run.progress.done = start.page->progress.done;
    run.progress.finished = start.page->progress.finished;
    return run;
}
