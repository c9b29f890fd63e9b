#include "cycles/snippet/screening.h"

#include <cstdio>
#include <string>

#include "core/measurement.h"
#include "core/processor.h"
#include "cycles/snippet/assembler.h"
#include "cycles/snippet/timed_sequence.h"
#include "platform/platform.h"

namespace {

// Each snippet's verdict; null where it did not end a test process.
const char* verdicts[MAX_SNIPPETS];

// How long a test process may take from its start: assembling every snippet
// again, then trying each for at most its time limit.
unsigned screening_seconds(int snippets) {
    return 30 + static_cast<unsigned>(snippets) * (ASSEMBLER_SECONDS + SNIPPET_TOTAL_LIMIT_SECONDS);
}

// The system names a fault that ended a process by its exception code. Where
// it does not (Wine reports 0 for a process that died of a signal), the
// snippet ended the process by a fault just the same, or by an exit of its
// own.
const char* verdict_of(const ScreeningRun& run) {
    if (run.ended_by_fault) return "fault with an unusable stack pointer (it ended a test process)";
    return "ended a test process (a fault with an unusable stack pointer, or an exit)";
}

}  // namespace

bool screening_child() { return platform_screening_progress() != nullptr; }

int try_snippets_in_child(const SnippetOptions& snippets) {
    volatile ScreeningProgress* progress = platform_screening_progress();
    detect_processor_features();
    if (!allocate_code_buffer()) return 1;
    const int count = static_cast<int>(snippets.entries.size());
    for (int index = progress->first; index < count; ++index) {
        progress->running = index;
        try_snippet(snippet_code(snippets, snippets.entries[index]));
        progress->done = index;
    }
    progress->finished = 1;
    release_code_buffer();
    return 0;
}

void screen_snippets(const SnippetOptions& snippets) {
    if (!platform_guarded_faults_can_end_process() || screening_child()) return;
    const int count = static_cast<int>(snippets.entries.size());
    int first = 0;
    // Each test process starts behind the snippet that ended the one before,
    // so that there are at most as many as snippets.
    while (first < count) {
        const ScreeningRun run =
            platform_run_screening_child(first, screening_seconds(count - first));
        const ScreeningProgress& progress = run.progress;
        if (run.ended && progress.finished && run.exit_code == 0) return;
        std::string reason = run.reason;
        if (run.ended) {
            const int ended_in = progress.running;
            if (ended_in >= first && ended_in < count && progress.done != ended_in) {
                verdicts[ended_in] = verdict_of(run);
                first = ended_in + 1;
                continue;
            }
            reason =
                "it ended with exit code " + std::to_string(run.exit_code) + " outside any snippet";
        }
        std::fprintf(stderr,
                     "insnbench-cycles: warning: the snippets from --%s %d on were not tried in a "
                     "test process (%s); one that faults with an unusable stack pointer ends "
                     "this run\n",
                     snippets.entries[first].source == SnippetSource::code ? "code" : "bytes",
                     snippets.entries[first].ordinal, reason.c_str());
        return;
    }
}

const char* screened_out(int index) {
    return index >= 0 && index < MAX_SNIPPETS ? verdicts[index] : nullptr;
}
