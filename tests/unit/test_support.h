// What the unit tests share: the test templates of test_kernels.S, the code
// buffer, and a walk over every measured cell of the catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/measurement.h"
#include "kernels/report.h"

extern "C" {
// Test templates (test_kernels.S).
extern const KernelTemplate test_empty_body;
extern const KernelTemplate test_ud2_body;
extern const KernelTemplate test_nop3_body;
extern const KernelTemplate test_count_body;
extern const KernelTemplate test_late_fault_body;
extern const KernelTemplate test_entry_state_body;
extern const KernelTemplate test_fixed_difference_body;
extern const KernelTemplate test_mmx_state_body;
extern const KernelTemplate test_sleep_body;

// What the test templates record.
// xmm0 to xmm15, four words each; in 32-bit code only xmm0 to xmm7 are seen.
extern std::uint32_t test_seen_xmm[64];
#ifdef __x86_64__
constexpr int SEEN_XMM_WORDS = 64;
#else
constexpr int SEEN_XMM_WORDS = 32;
#endif
extern std::uint32_t test_seen_gp[5];  // eax, ebx, ecx, edx, ebp
extern volatile std::uint32_t test_body_runs;
extern volatile std::uint32_t test_fault_countdown;
extern volatile std::int64_t test_tsc_offset;
extern std::uint32_t test_seen_mmx[16];
extern volatile std::uint32_t test_sleep_countdown;
extern volatile std::uint32_t test_sleep_every;

void fill_xmm_registers();
void fill_mmx_registers();
std::uint32_t read_x87_tag_word();
void execute_ud2();
}

// Allocates code_buffer once per process, as start-up does.
void ensure_code_buffer();

// The loop tail as it must stand behind every body, with the addresses of the
// live loop_counter and code_buffer variable: FF 0D a32, 74 06, FF 25 a32, C3
// in 32-bit code; FF 0C 25 a32, 74 07, FF 24 25 a32, C3 in 64-bit code, where
// the short forms would be RIP-relative.
std::vector<unsigned char> expected_loop_tail();

std::vector<unsigned char> bytes_of(const unsigned char* begin, const unsigned char* end);

// One measured cell of the report, where it stands and what it runs.
struct CatalogueCell {
    std::string section;
    std::string row;
    std::string column;
    const KernelTemplate* kernel;
};

// Every measured cell of the fourteen sections, in report order.
std::vector<CatalogueCell> catalogue_cells();
