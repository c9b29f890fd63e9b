// Start-up and the report run loop.
#pragma once

// One-byte flags, set once at start-up and never changed again.
extern unsigned char has_sse;
extern unsigned char has_sse2;
extern unsigned char has_sse3;
extern unsigned char has_sse4;
extern unsigned char wait_at_end;

// Feature bits, the SSSE3 probe and the choice of XMM zeroing; prints nothing.
void detect_processor_features();

// The feature line: "SSE= %d, SSE2= %d, SSE3= %d, SSE4= %d\n".
void print_feature_line();

// Binds the thread to the first processor the process may run on and raises
// its priority.
void claim_processor();

// Allocates code_buffer; false when the system refuses it.
bool allocate_code_buffer();

// Reads the -s, /s, -w and /w switches; ignores everything else.
void read_switches(int argc, char** argv);

// The whole start-up and the run loop; the process exit code.
int run_benchmark(int argc, char** argv);

// Report passes until the end-of-pass step ends them; returns 0.
int run_report_loop();

// Releases code_buffer.
void release_code_buffer();

extern "C" {
void read_feature_bits(unsigned* ecx, unsigned* edx);
void execute_phaddd_probe();
}
