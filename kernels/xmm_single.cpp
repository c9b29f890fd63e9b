// XMM SPFP Latency and XMM SPFP Throughput.
#include "kernels/report.h"

// The tables keep one entry a line, in the report's order.
// clang-format off
DECLARE_KERNELS(spfp_lat_reg_movaps, spfp_lat_reg_movups, spfp_lat_reg_shufps, spfp_lat_reg_mulps,
                spfp_lat_reg_divps, spfp_lat_reg_movhlps, spfp_lat_reg_movlhps,
                spfp_lat_mem_movaps, spfp_lat_mem_movups)
DECLARE_KERNELS(spfp_thr_reg_movaps, spfp_thr_reg_movups, spfp_thr_reg_shufps, spfp_thr_reg_mulps,
                spfp_thr_reg_divps, spfp_thr_reg_movhlps, spfp_thr_reg_movlhps,
                spfp_thr_mem_movaps, spfp_thr_mem_movups, spfp_thr_mem_shufps, spfp_thr_mem_mulps,
                spfp_thr_mem_divps, spfp_thr_store_movaps, spfp_thr_store_movups)

namespace {

// The macro ignores the unnamed namespace around it and stays defined to the end of the file. Its
// seven names set the order that the cells of every row below must follow.
#define SPFP_COLUMNS "\t\tMOVAPS\tMOVUPS\tSHUFPS\tMULPS\tDIVPS\tMOVHLPS\tMOVLHPS\n"

// All seven instructions belong to the first SSE, so no cell here takes the SSE2 form. The memory
// row measures only the two moves, and five REPORT_XXX entries bring it to seven like the row
// above.
const ReportItem latency[] = {
    REPORT_TITLE("\nXMM SPFP Latency:\n"),
    REPORT_TEXT("-----------------\n"),
    REPORT_TEXT(SPFP_COLUMNS),
    REPORT_ROW("Reg<-Reg\t"),
    REPORT_CELL("MOVAPS", spfp_lat_reg_movaps),
    REPORT_CELL("MOVUPS", spfp_lat_reg_movups),
    REPORT_CELL("SHUFPS", spfp_lat_reg_shufps),
    REPORT_CELL("MULPS", spfp_lat_reg_mulps),
    REPORT_CELL("DIVPS", spfp_lat_reg_divps),
    REPORT_CELL("MOVHLPS", spfp_lat_reg_movhlps),
    REPORT_CELL("MOVLHPS", spfp_lat_reg_movlhps),
    REPORT_ROW("\nMem<-Reg<-Mem\t"),
    REPORT_CELL("MOVAPS", spfp_lat_mem_movaps),
    REPORT_CELL("MOVUPS", spfp_lat_mem_movups),
    REPORT_XXX, REPORT_XXX, REPORT_XXX, REPORT_XXX, REPORT_XXX,
    REPORT_TEXT("\n"),
};

// The rows differ in how many cells they fill: seven from registers, five from memory and two for
// stores, with REPORT_XXX making up the rest. MOVHLPS and MOVLHPS take register operands only,
// which is why the Reg<-Mem row ends in two fillers. The leading newline in the title leaves a
// blank line after the latency table when that is printed just before.
const ReportItem throughput[] = {
    REPORT_TITLE("\nXMM SPFP Throughput:\n"),
    REPORT_TEXT("--------------------\n"),
    REPORT_TEXT(SPFP_COLUMNS),
    REPORT_ROW("Reg<-Reg\t"),
    REPORT_CELL("MOVAPS", spfp_thr_reg_movaps),
    REPORT_CELL("MOVUPS", spfp_thr_reg_movups),
    REPORT_CELL("SHUFPS", spfp_thr_reg_shufps),
    REPORT_CELL("MULPS", spfp_thr_reg_mulps),
    REPORT_CELL("DIVPS", spfp_thr_reg_divps),
    REPORT_CELL("MOVHLPS", spfp_thr_reg_movhlps),
    REPORT_CELL("MOVLHPS", spfp_thr_reg_movlhps),
    REPORT_ROW("\nReg<-Mem\t"),
    REPORT_CELL("MOVAPS", spfp_thr_mem_movaps),
    REPORT_CELL("MOVUPS", spfp_thr_mem_movups),
    REPORT_CELL("SHUFPS", spfp_thr_mem_shufps),
    REPORT_CELL("MULPS", spfp_thr_mem_mulps),
    REPORT_CELL("DIVPS", spfp_thr_mem_divps),
    REPORT_XXX, REPORT_XXX,
    REPORT_ROW("\nMem<-Reg\t"),
    REPORT_CELL("MOVAPS", spfp_thr_store_movaps),
    REPORT_CELL("MOVUPS", spfp_thr_store_movups),
    REPORT_XXX, REPORT_XXX, REPORT_XXX, REPORT_XXX, REPORT_XXX,
    REPORT_TEXT("\n"),
};

}  // namespace

// The short name latency can be used in other kernel files too, because the unnamed namespace
// gives each file its own array; the section's name and its text key have to tell the tables
// apart.
const ReportSection xmm_spfp_latency_section = {
    "xmm_spfp_latency", SectionGate::always, latency, ITEM_COUNT(latency), print_xmm_spfp_latency};
// Array, count and print function must all belong to the throughput table: a mix with the latency
// ones would still compile, as both arrays have the same element type.
const ReportSection xmm_spfp_throughput_section = {
    "xmm_spfp_throughput", SectionGate::always, throughput, ITEM_COUNT(throughput),
    print_xmm_spfp_throughput};

// Passes on the whole section rather than the array, so the entry count travels with the table.
void print_xmm_spfp_latency() { print_section(xmm_spfp_latency_section); }
void print_xmm_spfp_throughput() { print_section(xmm_spfp_throughput_section); }
// clang-format on
