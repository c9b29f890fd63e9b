// The report run loop: report passes until the end-of-pass step ends them.
#include "core/measurement.h"
#include "driver/driver.h"
#include "kernels/report.h"
#include "platform/platform.h"

int run_report_loop() {
    // Keys typed while the first pass runs must be kept for its end.
    if (wait_at_end) platform_prepare_key_input();
    for (;;) {
        print_report_pass();
        clear_mmx_state();
        const int key = wait_at_end ? platform_read_key() : 'x';
        if (key != 'n') break;
    }
    release_code_buffer();
    return 0;
}
