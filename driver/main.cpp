/*
 * Lets the platform adjust the arguments, then runs the benchmark.
 */
#include "driver/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    platform_read_arguments(&argc, &argv);
    return run_benchmark(argc, argv);
}
