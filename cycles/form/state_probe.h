// One run of a few instructions from a machine state chosen in full, and the
// state after: the ground the form mode's operand roles are found on.
#pragma once

#include <cstdint>

struct MachineState {
    std::uint64_t gpr[16];  // rax, rcx, rdx, rbx, rsp (ignored: the probe's own), rbp, rsi,
                            // rdi, r8..r15 (the 32-bit build uses the low halves of 0..7)
    std::uint64_t flags;    // the arithmetic flags CF PF AF ZF SF OF (and DF, kept clear)
    alignas(64) unsigned char vector[32][64];  // xmm/ymm/zmm 0..31, as many as enabled
    std::uint64_t mask[8];                     // k0..k7 where AVX-512 is enabled
    std::uint64_t mmx[8];                      // mm0..mm7 where MMX exists
};

// What the probe may read and write besides registers: two areas (the snippet
// engine's scratch areas or areas of the probe's own of the same layout), whose
// bytes are compared after a run.
struct ProbeMemory {
    unsigned char* area[2];
    std::uint32_t size;
};
ProbeMemory probe_memory();  // the areas, zero-filled by reset_probe_memory()
void reset_probe_memory();

enum class ProbeOutcome : unsigned char { ran, fault, not_available, stack_broken, timed_out };
struct ProbeRun {
    ProbeOutcome outcome;
    const char* fault_name;  // as the snippet rows name it
};

// Runs `code` (position independent, no relocation, ends without RET: the probe
// appends its own return) once, from `in`, and fills `out` with the state right
// after it. Vector and mask registers beyond what the processor and system
// enable are left zero in `out`.
ProbeRun run_probe(const unsigned char* code, std::uint32_t size, const MachineState& in,
                   MachineState* out);

// Which registers run_probe loads and stores on this processor and system.
struct ProbeRegisters {
    unsigned gprs;         // 16 or 8, the stack pointer among them
    unsigned gpr_bits;     // 64 or 32
    unsigned vectors;      // 32, 16, 8 or none
    unsigned vector_bits;  // 512, 256 or 128
    unsigned masks;        // 8 where AVX-512 is enabled
    unsigned mask_bits;    // 64 with AVX-512BW, else 16 (KMOVW's reach)
    unsigned mmx;          // 8 where MMX exists
};
ProbeRegisters probe_registers();
