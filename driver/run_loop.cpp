// The report run loop: report passes until the end-of-pass step ends them.
#include "core/measurement.h"
#include "core/report_output.h"
#include "driver/driver.h"
#include "kernels/report.h"
#include "platform/platform.h"

int run_report_loop() {
    // Keys typed while the first pass runs must be kept for its end.
    if (wait_at_end) platform_prepare_key_input();
    for (;;) {
        print_report_pass();
        clear_mmx_state();
        // A report that could not be written ends the run here, at the end of
        // its pass, instead of measuring on for no reader.
        if (!standard_output_complete("insnbench")) {
            release_code_buffer();
            return OUTPUT_FAILED_STATUS;
        }
        const int key = wait_at_end ? platform_read_key() : 'x';
        if (key != 'n') break;
    }
    release_code_buffer();
    return 0;
}
