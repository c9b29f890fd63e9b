// insnbench's own start-up and its report run loop.
#pragma once

// Set by -w: wait for a key after each report pass. One byte, set once at
// start-up and never changed again.
extern unsigned char wait_at_end;

// Reads the -s, /s, -w and /w switches; ignores everything else.
void read_switches(int argc, char** argv);

// The whole start-up and the run loop; the process exit code.
int run_benchmark(int argc, char** argv);

// Report passes until the end-of-pass step ends them; returns 0, or
// OUTPUT_FAILED_STATUS when a pass could not be written.
int run_report_loop();
