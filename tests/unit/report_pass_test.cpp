// One whole report pass, in process: what it leaves in the operand areas and
// what its cells read.
#include <gtest/gtest.h>

#include <regex>

#include "core/processor.h"
#include "tests/unit/test_support.h"

namespace {

TEST(ReportPass, LeavesTheOperandAreasZeroAndPrintsNoNan) {
    ensure_code_buffer();
    detect_processor_features();

    // Every cell of a shown section but those that need SSE2 where it is
    // missing: they read "na".
    int expected_cells = 0;
    for_each_report_item(
        [&expected_cells](const ReportSection& section, const char*, const ReportItem& item) {
            const bool not_available = item.kind == ItemKind::sse2_cell && !has_sse2;
            if (is_cell(item) && section_shown(section) && !not_available) ++expected_cells;
        });

    // Whatever a kernel stores must come from the zeroed registers, not from
    // what happened to be in them before.
    if (has_sse2) fill_xmm_registers();  // PCMPEQD is SSE2
    ::testing::internal::CaptureStdout();
    print_report_pass();
    clear_mmx_state();
    const std::string report = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(report.find("nan"), std::string::npos) << report;
    const std::regex cell("-?[0-9]+\\.[0-9]{2}\t|Except\t");
    const auto cells = std::distance(std::sregex_iterator(report.begin(), report.end(), cell),
                                     std::sregex_iterator());
    EXPECT_EQ(cells, expected_cells) << report;

    for (std::size_t i = 0; i < sizeof load_area; ++i)
        ASSERT_EQ(load_area[i], 0) << "load_area byte " << i;
    for (std::size_t i = 0; i < sizeof store_area; ++i)
        ASSERT_EQ(store_area[i], 0) << "store_area byte " << i;
}

}  // namespace
