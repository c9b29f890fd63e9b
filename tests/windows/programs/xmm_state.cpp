// The XMM state a kernel sees when the system calls between the zeroing and
// its trials (the instruction-cache flush after the build, the 1 ms sleep
// before each trial under -s) write the XMM registers, as 32-bit Windows lets
// them. The two calls are replaced in the program's import table by the real
// call followed by setting every bit of xmm0..xmm7.
//   xmm_state        prints "xmm0 N N N N, others Z" for a plain run of the
//                    recording kernel, then the same under -s
// N is the executions of all trials counted in each lane of xmm0 from zero,
// Z how many 32-bit words of xmm1..xmm7 were not zero.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "core/measurement.h"
#include "core/processor.h"

extern "C" {
extern const KernelTemplate record_xmm_state;
extern std::uint32_t seen_xmm[32];
void fill_xmm_registers();

// The import-table slots through which the Windows layer makes both calls.
extern void* flush_instruction_cache_slot asm("__imp__FlushInstructionCache@12");
extern void* sleep_slot asm("__imp__Sleep@4");
}

namespace {

decltype(&FlushInstructionCache) system_flush_instruction_cache;
decltype(&Sleep) system_sleep;

BOOL WINAPI flush_writing_xmm(HANDLE process, LPCVOID address, SIZE_T size) {
    const BOOL result = system_flush_instruction_cache(process, address, size);
    fill_xmm_registers();
    return result;
}

void WINAPI sleep_writing_xmm(DWORD milliseconds) {
    system_sleep(milliseconds);
    fill_xmm_registers();
}

void report(const char* name) {
    select_kernel(record_xmm_state);
    const KernelTiming timing = time_kernel();
    int others = 0;
    for (int word = 4; word < 32; ++word) others += seen_xmm[word] != 0;
    std::printf("%s: %s xmm0 %lu %lu %lu %lu, others %d\n", name, timing.faulted ? "fault" : "ok",
                static_cast<unsigned long>(seen_xmm[0]), static_cast<unsigned long>(seen_xmm[1]),
                static_cast<unsigned long>(seen_xmm[2]), static_cast<unsigned long>(seen_xmm[3]),
                others);
}

}  // namespace

int main() {
    detect_processor_features();
    if (!allocate_code_buffer()) return 1;
    // MinGW links the import table writable.
    system_flush_instruction_cache =
        reinterpret_cast<decltype(&FlushInstructionCache)>(flush_instruction_cache_slot);
    flush_instruction_cache_slot = reinterpret_cast<void*>(&flush_writing_xmm);
    system_sleep = reinterpret_cast<decltype(&Sleep)>(sleep_slot);
    sleep_slot = reinterpret_cast<void*>(&sleep_writing_xmm);

    report("plain");
    sleep_before_trial = 1;
    report("sleep");
    return 0;
}
