// Whether the report reached standard output.
#include "core/report_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool standard_output_complete(const char* program) {
    // A failed write leaves the stream's error indicator set for good, so a
    // failure of any earlier print shows here as well as one of this flush.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return true;
    // The reason is known when this flush failed; an earlier unbuffered
    // print's reason is gone by now.
    const int reason = flushed ? 0 : errno;
    if (reason != 0)
        std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program,
                     std::strerror(reason));
    else
        std::fprintf(stderr, "%s: cannot write to standard output\n", program);
    return false;
}
