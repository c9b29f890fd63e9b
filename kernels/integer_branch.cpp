// Integer: Latency, Integer: Throughput, Integer+SSE: Throughput and the
// compare-and-branch row that closes every report pass. No feature flag gates
// them.
#include "kernels/report.h"

// The tables keep one entry a line, in the report's order.
// clang-format off
DECLARE_KERNELS(int_lat_reg_imul, int_lat_reg_add, int_lat_reg_adc)
DECLARE_KERNELS(int_thr_reg_imul, int_thr_reg_add, int_thr_reg_adc,
                int_thr_imm_imul, int_thr_imm_add, int_thr_imm_adc,
                int_thr_mem_imul, int_thr_mem_add, int_thr_mem_adc)
DECLARE_KERNELS(mixed_thr_imul_mulps, mixed_thr_add_or, branch_cmp_je, branch_inc_cmp_je)

namespace {

#define INTEGER_COLUMNS "\t\tIMUL\tadd\taddc"

const ReportItem latency[] = {
    REPORT_TITLE("\nInteger: Latency\n"),
    REPORT_TEXT("--------------------\n"),
    REPORT_TEXT(INTEGER_COLUMNS),
    REPORT_ROW("\nReg<-Reg\t"),
    REPORT_CELL("IMUL", int_lat_reg_imul),
    REPORT_CELL("add", int_lat_reg_add),
    REPORT_CELL("addc", int_lat_reg_adc),
    REPORT_TEXT("\n"),
};

const ReportItem throughput[] = {
    REPORT_TITLE("\nInteger: Throughput\n"),
    REPORT_TEXT("--------------------\n"),
    REPORT_TEXT(INTEGER_COLUMNS),
    REPORT_ROW("\nReg<-Reg\t"),
    REPORT_CELL("IMUL", int_thr_reg_imul),
    REPORT_CELL("add", int_thr_reg_add),
    REPORT_CELL("addc", int_thr_reg_adc),
    REPORT_ROW("\nReg<-Imm\t"),
    REPORT_CELL("IMUL", int_thr_imm_imul),
    REPORT_CELL("add", int_thr_imm_add),
    REPORT_CELL("addc", int_thr_imm_adc),
    // Lower-case "mem", unlike the single-precision table's "Reg<-Mem".
    REPORT_ROW("\nReg<-mem\t"),
    REPORT_CELL("IMUL", int_thr_mem_imul),
    REPORT_CELL("add", int_thr_mem_add),
    REPORT_CELL("addc", int_thr_mem_adc),
    REPORT_TEXT("\n"),
};

// The wider heading "IMUL+mulps" pushes "add+or" one tab stop to the right; the
// spacer puts the second figure under it.
const ReportItem integer_sse[] = {
    REPORT_TITLE("\nInteger+SSE: Throughput\n"),
    REPORT_TEXT("--------------------\n"),
    REPORT_TEXT("\t\tIMUL+mulps\tadd+or"),
    REPORT_ROW("\nReg<-Reg\t"),
    REPORT_CELL("IMUL+mulps", mixed_thr_imul_mulps),
    REPORT_TEXT("\t"),
    REPORT_CELL("add+or", mixed_thr_add_or),
    REPORT_TEXT("\n"),
};

// No title, underline or column headers; its "\n" ends the report pass.
const ReportItem branch[] = {
    REPORT_ROW("\nCMP + Jnz(nT)\t"),
    REPORT_CELL("CMP+JE", branch_cmp_je),
    REPORT_CELL("INC+CMP+JE", branch_inc_cmp_je),
    REPORT_TEXT("\n"),
};

}  // namespace

const ReportSection integer_latency_section = {
    "integer_latency", SectionGate::always, latency, ITEM_COUNT(latency), print_integer_latency};
const ReportSection integer_throughput_section = {
    "integer_throughput", SectionGate::always, throughput, ITEM_COUNT(throughput),
    print_integer_throughput};
const ReportSection integer_sse_throughput_section = {
    "integer_sse_throughput", SectionGate::always, integer_sse, ITEM_COUNT(integer_sse),
    print_integer_sse_throughput};
const ReportSection branch_row_section = {
    "branch", SectionGate::always, branch, ITEM_COUNT(branch), print_branch_row};

void print_integer_latency() { print_section(integer_latency_section); }
void print_integer_throughput() { print_section(integer_throughput_section); }
void print_integer_sse_throughput() { print_section(integer_sse_throughput_section); }
void print_branch_row() { print_section(branch_row_section); }
// clang-format on
