#include "tests/unit/test_support.h"

#include <cstdio>
#include <cstdlib>

#include "core/measurement.h"

void ensure_code_buffer() {
    if (code_buffer != nullptr) return;
    if (!allocate_code_buffer()) {
        std::fprintf(stderr, "code_buffer could not be allocated\n");
        std::abort();
    }
}

namespace {

void append_address(std::vector<unsigned char>& bytes, const volatile void* address) {
    // A 32-bit displacement, sign-extended in 64-bit code: the program lies
    // below 2 GiB.
    const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(address);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back((value >> shift) & 0xFF);
}

}  // namespace

std::vector<unsigned char> expected_loop_tail() {
#ifdef __x86_64__
    std::vector<unsigned char> tail = {0xFF, 0x0C, 0x25};
    append_address(tail, &loop_counter);
    tail.insert(tail.end(), {0x74, 0x07, 0xFF, 0x24, 0x25});
#else
    std::vector<unsigned char> tail = {0xFF, 0x0D};
    append_address(tail, &loop_counter);
    tail.insert(tail.end(), {0x74, 0x06, 0xFF, 0x25});
#endif
    append_address(tail, &code_buffer);
    tail.push_back(0xC3);
    return tail;
}

std::vector<unsigned char> bytes_of(const unsigned char* begin, const unsigned char* end) {
    return std::vector<unsigned char>(begin, end);
}

std::vector<CatalogueCell> catalogue_cells() {
    std::vector<CatalogueCell> cells;
    for_each_report_item(
        [&cells](const ReportSection& section, const char* row, const ReportItem& item) {
            if (!is_cell(item)) return;
            char name[64];
            row_name(row, name, sizeof name);
            cells.push_back({section.name, name, item.text, item.kernel});
        });
    return cells;
}
