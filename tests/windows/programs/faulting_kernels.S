/* Templates whose first instruction raises an exception of each kind a kernel
   can meet: an invalid opcode, an access violation, a division by zero and a
   breakpoint. */
#include "core/kernel_template.inc"
        .text

.macro DIVIDE_BY_ZERO
        xor     ecx, ecx
        div     ecx
.endm

KERNEL fault_invalid_opcode,        ud2
KERNEL fault_access_violation,      mov eax, DWORD PTR ds:[0]
KERNEL fault_divide_by_zero,        DIVIDE_BY_ZERO
KERNEL fault_breakpoint,            int3

/* The same invalid opcode, called directly, outside any guarded region. */
FUNCTION execute_invalid_opcode
        ud2
        ret
        END_FUNCTION execute_invalid_opcode

        NO_EXECUTABLE_STACK
