// Prints every measured cell of the catalogue with its body bytes, as the
// templates themselves hold them, and the addresses the bodies refer to:
//   address <name> 0x<hex>
//   cell <section> TAB <row> TAB <column> TAB <body bytes in hex>
//   tail <the loop tail of the first cell's template in hex>
#include <cstdio>

#include "tests/unit/test_support.h"

int main() {
    const struct {
        const char* name;
        const volatile void* address;
    } addresses[] = {
        {"load_area", load_area},
        {"store_area", store_area},
        {"loop_counter", &loop_counter},
        {"code_buffer", &code_buffer},
    };
    for (const auto& a : addresses)
        std::printf("address %s 0x%08llx\n", a.name,
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(a.address)));
    const std::vector<CatalogueCell> cells = catalogue_cells();
    for (const CatalogueCell& cell : cells) {
        std::printf("cell %s\t%s\t%s\t", cell.section.c_str(), cell.row.c_str(),
                    cell.column.c_str());
        for (const unsigned char* byte = cell.kernel->body_begin; byte < cell.kernel->tail_begin;
             ++byte)
            std::printf("%02x", *byte);
        std::printf("\n");
    }
    std::printf("tail ");
    const KernelTemplate& first = *cells[0].kernel;
    for (const unsigned char* byte = first.tail_begin; byte < first.tail_end; ++byte)
        std::printf("%02x", *byte);
    std::printf("\n");
    return 0;
}
