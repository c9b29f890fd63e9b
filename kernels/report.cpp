// Printing a section, and the order of the sections in a report pass.
#include "kernels/report.h"

#include <cstdio>

#include "driver/driver.h"

void print_section(const ReportSection& section) {
    for (int i = 0; i < section.item_count; ++i) {
        const ReportItem& item = section.items[i];
        switch (item.kind) {
            case ItemKind::sse2_cell:
                if (!has_sse2) {
                    // In place of the whole cell, tab included.
                    std::fputs(NOT_AVAILABLE_CELL, stdout);
                    break;
                }
                [[fallthrough]];
            case ItemKind::cell:
                select_kernel(*item.kernel);
                measure_kernel();
                break;
            default:
                std::fputs(item.text, stdout);
                break;
        }
    }
}

const ReportSection* const report_sections[] = {
    &xmm_i128_latency_section,  &xmm_i128_throughput_section,
    &xmm_spfp_latency_section,  &xmm_spfp_throughput_section,
    &sse2_latency_section,      &sse2_throughput_section,
    &sse3_latency_section,      &sse3_throughput_section,
    &sse4_latency_section,      &sse4_throughput_section,
    &integer_latency_section,   &integer_throughput_section,
    &integer_sse_throughput_section, &branch_row_section,
};
const int report_section_count = ITEM_COUNT(report_sections);

bool section_shown(const ReportSection& section) {
    switch (section.gate) {
        case SectionGate::sse2: return has_sse2;
        case SectionGate::sse3: return has_sse3;
        case SectionGate::sse4: return has_sse4;
        default: return true;
    }
}
