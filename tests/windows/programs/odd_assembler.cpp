// Windows programs named as the assembler where none can assemble: built as
// hanging_assembler, it never ends (the run must end it at its time limit);
// as silent_assembler, it fails at once and says nothing.
#include <windows.h>

int main() {
#ifdef HANG
    Sleep(INFINITE);
#endif
    return 1;
}
