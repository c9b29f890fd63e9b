// A file read whole into memory: the --forms lists, the results files that
// --compare reads, and what the assembler leaves behind; and a file written
// whole.
#pragma once

#include <cstddef>
#include <string>

struct PlatformOutput;

// Bounds of a text file the program reads (a --tsv run to compare, a list of
// forms): a line is a few hundred bytes and a whole file some tens of
// kilobytes, so anything near these is not one, and a device or a file
// without line ends (/dev/zero) ends here instead of growing without bound.
constexpr std::size_t TEXT_LINE_LIMIT = 64 * 1024;
constexpr std::size_t TEXT_FILE_LIMIT = 4 * 1024 * 1024;

enum class WholeFile : unsigned char {
    read,
    cannot_open,  // errno says why
    failed,       // it opened but reading it failed (a directory, on Linux): errno says why
    too_large,    // more than the limit: nothing more was read
};

// Reads the file at `path` into *contents, at most `limit` bytes: a file that
// never ends (a device) is refused, not read into memory.
WholeFile read_whole_file(const std::string& path, std::string* contents,
                          std::size_t limit = static_cast<std::size_t>(-1));

// Writes `text` to an output begun with platform_create_output and puts it in
// its place; false with the reason, the target then as it was. Either way the
// output is gone.
bool write_whole_output(PlatformOutput* output, const std::string& text, std::string* reason);
