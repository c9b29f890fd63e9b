// Start-up: processor features, pinning, priority, the code buffer, switches.
#include <cstdio>

#include "core/measurement.h"
#include "driver/driver.h"
#include "platform/platform.h"

unsigned char has_sse;
unsigned char has_sse2;
unsigned char has_sse3;
unsigned char has_sse4;
unsigned char wait_at_end;

namespace {

void probe_ssse3() {
    execute_phaddd_probe();
    has_sse4 = 1;
}

}  // namespace

void detect_processor_features() {
    unsigned ecx = 0, edx = 0;
    read_feature_bits(&ecx, &edx);
    has_sse = (edx >> 25) & 1;
    has_sse2 = (edx >> 26) & 1;
    has_sse3 = ecx & 1;

    has_sse4 = 0;
    if (!platform_run_guarded(probe_ssse3)) has_sse4 = 0;

    xmm_zeroing = has_sse2 ? XmmZeroing::pxor : has_sse ? XmmZeroing::xorps : XmmZeroing::none;
}

void claim_processor() {
    // Where the system does not say which processors are allowed, processor 0
    // is the one every machine has.
    const int first = platform_first_allowed_processor();
    platform_bind_to_processor(first < 0 ? 0 : first);
    platform_raise_priority();
}

bool allocate_code_buffer() {
    code_buffer = static_cast<unsigned char*>(platform_allocate_executable(CODE_BUFFER_SIZE));
    return code_buffer != nullptr;
}

void release_code_buffer() {
    platform_release_executable(code_buffer, CODE_BUFFER_SIZE);
}

void read_switches(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if ((argument[0] != '-' && argument[0] != '/') || argument[1] == '\0' || argument[2] != '\0')
            continue;
        if (argument[1] == 's') sleep_before_trial = 1;
        if (argument[1] == 'w') wait_at_end = 1;
    }
}

void print_feature_line() {
    std::printf("SSE= %d, SSE2= %d, SSE3= %d, SSE4= %d\n", has_sse, has_sse2, has_sse3, has_sse4);
}

int run_benchmark(int argc, char** argv) {
    platform_prepare_output();
    detect_processor_features();
    print_feature_line();
    claim_processor();
    if (!allocate_code_buffer()) {
        std::printf("sorry can''t allocate 1 MByte Memory");
        return 1;
    }
    read_switches(argc, argv);
    return run_report_loop();
}
