// The code of a mix of forms: copies of each form's instances interleaved in
// one copy, every instance on registers of its own, so that no instance
// waits for another and the mix runs at the pace of the units it loads.
#pragma once

#include <string>
#include <vector>

#include "cycles/form/form_mode.h"

struct MixForm {
    const FormEntry* entry;
    int count;  // instances in one copy
};

struct MixCode {
    std::string code;     // one copy
    std::string init;     // before the copies
    std::string problem;  // empty, or why the mix has no code
    // Every form's count a copy is a multiple of the instances it runs on:
    // each instance's chain as long as the others'.
    bool even = false;
    // Some form has fewer instances than its throughput sweep needed: the
    // registers ran out, and its chains may set the mix's pace.
    bool starved = false;
    // The fewest instances a form runs on, as a part of its mix_instances
    // (or of its count a copy, where that is fewer), 1 at most: below 1 its
    // chains are longer than a form alone needed.
    double fed = 1.0;
};

// The instances a form's copies in a mix call for: half again as many as its
// throughput sweep ran best with. At the sweep's count a form whose
// instances' chains just cover its units' time can run at its rate in one
// trial and far slower in the next (eight PADDDs, two cycles each on four
// pipes, read 0.25 and 0.42 a cycle on Zen 5, trial by trial), where twelve
// read 0.25 in every trial.
int mix_instances(const FormEntry& entry);

// Each form gets the fewest instances, no fewer than its mix_instances, that
// its count a copy divides evenly (or fewer, where the registers run out),
// taken by turns from one pool that no form's implicit registers are in; the
// copy places each form's count of them spread evenly through it, each after
// the breakers its throughput experiments run it with.
MixCode mix_code(const std::vector<MixForm>& parts, const VectorExtensions& features);
