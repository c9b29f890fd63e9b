/* SSE2, SSE3 and SSSE3 (reported as "SSE4"): register forms only, all on
   zeros. The SSSE3 instructions take their 128-bit form (66 0F 38 xx,
   66 0F 3A 0F), not the MMX form the start-up probe runs. */
#include "core/kernel_template.inc"
        .text

KERNEL sse2_lat_mulpd,              CHAIN8 mulpd
KERNEL sse2_thr_mulpd,              PAIRS8 mulpd

KERNEL sse3_lat_haddps,             CHAIN8 haddps
KERNEL sse3_lat_movsldup,           CHAIN8 movsldup
KERNEL sse3_lat_addsubps,           CHAIN8 addsubps
KERNEL sse3_thr_haddps,             PAIRS8 haddps
KERNEL sse3_thr_movsldup,           PAIRS8 movsldup
KERNEL sse3_thr_addsubps,           PAIRS8 addsubps

/* PSHUFB's chain runs through its shuffle-control operand. PALIGNR with 0xE4
   shifts the whole source pair out: its result is zero whatever the inputs, and
   a processor may not wait for them. */
KERNEL ssse3_lat_phaddd,            CHAIN8 phaddd
KERNEL ssse3_lat_pabsb,             CHAIN8 pabsb
KERNEL ssse3_lat_pmulhrsw,          CHAIN8 pmulhrsw
KERNEL ssse3_lat_pshufb,            CHAIN8 pshufb
KERNEL ssse3_lat_psignb,            CHAIN8 psignb
KERNEL ssse3_lat_palignr,           CHAIN8 palignr, 0xE4
KERNEL ssse3_thr_phaddd,            PAIRS8 phaddd
KERNEL ssse3_thr_pabsb,             PAIRS8 pabsb
KERNEL ssse3_thr_pmulhrsw,          PAIRS8 pmulhrsw
KERNEL ssse3_thr_pshufb,            PAIRS8 pshufb
KERNEL ssse3_thr_psignb,            PAIRS8 psignb
KERNEL ssse3_thr_palignr,           PAIRS8 palignr, 0xE4

        NO_EXECUTABLE_STACK
