// XMM i128 Latency and XMM i128 Throughput.
#include "kernels/report.h"

// The tables keep one entry a line, in the report's order.
// clang-format off
DECLARE_KERNELS(i128_lat_reg_movdqa, i128_lat_reg_movdqu, i128_lat_reg_pshufd, i128_lat_reg_pmullw,
                i128_lat_reg_por, i128_lat_reg_pmaddwd, i128_lat_reg_punpcklqdq,
                i128_lat_mem_movdqa, i128_lat_mem_movdqu)
DECLARE_KERNELS(i128_thr_reg_movdqa, i128_thr_reg_movdqu, i128_thr_reg_pshufd, i128_thr_reg_pmullw,
                i128_thr_reg_por, i128_thr_reg_pmaddwd, i128_thr_reg_punpcklqdq,
                i128_thr_mem_movdqa, i128_thr_mem_movdqu, i128_thr_mem_pshufd, i128_thr_mem_pmullw,
                i128_thr_mem_por, i128_thr_mem_pmaddwd, i128_thr_mem_punpcklqdq,
                i128_thr_store_movdqa, i128_thr_store_movdqu)

namespace {

// Both tables use this header, so a change to the column order must be made in every row of both.
// The two leading tabs skip the row label: with tab stops every eight characters they reach column
// 16, and so do Reg<-Reg (8 characters and a tab) and Mem<-Reg<-Mem (13 and a tab).
#define I128_COLUMNS "\t\tMOVDQA\tMOVDQU\tPSHUFD\tPMULLW\tPOR\tPMADDWD\tPUNPCKLQDQ\n"

// PUNPCKLQDQ is SSE2; its cells read "na" without it.
const ReportItem latency[] = {
    REPORT_TITLE("XMM i128 Latency:\n"),
    REPORT_TEXT("-----------------\n"),
    REPORT_TEXT(I128_COLUMNS),
    REPORT_ROW("Reg<-Reg\t"),
    REPORT_CELL("MOVDQA", i128_lat_reg_movdqa),
    REPORT_CELL("MOVDQU", i128_lat_reg_movdqu),
    REPORT_CELL("PSHUFD", i128_lat_reg_pshufd),
    REPORT_CELL("PMULLW", i128_lat_reg_pmullw),
    REPORT_CELL("POR", i128_lat_reg_por),
    REPORT_CELL("PMADDWD", i128_lat_reg_pmaddwd),
    REPORT_SSE2_CELL("PUNPCKLQDQ", i128_lat_reg_punpcklqdq),
    REPORT_ROW("\nMem<-Reg<-Mem\t"),
    REPORT_CELL("MOVDQA", i128_lat_mem_movdqa),
    REPORT_CELL("MOVDQU", i128_lat_mem_movdqu),
    REPORT_XXX, REPORT_XXX, REPORT_XXX, REPORT_XXX, REPORT_XXX,
    REPORT_TEXT("\n"),
};

// Only its position ties an entry to a column, so each of the three rows lists seven in header
// order; the last has two moves and fills the other five places with REPORT_XXX. The second and
// third row labels start with a newline to end the row before them, which the first does not need
// because the header ends its own line.
const ReportItem throughput[] = {
    REPORT_TITLE("\nXMM i128 Throughput:\n"),
    REPORT_TEXT("--------------------\n"),
    REPORT_TEXT(I128_COLUMNS),
    REPORT_ROW("Reg<-Reg\t"),
    REPORT_CELL("MOVDQA", i128_thr_reg_movdqa),
    REPORT_CELL("MOVDQU", i128_thr_reg_movdqu),
    REPORT_CELL("PSHUFD", i128_thr_reg_pshufd),
    REPORT_CELL("PMULLW", i128_thr_reg_pmullw),
    REPORT_CELL("POR", i128_thr_reg_por),
    REPORT_CELL("PMADDWD", i128_thr_reg_pmaddwd),
    REPORT_SSE2_CELL("PUNPCKLQDQ", i128_thr_reg_punpcklqdq),
    REPORT_ROW("\nMem<-Reg<-Mem\t"),
    REPORT_CELL("MOVDQA", i128_thr_mem_movdqa),
    REPORT_CELL("MOVDQU", i128_thr_mem_movdqu),
    REPORT_CELL("PSHUFD", i128_thr_mem_pshufd),
    REPORT_CELL("PMULLW", i128_thr_mem_pmullw),
    REPORT_CELL("POR", i128_thr_mem_por),
    REPORT_CELL("PMADDWD", i128_thr_mem_pmaddwd),
    REPORT_SSE2_CELL("PUNPCKLQDQ", i128_thr_mem_punpcklqdq),
    REPORT_ROW("\nMem<-Reg\t"),
    REPORT_CELL("MOVDQA", i128_thr_store_movdqa),
    REPORT_CELL("MOVDQU", i128_thr_store_movdqu),
    REPORT_XXX, REPORT_XXX, REPORT_XXX, REPORT_XXX, REPORT_XXX,
    REPORT_TEXT("\n"),
};

}  // namespace

// The count is taken from the array, so a new entry needs no number changed here. The print
// function is used before its definition below, so its declaration has to come from report.h.
const ReportSection xmm_i128_latency_section = {
    "xmm_i128_latency", SectionGate::always, latency, ITEM_COUNT(latency), print_xmm_i128_latency};
// The unnamed namespace keeps the throughput array private to this file, so other files get at it
// through this section or its print function.
const ReportSection xmm_i128_throughput_section = {
    "xmm_i128_throughput", SectionGate::always, throughput, ITEM_COUNT(throughput),
    print_xmm_i128_throughput};

// The section names this function and the function prints that section, so the two must stay
// paired.
void print_xmm_i128_latency() { print_section(xmm_i128_latency_section); }
void print_xmm_i128_throughput() { print_section(xmm_i128_throughput_section); }
// clang-format on
