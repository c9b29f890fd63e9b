// The report as data: each section is the sequence of literals and cells it
// prints, so that the report program and any other reader of the catalogue walk
// the same lines and kernels in the same order.
#pragma once

#include "core/measurement.h"

enum class ItemKind : unsigned char {
    title,        // the section's title line, printed as it stands
    text,         // underline, column headers, closing newline
    row,          // a row label, "\n" in front and "\t" behind
    cell,         // a measured cell
    sse2_cell,    // a measured cell where has_sse2 is 1, "na" where it is 0
    placeholder,  // "xxx\t": the row has no kernel for this column
};

struct ReportItem {
    ItemKind kind;
    const char* text;              // the literal; for a cell, its column heading
    const KernelTemplate* kernel;  // cells only
};

// Which feature flag a section depends on.
enum class SectionGate : unsigned char { always, sse2, sse3, sse4 };

struct ReportSection {
    const char* name;  // a short stable identifier: "xmm_i128_latency"
    SectionGate gate;
    const ReportItem* items;
    int item_count;
    void (*print)();  // the section operation
};

// What stands in place of an SSE2-gated cell, tab included, without SSE2.
constexpr char NOT_AVAILABLE_CELL[] = "na";

// The fourteen sections in report order.
extern const ReportSection* const report_sections[];
extern const int report_section_count;

// Whether the item is a measured cell (an SSE2-gated one included).
bool is_cell(const ReportItem& item);

// The one walk over the catalogue. Calls visit(section, row, item) for every
// item of the section in print order, where `row` is the label of the row the
// item stands in ("" before the first row label).
template <class Visit>
void for_each_item(const ReportSection& section, Visit&& visit) {
    const char* row = "";
    for (int i = 0; i < section.item_count; ++i) {
        const ReportItem& item = section.items[i];
        if (item.kind == ItemKind::row) row = item.text;
        visit(section, row, item);
    }
}

// The same over every section in report order, the gated ones included.
template <class Visit>
void for_each_report_item(Visit&& visit) {
    for (int s = 0; s < report_section_count; ++s) for_each_item(*report_sections[s], visit);
}

// A row label as a name: without the line break in front and the tab behind
// it. Writes at most size - 1 characters and a terminating NUL.
void row_name(const char* row, char* name, int size);

// Prints the section's literals and measures its cells in print order.
void print_section(const ReportSection& section);

// One report pass: the section operations in report order, each where the
// processor's flags let its section in.
void print_report_pass();

// Whether the processor's flags let the section into the report.
bool section_shown(const ReportSection& section);

// The section operations.
void print_xmm_i128_latency();
void print_xmm_i128_throughput();
void print_xmm_spfp_latency();
void print_xmm_spfp_throughput();
void print_sse2_latency();
void print_sse2_throughput();
void print_sse3_latency();
void print_sse3_throughput();
void print_sse4_latency();
void print_sse4_throughput();
void print_integer_latency();
void print_integer_throughput();
void print_integer_sse_throughput();
void print_branch_row();

// The section tables behind them.
extern const ReportSection xmm_i128_latency_section;
extern const ReportSection xmm_i128_throughput_section;
extern const ReportSection xmm_spfp_latency_section;
extern const ReportSection xmm_spfp_throughput_section;
extern const ReportSection sse2_latency_section;
extern const ReportSection sse2_throughput_section;
extern const ReportSection sse3_latency_section;
extern const ReportSection sse3_throughput_section;
extern const ReportSection sse4_latency_section;
extern const ReportSection sse4_throughput_section;
extern const ReportSection integer_latency_section;
extern const ReportSection integer_throughput_section;
extern const ReportSection integer_sse_throughput_section;
extern const ReportSection branch_row_section;

// Shorthands for the section tables.
// clang-format off
#define REPORT_TITLE(literal) {ItemKind::title, literal, nullptr}
#define REPORT_TEXT(literal) {ItemKind::text, literal, nullptr}
#define REPORT_ROW(literal) {ItemKind::row, literal, nullptr}
#define REPORT_CELL(column, kernel) {ItemKind::cell, column, &kernel}
#define REPORT_SSE2_CELL(column, kernel) {ItemKind::sse2_cell, column, &kernel}
#define REPORT_XXX {ItemKind::placeholder, "xxx\t", nullptr}
// clang-format on

#define ITEM_COUNT(items) static_cast<int>(sizeof(items) / sizeof(items[0]))

// Declares the KernelTemplate records that the assembler files define.
#define DECLARE_KERNELS(...) extern "C" const KernelTemplate __VA_ARGS__;
