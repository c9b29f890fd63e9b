// Prints every measured cell of the catalogue with its body bytes, as the
// templates themselves hold them, and the addresses the bodies refer to:
//   address <name> 0x<hex>
//   cell <section> TAB <row> TAB <column> TAB <body bytes in hex>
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
        std::printf("address %s 0x%08x\n", a.name,
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(a.address)));
    for (const CatalogueCell& cell : catalogue_cells()) {
        std::printf("cell %s\t%s\t%s\t", cell.section.c_str(), cell.row.c_str(), cell.column.c_str());
        for (const unsigned char* byte = cell.kernel->body_begin; byte < cell.kernel->tail_begin; ++byte)
            std::printf("%02x", *byte);
        std::printf("\n");
    }
    return 0;
}
