// The split of a grid into rank blocks: contiguous, complete, balanced, free of overflow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <tessara/distributed.hpp>

namespace tessara {
namespace {

// Walks the ranks in order and requires each half-open block to start where the one before ended,
// so that the sink and all cells are covered without gap or overlap; a second test expects bad
// rank arguments to throw.
TEST(CellBlock, BlocksTileTheSinkAndEveryCellInRankOrder)
{
    // The largest count, 4294967294, plus the sink makes 4294967295, the highest value 32 bits
    // hold. One cell on three ranks leaves the last block empty.
    const struct {
        std::uint32_t cells;
        int ranks;
    } cases[] = {{0, 1}, {1, 3}, {2, 3}, {10, 3}, {160000, 3}, {160000, 7}, {999, 1000}, {4294967294u, 1},
                 {4294967294u, 7}, {4294967294u, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cells) + " cells, " + std::to_string(c.ranks) + " ranks");
        const std::uint64_t total = std::uint64_t(c.cells) + 1;
        std::uint64_t next = 0;
        std::uint64_t smallest = total;
        std::uint64_t largest = 0;
        std::uint64_t previous = total;
        for (int r = 0; r < c.ranks; ++r) {
            const CellBlock b = cellBlock(c.cells, c.ranks, r);
            ASSERT_EQ(b.first, next);
            ASSERT_LE(b.first, b.last);
            const std::uint64_t size = std::uint64_t(b.last) - b.first;
            EXPECT_LE(size, previous);  // larger blocks first
            previous = size;
            smallest = std::min(smallest, size);
            largest = std::max(largest, size);
            next = b.last;
        }
        EXPECT_EQ(next, total);
        // Together with the falling sizes this fixes the split: 10 cells and the sink on 3 ranks
        // give 4, 4 and 3.
        EXPECT_LE(largest - smallest, 1u);
    }
}

TEST(CellBlock, RankOutsideTheCommunicatorIsRefused)
{
    EXPECT_THROW(cellBlock(10, 0, 0), std::invalid_argument);
    // Ranks run from 0, so 3 of 3 is already outside.
    EXPECT_THROW(cellBlock(10, 3, 3), std::invalid_argument);
    EXPECT_THROW(cellBlock(10, 3, -1), std::invalid_argument);
}

}  // namespace
}  // namespace tessara
