// The code buffer, the variables the generated code addresses, and the builder.
#include "core/measurement.h"
#include "platform/platform.h"

extern "C" {
KernelTemplate current_kernel;
unsigned char* code_buffer;
volatile std::uint32_t loop_counter;
// The aligned 128-bit moves and operations fault on an address that is not a
// multiple of 16.
alignas(16) unsigned char load_area[64];
alignas(16) unsigned char store_area[128];
}

bool allocate_code_buffer() {
    code_buffer = static_cast<unsigned char*>(platform_allocate_executable(CODE_BUFFER_SIZE));
    return code_buffer != nullptr;
}

void release_code_buffer() { platform_release_executable(code_buffer, CODE_BUFFER_SIZE); }

void select_kernel(const KernelTemplate& kernel) {
    current_kernel.body_begin = kernel.body_begin;
    current_kernel.tail_begin = kernel.tail_begin;
    current_kernel.tail_end = kernel.tail_end;
}

void build_kernel(std::uint32_t count) {
    const std::uint32_t body_size = current_kernel.tail_begin - current_kernel.body_begin;
    const std::uint32_t tail_size = current_kernel.tail_end - current_kernel.tail_begin;
    unsigned char* write = code_buffer;
    // The harness has zeroed the XMM registers already; copy_code_bytes
    // leaves them alone, as a library memcpy would not.
    for (std::uint32_t copy = 0; copy < count; ++copy) {
        copy_code_bytes(write, current_kernel.body_begin, body_size);
        write += body_size;
    }
    copy_code_bytes(write, current_kernel.tail_begin, tail_size);
    platform_flush_instruction_cache(code_buffer, CODE_BUFFER_SIZE);
}
