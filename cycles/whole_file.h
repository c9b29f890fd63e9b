// A file read whole into memory: the --forms lists, the results files that
// --compare reads, and what the assembler leaves behind.
#pragma once

#include <cstddef>
#include <string>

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
