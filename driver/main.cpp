#include "driver/driver.h"

int main(int argc, char** argv) {
    return run_benchmark(argc, argv);
}
