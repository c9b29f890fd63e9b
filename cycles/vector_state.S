/* The upper halves of the vector registers, for both program widths. */
#include "platform/object_format.inc"
        .intel_syntax noprefix
        .text

/* clear_upper_vector_state(): VZEROUPPER, only where the processor has AVX
   and the system has enabled its state. The bits above 127 of YMM0-YMM15 (and
   ZMM0-ZMM15) go to their initial state, and the XMM registers keep theirs: a
   legacy-SSE instruction then neither merges into upper halves in use nor
   waits for a state change, whatever ran in the process before. */
FUNCTION clear_upper_vector_state
        vzeroupper
        ret
        END_FUNCTION clear_upper_vector_state

        NO_EXECUTABLE_STACK
