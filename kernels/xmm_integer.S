/* XMM i128: 128-bit integer moves and operations on XMM registers.
   Every kernel works on zeros only: the registers start zeroed and every
   instruction here turns zeros into zeros. */
#include "core/kernel_template.inc"
        .text

/* Latency, Reg<-Reg. PSHUFD 0xE4 takes every dword from its own position. */
KERNEL i128_lat_reg_movdqa,         CHAIN8 movdqa
KERNEL i128_lat_reg_movdqu,         CHAIN8 movdqu
KERNEL i128_lat_reg_pshufd,         CHAIN8 pshufd, 0xE4
KERNEL i128_lat_reg_pmullw,         CHAIN8 pmullw
KERNEL i128_lat_reg_por,            CHAIN8 por
KERNEL i128_lat_reg_pmaddwd,        CHAIN8 pmaddwd
KERNEL i128_lat_reg_punpcklqdq,     CHAIN8 punpcklqdq

/* Latency, Mem<-Reg<-Mem: four loads and four stores chained through slot 0. */
KERNEL i128_lat_mem_movdqa,         ROUNDTRIP8 movdqa
KERNEL i128_lat_mem_movdqu,         ROUNDTRIP8 movdqu

/* Throughput, Reg<-Reg. */
KERNEL i128_thr_reg_movdqa,         PAIRS8 movdqa
KERNEL i128_thr_reg_movdqu,         PAIRS8 movdqu
KERNEL i128_thr_reg_pshufd,         PAIRS8 pshufd, 0xE4
KERNEL i128_thr_reg_pmullw,         PAIRS8 pmullw
KERNEL i128_thr_reg_por,            PAIRS8 por
KERNEL i128_thr_reg_pmaddwd,        PAIRS8 pmaddwd
KERNEL i128_thr_reg_punpcklqdq,     PAIRS8 punpcklqdq

/* Throughput, memory source. The operations that read their destination form
   eight chains, one instruction long per copy. */
KERNEL i128_thr_mem_movdqa,         LOADS8 movdqa
KERNEL i128_thr_mem_movdqu,         LOADS8 movdqu
KERNEL i128_thr_mem_pshufd,         SLOT0_LOADS8 pshufd, 0x00
KERNEL i128_thr_mem_pmullw,         LOADS8 pmullw
KERNEL i128_thr_mem_por,            LOADS8 por
KERNEL i128_thr_mem_pmaddwd,        LOADS8 pmaddwd
KERNEL i128_thr_mem_punpcklqdq,     LOADS8 punpcklqdq

/* Throughput, Mem<-Reg: eight independent stores. */
KERNEL i128_thr_store_movdqa,       STORES8 movdqa
KERNEL i128_thr_store_movdqu,       STORES8 movdqu

        NO_EXECUTABLE_STACK
