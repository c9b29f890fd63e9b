// The Windows layer's child programs and temporary directories. Run plainly,
// it starts itself again with "--echo" and arguments that need quoting on a
// Windows command line, and prints what came back: the child prints every
// argument as the system parsed its command line, in UTF-8 with the bytes
// beyond ASCII as \xNN, between bars, and exits with 7. Then a program that
// does not exist, and a private directory made and removed.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

int main(int argc, char** argv) {
    platform_read_arguments(&argc, &argv);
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
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    const ProgramRun run =
        platform_run_program({self, "--echo", "plain", "two words", "\"quoted\"", "back\\slash",
                              "trailing\\", "both \\\"", "", "&|<>^%x%", "\xC3\xA9 \xE2\x82\xAC"});
    std::printf("outcome %d status %d\n%s", static_cast<int>(run.outcome), run.exit_status,
                run.output.c_str());

    const ProgramRun missing = platform_run_program({"insnbench-no-such-program", "x"});
    std::printf("missing outcome %d\n", static_cast<int>(missing.outcome));

    std::string reason;
    const std::string directory = platform_create_private_directory(&reason);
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
