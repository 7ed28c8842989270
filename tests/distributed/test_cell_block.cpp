// The split of a grid into rank blocks: contiguous, complete, balanced by size or by cost, free of overflow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <tessara/distributed/distributed.hpp>

namespace tessara {
namespace {

// The blocks start at the sink, follow each other and end after the last cell.
void expectTiling(const std::vector<CellBlock>& blocks, std::uint32_t cells, int ranks)
{
    // One block per rank, even when some are empty: a block with first equal to last holds nothing
    // and leaves the next start unchanged.
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>(ranks));
    std::uint64_t next = 0;
    for (const CellBlock& b : blocks) {
        ASSERT_EQ(b.first, next);
        ASSERT_LE(b.first, b.last);
        next = b.last;
    }
    // Index 0 is the sink, so 10 cells give 11 indices and the last block must end at 11. The sum
    // is taken in 64 bits.
    EXPECT_EQ(next, std::uint64_t(cells) + 1);
}

// With 10 cells and 3 ranks the 11 indices must split as 4, 4, 3. With 1 cell and 3 ranks the
// sizes are 1, 1, 0.
TEST(SplitCells, WithoutCostBlocksDifferByAtMostOneLargerFirst)
{
    const struct {
        std::uint32_t cells;
        int ranks;
    } cases[] = {{0, 1}, {1, 3}, {2, 3}, {10, 3}, {160000, 3}, {160000, 7}, {999, 1000}, {4294967294u, 1},
                 {4294967294u, 7}, {4294967294u, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cells) + " cells, " + std::to_string(c.ranks) + " ranks");
        // An empty cost list and one of zeros only must both fall back to the split by size.
        for (const std::vector<double>& cost : {std::vector<double>{}, std::vector<double>(64, 0.0)}) {
            const std::vector<CellBlock> blocks = splitCells(c.cells, c.ranks, cost);
            expectTiling(blocks, c.cells, c.ranks);
            // Starts at the number of all indices, which no block can exceed, so the first block
            // passes the check that sizes never grow.
            std::uint64_t previous = std::uint64_t(c.cells) + 1;
            std::uint64_t smallest = previous;
            std::uint64_t largest = 0;
            for (const CellBlock& b : blocks) {
                const std::uint64_t size = std::uint64_t(b.last) - b.first;
                EXPECT_LE(size, previous);
                previous = size;
                smallest = std::min(smallest, size);
                largest = std::max(largest, size);
            }
            EXPECT_LE(largest - smallest, 1u);
        }
    }
}

// Each block's cost, counting a probe's cost evenly over the indices it stands for.
std::vector<double> blockCosts(const std::vector<CellBlock>& blocks, std::uint32_t cells,
                               const std::vector<double>& cost)
{
    const std::uint64_t total = std::uint64_t(cells) + 1;
    const std::uint64_t probes = cost.size();
    std::vector<double> share(blocks.size(), 0.0);
    for (std::size_t r = 0; r < blocks.size(); ++r)
        for (std::uint64_t p = 0; p < probes; ++p) {
            // Probe p stands for the indices from low up to but not including high. With 160000
            // cells and 2048 probes, probe 0 covers 0 to 77, which is 78 indices, and probe 7
            // covers 546 to 624, which is 79.
            const std::uint64_t low = p * total / probes;
            const std::uint64_t high = (p + 1) * total / probes;
            const std::uint64_t from = std::max<std::uint64_t>(low, blocks[r].first);
            const std::uint64_t to = std::min<std::uint64_t>(high, blocks[r].last);
            // Skips probes that miss the block, where the unsigned difference would wrap, and
            // probes that stand for no index, where high - low would be zero.
            if (from < to)
                share[r] += cost[p] * static_cast<double>(to - from) / static_cast<double>(high - low);
        }
    return share;
}

// Blocks are cut at whole indices, so a share can miss the ideal by up to about one probe's cost.
// For the step shape the sum is 1500 + 548 * 9 = 6432, so each of 7 ranks should carry about
// 918.9, give or take 9.
TEST(SplitCells, CostIsSharedEquallyWhateverItsShape)
{
    std::vector<double> rising(2048);
    for (std::size_t p = 0; p < rising.size(); ++p)
        rising[p] = 1.0 + static_cast<double>(p);
    std::vector<double> step(2048, 1.0);
    std::fill(step.begin() + 1500, step.end(), 9.0);
    std::vector<double> spike(2048, 0.0);
    spike[700] = 1.0;
    const struct {
        const char* name;
        std::uint32_t cells;
        int ranks;
        std::vector<double> cost;
    } cases[] = {{"rising", 160000, 3, rising},         {"step", 160000, 7, step},
                 {"step, huge grid", 4294967294u, 5, step}, {"one costly probe", 160000, 3, spike},
                 {"more ranks than cells", 2, 5, std::vector<double>(3, 1.0)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CellBlock> blocks = splitCells(c.cells, c.ranks, c.cost);
        expectTiling(blocks, c.cells, c.ranks);
        double sum = 0.0;
        double costliest = 0.0;
        // The sum gives the ideal share per rank, and the largest single probe gives the
        // tolerance.
        for (const double p : c.cost) {
            sum += p;
            costliest = std::max(costliest, p);
        }
        // Within one probe's cost (and a cell's rounding) of an equal share.
        for (const double share : blockCosts(blocks, c.cells, c.cost))
            EXPECT_LE(std::abs(share - sum / c.ranks), costliest * 1.001);
    }
}

// Zero and negative rank counts must throw instead of returning an empty split.
TEST(SplitCells, NoRanksIsRefused)
{
    EXPECT_THROW(splitCells(10, 0), std::invalid_argument);
    EXPECT_THROW(splitCells(10, -1), std::invalid_argument);
}

}  // namespace
}  // namespace tessara
