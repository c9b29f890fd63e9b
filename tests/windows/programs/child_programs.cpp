// The Windows layer's child programs and temporary directories. Run plainly,
// it starts itself again with "--echo" and arguments that need quoting on a
// Windows command line, and prints what came back: the child prints every
// argument as the system parsed its command line, in UTF-8 with the bytes
// beyond ASCII as \xNN, between bars, and exits with 7. Then a program that
// does not exist; one that hangs past its time limit, and one that ends but
// leaves a process of its own holding the output, each with a process that
// sleeps for ever started beside it; the directories of a run ended outright;
// and a private directory made and removed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

// Starts this program again with "--sleep", inheriting the output handles.
void start_sleeper(const char* self) {
    char command_line[MAX_PATH + 16];
    std::snprintf(command_line, sizeof command_line, "\"%s\" --sleep", self);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started = {};
    if (CreateProcessA(self, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &started)) {
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform_read_arguments(&argc, &argv);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    if (argc > 1 && std::strcmp(argv[1], "--sleep") == 0) Sleep(INFINITE);
    if (argc > 1 && (std::strcmp(argv[1], "--hang") == 0 || std::strcmp(argv[1], "--leave") == 0)) {
        start_sleeper(self);
        if (std::strcmp(argv[1], "--hang") == 0) Sleep(INFINITE);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) {
        for (int i = 2; i < argc; ++i) {
            std::putchar('|');
            for (const char* c = argv[i]; *c; ++c) {
                if (static_cast<unsigned char>(*c) < 0x80)
                    std::putchar(*c);
                else
                    std::printf("\\x%02x", static_cast<unsigned char>(*c));
            }
        }
        std::printf("|\n");
        std::fprintf(stderr, "to error\n");
        return 7;
    }
    const ProgramRun run =
        platform_run_program({self, "--echo", "plain", "two words", "\"quoted\"", "back\\slash",
                              "trailing\\", "both \\\"", "", "&|<>^%x%", "\xC3\xA9 \xE2\x82\xAC"});
    std::printf("outcome %d status %d\n%s", static_cast<int>(run.outcome), run.exit_status,
                run.output.c_str());

    const ProgramRun missing = platform_run_program({"insnbench-no-such-program", "x"});
    std::printf("missing outcome %d\n", static_cast<int>(missing.outcome));

    const ProgramLimits one_second = {1, 0, 0, 0};
    const ProgramRun hung = platform_run_program({self, "--hang"}, &one_second);
    std::printf("hung outcome %d\n", static_cast<int>(hung.outcome));
    const ProgramRun left = platform_run_program({self, "--leave"});
    std::printf("left outcome %d status %d\n", static_cast<int>(left.outcome), left.exit_status);

    // Two directories as a run ended outright leaves them, of a process that
    // is not there: one a few minutes old, which the next private directory
    // removes, and one just made, which it keeps.
    wchar_t temporary[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temporary);
    const std::wstring old_one = std::wstring(temporary) + L"insnbench-4000000000-old";
    const std::wstring new_one = std::wstring(temporary) + L"insnbench-4000000000-new";
    for (const std::wstring& left : {old_one, new_one}) {
        CreateDirectoryW(left.c_str(), nullptr);
        HANDLE file = CreateFileW((left + L"\\snippet.s").c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, 0, nullptr);
        CloseHandle(file);
    }
    HANDLE old_directory = CreateFileW(old_one.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER then;
    then.LowPart = now.dwLowDateTime;
    then.HighPart = now.dwHighDateTime;
    then.QuadPart -= 300ull * 10000000;  // five minutes in 100 ns
    const FILETIME before = {then.LowPart, then.HighPart};
    SetFileTime(old_directory, nullptr, nullptr, &before);
    CloseHandle(old_directory);

    std::string reason;
    const std::string directory = platform_create_private_directory(&reason);
    std::printf(
        "left behind %s, recent %s\n",
        GetFileAttributesW(old_one.c_str()) == INVALID_FILE_ATTRIBUTES ? "removed" : "kept",
        GetFileAttributesW(new_one.c_str()) == INVALID_FILE_ATTRIBUTES ? "removed" : "kept");
    DeleteFileW((new_one + L"\\snippet.s").c_str());
    RemoveDirectoryW(new_one.c_str());
    const DWORD attributes = GetFileAttributesA(directory.c_str());
    std::printf("directory %s\n", !directory.empty() && attributes != INVALID_FILE_ATTRIBUTES &&
                                          (attributes & FILE_ATTRIBUTE_DIRECTORY)
                                      ? "made"
                                      : reason.c_str());
    platform_remove_directory(directory);
    std::printf("removed %s\n",
                GetFileAttributesA(directory.c_str()) == INVALID_FILE_ATTRIBUTES ? "yes" : "no");
    return 0;
}
