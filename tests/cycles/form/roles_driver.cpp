// A bare driver of the state probe and the roles for the Windows tests: each
// instruction given in hex runs from the same state of random-looking values,
// then has its roles found with every place implicit, and prints one line:
//
//   HEX<TAB>ran<TAB>r: PLACES<TAB>w: PLACES<TAB>rax=HEX     (64-bit: rax)
//   HEX<TAB>fault<TAB>name                 (or not available)
//   HEX<TAB>timed out
//   HEX<TAB>stack broken
//
// Places are named gN, flags, vN, kN, mmN and memN; the last cell is the
// first register after the probe's run, to show a result, not only roles.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "cycles/form/roles.h"
#include "cycles/snippet/options.h"

namespace {

std::string place_text(const Place& place) {
    static const char* const KINDS[] = {"g", "flags", "v", "k", "mm", "mem"};
    const unsigned kind = static_cast<unsigned>(place.location);
    if (place.location == Location::flags) return KINDS[kind];
    return KINDS[kind] + std::to_string(place.index);
}

const char* outcome_text(ProbeOutcome outcome) {
    switch (outcome) {
        case ProbeOutcome::ran: return "ran";
        case ProbeOutcome::fault: return "fault";
        case ProbeOutcome::not_available: return "not available";
        case ProbeOutcome::stack_broken: return "stack broken";
        case ProbeOutcome::timed_out: return "timed out";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    FormInstance instance;
    std::uint64_t seed = 0x5EED;
    for (std::uint64_t& r : instance.base_state.gpr) r = seed = seed * 6364136223846793005ull + 1;
    for (auto& v : instance.base_state.vector)
        for (unsigned char& b : v)
            b = static_cast<unsigned char>((seed = seed * 6364136223846793005ull + 1) >> 56);
    std::string problem;
    for (int i = 1; i < argc; ++i) {
        if (!parse_hex_bytes(argv[i], &instance.bytes, &problem)) return 2;
        MachineState out;
        const ProbeRun run =
            run_probe(instance.bytes.data(), static_cast<std::uint32_t>(instance.bytes.size()),
                      instance.base_state, &out);
        std::printf("%s\t%s", argv[i], outcome_text(run.outcome));
        if (run.outcome == ProbeOutcome::fault || run.outcome == ProbeOutcome::not_available)
            std::printf("\t%s", run.fault_name);
        if (run.outcome == ProbeOutcome::ran) {
            const FormRoles roles = discover_roles(instance);
            std::string reads, writes;
            for (const FoundRole& role : roles.roles) {
                if (role.read) reads += " " + place_text(role.place);
                if (role.written) writes += " " + place_text(role.place);
            }
            std::printf("\tr:%s\tw:%s\tg0=%" PRIx64, reads.c_str(), writes.c_str(), out.gpr[0]);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
