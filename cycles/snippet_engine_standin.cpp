// The snippet engine's place in a build that has no engine (the 64-bit one):
// such a build refuses every snippet before anything would be measured, and
// these only complete its link.
#include "cycles/snippet.h"

bool snippet_fits(const SnippetCode&) { return false; }

SnippetResult measure_snippet(const SnippetCode&) {
    SnippetResult result = {};
    result.outcome = SnippetOutcome::not_available;
    result.fault_name = "no snippet engine in this build";
    return result;
}

VectorExtensions detect_vector_extensions() { return VectorExtensions{false, false, false}; }
