// SSE2, SSE3 and SSE4 (the SSSE3 group): one Reg<-Reg row per section. The run
// loop shows each pair only where its instruction group exists.
#include "kernels/report.h"

// The tables keep one entry a line, in the report's order.
// clang-format off
DECLARE_KERNELS(sse2_lat_mulpd, sse2_thr_mulpd)
DECLARE_KERNELS(sse3_lat_haddps, sse3_lat_movsldup, sse3_lat_addsubps,
                sse3_thr_haddps, sse3_thr_movsldup, sse3_thr_addsubps)
DECLARE_KERNELS(ssse3_lat_phaddd, ssse3_lat_pabsb, ssse3_lat_pmulhrsw, ssse3_lat_pshufb,
                ssse3_lat_psignb, ssse3_lat_palignr,
                ssse3_thr_phaddd, ssse3_thr_pabsb, ssse3_thr_pmulhrsw, ssse3_thr_pshufb,
                ssse3_thr_psignb, ssse3_thr_palignr)

namespace {

// The columns line up by tab stops of eight: "Reg<-Reg" ends at column 8 and its tab moves on to
// 16, where the two leading tabs of the heading line also put MULPD.
const ReportItem sse2_latency[] = {
    REPORT_TITLE("\nSSE2: Latency\n"),
    REPORT_TEXT("--------------------\n"),
    REPORT_TEXT("\t\tMULPD"),
    REPORT_ROW("\nReg<-Reg\t"),
    REPORT_CELL("MULPD", sse2_lat_mulpd),
    REPORT_TEXT("\n"),
};

// Plain cells suffice here, without REPORT_SSE2_CELL, because the section's gate already keeps the
// whole table out of the report when has_sse2 is 0.
const ReportItem sse2_throughput[] = {
    REPORT_TITLE("\nSSE2: Throughput\n"),
    REPORT_TEXT("--------------------\n"),
    REPORT_TEXT("\t\tMULPD"),
    REPORT_ROW("\nReg<-Reg\t"),
    REPORT_CELL("MULPD", sse2_thr_mulpd),
    REPORT_TEXT("\n"),
};

// One space between "haddps" and "movsldup".
#define SSE3_COLUMNS "\t\thaddps movsldup\taddsubps"

// The single space in the headings holds addsubps at column 32: haddps starts at 16, movsldup
// starts at 23 and ends at 31, and the tab moves to 32. A tab in place of the space would end
// movsldup at 32 and push addsubps to 40.
const ReportItem sse3_latency[] = {
    REPORT_TITLE("\nSSE3: Latency\n"),
    REPORT_TEXT("--------------------\n"),
    REPORT_TEXT(SSE3_COLUMNS),
    REPORT_ROW("\nReg<-Reg\t"),
    REPORT_CELL("haddps", sse3_lat_haddps),
    REPORT_CELL("movsldup", sse3_lat_movsldup),
    REPORT_CELL("addsubps", sse3_lat_addsubps),
    REPORT_TEXT("\n"),
};

// print_section doesn't print a cell's own column text, so the order of the cells has to be kept
// in step with SSE3_COLUMNS by hand.
const ReportItem sse3_throughput[] = {
    REPORT_TITLE("\nSSE3: Throughphut\n"),
    REPORT_TEXT("--------------------\n"),
    REPORT_TEXT(SSE3_COLUMNS),
    REPORT_ROW("\nReg<-Reg\t"),
    REPORT_CELL("haddps", sse3_thr_haddps),
    REPORT_CELL("movsldup", sse3_thr_movsldup),
    REPORT_CELL("addsubps", sse3_thr_addsubps),
    REPORT_TEXT("\n"),
};

// Two spaces between "pabsb" and "pmulhrsw".
#define SSE4_COLUMNS "\t\tphaddd\tpabsb  pmulhrsw\tpshufb\tpsignb\tpalignr"

// The two spaces in the headings hold pshufb at column 40: pabsb starts at 24, pmulhrsw starts at
// 31 and ends at 39. With a tab instead, pmulhrsw would end at 40 and pshufb would move to 48.
const ReportItem sse4_latency[] = {
    REPORT_TITLE("\nSSE4: Latency\n"),
    REPORT_TEXT("--------------------\n"),
    REPORT_TEXT(SSE4_COLUMNS),
    REPORT_ROW("\nReg<-Reg\t"),
    REPORT_CELL("phaddd", ssse3_lat_phaddd),
    REPORT_CELL("pabsb", ssse3_lat_pabsb),
    REPORT_CELL("pmulhrsw", ssse3_lat_pmulhrsw),
    REPORT_CELL("pshufb", ssse3_lat_pshufb),
    REPORT_CELL("psignb", ssse3_lat_psignb),
    REPORT_CELL("palignr", ssse3_lat_palignr),
    REPORT_TEXT("\n"),
};

const ReportItem sse4_throughput[] = {
    REPORT_TITLE("\nSSE4: Throughput\n"),
    REPORT_TEXT("--------------------\n"),
    REPORT_TEXT(SSE4_COLUMNS),
    REPORT_ROW("\nReg<-Reg\t"),
    REPORT_CELL("phaddd", ssse3_thr_phaddd),
    REPORT_CELL("pabsb", ssse3_thr_pabsb),
    REPORT_CELL("pmulhrsw", ssse3_thr_pmulhrsw),
    REPORT_CELL("pshufb", ssse3_thr_pshufb),
    REPORT_CELL("psignb", ssse3_thr_psignb),
    REPORT_CELL("palignr", ssse3_thr_palignr),
    REPORT_TEXT("\n"),
};

}  // namespace

// ITEM_COUNT needs the array itself, not a pointer to it. This table gives 6: title, two texts,
// row label, cell and closing text.
const ReportSection sse2_latency_section = {
    "sse2_latency", SectionGate::sse2, sse2_latency, ITEM_COUNT(sse2_latency), print_sse2_latency};
// The extern declaration in kernels/report.h gives this const record external linkage, so
// report_sections can point to it from another source file.
const ReportSection sse2_throughput_section = {
    "sse2_throughput", SectionGate::sse2, sse2_throughput, ITEM_COUNT(sse2_throughput),
    print_sse2_throughput};
const ReportSection sse3_latency_section = {
    "sse3_latency", SectionGate::sse3, sse3_latency, ITEM_COUNT(sse3_latency), print_sse3_latency};
const ReportSection sse3_throughput_section = {
    "sse3_throughput", SectionGate::sse3, sse3_throughput, ITEM_COUNT(sse3_throughput),
    print_sse3_throughput};
const ReportSection sse4_latency_section = {
    "sse4_latency", SectionGate::sse4, sse4_latency, ITEM_COUNT(sse4_latency), print_sse4_latency};
const ReportSection sse4_throughput_section = {
    "sse4_throughput", SectionGate::sse4, sse4_throughput, ITEM_COUNT(sse4_throughput),
    print_sse4_throughput};

// Reached through the print pointer of the same record it passes on, so a record and its function
// have to name each other.
void print_sse2_latency() { print_section(sse2_latency_section); }
void print_sse2_throughput() { print_section(sse2_throughput_section); }
void print_sse3_latency() { print_section(sse3_latency_section); }
void print_sse3_throughput() { print_section(sse3_throughput_section); }
void print_sse4_latency() { print_section(sse4_latency_section); }
void print_sse4_throughput() { print_section(sse4_throughput_section); }
// clang-format on
