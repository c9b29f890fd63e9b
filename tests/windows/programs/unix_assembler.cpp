// A Windows program that stands in for a Windows build of GNU as under Wine,
// so that the tests run insnbench-cycles.exe's --code and --form against the
// Linux assembler with its Windows layer unchanged.
//
// A Linux program that Wine starts for a Windows one is no process of Wine's:
// CreateProcess gives back no process handle (nothing can wait for its end,
// learn its exit status or put it in a job), and a pipe cannot be its output
// (it gets /dev/null); a file can. So this program:
//  - turns every argument that is a drive path (X:\..., or -option=X:\...)
//    into the Unix path through the prefix's dosdevices links;
//  - starts the assembler through the shell, with its output into a file of
//    its own, and the shell's last line the assembler's exit status;
//  - waits for that line, writes the output to its own standard output with
//    each Unix path turned back into the drive path it was given, and exits
//    with the assembler's status.
// INSNBENCH_UNIX_AS and INSNBENCH_UNIX_SHELL name the two Linux programs,
// WINEPREFIX the prefix; the Z: drive is the Unix root, as Wine makes it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

// The shell's line after the assembler's output: a byte no assembler message
// holds, then the status.
const char STATUS_MARK[] = "\037status ";
const char SCRIPT[] = "\"$0\" \"$@\" 2>&1; printf '\\037status %d\\n' $?";

bool is_drive_path(const std::string& text, std::size_t at) {
    return text.size() > at + 2 &&
           ((text[at] >= 'A' && text[at] <= 'Z') || (text[at] >= 'a' && text[at] <= 'z')) &&
           text[at + 1] == ':' && text[at + 2] == '\\';
}

std::string unix_path(const std::string& prefix, const std::string& drive_path) {
    std::string path = prefix + "/dosdevices/";
    path += static_cast<char>(drive_path[0] | 0x20);
    path += ':';
    for (std::size_t i = 2; i < drive_path.size(); ++i)
        path += drive_path[i] == '\\' ? '/' : drive_path[i];
    return path;
}

// One argument more, read back as it is (Wine splits a Linux program's
// command line by the C runtime's rules).
void append_argument(std::string& command_line, const std::string& argument) {
    if (!command_line.empty()) command_line += ' ';
    platform_append_argument(command_line, argument);
}

std::string read_all(HANDLE file) {
    std::string text;
    char chunk[4096];
    for (;;) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(text.size());
        DWORD got = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &got, &at) || got == 0) return text;
        text.append(chunk, got);
    }
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

int fail(const char* what) {
    std::fprintf(stderr, "unix_assembler: %s (error %lu)\n", what, GetLastError());
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    const char* assembler = std::getenv("INSNBENCH_UNIX_AS");
    const char* shell = std::getenv("INSNBENCH_UNIX_SHELL");
    const char* prefix = std::getenv("WINEPREFIX");
    if (!assembler || !shell || !prefix) {
        std::fprintf(stderr,
                     "unix_assembler: INSNBENCH_UNIX_AS, INSNBENCH_UNIX_SHELL and WINEPREFIX "
                     "name the assembler, the shell and the prefix\n");
        return 127;
    }

    std::string command_line;
    std::string shell_path = std::string("Z:") + shell;
    for (char& c : shell_path)
        if (c == '/') c = '\\';
    append_argument(command_line, shell_path);
    append_argument(command_line, "-c");
    append_argument(command_line, SCRIPT);
    append_argument(command_line, assembler);
    std::vector<std::pair<std::string, std::string>> mapped;  // (Unix path, drive path)
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::size_t at = 0;
        if (argument[0] == '-' && argument.find('=') != std::string::npos)
            at = argument.find('=') + 1;
        if (!is_drive_path(argument, at)) {
            append_argument(command_line, argument);
            continue;
        }
        const std::string drive_path = argument.substr(at);
        mapped.emplace_back(unix_path(prefix, drive_path), drive_path);
        append_argument(command_line, argument.substr(0, at) + mapped.back().first);
    }

    wchar_t directory[MAX_PATH + 1], name[MAX_PATH + 1];
    if (!GetTempPathW(MAX_PATH + 1, directory) || !GetTempFileNameW(directory, L"ias", 0, name))
        return fail("no file for the assembler's output");
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE output = CreateFileW(
        name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
        DeleteFileW(name);
        return fail("cannot open the file for the assembler's output");
    }
    HANDLE no_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherited, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = no_input;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION child = {};
    // No CREATE_NO_WINDOW: with it, Wine hands the Linux program none of the
    // standard handles given here.
    std::vector<char> writable(command_line.begin(), command_line.end());
    writable.push_back('\0');
    if (!CreateProcessA(nullptr, writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &child)) {
        CloseHandle(output);
        return fail("cannot start the shell");
    }
    // Neither handle stands for the Linux process; nothing is closed or
    // waited for through them.

    // The status line comes last, once the assembler has ended.
    std::string text;
    std::size_t mark = std::string::npos;
    for (;;) {
        text = read_all(output);
        mark = text.rfind(STATUS_MARK);
        if (mark != std::string::npos && text.back() == '\n') break;
        Sleep(5);
    }
    CloseHandle(output);
    if (no_input != INVALID_HANDLE_VALUE) CloseHandle(no_input);

    const int status = std::atoi(text.c_str() + mark + sizeof STATUS_MARK - 1);
    text.resize(mark);
    for (const auto& path : mapped) replace_all(text, path.first, path.second);
    DWORD written = 0;
    if (!text.empty())
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                  &written, nullptr);
    return status;
}
