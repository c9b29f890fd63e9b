// The Windows layer's guarded regions through the engine.
//   guarded_faults inside   every faulting template prints "Except\t", and
//                           the cells after them measure as usual
//   guarded_faults outside  a fault after the guarded regions is not caught:
//                           the process ends as an unhandled exception
//   guarded_faults xmm      (64-bit) XMM6..XMM15, which the caller keeps across
//                           a call, survive a body that changes them and
//                           faults or returns: "fault kept\treturn kept\t"
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "core/measurement.h"
#include "core/processor.h"
#include "platform/platform.h"

extern "C" {
extern const KernelTemplate fault_invalid_opcode;
extern const KernelTemplate fault_access_violation;
extern const KernelTemplate fault_divide_by_zero;
extern const KernelTemplate fault_breakpoint;
extern const KernelTemplate int_lat_reg_add;
extern const KernelTemplate i128_lat_reg_movdqa;
void execute_invalid_opcode();
#ifdef _WIN64
int xmm_kept_across_guarded(void (*body)(), unsigned char* out);
void clear_xmm_then_fault();
void clear_xmm_then_return();
int run_guarded_body(void (*body)()) { return platform_run_guarded(body); }
#endif
}

namespace {

const KernelTemplate* const faulting_kernels[] = {&fault_invalid_opcode, &fault_access_violation,
                                                  &fault_divide_by_zero, &fault_breakpoint};

void measure(const KernelTemplate& kernel) {
    current_kernel = kernel;
    measure_kernel();
}

LONG WINAPI report_unhandled(EXCEPTION_POINTERS* exception) {
    std::printf("unhandled %08lx\n", exception->ExceptionRecord->ExceptionCode);
    std::fflush(stdout);
    ExitProcess(3);
}

}  // namespace

int main(int argc, char** argv) {
    detect_processor_features();
    if (!allocate_code_buffer()) return 1;

    if (argc == 2 && std::strcmp(argv[1], "inside") == 0) {
        // Each fault is followed by a normal kernel: it must measure a figure,
        // with the x87 unit left in MMX state by the abandoned trial.
        for (const KernelTemplate* kernel : faulting_kernels) {
            measure(*kernel);
            measure(int_lat_reg_add);
            measure(i128_lat_reg_movdqa);
        }
        std::printf("\n");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "outside") == 0) {
        SetUnhandledExceptionFilter(report_unhandled);
        measure(fault_invalid_opcode);
        measure(int_lat_reg_add);
        std::printf("\n");
        std::fflush(stdout);
        execute_invalid_opcode();
        std::printf("survived\n");
        return 0;
    }
#ifdef _WIN64
    if (argc == 2 && std::strcmp(argv[1], "xmm") == 0) {
        const struct {
            const char* name;
            void (*body)();
            int returned;
        } cases[] = {{"fault", clear_xmm_then_fault, 0}, {"return", clear_xmm_then_return, 1}};
        for (const auto& c : cases) {
            unsigned char registers[160];
            const int returned = xmm_kept_across_guarded(c.body, registers);
            bool kept = returned == c.returned;
            for (unsigned char byte : registers) kept = kept && byte == 0xFF;
            std::printf("%s %s\t", c.name, kept ? "kept" : "lost");
        }
        std::printf("\n");
        return 0;
    }
#endif
    return 2;
}
