// A stand-in for the snippet engine in builds that lack it: it measures
// nothing, and every snippet reads "not available". The engine's own unit
// takes its place.
#include "cycles/snippet.h"

bool snippet_fits(const SnippetCode& code) { return code.size + code.init_size <= 64 * 1024; }

SnippetResult measure_snippet(const SnippetCode&) {
    SnippetResult result = {};
    result.outcome = SnippetOutcome::not_available;
    result.fault_name = "no snippet engine in this build";
    return result;
}

VectorExtensions detect_vector_extensions() { return VectorExtensions{false, false, false}; }
