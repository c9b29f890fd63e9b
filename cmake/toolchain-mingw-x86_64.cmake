# insnbench-cycles.exe as a 64-bit Windows console program, cross-built with
# MinGW-w64 (Debian's g++-mingw-w64-x86-64):
#   cmake --preset windows64
#   cmake --build --preset windows64
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_ASM_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Static: one .exe with no MinGW DLLs to ship beside it. A console program.
# The kernel templates address loop_counter, the code_buffer variable and the
# operand areas by sign-extended 32-bit displacements and are copied without
# relocation, so the image must load at a fixed base below 2 GiB: the 64-bit
# default base lies above 4 GiB, and a dynamic base (with or without high
# entropy) lets the loader move it.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -mconsole -Wl,--image-base=0x400000,--disable-dynamicbase,--disable-high-entropy-va,--disable-reloc-section")

# The 64-bit build holds insnbench-cycles alone.
set(INSNBENCH_ARCH x86_64 CACHE STRING "Program width")
set(INSNBENCH_TESTS OFF CACHE BOOL "Build the tests")
