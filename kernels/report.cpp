// Printing a section, and the order of the sections in a report pass.
#include "kernels/report.h"

#include <cstdio>

#include "core/processor.h"
#include "core/report_output.h"

bool is_cell(const ReportItem& item) {
    return item.kind == ItemKind::cell || item.kind == ItemKind::sse2_cell;
}

// size must be at least 1, since the terminator is written even when nothing else fits. With size
// 8, "\nReg<-Reg\t" gives "Reg<-Re": seven characters and the NUL.
void row_name(const char* row, char* name, int size) {
    int length = 0;
    for (const char* c = row; *c && length < size - 1; ++c)
        if (*c != '\n' && *c != '\t') name[length++] = *c;
    name[length] = '\0';
}

// Doesn't look at the section's gate: print_report_pass tests that before it calls section.print,
// so a direct caller has to test it too.
void print_section(const ReportSection& section) {
    for_each_item(section, [](const ReportSection&, const char*, const ReportItem& item) {
        switch (item.kind) {
            case ItemKind::sse2_cell:
                if (!has_sse2) {
                    // In place of the whole cell, tab included.
                    std::fputs(NOT_AVAILABLE_CELL, stdout);
                    break;
                }
                [[fallthrough]];
            case ItemKind::cell:
                // measure_kernel takes no argument, so the kernel has to be selected before it
                // runs.
                select_kernel(*item.kernel);
                measure_kernel();
                break;
            // Titles, texts, row labels and placeholders carry their own tabs and line breaks, so
            // they go out unchanged.
            default: std::fputs(item.text, stdout); break;
        }
        // Runs after each item, measured or literal, not once per section.
        note_standard_output();
    });
}

// In pairs, latency beside throughput.
// clang-format off
const ReportSection* const report_sections[] = {
    &xmm_i128_latency_section,  &xmm_i128_throughput_section,
    &xmm_spfp_latency_section,  &xmm_spfp_throughput_section,
    &sse2_latency_section,      &sse2_throughput_section,
    &sse3_latency_section,      &sse3_throughput_section,
    &sse4_latency_section,      &sse4_throughput_section,
    &integer_latency_section,   &integer_throughput_section,
    &integer_sse_throughput_section, &branch_row_section,
};
// clang-format on
const int report_section_count = ITEM_COUNT(report_sections);

void print_report_pass() {
    for (int i = 0; i < report_section_count; ++i) {
        const ReportSection& section = *report_sections[i];
        if (section_shown(section)) section.print();
    }
}

bool section_shown(const ReportSection& section) {
    // SectionGate::always takes the default branch, and so would a new gate without a case of its
    // own.
    switch (section.gate) {
        case SectionGate::sse2: return has_sse2;
        case SectionGate::sse3: return has_sse3;
        case SectionGate::sse4: return has_sse4;
        default: return true;
    }
}
