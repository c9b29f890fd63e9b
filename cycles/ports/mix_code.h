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
};

// Each form gets as many instances as its own throughput sweep ran best with
// (or fewer, where the registers run out), taken by turns from one pool that
// no form's implicit registers are in; the copy places each form's count of
// them spread evenly through it, each after the breakers its throughput
// experiments run it with.
MixCode mix_code(const std::vector<MixForm>& parts, const VectorExtensions& features);
