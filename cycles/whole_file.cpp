/*
 * Reads a file in 4 KiB chunks up to a limit, and writes a text to an output that is used up
 * whether or not it succeeds.
 */
#include "cycles/whole_file.h"

#include <cstdio>

#include "platform/platform.h"

WholeFile read_whole_file(const std::string& path, std::string* contents, std::size_t limit) {
    std::FILE* file = platform_open_file(path, "rb");
    if (!file) return WholeFile::cannot_open;
    bool too_large = false;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        // Tested before appending, and counting what *contents already held: from empty with a
        // limit of 10000, a third full chunk would make 12288, so 8192 bytes stay.
        if (contents->size() + got > limit) {
            too_large = true;
            break;
        }
        contents->append(chunk, got);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (too_large) return WholeFile::too_large;
    return failed ? WholeFile::failed : WholeFile::read;
}

bool write_whole_output(PlatformOutput* output, const std::string& text, std::string* reason) {
    if (!platform_write_output(output, text.data(), text.size(), reason)) {
        platform_discard_output(output);
        return false;
    }
    return platform_finish_output(output, reason);
}
