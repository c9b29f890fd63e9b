# insnbench.exe: a 32-bit Windows console program, cross-built with MinGW-w64
# (Debian's g++-mingw-w64-i686):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
#   cmake --build build-windows
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_ASM_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Static: one .exe with no MinGW DLLs to ship beside it. A console program.
# The kernel templates carry the absolute addresses of loop_counter, the
# code_buffer variable and the operand areas, and are copied without
# relocation. Without a dynamic base the image has no base relocations and
# always loads at its fixed base, so the addresses the linker writes into the
# templates are the live ones and the loader patches no code; the same holds on
# Linux through the non-PIE link.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -mconsole -Wl,--disable-dynamicbase,--disable-reloc-section")

# The test suite runs on the Linux host and builds its Windows programs with
# this file itself (tests/windows); a cross build has no tests of its own.
set(INSNBENCH_TESTS OFF CACHE BOOL "Build the tests")
