// insnbench's whole start-up, with VirtualAlloc refusing every 1 MiB commit.
// The refusal is injected in the program's import table, so the Windows layer
// runs its real call and gets the system's null.
#include <windows.h>

#include "core/measurement.h"
#include "driver/driver.h"

// The import-table slot through which the engine calls VirtualAlloc.
extern "C" void* virtual_alloc_slot asm("__imp__VirtualAlloc@16");

namespace {

decltype(&VirtualAlloc) system_virtual_alloc;

LPVOID WINAPI refusing_virtual_alloc(LPVOID address, SIZE_T size, DWORD type, DWORD protection) {
    if (size == CODE_BUFFER_SIZE && (type & MEM_COMMIT)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return system_virtual_alloc(address, size, type, protection);
}

}  // namespace

int main(int argc, char** argv) {
    // MinGW links the import table writable.
    system_virtual_alloc = reinterpret_cast<decltype(&VirtualAlloc)>(virtual_alloc_slot);
    virtual_alloc_slot = reinterpret_cast<void*>(&refusing_virtual_alloc);
    return run_benchmark(argc, argv);
}
