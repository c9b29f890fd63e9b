/* The SIMD and x87 state kept across system calls that run between the
   zeroing of the registers and a kernel's last trial. FXSAVE and FXRSTOR
   need a 16-byte-aligned area of 512 bytes. */
#include "platform/object_format.inc"
        .intel_syntax noprefix

        .bss
        .balign 16
simd_state_area:
        .skip   512

        .text

FUNCTION save_simd_state
        fxsave  [simd_state_area]
        ret
        END_FUNCTION save_simd_state

FUNCTION restore_simd_state
        fxrstor [simd_state_area]
        ret
        END_FUNCTION restore_simd_state

        NO_EXECUTABLE_STACK
