// The assembled kernel in code_buffer, byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/test_support.h"

// Builds kernels into code_buffer and compares the bytes with a sequence put together
// independently: the template's body repeated, then the expected loop tail. The fixture first
// fills the watched region with a marker byte, so the tests see both what build_kernel wrote and
// where it stopped. Each build needs select_kernel before build_kernel, as the copy count applies
// to the selected template. The last test leaves the buffer alone and checks the tails in the
// catalogue's templates.
DECLARE_KERNELS(int_lat_reg_add, branch_inc_cmp_je)

namespace {

// A stray write of this same value would go unnoticed.
constexpr unsigned char UNTOUCHED = 0xCC;
// Must exceed the largest kernel built here, which ends at offset 2217 in 64-bit code.
constexpr std::uint32_t WATCHED = 4096;  // bytes of the region the tests look at

class AssembledKernel : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_code_buffer();
        std::memset(code_buffer, UNTOUCHED, WATCHED);
    }

    // The bytes from begin up to, but not including, end.
    static std::vector<unsigned char> region(std::uint32_t begin, std::uint32_t end) {
        return bytes_of(code_buffer + begin, code_buffer + end);
    }

    // n copies of the body back to back, then the tail.
    static std::vector<unsigned char> expected_kernel(const KernelTemplate& kernel,
                                                      std::uint32_t n) {
        std::vector<unsigned char> bytes;
        for (std::uint32_t copy = 0; copy < n; ++copy)
            bytes.insert(bytes.end(), kernel.body_begin, kernel.tail_begin);
        // Taken from expected_loop_tail and not from the template, so a wrong tail in the template
        // cannot confirm itself.
        const std::vector<unsigned char> tail = expected_loop_tail();
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    }

    // The offset must not exceed WATCHED: the difference is unsigned and would wrap to a huge
    // length.
    static void expect_untouched_from(std::uint32_t offset) {
        EXPECT_EQ(region(offset, WATCHED), std::vector<unsigned char>(WATCHED - offset, UNTOUCHED))
            << "bytes behind the tail, from offset " << offset;
    }
};

TEST_F(AssembledKernel, RegionIsPageAligned) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(code_buffer) % 4096, 0u);
}

TEST_F(AssembledKernel, CopiesLieBackToBackAndTheTailFollows) {
    struct Case {
        const KernelTemplate* kernel;
        std::uint32_t copies;
    };
    const Case cases[] = {
        {&int_lat_reg_add, 0},  {&int_lat_reg_add, 1}, {&int_lat_reg_add, 2},
        {&int_lat_reg_add, 25}, {&test_nop3_body, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "copies " << c.copies);
        // SetUp fills the region only once per test; without this refill, bytes of the previous
        // case would lie behind a shorter kernel.
        std::memset(code_buffer, UNTOUCHED, WATCHED);
        select_kernel(*c.kernel);
        build_kernel(c.copies);
        const std::vector<unsigned char> expected = expected_kernel(*c.kernel, c.copies);
        EXPECT_EQ(region(0, expected.size()), expected);
        expect_untouched_from(expected.size());
    }
}

TEST_F(AssembledKernel, EmptyBodyOrNoCopiesGiveTheTailAlone) {
    const std::vector<unsigned char> tail = expected_loop_tail();
    struct Case {
        const KernelTemplate* kernel;
        std::uint32_t copies;
    };
    // An empty body must give the same bytes for 0, 1 and 25 copies, and a real body must leave
    // nothing at 0 copies.
    const Case cases[] = {
        {&test_empty_body, 0},
        {&test_empty_body, 1},
        {&test_empty_body, 25},
        {&branch_inc_cmp_je, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "copies " << c.copies);
        std::memset(code_buffer, UNTOUCHED, WATCHED);
        select_kernel(*c.kernel);
        build_kernel(c.copies);
        EXPECT_EQ(region(0, tail.size()), tail);
        expect_untouched_from(tail.size());
    }
}

// The largest kernel of the catalogue: 25 copies of the INC+CMP+JE body, 80
// bytes in 32-bit code and 88 in 64-bit code, where INC r32 takes two bytes.
TEST_F(AssembledKernel, LargestKernelEndsBehindItsTail) {
#ifdef __x86_64__
    // 25 bodies of 88 bytes and a tail of 17 end at offset 2217.
    constexpr std::uint32_t body = 88, end = 88 * 25 + 17;
#else
    // 25 bodies of 80 bytes and a tail of 15 end at offset 2015.
    constexpr std::uint32_t body = 80, end = 80 * 25 + 15;
#endif
    ASSERT_EQ(branch_inc_cmp_je.tail_begin - branch_inc_cmp_je.body_begin, body);
    select_kernel(branch_inc_cmp_je);
    // The comparison below counts 25 copies, so KERNEL_COPIES must be 25 for it to hold.
    build_kernel(KERNEL_COPIES);
    const std::vector<unsigned char> tail = expected_loop_tail();
    EXPECT_EQ(region(0, end), expected_kernel(branch_inc_cmp_je, 25));
    EXPECT_EQ(region(end - tail.size(), end), tail);
    EXPECT_EQ(code_buffer[end], UNTOUCHED);
}

TEST_F(AssembledKernel, ShorterKernelLeavesTheOlderBytesBehindItsTail) {
    select_kernel(branch_inc_cmp_je);
    build_kernel(KERNEL_COPIES);
    // The snapshot is taken before the second build, and the region is deliberately not refilled
    // in between.
    const std::vector<unsigned char> longer = region(0, WATCHED);

    select_kernel(int_lat_reg_add);
    build_kernel(2);
    const std::vector<unsigned char> shorter = expected_kernel(int_lat_reg_add, 2);
    // Two bodies of 16 bytes and the tail: 49 bytes in 64-bit code, 47 in 32-bit code.
    const std::uint32_t end = 2 * 16 + expected_loop_tail().size();
    ASSERT_EQ(shorter.size(), end);
    EXPECT_EQ(region(0, end), shorter);
    // Behind the new tail the longer kernel's bytes must remain at their old offsets; a build that
    // cleared the rest of the buffer would fail here.
    EXPECT_EQ(region(end, WATCHED), std::vector<unsigned char>(longer.begin() + end, longer.end()));
}

// Every template carries its own copy of the tail, with the live addresses.
TEST(CatalogueTemplates, EveryTemplateEndsInTheLoopTail) {
    const std::vector<CatalogueCell> cells = catalogue_cells();
    // Changes with the catalogue: adding or removing a cell means updating this count.
    EXPECT_EQ(cells.size(), 84u);
    const std::vector<unsigned char> tail = expected_loop_tail();
    for (const CatalogueCell& cell : cells) {
        SCOPED_TRACE(cell.section + " / " + cell.row + " / " + cell.column);
        const KernelTemplate& kernel = *cell.kernel;
        // Strictly less, so a catalogue kernel with an empty body fails.
        EXPECT_LT(kernel.body_begin, kernel.tail_begin);
        EXPECT_EQ(bytes_of(kernel.tail_begin, kernel.tail_end), tail);
    }
}

}  // namespace
