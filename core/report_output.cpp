// Whether the report reached standard output.
#include "core/report_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Whether a failed write has been noted, and errno as it stood then; 0 where
// no reason was left.
bool failure_noted;
int failure_reason;

}  // namespace

void note_standard_output() {
    // A failed write leaves the error indicator set for good: only its first
    // sight belongs to the write that failed, a later errno to anything else.
    if (failure_noted || !std::ferror(stdout)) return;
    failure_noted = true;
    failure_reason = errno;
}

void flush_standard_output() {
    // An errno left from before is no reason of this flush.
    errno = 0;
    std::fflush(stdout);
    note_standard_output();
}

bool standard_output_complete(const char* program) {
    flush_standard_output();
    if (!std::ferror(stdout)) return true;
    if (failure_reason != 0)
        std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program,
                     std::strerror(failure_reason));
    else
        std::fprintf(stderr, "%s: cannot write to standard output\n", program);
    return false;
}
