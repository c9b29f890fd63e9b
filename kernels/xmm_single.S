/* XMM SPFP: single-precision moves and operations on XMM registers.
   Zero operands give zeros, except DIVPS: its first divisions are 0/0 and give
   the default NaN (masked, no fault), and every later one has a NaN operand. */
#include "core/kernel_template.inc"
        .text

/* Latency, Reg<-Reg. SHUFPS 0xE4 keeps the destination's low pair and takes
   the source's high pair, each element in its own position. */
KERNEL spfp_lat_reg_movaps,         CHAIN8 movaps
KERNEL spfp_lat_reg_movups,         CHAIN8 movups
KERNEL spfp_lat_reg_shufps,         CHAIN8 shufps, 0xE4
KERNEL spfp_lat_reg_mulps,          CHAIN8 mulps
KERNEL spfp_lat_reg_divps,          CHAIN8 divps
KERNEL spfp_lat_reg_movhlps,        CHAIN8 movhlps
KERNEL spfp_lat_reg_movlhps,        CHAIN8 movlhps

/* Latency, Mem<-Reg<-Mem. */
KERNEL spfp_lat_mem_movaps,         ROUNDTRIP8 movaps
KERNEL spfp_lat_mem_movups,         ROUNDTRIP8 movups

/* Throughput, Reg<-Reg. */
KERNEL spfp_thr_reg_movaps,         PAIRS8 movaps
KERNEL spfp_thr_reg_movups,         PAIRS8 movups
KERNEL spfp_thr_reg_shufps,         PAIRS8 shufps, 0xE4
KERNEL spfp_thr_reg_mulps,          PAIRS8 mulps
KERNEL spfp_thr_reg_divps,          PAIRS8 divps
KERNEL spfp_thr_reg_movhlps,        PAIRS8 movhlps
KERNEL spfp_thr_reg_movlhps,        PAIRS8 movlhps

/* Throughput, Reg<-Mem. SHUFPS 0x00 reads slot 0 in all eight. */
KERNEL spfp_thr_mem_movaps,         LOADS8 movaps
KERNEL spfp_thr_mem_movups,         LOADS8 movups
KERNEL spfp_thr_mem_shufps,         SLOT0_LOADS8 shufps, 0x00
KERNEL spfp_thr_mem_mulps,          LOADS8 mulps
KERNEL spfp_thr_mem_divps,          LOADS8 divps

/* Throughput, Mem<-Reg. */
KERNEL spfp_thr_store_movaps,       STORES8 movaps
KERNEL spfp_thr_store_movups,       STORES8 movups

        NO_EXECUTABLE_STACK
