// Start-up: processor features, the claim on the processor, the code buffer,
// switches.
#include <cstdio>

#include "core/measurement.h"
#include "core/processor.h"
#include "driver/driver.h"
#include "platform/platform.h"

unsigned char wait_at_end;

void read_switches(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // Only two-character arguments pass: "-s" does, while "-", "-sw" and an empty one don't.
        // Testing argument[1] for the end first keeps argument[2] from being read past the
        // terminator.
        if ((argument[0] != '-' && argument[0] != '/') || argument[1] == '\0' ||
            argument[2] != '\0')
            continue;
        if (argument[1] == 's') sleep_before_trial = 1;
        if (argument[1] == 'w') wait_at_end = 1;
    }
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
    // Has to precede the loop, which looks at wait_at_end before its first pass.
    read_switches(argc, argv);
    return run_report_loop();
}
